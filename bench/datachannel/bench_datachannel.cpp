// Data-channel throughput end to end: an agent process writes 100-byte
// records through kotransport into the ring, the daemon's flusher drains it
// to a loopback TCP socket, and a reader here takes the bytes. Beside it, in
// the same run, plain writers send the same bytes (unit header + record)
// over loopback TCP: one send per record, and in 128 KiB page-aligned
// writes. Figures are ratios of throughputs; best of several rounds.
//
//   bench_datachannel [records per round, default 2000000] [rounds, default 3]
//                     [ring | all, default all] [dataChannelSize, default none]
// ("ring": only the data-channel rounds, for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "../../tests/datachannel/agent_process.h"
#include "../../tests/datachannel/records.h"
#include "ko_e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kUnitSize = kRecordSize + 10;
constexpr size_t kChunk = 128 * 1024;

struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) : size(size) {
        if (posix_memalign(&data, 4096, size) != 0) throw std::bad_alloc();
    }
    ~AlignedBuffer() { std::free(data); }
    void *data = nullptr;
    size_t size;
};

int listenLoopback(uint16_t *port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        throw std::runtime_error("listen");
    *port = ntohs(a.sin_port);
    return s;
}

int connectLoopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// Reads a connection into a page-aligned buffer, counting bytes; the time
// of the last byte of each target is what the rounds measure.
class Reader {
public:
    explicit Reader(int connection) : connection_(connection), buffer_(256 * 1024) {
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        stop_ = true;
        thread_.join();
        ::close(connection_);
    }
    // Waits until `total` bytes have arrived since the start; the time then.
    Clock::time_point waitFor(uint64_t total) {
        while (bytes_.load(std::memory_order_acquire) < total) {
            if (ended_) throw std::runtime_error("data connection ended early");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return last_.load();
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{connection_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(connection_, buffer_.data, buffer_.size);
            if (n <= 0) break;
            last_.store(Clock::now());
            bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
        ended_ = true;
    }
    int connection_;
    AlignedBuffer buffer_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<Clock::time_point> last_{Clock::now()};
    std::atomic<bool> stop_{false}, ended_{false};
    std::thread thread_;
};

void fillUnit(uint64_t number, char *out) {
    out[0] = 0x4B;
    out[1] = 0x55;
    out[2] = 1;
    out[3] = 0;
    out[4] = out[5] = 0;
    out[6] = out[7] = 0;
    out[8] = static_cast<char>(kRecordSize >> 8);
    out[9] = static_cast<char>(kRecordSize & 0xFF);
    dctest::fillFixedRecord(number, out + 10, kRecordSize);
}

// A plain writer over loopback TCP: one send per unit, or units gathered
// into 128 KiB page-aligned writes. Seconds for `records` units.
double plainRound(uint64_t records, bool batched) {
    uint16_t port = 0;
    int listener = listenLoopback(&port);
    int writer = connectLoopback(port);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    Reader reader(accepted);
    AlignedBuffer staging(kChunk);
    auto *out = static_cast<char *>(staging.data);
    auto sendAll = [&](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(writer, p, n, MSG_NOSIGNAL);
            if (w <= 0) throw std::runtime_error("send");
            p += w;
            n -= static_cast<size_t>(w);
        }
    };
    auto start = Clock::now();
    size_t used = 0;
    char unit[kUnitSize];
    for (uint64_t i = 0; i < records; ++i) {
        if (!batched) {
            fillUnit(i, unit);
            sendAll(unit, kUnitSize);
            continue;
        }
        if (used + kUnitSize > kChunk) {
            sendAll(out, used);
            used = 0;
        }
        fillUnit(i, out + used);
        used += kUnitSize;
    }
    if (used > 0) sendAll(out, used);
    auto end = reader.waitFor(records * kUnitSize);
    ::close(writer);
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool ringOnly = argc > 3 && std::strcmp(argv[3], "ring") == 0;
    const double megabytes = static_cast<double>(records * kUnitSize) / 1e6;

    koe2e::DaemonOptions options;
    options.rootAttributes = " loggingLevel=\"WARNING\"";
    const std::string size = argc > 4 ? std::string(" dataChannelSize=\"") + argv[4] + "\"" : std::string();
    options.body += "<Agent name=\"bench\"" + size + "/>";
    koe2e::Daemon daemon(options);
    koe2e::Client client(daemon);
    dctest::AgentProcess agent(daemon, "bench");
    if (!agent.waitFor("REGISTERED")) {
        std::fprintf(stderr, "the agent did not register\n");
        return 1;
    }
    client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 1, agent.pid(), "bench"));
    if (!client.waitFor(CMD_AGENT_ACTIVE, 1)) {
        std::fprintf(stderr, "attach failed\n");
        return 1;
    }
    uint16_t dataPort = 0;
    int listener = listenLoopback(&dataPort);
    koe2e::MessagePtr start = koe2e::newMessage();
    KOCmdStartMonitorRemote &info = koe2e::addCommand(start.get(), CMD_START_MONITOR_REMOTE)->info.start_monitor_remote;
    info.context = 2;
    info.processId = agent.pid();
    koe2e::setText(&info.agentName, "bench");
    info.port = dataPort;
    client.send(start);
    auto monitor = agent.waitFor("MONITOR ");
    if (!monitor || *monitor == "MONITOR - 0") {
        std::fprintf(stderr, "monitoring did not start\n");
        return 1;
    }
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    Reader channel(connection);

    uint64_t delivered = 0;
    auto ringRound = [&](uint32_t producers) {
        agent.send("bench " + std::to_string(producers) + " " + std::to_string(records) + " " +
                   std::to_string(kRecordSize));
        auto begin = Clock::now();
        delivered += records * kUnitSize;
        auto end = channel.waitFor(delivered);
        if (!agent.waitFor("BENCH ", std::chrono::seconds(60))) throw std::runtime_error("agent did not finish");
        return std::chrono::duration<double>(end - begin).count();
    };

    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
        best[0] = std::min(best[0], ringRound(1));
        best[1] = std::min(best[1], ringRound(4));
        if (ringOnly) continue;
        best[2] = std::min(best[2], plainRound(records, false));
        best[3] = std::min(best[3], plainRound(records, true));
    }
    agent.send("release");
    agent.waitFor("RELEASED");

    const double ring1 = megabytes / best[0], ring4 = megabytes / best[1];
    const double perRecord = megabytes / best[2], batched = megabytes / best[3];
    std::printf("data channel end to end, %llu records of %u bytes (+10-byte unit header), best of %d, %u cores, "
                "channel %s\n",
                static_cast<unsigned long long>(records), kRecordSize, rounds, std::thread::hardware_concurrency(),
                monitor->c_str() + 8);
    std::printf("  ring path, 1 producer : %8.1f MB/s\n", ring1);
    std::printf("  ring path, 4 producers: %8.1f MB/s\n", ring4);
    std::printf("  plain TCP, send per record      : %8.1f MB/s\n", perRecord);
    std::printf("  plain TCP, 128 KiB aligned sends: %8.1f MB/s\n", batched);
    std::printf("ratio ring(1 producer) / plain per-record send : %.2f\n", ring1 / perRecord);
    std::printf("ratio ring(1 producer) / plain 128 KiB sends   : %.2f\n", ring1 / batched);
    std::printf("ratio ring(4 producers) / plain 128 KiB sends  : %.2f\n", ring4 / batched);
    return 0;
}

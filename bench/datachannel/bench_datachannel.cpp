// Data-channel throughput end to end: an agent process writes 100-byte
// records through kotransport into the ring (one unit per call, or batches
// of 32), the daemon's flusher drains it to a loopback TCP socket, and a
// reader here takes the bytes. Beside it, in the same rounds, plain writers
// send the same bytes (unit header + record) over loopback TCP: one send
// per unit (the same write size), and in 128 KiB page-aligned writes.
// Ratios are taken within a round and printed as min / median / max over
// the rounds; then how soon a few records reach the reader, and the
// daemon's processor time while the channel is idle.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

void printSpread(const char *label, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("  %-52s %.2f / %.2f / %.2f\n", label, v.front(), v[v.size() / 2], v.back());
}

// User plus system processor seconds of a process (or one of its threads,
// "<pid>/task/<tid>"), from /proc.
double processCpuSeconds(const std::string &pid) {
    FILE *f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char *p = std::strrchr(buffer, ')');  // the command name may hold spaces
    unsigned long long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of each thread of the process.
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(tasks)) {
        const std::string tid = entry.path().filename().string();
        out[tid] = processCpuSeconds(std::to_string(pid) + "/task/" + tid);
    }
    return out;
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
    // One round of the data path: the time from the command to the agent
    // until the reader has every byte (records come from a pool the agent
    // makes before its clock starts).
    auto ringRound = [&](uint32_t producers, uint32_t batch) {
        agent.send("bench " + std::to_string(producers) + " " + std::to_string(records) + " " +
                   std::to_string(kRecordSize) + " " + std::to_string(batch));
        auto begin = Clock::now();
        delivered += records * kUnitSize;
        auto end = channel.waitFor(delivered);
        if (!agent.waitFor("BENCH ", std::chrono::seconds(60))) throw std::runtime_error("agent did not finish");
        return std::chrono::duration<double>(end - begin).count();
    };

    // Configurations, in the order each round runs them.
    const char *labels[] = {"ring path, 1 producer", "ring path, 1 producer, batches of 32",
                            "ring path, 4 producers", "ring path, 4 producers, batches of 32",
                            "plain TCP, one send per unit", "plain TCP, 128 KiB aligned sends"};
    std::vector<std::vector<double>> rate(6);
    for (int r = 0; r < rounds; ++r) {
        rate[0].push_back(megabytes / ringRound(1, 1));
        rate[1].push_back(megabytes / ringRound(1, 32));
        rate[2].push_back(megabytes / ringRound(4, 1));
        rate[3].push_back(megabytes / ringRound(4, 32));
        if (ringOnly) continue;
        rate[4].push_back(megabytes / plainRound(records, false));
        rate[5].push_back(megabytes / plainRound(records, true));
    }

    // A few records and then nothing: how soon does the partly filled
    // chunk reach the reader?
    std::vector<double> latency;
    for (int k = 0; k < 7; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        agent.send("bench 1 10 " + std::to_string(kRecordSize));
        auto begin = Clock::now();
        delivered += 10 * kUnitSize;
        auto end = channel.waitFor(delivered);
        latency.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        agent.waitFor("BENCH ");
    }
    // The daemon's processor time while the channel is open and idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = processCpuSeconds(std::to_string(daemon.pid()));
    const auto threads0 = threadCpuSeconds(daemon.pid());
    // (The kernel counts in clock ticks, 10 ms here: 5 s resolve 0.2 %.)
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idleCpu = (processCpuSeconds(std::to_string(daemon.pid())) - cpu0) / 5.0;
    double busiest = 0;
    for (const auto &[tid, seconds] : threadCpuSeconds(daemon.pid())) {
        auto before = threads0.find(tid);
        busiest = std::max(busiest, (seconds - (before != threads0.end() ? before->second : 0)) / 5.0);
    }

    agent.send("release");
    agent.waitFor("RELEASED");

    std::printf("data channel end to end, %llu records of %u bytes (+10-byte unit header) per round, %d rounds, "
                "%u cores, channel %s\n",
                static_cast<unsigned long long>(records), kRecordSize, rounds, std::thread::hardware_concurrency(),
                monitor->c_str() + 8);
    for (size_t c = 0; c < rate.size(); ++c) {
        if (rate[c].empty()) continue;
        std::vector<double> v = rate[c];
        std::sort(v.begin(), v.end());
        std::printf("  %-40s median %8.1f MB/s\n", labels[c], v[v.size() / 2]);
    }
    auto ratio = [&](size_t a, size_t b) {
        std::vector<double> v;
        for (size_t r = 0; r < rate[a].size() && r < rate[b].size(); ++r) v.push_back(rate[a][r] / rate[b][r]);
        return v;
    };
    std::printf("same-round ratios (min / median / max):\n");
    if (!ringOnly) {
        printSpread("ring 1 producer / plain TCP same write size", ratio(0, 4));
        printSpread("ring 1 producer batched / plain TCP same write size", ratio(1, 4));
        printSpread("ring 1 producer / plain TCP 128 KiB sends", ratio(0, 5));
        printSpread("ring 4 producers / plain TCP 128 KiB sends", ratio(2, 5));
    }
    printSpread("ring 4 producers / ring 1 producer", ratio(2, 0));
    printSpread("ring 4 producers batched / ring 1 producer batched", ratio(3, 1));
    printSpread("partial chunk delivered after (ms)", latency);
    std::printf("  daemon processor time with the channel idle: %.2f %% of one core (busiest thread %.2f %%)\n",
                idleCpu * 100, busiest * 100);
    return 0;
}

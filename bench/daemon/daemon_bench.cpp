// Round-trip latency and request rate of the daemon, each printed as a
// ratio against a loopback TCP echo of the same message size measured in the
// same run (so the figures compare across machines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ko_e2e.h"

using namespace koe2e;
using Clock = std::chrono::steady_clock;

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return -1;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

bool readExactly(int fd, char *into, std::size_t length) {
    while (length > 0) {
        ssize_t got = ::recv(fd, into, length, 0);
        if (got <= 0) return false;
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads one whole frame (header, then the rest of its length).
bool readFrame(int fd, std::vector<char> *frame) {
    frame->resize(24);
    if (!readExactly(fd, frame->data(), 24)) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(frame->data());
    uint32_t length = (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
    if (length < 24 || length > (1u << 20)) return false;
    frame->resize(length);
    return readExactly(fd, frame->data() + 24, length - 24);
}

struct Stats {
    double medianUs = 0, p99Us = 0, perSecond = 0;
};

Stats summarise(std::vector<double> latencies, double seconds) {
    std::sort(latencies.begin(), latencies.end());
    Stats s;
    s.medianUs = latencies[latencies.size() / 2];
    s.p99Us = latencies[latencies.size() * 99 / 100];
    s.perSecond = static_cast<double>(latencies.size()) / seconds;
    return s;
}

// Echoes whatever arrives on each accepted connection.
class EchoServer {
public:
    EchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(at);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof(at));
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([fd] {
                    int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                    char buffer[4096];
                    for (;;) {
                        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                        if (got <= 0 || ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// clients threads, each doing rounds request/answer round trips of request
// on its own connection to port; the answer is one frame.
Stats roundTrips(uint16_t port, int clients, int rounds, const std::vector<char> &request) {
    std::vector<std::vector<double>> perClient(clients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectTo(port);
            std::vector<char> frame;
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < rounds && fd >= 0; ++i) {
                auto start = Clock::now();
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                    !readFrame(fd, &frame))
                    break;
                perClient[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            if (fd >= 0) ::close(fd);
        });
    }
    while (ready < clients) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (auto &t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : perClient) all.insert(all.end(), v.begin(), v.end());
    return summarise(all, seconds);
}

void print(const char *name, const Stats &s, const Stats &baseline) {
    std::printf("%-34s median %8.1f us (%6.2fx echo)  p99 %8.1f us (%6.2fx echo)  %9.0f req/s (%5.3fx echo)\n", name,
                s.medianUs, s.medianUs / baseline.medianUs, s.p99Us, s.p99Us / baseline.p99Us, s.perSecond,
                s.perSecond / baseline.perSecond);
}

}  // namespace

int main() {
    DaemonOptions options;
    options.rootAttributes = " loggingLevel=\"SEVERE\"";
    Daemon daemon(options);
    FakeAgent agent(daemon, "bench");
    agent.registerWithDaemon();
    if (!agent.waitFor(CMD_AGENT_CONFIGURATION)) {
        std::fprintf(stderr, "agent did not register\n");
        return 1;
    }
    EchoServer echo;
    std::vector<char> details = encode(agentCommand(CMD_QUERY_AGENT_DETAILS, 1, agent.processId(), "bench").get());

    const int rounds = 3000;
    Stats echo1 = roundTrips(echo.port(), 1, rounds, details);
    Stats details1 = roundTrips(daemon.port(), 1, rounds, details);
    Stats echo16 = roundTrips(echo.port(), 16, rounds / 4, details);
    Stats details16 = roundTrips(daemon.port(), 16, rounds / 4, details);

    std::printf("loopback echo, 1 client:           median %8.1f us  p99 %8.1f us  %9.0f req/s\n", echo1.medianUs,
                echo1.p99Us, echo1.perSecond);
    std::printf("loopback echo, 16 clients:         median %8.1f us  p99 %8.1f us  %9.0f req/s\n", echo16.medianUs,
                echo16.p99Us, echo16.perSecond);
    print("CMD_QUERY_AGENT_DETAILS, 1 client", details1, echo1);
    print("CMD_QUERY_AGENT_DETAILS, 16 clients", details16, echo16);

    // CMD_CUSTOM relayed to the agent, answered by the agent, relayed back.
    int client = connectTo(daemon.port());
    std::vector<char> frame;
    std::vector<char> attach = encode(agentCommand(CMD_ATTACH_TO_AGENT, 2, agent.processId(), "bench").get());
    ::send(client, attach.data(), attach.size(), MSG_NOSIGNAL);
    readFrame(client, &frame);
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        while (!stop) {
            Received request = agent.waitFor(CMD_CUSTOM, 200ms);
            if (!request) continue;
            agent.send(customCommand(CMD_CUSTOM, 0, agent.processId(), "bench", "pong"));
        }
    });
    std::vector<char> ping = encode(customCommand(CMD_CUSTOM, 3, agent.processId(), "bench", "ping").get());
    std::vector<double> latencies;
    auto start = Clock::now();
    for (int i = 0; i < rounds / 3; ++i) {
        auto begin = Clock::now();
        ::send(client, ping.data(), ping.size(), MSG_NOSIGNAL);
        if (!readFrame(client, &frame)) break;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    responder.join();
    ::close(client);
    Stats echoPing = roundTrips(echo.port(), 1, rounds, ping);
    print("CMD_CUSTOM relay via the agent", summarise(latencies, seconds), echoPing);
    return 0;
}

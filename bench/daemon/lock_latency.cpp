// How long another client's query takes while a peer makes the daemon wait:
// PAM's delay after a failed authentication, a registration whose agent
// never creates its pipe, a client that does not read its replies, a peer
// daemon that does not answer. Each figure is the query latency during the
// attack beside the same daemon's latency without it, measured in this run.
// Not a test: run build/bench/daemon/lock_latency by hand.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "ko_e2e.h"

using namespace koe2e;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPamDirectory = "/usr/lib/x86_64-linux-gnu";
const std::string kWrapper = kPamDirectory + "/libpam_wrapper.so";
const std::string kMatrix = kPamDirectory + "/pam_wrapper/pam_matrix.so";
const std::string kFailDelay = kPamDirectory + "/security/pam_faildelay.so";

// All zeros when not a single query was answered.
struct Latencies {
    double p50 = 0, max = 0;  // milliseconds
    std::size_t samples = 0;
};

// Queries on observer for the given time, one after the other.
Latencies sample(Client &observer, Millis duration) {
    std::vector<double> times;
    // The deadline is checked only between queries, so a slow last query can run past it and is
    // still recorded in full.
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        auto start = Clock::now();
        // A query that fails ends the sampling and adds no time, so the figures cover answered
        // queries only.
        if (!observer.sync(30s)) break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(5ms);
    }
    Latencies result;
    if (times.empty()) return result;
    std::sort(times.begin(), times.end());
    result.p50 = times[times.size() / 2];
    result.max = times.back();
    result.samples = times.size();
    return result;
}

// Runs attack on a thread of its own while sampling; prints the figures.
void report(const char *name, const char *attackDelay, Daemon &daemon, const std::function<void(std::atomic<bool> &)> &attack) {
    Client observer(daemon);
    // One query before the idle sample keeps the first exchange on the new connection out of the
    // baseline.
    observer.sync();
    Latencies idle = sample(observer, 1s);
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    // Gives the attack a head start, so that sampling begins with it under way.
    std::this_thread::sleep_for(100ms);
    Latencies busy = sample(observer, 3s);
    // The attack has to poll this flag. The join waits for its current round to finish, so a
    // report can last several seconds longer than its samples.
    stop = true;
    attacker.join();
    std::printf("%-34s attack waits %-6s  query p50 %7.2f ms  max %8.2f ms  (%zu queries)  idle p50 %6.2f ms"
                "  ratio p50 %5.2fx  max %6.2fx\n",
                name, attackDelay, busy.p50, busy.max, busy.samples, idle.p50,
                idle.p50 > 0 ? busy.p50 / idle.p50 : 0, idle.max > 0 ? busy.max / idle.max : 0);
    // Shows each line before the next slow case, even when the output is a pipe.
    std::fflush(stdout);
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Runs a daemon whose PAM stack delays failures, with a client that keeps sending a wrong
// password. The daemon needs the wrapper library preloaded and both modules present, so the case
// is skipped when one of the files is missing.
void pamAttack() {
    if (!exists(kWrapper) || !exists(kMatrix) || !exists(kFailDelay)) {
        std::printf("%-34s skipped: pam_wrapper or pam_faildelay missing\n", "failed authentication (PAM)");
        return;
    }
    TempDir pam;
    const std::string services = pam.path() + "/services";
    makeDirectories(services);
    writeFile(pam.path() + "/passdb", "alice:right:kodelay\n");
    // The delay is in microseconds, so 3000000 is the 3 s of the report. The matrix module does
    // the actual check against passdb, where alice's password is "right", so "wrong" fails.
    const std::string rules = "auth optional " + kFailDelay + " delay=3000000\nauth required " + kMatrix +
                              " passdb=" + pam.path() + "/passdb\naccount required " + kMatrix + " passdb=" +
                              pam.path() + "/passdb\n";
    writeFile(services + "/kodelay", rules);
    // PAM falls back to the service "other" when it finds no file for the requested one, so both
    // get the same rules.
    writeFile(services + "/other", rules);
    DaemonOptions options;
    options.body += "<UserDefinition name=\"alice\" authenticationType=\"OS\"/>";
    options.environment = {"LD_PRELOAD=" + kWrapper, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
                           "KO_PAM_SERVICE=kodelay"};
    Daemon daemon(options);
    report("failed authentication (PAM)", "~3 s", daemon, [&](std::atomic<bool> &stop) {
        Client attacker(daemon);
        while (!stop) {
            attacker.send(authenticate("alice", "wrong"));
            attacker.waitFor(CMD_AUTHENTICATION_FAILED, 30s);
        }
    });
}

// Each turn registers an agent under a new name and then waits for the log line with its uuid, so
// the registrations follow one another instead of piling up.
void pipelessAttack() {
    Daemon daemon;
    ChildProcess process;
    report("registration without its pipe", "3 s", daemon, [&](std::atomic<bool> &stop) {
        for (int i = 0; !stop; ++i) {
            FakeAgent pipeless(daemon, "pipeless" + std::to_string(i), process.pid(), "t", false);
            pipeless.registerWithDaemon();
            daemon.waitForLog("Agent " + pipeless.uuid() + " in process", 30s);
        }
    });
}

// The 500 options of 4096 bytes make a reply that lists them all carry about 2 MB of values, far
// more than the client's small receive buffer takes.
void deafClientAttack() {
    DaemonOptions options;
    std::string value(4096, 'v');
    for (int i = 0; i < 500; ++i)
        options.body += "<Option type=\"t\" name=\"n" + std::to_string(i) + "\" value=\"" + value + "\"/>";
    Daemon daemon(options);
    report("client that never reads", "5 s", daemon, [&](std::atomic<bool> &stop) {
        std::vector<char> query = encode(propertyQuery(1, "*", "*", "").get());
        while (!stop) {
            Client deaf(daemon);
            int small = 4096;
            ::setsockopt(deaf.nativeSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            deaf.pauseReading();
            // Four queries go out with no reply read, which asks for about 8 MB in total.
            for (int i = 0; i < 4; ++i) deaf.sendBytes(query.data(), query.size());
            // The connection is held for 6 s, longer than the 5 s wait given in the report, before
            // a new client replaces it. The loop below also watches stop, so the join need not
            // wait out the 6 s.
            auto end = Clock::now() + 6s;
            while (!stop && Clock::now() < end) std::this_thread::sleep_for(20ms);
        }
    });
}

// The daemon and the silent listener use the same port number on two loopback addresses, so the
// port has to be free on both.
void silentPeerAttack() {
    uint16_t port = freePort({"127.0.0.1", "127.0.0.6"});
    DaemonOptions options;
    options.listenAddress = "127.0.0.1";
    options.port = port;
    Daemon daemon(options);
    SilentListener silent("127.0.0.6", port);
    ChildProcess process;
    FakeAgent requester(daemon, "requester", process.pid());
    requester.registerWithDaemon();
    // The agent has its configuration before report starts, so its registration doesn't disturb
    // the idle baseline.
    requester.waitFor(CMD_AGENT_CONFIGURATION);
    report("peer that never answers", "3 s", daemon, [&](std::atomic<bool> &stop) {
        while (!stop) {
            // Names the silent listener's address as the peer. The next request goes out only
            // after the wait for the unreachable reply, so one is pending at a time.
            requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 1, process.pid(), "requester", 1, "peer",
                                       octets("127.0.0.6")));
            requester.waitFor(CMD_PEER_UNREACHABLE, 30s);
        }
    });
}

}  // namespace

// The cases run one after the other, each with a daemon local to its function, so none is measured
// under the load of another.
int main() {
    std::printf("Another client's query latency while a peer makes the daemon wait (same-run idle baseline)\n");
    pamAttack();
    pipelessAttack();
    deafClientAttack();
    silentPeerAttack();
    return 0;
}

// Request rate and round-trip latency of the daemon, each against a plain
// loopback TCP echo of the same message sizes and concurrency measured in the
// same run, printed as ratios: CMD_QUERY_AGENT_DETAILS answered by the daemon
// with 1 and 16 clients, and CMD_CUSTOM relayed client -> daemon -> agent ->
// daemon -> client with 1 and 16 clients (one agent each). A relay is also
// set against the two round trips it consists of, a loopback TCP one and a
// Unix-domain one of the same sizes, and the 16-client rates against the
// 1-client ones.
//
//   daemon_bench [--reps N] [--window SECONDS] [--warmup SECONDS]
//                [--payload BYTES] [--log LEVEL] [--polling]
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "closed_loop.h"
#include "frame_echo_server.h"
#include "ko_e2e.h"
#include "loopback.h"
#include "relay_agent_process.h"

using namespace std::chrono_literals;

namespace {

using kobench::Bytes;
using kobench::ClientConnection;
using kobench::Figures;

constexpr std::chrono::milliseconds kReplyTimeout = 5s;

// Set by SIGINT and SIGTERM: the run stops after the current measurement
// and cleans up (daemon, temporary directories) on the way out.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct Options {
    int repetitions = 7;
    double windowSeconds = 0.5;
    double warmupSeconds = 0.1;
    std::size_t payload = 32;
    std::string loggingLevel = "INFORMATION";  // as the bundled configuration
    bool polling = false;                      // as the bundled configuration
};

void usage() {
    std::fprintf(stderr,
                 "usage: daemon_bench [--reps N] [--window SECONDS] [--warmup SECONDS] [--payload BYTES]\n"
                 "                    [--log DEBUG|INFORMATION|WARNING|SEVERE] [--polling]\n");
}

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (arg == "--polling") {
            options->polling = true;
        } else if (arg == "--reps" && (v = value())) {
            options->repetitions = std::max(1, std::atoi(v));
        } else if (arg == "--window" && (v = value())) {
            options->windowSeconds = std::max(0.05, std::atof(v));
        } else if (arg == "--warmup" && (v = value())) {
            options->warmupSeconds = std::max(0.0, std::atof(v));
        } else if (arg == "--payload" && (v = value())) {
            options->payload = static_cast<std::size_t>(std::max(0, std::atoi(v)));
        } else if (arg == "--log" && (v = value())) {
            options->loggingLevel = v;
        } else {
            return false;
        }
    }
    return true;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The tag of the first command of a frame, or 0 when it does not decode.
uint32_t firstTag(const Bytes &frame) {
    koclient::MessagePtr message(
        ko_readMessageFromBufferBounded(frame.data(), static_cast<uint32_t>(frame.size())));
    if (!message || message->first == nullptr) return 0;
    return message->first->command->tag;
}

Bytes bytesOf(const koe2e::MessagePtr &message) { return koe2e::encode(message.get()); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One measured case: the daemon's clients and, beside them, as many clients
// of an echo server that answers with a frame of the daemon's reply size;
// relay cases also have as many clients of a Unix-domain echo server (the
// agent's hop).
struct Scenario {
    std::string name;
    std::vector<ClientConnection> daemonClients;
    std::unique_ptr<kobench::FrameEchoServer> echo;
    std::vector<ClientConnection> echoClients;
    std::unique_ptr<kobench::FrameEchoServer> unixEcho;
    std::vector<ClientConnection> unixClients;
    std::size_t requestBytes = 0, replyBytes = 0;
    std::vector<Figures> daemonRuns, echoRuns, unixRuns;
};

// Adds the Unix-domain baseline to a scenario: an echo server at path
// answering the scenario's requests with a frame of the daemon's reply size.
bool addUnixBaseline(Scenario &scenario, const std::string &path) {
    // The TCP echo answers with the daemon's reply: so does this one.
    Bytes reply;
    if (scenario.echoClients.empty() || !kobench::roundTrip(scenario.echoClients.front(), &reply)) return false;
    scenario.unixEcho = std::make_unique<kobench::FrameEchoServer>(reply, path);
    if (scenario.unixEcho->unixPath().empty()) {
        std::fprintf(stderr, "daemon_bench: the Unix-domain echo server cannot listen at %s\n", path.c_str());
        return false;
    }
    for (const ClientConnection &client : scenario.daemonClients) {
        ClientConnection unixClient{kobench::connectUnix(path, kReplyTimeout), client.request};
        if (!unixClient.socket) {
            std::fprintf(stderr, "daemon_bench: cannot connect to the Unix-domain echo server\n");
            return false;
        }
        scenario.unixClients.push_back(std::move(unixClient));
    }
    return true;
}

// Connects one daemon client per request, runs prepare on each (attaching,
// say), checks that each request is answered with replyTag, and sets up the
// echo baseline with the same requests and the daemon's reply.
std::unique_ptr<Scenario> makeScenario(const std::string &name, uint16_t daemonPort, const std::vector<Bytes> &requests,
                                       uint32_t replyTag,
                                       const std::function<bool(std::size_t, ClientConnection &)> &prepare = {}) {
    auto scenario = std::make_unique<Scenario>();
    scenario->name = name;
    Bytes reply;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ClientConnection client{kobench::connectLoopback(daemonPort, kReplyTimeout), requests[i]};
        if (!client.socket || (prepare && !prepare(i, client)) || !kobench::roundTrip(client, &reply) ||
            firstTag(reply) != replyTag) {
            std::fprintf(stderr, "daemon_bench: %s: client %zu got no %s from the daemon\n", name.c_str(), i,
                         ko_commandName(replyTag));
            return nullptr;
        }
        if (i == 0) {
            scenario->requestBytes = requests[0].size();
            scenario->replyBytes = reply.size();
            scenario->echo = std::make_unique<kobench::FrameEchoServer>(reply);
            if (scenario->echo->port() == 0) {
                std::fprintf(stderr, "daemon_bench: the echo server cannot listen\n");
                return nullptr;
            }
        }
        scenario->daemonClients.push_back(std::move(client));
        ClientConnection echoClient{kobench::connectLoopback(scenario->echo->port(), kReplyTimeout), requests[i]};
        if (!echoClient.socket) {
            std::fprintf(stderr, "daemon_bench: cannot connect to the echo server\n");
            return nullptr;
        }
        scenario->echoClients.push_back(std::move(echoClient));
    }
    return scenario;
}

bool measure(Scenario &scenario, const Options &options, int repetition) {
    std::chrono::duration<double> warmup(options.warmupSeconds), window(options.windowSeconds);
    auto run = [&](std::vector<ClientConnection> &clients, std::vector<Figures> &into, const char *what) {
        kobench::RoundTrips trips = kobench::runClosedLoop(clients, warmup, window);
        if (trips.failed || trips.latenciesUs.empty()) {
            std::fprintf(stderr, "daemon_bench: %s: a %s client got no reply within %lld ms\n", scenario.name.c_str(),
                         what, static_cast<long long>(kReplyTimeout.count()));
            return false;
        }
        into.push_back(kobench::summarise(std::move(trips)));
        return true;
    };
    // The sides take turns at going first, so a drift of the machine's load
    // does not always favour the same one.
    struct Side {
        std::vector<ClientConnection> *clients;
        std::vector<Figures> *runs;
        const char *what;
    };
    std::vector<Side> sides = {{&scenario.daemonClients, &scenario.daemonRuns, "daemon"},
                               {&scenario.echoClients, &scenario.echoRuns, "echo"}};
    if (scenario.unixEcho) sides.push_back({&scenario.unixClients, &scenario.unixRuns, "Unix-domain echo"});
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const Side &side = sides[(i + static_cast<std::size_t>(repetition)) % sides.size()];
        if (!run(*side.clients, *side.runs, side.what)) return false;
    }
    return true;
}

// min, median and max of values, as "median (min-max)".
std::string spread(std::vector<double> values) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof(text), "%.2fx (%.2f-%.2f)", values[values.size() / 2], values.front(), values.back());
    return text;
}

// The relay against the two round trips it is made of, each repetition's
// ratio taken within the repetition.
void reportRelayRatio(const Scenario &s) {
    std::vector<double> ratios, unixMedians;
    for (std::size_t r = 0; r < s.daemonRuns.size() && r < s.unixRuns.size(); ++r) {
        ratios.push_back(s.daemonRuns[r].medianUs / (s.echoRuns[r].medianUs + s.unixRuns[r].medianUs));
        unixMedians.push_back(s.unixRuns[r].medianUs);
    }
    std::printf("  %-36s Unix-domain echo median %6.1f us; relay / (TCP + Unix) %s\n", s.name.c_str(),
                median(unixMedians), spread(ratios).c_str());
}

// The 16-client request rate over the 1-client one, per repetition.
void reportScaling(const char *what, const Scenario &one, const Scenario &many) {
    std::vector<double> daemon, echo;
    for (std::size_t r = 0; r < one.daemonRuns.size() && r < many.daemonRuns.size(); ++r) {
        daemon.push_back(many.daemonRuns[r].perSecond / one.daemonRuns[r].perSecond);
        echo.push_back(many.echoRuns[r].perSecond / one.echoRuns[r].perSecond);
    }
    std::printf("  %-36s daemon %s, echo %s\n", what, spread(daemon).c_str(), spread(echo).c_str());
}

// Medians over the repetitions; each ratio is taken within a repetition
// (daemon and echo measured back to back) before its median is taken.
void report(const Scenario &s) {
    std::vector<double> dMedian, dP99, dRate, eMedian, eP99, eRate, rMedian, rP99, rRate;
    for (std::size_t r = 0; r < s.daemonRuns.size(); ++r) {
        const Figures &d = s.daemonRuns[r], &e = s.echoRuns[r];
        dMedian.push_back(d.medianUs);
        dP99.push_back(d.p99Us);
        dRate.push_back(d.perSecond);
        eMedian.push_back(e.medianUs);
        eP99.push_back(e.p99Us);
        eRate.push_back(e.perSecond);
        rMedian.push_back(d.medianUs / e.medianUs);
        rP99.push_back(d.p99Us / e.p99Us);
        rRate.push_back(d.perSecond / e.perSecond);
    }
    auto [lowest, highest] = std::minmax_element(rMedian.begin(), rMedian.end());
    std::string sizes = std::to_string(s.requestBytes) + "/" + std::to_string(s.replyBytes);
    std::printf("%-36s %9s | %8.1f %8.1f %9.0f | %8.1f %8.1f %9.0f | %6.2fx %6.2fx %7.3fx  %.2f-%.2f\n",
                s.name.c_str(), sizes.c_str(), median(dMedian), median(dP99), median(dRate),
                median(eMedian), median(eP99), median(eRate), median(rMedian), median(rP99), median(rRate), *lowest,
                *highest);
}

int run(const Options &options) {
    std::string loadBefore = loadAverage();

    koe2e::DaemonOptions daemonOptions;
    daemonOptions.rootAttributes = " loggingLevel=\"" + options.loggingLevel + "\"";
    if (options.polling) daemonOptions.rootAttributes += " processPolling=\"true\"";
    koe2e::Daemon daemon(daemonOptions);
    if (!daemon.running()) {
        std::fprintf(stderr, "daemon_bench: koserver did not start:\n%s\n", daemon.standardError().c_str());
        return 1;
    }
    // Every agent is a process of its own, as agents are.
    char program[4096];
    ssize_t programLength = ::readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (programLength <= 0) {
        std::fprintf(stderr, "daemon_bench: cannot find its own program\n");
        return 1;
    }
    program[programLength] = '\0';
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<kobench::RelayAgentProcess>> agents;
    // Agent 0 answers the details queries, 1 the single relay client, 2-17
    // the sixteen; 18 relays for one client over a connection it keeps.
    const int kKeepingAgent = kClients + 2;
    for (int i = 0; i <= kKeepingAgent; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "bench agent %02d", i);
        agents.push_back(std::make_unique<kobench::RelayAgentProcess>(program, daemon.pipeDirectory(), name,
                                                                      i == kKeepingAgent));
    }
    for (const auto &agent : agents)
        if (!agent->waitRegistered(10s)) {
            std::fprintf(stderr, "daemon_bench: agent %s did not register\n", agent->name().c_str());
            return 1;
        }

    auto detailsRequests = [&](int clients) {
        std::vector<Bytes> requests;
        for (int c = 0; c < clients; ++c)
            requests.push_back(bytesOf(
                koe2e::agentCommand(CMD_QUERY_AGENT_DETAILS, 100 + c, agents[0]->processId(), agents[0]->name())));
        return requests;
    };
    std::string data(options.payload, 'p');
    auto relayRequests = [&](int first, int clients) {
        std::vector<Bytes> requests;
        for (int c = 0; c < clients; ++c)
            requests.push_back(bytesOf(koe2e::customCommand(CMD_CUSTOM, 200 + c, agents[first + c]->processId(),
                                                            agents[first + c]->name(), data)));
        return requests;
    };
    auto attachTo = [&](int first) {
        return [&, first](std::size_t c, ClientConnection &client) {
            const kobench::RelayAgentProcess &agent = *agents[first + static_cast<int>(c)];
            Bytes reply;
            return kobench::sendAll(client.socket.get(),
                                    bytesOf(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 300 + static_cast<uint32_t>(c),
                                                                agent.processId(), agent.name()))) &&
                   kobench::readFrame(client.socket.get(), &reply) && firstTag(reply) == CMD_AGENT_ACTIVE;
        };
    };

    std::vector<std::unique_ptr<Scenario>> scenarios;
    scenarios.push_back(makeScenario("CMD_QUERY_AGENT_DETAILS, 1 client", daemon.port(), detailsRequests(1),
                                     CMD_AGENT_DETAILS));
    scenarios.push_back(makeScenario("CMD_QUERY_AGENT_DETAILS, 16 clients", daemon.port(),
                                     detailsRequests(kClients), CMD_AGENT_DETAILS));
    scenarios.push_back(
        makeScenario("CMD_CUSTOM relay, 1 client", daemon.port(), relayRequests(1, 1), CMD_CUSTOM, attachTo(1)));
    scenarios.push_back(makeScenario("CMD_CUSTOM relay, 16 clients", daemon.port(), relayRequests(2, kClients),
                                     CMD_CUSTOM, attachTo(2)));
    scenarios.push_back(makeScenario("CMD_CUSTOM relay, 1 client, kept", daemon.port(),
                                     relayRequests(kKeepingAgent, 1), CMD_CUSTOM, attachTo(kKeepingAgent)));
    for (const auto &scenario : scenarios)
        if (!scenario) return 1;
    for (std::size_t i = 2; i < scenarios.size(); ++i)
        if (!addUnixBaseline(*scenarios[i], daemon.pipeDirectory() + "/unix-echo-" + std::to_string(i))) return 1;

    for (int r = 0; r < options.repetitions; ++r)
        for (const auto &scenario : scenarios) {
            if (stopRequested) {
                std::fprintf(stderr, "daemon_bench: stopped\n");
                return 1;
            }
            if (!measure(*scenario, options, r)) return 1;
        }

    std::printf("daemon_bench: %ld CPUs, load average %s before, %s after; %d repetitions of %.2f s after %.2f s "
                "warm-up\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str(), loadAverage().c_str(), options.repetitions,
                options.windowSeconds, options.warmupSeconds);
    std::printf("daemon: loggingLevel %s, process polling %s; CMD_CUSTOM data %zu bytes; medians over the "
                "repetitions\n\n",
                options.loggingLevel.c_str(), options.polling ? "on" : "off", options.payload);
    std::printf("%-36s %9s | %-27s | %-27s | %-24s  %s\n", "", "", "daemon", "loopback echo", "daemon / echo",
                "median ratio");
    std::printf("%-36s %9s | %8s %8s %9s | %8s %8s %9s | %7s %7s %8s  %s\n", "round trip", "req/reply", "median",
                "p99", "req/s", "median", "p99", "req/s", "median", "p99", "req/s", "min-max");
    std::printf("%-36s %9s | %8s %8s %9s | %8s %8s %9s |\n", "", "bytes", "us", "us", "", "us", "us", "");
    for (const auto &scenario : scenarios) report(*scenario);

    // What the relaying agents saw of the master pipe, per relay case.
    auto masterPipe = [&](const char *name, int first, int count) {
        uint64_t answered = 0, waited = 0;
        for (int i = first; i < first + count; ++i) {
            uint64_t agentAnswered = 0, agentWaited = 0;
            if (!agents[i]->finish(&agentAnswered, &agentWaited))
                std::fprintf(stderr, "daemon_bench: agent %s did not report its counts\n", agents[i]->name().c_str());
            answered += agentAnswered;
            waited += agentWaited;
        }
        std::printf("%s: %llu of %llu agent answers (%.2f%%) found the master pipe busy and waited >= 5 ms\n", name,
                    static_cast<unsigned long long>(waited), static_cast<unsigned long long>(answered),
                    answered > 0 ? 100.0 * static_cast<double>(waited) / static_cast<double>(answered) : 0.0);
    };
    std::printf("\nleast / most served client (median over the repetitions):\n");
    for (const auto &scenario : scenarios) {
        if (scenario->daemonClients.size() < 2) continue;
        std::vector<double> daemonShare, echoShare;
        for (const Figures &f : scenario->daemonRuns) daemonShare.push_back(f.fairness);
        for (const Figures &f : scenario->echoRuns) echoShare.push_back(f.fairness);
        std::printf("  %-36s daemon %.3f, echo %.3f\n", scenario->name.c_str(), median(daemonShare),
                    median(echoShare));
    }
    std::printf("\nrelay against its two round trips, loopback TCP and Unix-domain (median (min-max) over the "
                "repetitions):\n");
    reportRelayRatio(*scenarios[2]);
    reportRelayRatio(*scenarios[3]);
    reportRelayRatio(*scenarios[4]);
    std::printf("\n16 clients / 1 client request rate (median (min-max) over the repetitions):\n");
    reportScaling("CMD_QUERY_AGENT_DETAILS", *scenarios[0], *scenarios[1]);
    reportScaling("CMD_CUSTOM relay", *scenarios[2], *scenarios[3]);
    std::printf("\n");
    masterPipe("CMD_CUSTOM relay, 1 client", 1, 1);
    masterPipe("CMD_CUSTOM relay, 16 clients", 2, kClients);
    masterPipe("CMD_CUSTOM relay, 1 client, kept", kKeepingAgent, 1);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A relay agent of a run, started by the run itself.
    if (argc == 4 && std::string(argv[1]) == "--relay-agent") return kobench::runRelayAgent(argv[2], argv[3], false);
    if (argc == 4 && std::string(argv[1]) == "--relay-agent-kept")
        return kobench::runRelayAgent(argv[2], argv[3], true);
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // Whatever fails, unwinding stops the daemon and removes its directories.
    try {
        return run(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "daemon_bench: %s\n", error.what());
        return 1;
    }
}

// The profiler in real JVMs launched by the real daemon: traces received on
// a client's data socket in enabled and controlled mode, stop and start
// within one trace, detach, the agent's log file, application mode, and
// programs that outlive their daemon or client.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "launch/launch_support.h"
#include "profiler_support.h"

using namespace ptest;
using koe2e::Client;
using koe2e::Daemon;
using koe2e::DaemonOptions;
using koe2e::TempDir;
using kojvmpitest::Jdk;

namespace {

constexpr int kRecursionEntries = 60; // Workload.ROUNDS * Workload.DEPTH
constexpr int kWidgets = 1000;        // Workload.WIDGETS

std::vector<Jdk> jdks() { return kojvmpitest::findJdks(); }

int count(const std::vector<std::string> &lines, const std::string &needle) {
    int n = 0;
    for (const std::string &l : lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

class ProfilerDaemon : public ::testing::TestWithParam<Jdk> {
protected:
    TempDir dir;
    std::string gate = dir.path() + "/gate";
    std::string endGate = dir.path() + "/end";
    int major() const { return GetParam().major; }
    DaemonOptions options(const std::string &extra = "") const {
        DaemonOptions o;
        o.body = daemonBody(jdks(), extra);
        return o;
    }
    void set(Client &c, uint32_t pid, const std::string &name, const std::string &value) {
        c.send(koe2e::nvPair(3, pid, kAgent, "SETOPTION", name, value));
    }
    void custom(Client &c, uint32_t pid, const std::string &text) {
        c.send(koe2e::customCommand(CMD_CUSTOM, 3, pid, kAgent, text));
    }
};

// Entries and exits balance on every thread that lived inside the trace
// (the VM's own threads and main are still inside methods when the VM
// shuts down); the workload's named threads, the contended monitor with
// its owner and, when objects are traced, the collection are there.
void expectWorkloadThreadsAndMonitor(const TraceFacts &f, bool collections) {
    std::set<std::string> named;
    for (auto &[id, name] : f.names) {
        named.insert(name);
        if (name == "tracework-alpha" || name == "tracework-beta" || name == "ptest-waiter") {
            EXPECT_EQ(f.balance.count(id) ? f.balance.at(id) : 0, 0) << "entries and exits of " << name;
        }
    }
    for (const char *m : {"ko/tracework/Recurse.down", "ko/tracework/Recurse.spin", "ko/tracework/Widget.-init-"})
        EXPECT_EQ(f.entries.count(m) ? f.entries.at(m) : 0, f.exits.count(m) ? f.exits.at(m) : 0) << m;
    EXPECT_TRUE(named.count("tracework-alpha"));
    std::string all;
    for (auto &n : named) all += n + ", ";
    EXPECT_TRUE(named.count("tracework-beta")) << "threads: " << all;
    ASSERT_FALSE(f.contended.empty()) << "no contended monitor";
    bool waiterBlockedByMain = false;
    for (auto &[thread, owner] : f.contended)
        waiterBlockedByMain |= thread == "ptest-waiter" && owner == "main";
    EXPECT_TRUE(waiterBlockedByMain);
    if (collections) {
        EXPECT_GE(f.counts.count("gcStart") ? f.counts.at("gcStart") : 0, 1);
        EXPECT_GE(f.counts.count("gcFinish") ? f.counts.at("gcFinish") : 0, 1);
    }
}

TEST_P(ProfilerDaemon, EnabledModeTraceArrivesOnTheClientSocketAndStopStartKeepsOneHead) {
    Daemon daemon(options());
    Client client(daemon);
    Launched l = launchAndAttach(client, major(), "-Xrunjtracer:server=enabled,mode=noObjectCorrelation", gate,
                                 "workload", dir.path());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    set(client, l.pid, "MONITOR_MODE", "all");
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    ASSERT_TRUE(trace.waitForLine("<traceStart"));
    // A stop and a start: the same trace and the same channel go on.
    // The waiting program polls its gate: its calls show when collection
    // runs, and their silence when it has stopped.
    ASSERT_TRUE(trace.waitForLine("<methodEntry"));
    client.send(koe2e::agentCommand(CMD_STOP_MONITOR, 5, l.pid, kAgent));
    ASSERT_TRUE(client.sync());
    size_t seen = 0;
    for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = trace.lines().size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    client.send(startRemote(6, l.pid, trace.port()));
    ASSERT_TRUE(trace.waitForLine("<methodEntry", count(trace.lines(), "<methodEntry") + 1)) << "collection resumed";
    touch(gate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    const auto lines = trace.lines();
    EXPECT_EQ(trace.strayBytes(), 0u);
    EXPECT_EQ(count(lines, "<traceStart"), 1) << "a second trace head";
    EXPECT_EQ(count(lines, "<node "), 1);
    EXPECT_GE(count(lines, "<runtimeShutdown"), 1)
        << lines.size() << " records, the last: " << (lines.empty() ? "" : lines.back()) << "\n" << daemon.serviceLog();
    auto rs = records(lines);
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.fromLambda"], 1);
    EXPECT_EQ(f.entries["ko/tracework/Widget.-init-"], kWidgets) << "constructors are named -init-";
    expectWorkloadThreadsAndMonitor(f, false);
}

TEST_P(ProfilerDaemon, ControlledModeWaitsForResumeTakesOptionsAndDetachEndsTheTrace) {
    Daemon daemon(options());
    Client client(daemon);
    // Objects without method events: the allocations are what is counted.
    Launched l = launchAndAttach(client, major(), "-Xrunjtracer:server=controlled,mode=full", gate, "workload " + endGate,
                                 dir.path());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    set(client, l.pid, "MONITOR_MODE", "all");
    set(client, l.pid, "STACK_INFORMATION", "none");
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    // Nothing runs before RESUME: the JVM waits in its start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(trace.lines(), "<runtimeInitDone"), 0);
    custom(client, l.pid, "resume"); // lower case: ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(trace.lines(), "<runtimeInitDone"), 0);
    custom(client, l.pid, "RESUME");
    ASSERT_TRUE(trace.waitForLine("<runtimeInitDone", 1, std::chrono::seconds(30)));
    touch(gate);
    ASSERT_TRUE(trace.waitForLine("Widget\"", 1, std::chrono::seconds(30)));
    // The workload ends, the program then waits at its end gate: detach.
    auto waitWorkload = [&] {
        for (int i = 0; i < 300; ++i) {
            auto f = facts(records(trace.lines()));
            if (f.allocations["ko/tracework/Widget"] >= kWidgets && f.counts["gcFinish"] >= 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(waitWorkload());
    // Outside optHeap mode OPTHEAP only makes the VM collect: no reply.
    const int collections = facts(records(trace.lines())).counts["gcFinish"];
    custom(client, l.pid, "OPTHEAP");
    ASSERT_TRUE(trace.waitForLine("<gcFinish", collections + 1, std::chrono::seconds(20)));
    EXPECT_FALSE(client.waitFor(CMD_CUSTOM, std::chrono::milliseconds(300)));
    client.send(koe2e::agentCommand(CMD_DETACH_FROM_AGENT, 7, l.pid, kAgent));
    ASSERT_TRUE(trace.waitForLine("<traceEnd", 1, std::chrono::seconds(20)))
        << trace.lines().back() << "\n" << daemon.serviceLog();
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    const auto lines = trace.lines();
    EXPECT_EQ(count(lines, "<traceStart"), 1);
    EXPECT_EQ(count(lines, "<methodEntry"), 0) << "STACK_INFORMATION none was set";
    EXPECT_NE(count(lines, "<option key=\"MONITOR_MODE\" value=\"all\""), 0);
    auto rs = records(lines);
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.allocations["ko/tracework/Widget"], kWidgets);
    expectWorkloadThreadsAndMonitor(f, true);
    // Attached again: the next trace defines every thread and class again.
    client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 8, l.pid, kAgent));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, koe2e::kWait,
                               [](const Command &c) { return c.info.agent_active.context == 8; }));
    TraceSocket second;
    client.send(startRemote(9, l.pid, second.port()));
    ASSERT_TRUE(second.accept()) << daemon.serviceLog();
    ASSERT_TRUE(second.waitForLine("<traceStart"));
    touch(endGate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(30)));
    ASSERT_TRUE(second.waitClosed(std::chrono::seconds(20)));
    auto rs2 = records(second.lines());
    auto problems2 = jtracertest::undefinedReferences(rs2);
    EXPECT_TRUE(problems2.empty()) << problems2.size() << " undefined, first: " << problems2.front();
    EXPECT_EQ(count(second.lines(), "<traceStart"), 1);
    EXPECT_GE(count(second.lines(), "<runtimeShutdown"), 1);
}

// Sampling under the daemon: a controlled JVM set to mode sampling with
// method counts before RESUME; the counts at the trace's end say where the
// program spent its time, and no entry or exit is written. The threads
// took their own samples (the layer's counts at VM death say so).
TEST_P(ProfilerDaemon, SamplingCountsReachTheClientInControlledMode) {
    Daemon daemon(options());
    Client client(daemon);
    kolaunch::ConsoleEndpoint console;
    Launched l = launchJavaAndAttach(client, major(), "-Xrunjtracer:server=controlled",
                                     "-cp " KO_PTEST_CLASSPATH " ko.ptest.Gated " + gate + " hotspots", dir.path(),
                                     console.port(), {"KO_JVMPI_STATS=1"});
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    ASSERT_TRUE(console.accept());
    set(client, l.pid, "TRACE_MODE", "sampling");
    set(client, l.pid, "METHOD_COUNTS", "true");
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    custom(client, l.pid, "RESUME");
    ASSERT_TRUE(trace.waitForLine("<runtimeInitDone", 1, std::chrono::seconds(30)));
    touch(gate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    const auto lines = trace.lines();
    EXPECT_EQ(count(lines, "<methodEntry"), 0);
    EXPECT_EQ(count(lines, "<methodExit"), 0);
    auto rs = records(lines);
    auto names = jtracertest::methodNames(rs);
    std::map<std::string, long> counts;
    for (const jtracertest::Record *c : jtracertest::select(rs, "methodCount"))
        counts[names[c->at("methodIdRef")]] += c->num("count");
    const double all = static_cast<double>(counts["ko/tracework/Hotspots.run"]);
    ASSERT_GE(all, 60) << "about 150 passes in 1.5 s";
    EXPECT_NEAR(counts["ko/tracework/Hotspots.hot"] / all, 0.90, 0.15) << counts["ko/tracework/Hotspots.hot"] << " of " << all;
    EXPECT_NEAR(counts["ko/tracework/Hotspots.cold"] / all, 0.10, 0.08) << counts["ko/tracework/Hotspots.cold"] << " of " << all;
    ASSERT_TRUE(console.waitFor("signals reached a wrong thread", std::chrono::seconds(20))) << console.received();
    const std::string said = console.received();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex("sampler: (\\d+) passes by signal \\d+, (\\d+) stopping all "
                                                      "threads; traces: (\\d+) taken by their threads")))
        << said;
    EXPECT_EQ(std::stol(m[2]), 0) << said;
    EXPECT_GE(std::stol(m[3]), all * 0.5) << said; // a late trace counts for several passes
}

// A start and a detach switch the VM's events on and off from the
// controller's thread, which is no Java thread: no error is reported, and
// the calls, allocations and contention of the program after the detach
// reach the agent's layer no more (a handful may race with the switch).
TEST_P(ProfilerDaemon, DetachSwitchesTheVmsEventsOffWithoutAnError) {
    Daemon daemon(options());
    Client client(daemon);
    kolaunch::ConsoleEndpoint console;
    Launched l = launchJavaAndAttach(client, major(), "-Xrunjtracer:server=enabled,mode=full",
                                     "-cp " KO_PTEST_CLASSPATH " ko.ptest.Gated " + gate + " workload " + endGate,
                                     dir.path(), console.port(), {"KO_JVMPI_STATS=1"});
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    ASSERT_TRUE(console.accept());
    set(client, l.pid, "MONITOR_MODE", "all");
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    // A detach before the VM's initialisation is done leaves the trace
    // without its end, and method entries can come before it (they do on
    // JDK 25 with instrumentation): the detach waits for it.
    ASSERT_TRUE(trace.waitForLine("<runtimeInitDone", 1, std::chrono::seconds(30))) << console.received();
    ASSERT_TRUE(trace.waitForLine("<methodEntry")) << console.received();
    client.send(koe2e::agentCommand(CMD_DETACH_FROM_AGENT, 5, l.pid, kAgent));
    ASSERT_TRUE(trace.waitForLine("<traceEnd", 1, std::chrono::seconds(20))) << console.received();
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    touch(gate);
    ASSERT_TRUE(console.waitFor("ptest waiting", std::chrono::seconds(60))) << console.received();
    touch(endGate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(console.waitClosed(std::chrono::seconds(20)));
    const std::string said = console.received();
    EXPECT_EQ(said.find(" failed: "), std::string::npos) << said;
    std::smatch stray;
    ASSERT_TRUE(std::regex_search(said, stray, std::regex("kojvmpi: (\\d+) callbacks for events switched off")))
        << said;
    EXPECT_LT(std::stoul(stray[1]), 100u) << said;
}

// Java threads calling the profiler's natives (line reports, fragments) all
// the while the client detaches and starts monitoring again, ten times: the
// program runs on to its normal end, and each trace gets their records.
TEST_P(ProfilerDaemon, NativesCalledWhileTheClientDetachesAndStartsAgain) {
    Daemon daemon(options());
    Client client(daemon);
    kolaunch::ConsoleEndpoint console;
    Launched l = launchJavaAndAttach(client, major(), "-Xrunjtracer:server=enabled,mode=noObjectCorrelation",
                                     "-cp " KO_PTEST_CLASSPATH " ko.ptest.Gated " + gate + " natives " + endGate,
                                     dir.path(), console.port());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    ASSERT_TRUE(console.accept());
    touch(gate);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) { // the detach let go of the attachment too
            client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 10 + round, l.pid, kAgent));
            ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, koe2e::kWait, [&](const Command &c) {
                return c.info.agent_active.context == static_cast<uint32_t>(10 + round);
            }));
        }
        TraceSocket trace;
        client.send(startRemote(4, l.pid, trace.port()));
        ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
        ASSERT_TRUE(trace.waitForLine("<ptestNative", 50, std::chrono::seconds(30))) << console.received();
        client.send(koe2e::agentCommand(CMD_DETACH_FROM_AGENT, 5, l.pid, kAgent));
        ASSERT_TRUE(trace.waitForLine("<traceEnd", 1, std::chrono::seconds(20)))
            << console.received() << daemon.serviceLog();
        ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
        if (round > 0) continue;
        // Line reports come from the frames of the calling methods.
        const auto rs = records(trace.lines());
        int lines = 0;
        for (const auto &r : rs) lines += r.name == "line";
        EXPECT_GT(lines, 0);
    }
    touch(endGate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(console.waitClosed(std::chrono::seconds(20)));
    EXPECT_EQ(koe2e::readFile(gate + ".done"), "done\n") << console.received();
    EXPECT_NE(console.received().find("native calls "), std::string::npos) << console.received();
}

TEST_P(ProfilerDaemon, LocalMonitoringWritesTheTraceToTheAgentsLogFile) {
    const std::string log = dir.path() + "/logs/trace.log";
    Daemon daemon(options("<Agent name=\"Java Profiling Agent\" logFile=\"" + log + "\"/>"));
    Client client(daemon);
    Launched l = launchAndAttach(client, major(), "-Xrunjtracer:server=controlled,mode=noObjectCorrelation", gate,
                                 "workload", dir.path());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    set(client, l.pid, "MONITOR_MODE", "all");
    client.send(startLocal(4, l.pid));
    ASSERT_TRUE(client.sync());
    custom(client, l.pid, "RESUME");
    touch(gate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread")) << daemon.serviceLog();
    auto rs = jtracertest::readTrace(log);
    ASSERT_FALSE(rs.empty()) << daemon.serviceLog();
    EXPECT_EQ(rs.front().name, "node") << rs.front().raw;
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.counts["traceStart"], 1);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    expectWorkloadThreadsAndMonitor(f, false);
    EXPECT_GE(f.counts["runtimeShutdown"], 1);
}

TEST_P(ProfilerDaemon, ApplicationModeTracesExactlyBetweenStartAndStopProfiling) {
    Daemon daemon(options());
    Client client(daemon);
    Launched l = launchAndAttach(client, major(), "-Xrunjtracer:server=application,mode=noObjectCorrelation", gate,
                                 "application", dir.path());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    ASSERT_TRUE(client.sync());
    // The channel alone starts nothing in application mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count(trace.lines(), "<traceStart"), 0);
    touch(gate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    EXPECT_EQ(koe2e::readFile(gate + ".done"), "done\n");
    auto rs = records(trace.lines());
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.counts["traceStart"], 1);
    // Five calls of down(12) inside, three outside.
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.exits["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.entries["org/vantor/quillet/collection/profiler/Profiler.stopProfiling0"], 1);
    EXPECT_EQ(count(trace.lines(), "<ptestNote initialize=\"0\" start=\"0\" callback=\"true,false\"/>"), 1) << "the program's own record";
    EXPECT_EQ(f.counts["throw"], 0) << "exception tracing is off";
}

// A program whose reader goes away mid-trace (the daemon killed, or the
// client gone) runs on to its normal end.
TEST_P(ProfilerDaemon, ProgramEndsNormallyWhenItsDaemonIsKilledOrItsClientLeaves) {
    for (bool killDaemon : {true, false}) {
        SCOPED_TRACE(killDaemon ? "daemon killed" : "client gone");
        TempDir run;
        const std::string runGate = run.path() + "/gate";
        auto daemon = std::make_unique<Daemon>(options());
        auto client = std::make_unique<Client>(*daemon);
        Launched l = launchAndAttach(*client, major(), "-Xrunjtracer:server=enabled,mode=noObjectCorrelation",
                                     runGate, "busy", run.path());
        ASSERT_NE(l.pid, 0u) << daemon->serviceLog();
        TraceSocket trace;
        client->send(startRemote(4, l.pid, trace.port()));
        ASSERT_TRUE(trace.accept()) << daemon->serviceLog();
        touch(runGate);
        ASSERT_TRUE(trace.waitForLine("Recurse", 1, std::chrono::seconds(20)))
            << trace.lines().size() << " records; " << daemon->serviceLog();
        if (killDaemon) {
            ::kill(daemon->pid(), SIGKILL);
        } else {
            trace.close();
            client->close();
        }
        // The busy loop takes two seconds; a writer stuck on its reader
        // would keep the program from ever getting there.
        bool ended = false;
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = !koe2e::readFile(runGate + ".done").empty();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(ended) << "the program did not reach its end";
        for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(l.pid), 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(::kill(static_cast<pid_t>(l.pid), 0), 0) << "the program is still running";
        if (::kill(static_cast<pid_t>(l.pid), 0) == 0) ::kill(static_cast<pid_t>(l.pid), SIGKILL);
    }
}

// APPLYFILTERS switches a class out of the trace and in again while the
// program calls it (contiguous stacks: the methods are instrumented, and
// the layer rewrites the class again for each change).
TEST_P(ProfilerDaemon, ApplyFiltersSwitchesAClassOutAndInWhileItRuns) {
    Daemon daemon(options());
    Client client(daemon);
    Launched l = launchAndAttach(client, major(), "-Xrunjtracer:server=enabled,mode=noObjectCorrelation", gate,
                                 "loop " + endGate, dir.path());
    ASSERT_NE(l.pid, 0u) << daemon.serviceLog();
    TraceSocket trace;
    client.send(startRemote(4, l.pid, trace.port()));
    ASSERT_TRUE(trace.accept()) << daemon.serviceLog();
    touch(gate);
    const std::string down = "ko/tracework/Recurse.down";
    auto entries = [&] { return facts(records(trace.lines())).entries[down]; };
    auto grows = [&](int from) {
        for (int i = 0; i < 200; ++i) {
            if (entries() > from) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(grows(0)) << daemon.serviceLog();
    auto apply = [&](const char *mode) {
        client.send(koe2e::nvPair(5, l.pid, kAgent, "SETFILTER", "ko.tracework.Recurse", mode));
        custom(client, l.pid, "APPLYFILTERS");
        ASSERT_TRUE(client.sync());
    };
    apply("EXCLUDE");
    // Records already on their way drain within the channel's flush delay;
    // then the count stays.
    int before = -1, now = entries();
    for (int i = 0; i < 60 && before != now; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        before = now;
        now = entries();
    }
    ASSERT_EQ(before, now) << "entries of an excluded class go on";
    apply("INCLUDE");
    EXPECT_TRUE(grows(now)) << "the class included again is not traced";
    touch(endGate);
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, std::chrono::seconds(60)));
    ASSERT_TRUE(trace.waitClosed(std::chrono::seconds(20)));
    TraceFacts f = facts(records(trace.lines()));
    EXPECT_EQ(f.entries[down], f.exits[down]) << "an entry without its exit, or the reverse";
}

INSTANTIATE_TEST_SUITE_P(Jdks, ProfilerDaemon, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk> &i) { return "jdk" + std::to_string(i.param.major); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProfilerDaemon);

} // namespace

namespace {

// The bundled sample configuration as installed: its SampleApp traced by
// one koctl command into a file of records, one per line.
TEST(ProfilerKoctl, ProfileOfTheSampleApplicationWritesAReadableTrace) {
    if (!std::filesystem::exists("/usr/bin/java")) GTEST_SKIP() << "no /usr/bin/java";
    DaemonOptions o;
    o.writeConfig = false;
    o.port = koe2e::freePort();
    std::string home;
    o.prepare = [&](const std::string &configDirectory) {
        std::string config = koe2e::readFile(KO_SAMPLE_CONFIG);
        const std::string port = "port=\"10002\"";
        config.replace(config.find(port), port.size(), "port=\"" + std::to_string(o.port) + "\"");
        koe2e::writeFile(configDirectory + "/serviceconfig.xml", config);
        home = std::filesystem::path(configDirectory).parent_path().string();
        koe2e::makeDirectories(home + "/java");
        koe2e::makeDirectories(home + "/lib");
        std::filesystem::create_symlink(KO_SAMPLEAPP_JAR, home + "/java/sampleapp.jar");
        std::filesystem::create_symlink(KO_TEST_AGENT_DIR "/libjtracer.so", home + "/lib/libjtracer.so");
    };
    Daemon daemon(o);
    TempDir out;
    const std::string trace = out.path() + "/trace.trcxml", err = out.path() + "/err.txt";
    const std::string command = std::string(KO_KOCTL_PATH) + " -H 127.0.0.1 -p " + std::to_string(daemon.port()) +
                                " -t 20 profile -o " + trace + " -O MONITOR_MODE=all -x 'java*' -x 'jdk*' -x 'sun*' SampleApp 1 2>" + err;
    const int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << koe2e::readFile(err) << daemon.serviceLog();
    const std::string said = koe2e::readFile(err);
    EXPECT_NE(said.find("exited"), std::string::npos) << said;
    auto rs = jtracertest::readTrace(trace);
    ASSERT_GT(rs.size(), 100u) << said;
    size_t notRecords = 0;
    for (const auto &r : rs) notRecords += r.name.empty();
    EXPECT_EQ(notRecords, 0u) << "every line is one record";
    auto problems = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.counts["traceStart"], 1);
    EXPECT_GE(f.counts["runtimeShutdown"], 1);
    std::set<std::string> names;
    for (auto &[id, name] : f.names) names.insert(name);
    EXPECT_TRUE(names.count("producer") && names.count("processor-1") && names.count("reports"));
    int sampleEntries = 0;
    for (auto &[m, n] : f.entries)
        if (m.rfind("Order", 0) == 0 || m.rfind("Ledger", 0) == 0 || m.rfind("Processor", 0) == 0) sampleEntries += n;
    EXPECT_GT(sampleEntries, 10);
}

} // namespace

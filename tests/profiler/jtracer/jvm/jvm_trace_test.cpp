// The agent in real JVMs: a known workload traced standalone, its trace
// checked against what the workload is known to do; the trace closed on
// every way the program can end; the load forms of the agent.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "jvm_spawn.h"
#include "trace_reader.h"

using namespace jtracertest;
using kojvmpitest::Jdk;
using kojvmpitest::RunResult;
using kojvmpitest::TempDir;

namespace {

// The tests run small Java programs under the agent in each JDK found and compare the trace file,
// the program's output and the exit code with what the programs are known to do. A test writes its
// profile, filter or trigger files into its own temporary directory, starts java there with
// spawnJava, and reads the trace once the process has ended. The records are checked as a whole by
// expectWholeTrace and then reduced to counts by facts or methodCounts. The sampling tests also
// read the sampler's own statistics from stderr. Exact numbers are expected for the workload's own
// classes, and mostly bounds where the JVM or timing has a say.
constexpr int kRecursionEntries = 60; // Workload.ROUNDS * Workload.DEPTH
// Each widget is expected as exactly one objAlloc record, and as at least one methodEntry with a
// receiver, its constructor.
constexpr int kWidgets = 1000;        // Workload.WIDGETS

// The agent option has to stand before the main class, or java would pass it to the program as an
// argument. The last argument tells the program how to end; the tests use normal, exit, throw and
// wait.
std::vector<std::string> workload(const std::string &agentOption, const std::string &end = "normal") {
    return {agentOption, "-cp", KO_TRACEWORK_JAR, "ko.tracework.Workload", end};
}

// What a trace says about the workload.
struct TraceFacts {
    // Reading a missing key with [] inserts a zero, so a check that a map is empty or has a given
    // size must not follow lookups of names that may be absent.
    std::map<std::string, int> entries;       // "Class.method" -> methodEntry count
    std::map<std::string, std::string> names; // static thread id -> thread name
    // Zero means that the thread left every method it was seen to enter; a positive value means
    // that it was still inside some when its records stopped.
    std::map<std::string, long> balance;      // thread id -> entries - exits
    std::set<std::string> ended;              // thread ids with threadEnd
    std::map<std::string, int> allocations;   // class name -> objAlloc count
    // The last two are subsets of the method entries and can overlap: a class named
    // java/...$$Lambda... counts in both.
    int gcStarts = 0, gcFinishes = 0, javaEntries = 0, hiddenEntries = 0;
};

// Makes one pass in file order and resolves ids through the definitions seen so far. A reference
// that comes before its definition would be counted under an empty name, which is why the tests
// run expectWholeTrace on the records first.
TraceFacts facts(const std::vector<Record> &rs) {
    TraceFacts f;
    std::map<std::string, std::string> classes, methods;
    for (const Record &r : rs) {
        if (r.name == "classDef") {
            classes[r["classId"]] = r["name"];
        } else if (r.name == "methodDef") {
            // Joins the names into the key the tests look up: class ko/tracework/Recurse and
            // method down give "ko/tracework/Recurse.down".
            methods[r["methodId"]] = classes[r["classIdRef"]] + "." + r["name"];
        } else if (r.name == "methodEntry") {
            const std::string &m = methods[r["methodIdRef"]];
            ++f.entries[m];
            ++f.balance[r["threadIdRef"]];
            // Only names that begin with java/ count here; classes under javax/ or jdk/ do not.
            if (m.rfind("java/", 0) == 0)
                ++f.javaEntries;
            if (m.find("$$Lambda") != std::string::npos)
                ++f.hiddenEntries;
        } else if (r.name == "methodExit") {
            --f.balance[r["threadIdRef"]];
        } else if (r.name == "threadStart") {
            f.names[r["threadId"]] = r["threadName"];
        } else if (r.name == "threadEnd") {
            f.ended.insert(r["threadIdRef"]);
        } else if (r.name == "objAlloc") {
            // Counted by class name, so classes of the same name from different loaders would
            // share one count.
            ++f.allocations[classes[r["classIdRef"]]];
        } else if (r.name == "gcStart") {
            ++f.gcStarts;
        } else if (r.name == "gcFinish") {
            ++f.gcFinishes;
        }
    }
    return f;
}

// The file is a whole trace: head, tail, well-formed, definitions first.
void expectWholeTrace(const std::string &path, const std::vector<Record> &rs) {
    // The size check protects the indexing below. As an ASSERT it leaves only this helper: the
    // calling test is marked failed but goes on with its own checks.
    ASSERT_GE(rs.size(), 4u) << path;
    EXPECT_EQ(rs[0].raw, "<?xml version=\"1.0\"?>");
    EXPECT_EQ(rs[1].raw, "<TRACE>");
    EXPECT_EQ(rs.back().raw, "</TRACE>");
    EXPECT_EQ(xmlParseError(path), "");
    auto problems = undefinedReferences(rs);
    // The message is evaluated only when the expectation fails, so front() is not reached with an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.size() << " undefined, first: " << problems.front();
}

// Each test runs once per JDK, and googletest builds a new fixture for each run, so the files of
// one test are not seen by another.
class JvmTrace : public ::testing::TestWithParam<Jdk> {
protected:
    TempDir dir;
    std::string file(const std::string &name) const { return dir.path() + "/" + name; }
    // The trace always goes to t.trcxml in the fixture's directory; a test that starts java twice
    // with this option must read the first trace before the second run. The extra options follow a
    // comma, so callers pass at least a mode.
    std::string standalone(const std::string &more) const {
        return "-Xrunjtracer:server=standalone,file=" + file("t.trcxml") + "," + more;
    }
};

// Without filters, the JDK's own methods are traced beside the workload's. Exact counts are
// therefore asked only of the workload's classes, and lower bounds of the rest.
TEST_P(JvmTrace, NoObjectCorrelationTraceMatchesTheWorkload) {
    RunResult r = spawnJava(GetParam(), workload(standalone("mode=noObjectCorrelation")), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The program's own output is checked first: its results must be the same with the agent
    // loaded.
    EXPECT_NE(r.out.find("recursion 60 widgets 1000 plugin 42\ntracework done\n"), std::string::npos) << r.out;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.fromLambda"], 1);
    EXPECT_EQ(f.entries["ko/tracework/Plugin.getAsInt"], 1) << "a class of a custom class loader";
    // A lower bound, as the count takes in any class with $$Lambda in its name, including those
    // the JDK's own code may create.
    EXPECT_GE(f.hiddenEntries, 3) << "the lambdas' hidden classes";
    EXPECT_GT(f.javaEntries, 1000);
    std::set<std::string> named;
    for (auto &[id, name] : f.names) {
        named.insert(name);
        // Only these threads have to balance. They return from their methods before the program
        // ends, while the JVM's service threads may still be inside one when the trace closes.
        if (name == "tracework-alpha" || name == "tracework-beta" || name == "main") {
            EXPECT_TRUE(f.ended.count(id)) << name;
            EXPECT_EQ(f.balance[id], 0) << "entries and exits of " << name;
        }
    }
    EXPECT_TRUE(named.count("tracework-alpha"));
    EXPECT_TRUE(named.count("tracework-beta"));
    EXPECT_TRUE(f.allocations.empty()) << "no object records in this mode";
}

// Excluding java* must leave the workload's counts unchanged. Java methods may still show up as
// callers, and the loop below checks that they do so only in unbroken chains.
TEST_P(JvmTrace, FilterExcludingJavaKeepsTheWorkload) {
    {
        std::ofstream(file("filters.txt")) << "java* * EXCLUDE\n";
    }
    RunResult r = spawnJava(
        GetParam(), workload(standalone("mode=noObjectCorrelation,filters=" + file("filters.txt"))), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.entries["ko/tracework/Plugin.getAsInt"], 1);
    // A java method's entry is written only as a missing caller of a traced
    // method (contiguous stacks): outermost first, each followed on its
    // thread by the entry one level deeper, ending with a traced method.
    std::map<std::string, std::string> classes, methods;
    std::map<std::string, std::vector<std::pair<long, bool>>> perThread; // depth, is java
    // Entries are kept per thread because records of different threads interleave in the file, and
    // depths can only be compared within one stack.
    for (const Record &rec : rs) {
        if (rec.name == "classDef")
            classes[rec["classId"]] = rec["name"];
        else if (rec.name == "methodDef")
            methods[rec["methodId"]] = classes[rec["classIdRef"]];
        else if (rec.name == "methodEntry")
            perThread[rec["threadIdRef"]].emplace_back(rec.num("stackDepth"),
                                                       methods[rec["methodIdRef"]].rfind("java/", 0) == 0);
    }
    size_t javaSeen = 0;
    for (auto &[thread, list] : perThread)
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].second)
                continue;
            // For depths 3 (java), 4 (java), 5 (ko), the first two entries each need a successor
            // one deeper, and the third ends the chain. Since a java entry may not be last in its
            // list, each chain has to reach a method that is not java.
            ++javaSeen;
            ASSERT_LT(i + 1, list.size()) << "a java entry ends the trace of thread " << thread;
            ASSERT_EQ(list[i + 1].first, list[i].first + 1) << "thread " << thread << " entry " << i;
        }
    // Both sides use the java/ prefix, so this confirms that the per-thread lists hold all the
    // entries facts counted.
    EXPECT_EQ(javaSeen, static_cast<size_t>(f.javaEntries));
    auto echo = select(rs, "filter", "pattern", "java");
    // The rule's "java*" is echoed split up: the pattern without its star, and the star's place as
    // genericPattern SUFFIX.
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ((*echo[0])["mode"], "EXCLUDE");
    EXPECT_EQ((*echo[0])["genericPattern"], "SUFFIX");
}

// With both detail options on, classDef and methodDef carry attributes that can be compared with
// the workload's source. The classDef name is in slash form, while loader, superclass and
// interfaces are in dotted form.
TEST_P(JvmTrace, ClassAndMethodDetailsComeFromTheClassObject) {
    {
        std::ofstream(file("jvmpi.pro")) << "CLASS_LOAD_DETAILS=true\nMETHOD_DETAILS=true\n";
    }
    RunResult r = spawnJava(
        GetParam(), workload(standalone("mode=noObjectCorrelation,profile=" + file("jvmpi.pro"))), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    // a class of a custom loader
    auto plugin = select(rs, "classDef", "name", "ko/tracework/Plugin");
    ASSERT_EQ(plugin.size(), 1u);
    EXPECT_EQ((*plugin[0])["classLoader"], "ko.tracework.PluginLoader");
    EXPECT_EQ((*plugin[0])["superclass"], "java.lang.Object");
    EXPECT_EQ((*plugin[0])["interfaceNames"], "java.util.function.IntSupplier");
    // hidden classes of lambdas
    int hidden = 0;
    for (const Record *c : select(rs, "classDef"))
        if (c->at("name").find("Workload$$Lambda") != std::string::npos) {
            // Only lambdas made in Workload are examined, so the loader and the interface are
            // known: the application loader and Runnable.
            ++hidden;
            EXPECT_EQ(c->at("classLoader"), "jdk.internal.loader.ClassLoaders$AppClassLoader") << c->raw;
            EXPECT_EQ(c->at("interfaceNames"), "java.lang.Runnable") << c->raw;
        }
    EXPECT_GE(hidden, 3);
    // method modifiers
    auto classes = classNames(rs);
    bool sawDown = false;
    for (const Record *m : select(rs, "methodDef", "name", "down"))
        if (classes[m->at("classIdRef")] == "ko/tracework/Recurse") {
            // The flag makes the test fail if no methodDef matches; without it the expectations
            // inside the loop could be skipped unnoticed.
            sawDown = true;
            EXPECT_EQ(m->at("visibility"), "public");
            EXPECT_EQ(m->at("isStatic"), "true");
            EXPECT_EQ(m->at("isNative"), "false");
        }
    EXPECT_TRUE(sawDown);
    // Collecting the details needs Java calls made by the agent; a count still at exactly 60 shows
    // that they did not disturb the workload's trace.
    EXPECT_EQ(facts(rs).entries["ko/tracework/Recurse.down"], kRecursionEntries) << "the agent's own Java calls are not traced";
}

// Allocations can be matched exactly because the workload creates a fixed number of widgets;
// collections depend on the JVM, so at least one is asked for.
TEST_P(JvmTrace, FullModeRecordsTheKnownAllocationsAndCollections) {
    // Without method events (a receiver costs the layer a VM operation per
    // call), so the run stays short; methods in full mode are tested below.
    {
        std::ofstream(file("jvmpi.pro")) << "STACK_INFORMATION=none\n";
    }
    RunResult r = spawnJava(GetParam(), workload(standalone("mode=full,profile=" + file("jvmpi.pro"))), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.allocations["ko/tracework/Widget"], kWidgets);
    EXPECT_GE(f.gcStarts, 1);
    // A collection that was started but not finished in the trace would make these differ.
    EXPECT_EQ(f.gcStarts, f.gcFinishes);
    EXPECT_TRUE(f.entries.empty());
    // Frees are only learned from a collection, so this goes together with the lower bound on
    // gcStarts.
    EXPECT_FALSE(select(rs, "objFree").empty());
}

// Repeats the full mode with method events on. The three exclusions keep the JDK's calls out, so
// that the costly receiver lookup is mostly spent on the workload.
TEST_P(JvmTrace, FullModeWithMethodsAndReceivers) {
    {
        std::ofstream(file("filters.txt")) << "java* * EXCLUDE\njdk* * EXCLUDE\nsun* * EXCLUDE\n";
    }
    RunResult r =
        spawnJava(GetParam(), workload(standalone("mode=full,filters=" + file("filters.txt"))), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    TraceFacts f = facts(rs);
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], kRecursionEntries);
    EXPECT_EQ(f.allocations["ko/tracework/Widget"], kWidgets);
    // Widget.id() is never called, but the constructor runs on each widget
    int withReceiver = 0;
    for (const Record *e : select(rs, "methodEntry"))
        if (e->has("objIdRef"))
            ++withReceiver;
    // One constructor entry with an object id per widget gives at least 1000; other instance
    // methods can only add to it, so this is not an equality.
    EXPECT_GE(withReceiver, kWidgets);
}

// What the layer's sampler says it did (printed at VM death with
// KO_JVMPI_STATS): a fallback to stopping all threads, or traces that did
// not come from the threads themselves, show here.
struct SamplerStats {
    // Tells a missing statistics line from one full of zeros. Tests assert it first, as
    // expectations such as safepointPasses == 0 would otherwise hold without any statistics.
    bool found = false;
    // The first two count sampler passes and the next three count thread traces. One pass can
    // yield several traces, so the two kinds are not directly comparable.
    long signalPasses = 0, safepointPasses = 0, onThreads = 0, jvmti = 0, missed = 0, wrongThread = 0;
};

// Finds the line anywhere in stderr. The regex has to follow the printed text word for word,
// because any difference gives found == false.
SamplerStats samplerStats(const std::string &err) {
    SamplerStats s;
    std::smatch m;
    if (!std::regex_search(err, m,
                           std::regex("kojvmpi: sampler: (\\d+) passes by signal \\d+, (\\d+) stopping all threads; "
                                      "traces: (\\d+) taken by their threads \\(\\d+ a pass late\\), (\\d+) through JVMTI, (\\d+) missed; "
                                      "(\\d+) signals reached a wrong thread")))
        return s;
    s.found = true;
    // The order must match the regex's capture groups. The signal's number and the count of late
    // traces are matched but not captured, which leaves six groups; m[0] is the whole match, hence
    // the i + 1.
    long *fields[] = {&s.signalPasses, &s.safepointPasses, &s.onThreads, &s.jvmti, &s.missed, &s.wrongThread};
    for (size_t i = 0; i < 6; ++i)
        *fields[i] = std::stol(m[i + 1]);
    return s;
}

// Method counts by "Class.method".
std::map<std::string, long> methodCounts(const std::vector<Record> &rs) {
    // Counts are summed by name, so overloads of a method, which have different ids, end up under
    // one key.
    auto names = methodNames(rs);
    std::map<std::string, long> counts;
    for (const Record *c : select(rs, "methodCount"))
        counts[names[c->at("methodIdRef")]] += c->num("count");
    return counts;
}

// The heap is capped so that the allocating load has to collect often. The load's name selects
// what the program does, and millis how long it does it.
std::vector<std::string> samplingLoad(const std::string &agentOption, const std::string &load, int millis) {
    return {agentOption, "-Xmx256m", "-cp", KO_TRACEWORK_JAR, "ko.tracework.SamplingLoad", load, std::to_string(millis)};
}

// The program waits until it is told to end, and SIGTERM comes after its "waiting" line. Counts
// are written without any entry records, and the trace still has to be closed properly on this
// ending.
TEST_P(JvmTrace, SamplingCountsWithoutEntries) {
    {
        std::ofstream(file("jvmpi.pro")) << "METHOD_COUNTS=true\n";
    }
    RunResult r = spawnJava(GetParam(), workload(standalone("mode=sampling,profile=" + file("jvmpi.pro")), "wait"),
                            dir.path(), SpawnOptions{"waiting", SIGTERM, {"KO_JVMPI_STATS=1"}, 300}); // let the sampler pass a few times
    EXPECT_EQ(r.exitCode, 143) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    EXPECT_TRUE(select(rs, "methodEntry").empty());
    auto counts = methodCounts(rs);
    EXPECT_GE(counts["ko/tracework/Workload.main"], 1) << "main is on the stack of every sample of its thread";
    SamplerStats stats = samplerStats(r.err);
    ASSERT_TRUE(stats.found) << r.err;
    EXPECT_GE(stats.signalPasses, 1);
    EXPECT_EQ(stats.safepointPasses, 0);
}

// Hotspots spends 90 % of its main thread's time in hot() and 10 % in
// cold(): the samples of that thread (main is on each of them) say so,
// whether the thread takes them itself or the VM stops all threads for
// each pass (KO_JVMPI_SAMPLER=safepoint).
TEST_P(JvmTrace, SamplingCountsFollowWhereTheTimeGoes) {
    {
        std::ofstream(file("jvmpi.pro")) << "METHOD_COUNTS=true\n";
    }
    // Both runs use the same trace file and output files, so everything about the first is checked
    // before the second starts.
    for (const bool safepoint : {false, true}) {
        SCOPED_TRACE(safepoint ? "one safepoint per pass" : "each thread on itself");
        std::vector<std::string> env = {"KO_JVMPI_STATS=1"};
        if (safepoint) env.push_back("KO_JVMPI_SAMPLER=safepoint");
        RunResult r = spawnJava(GetParam(),
                                {standalone("mode=sampling,profile=" + file("jvmpi.pro")), "-cp", KO_TRACEWORK_JAR,
                                 "ko.tracework.Hotspots", "2000"},
                                dir.path(), SpawnOptions{"", 0, env, 0});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("hotspots done"), std::string::npos);
        auto rs = readTrace(file("t.trcxml"));
        expectWholeTrace(file("t.trcxml"), rs);
        EXPECT_TRUE(select(rs, "methodEntry").empty());
        EXPECT_TRUE(select(rs, "methodExit").empty());
        auto counts = methodCounts(rs);
        // The count of run serves as the number of samples, since the program spends its time
        // below it. The shares of hot and cold are taken from this number, not from an assumed
        // pass count.
        const double all = static_cast<double>(counts["ko/tracework/Hotspots.run"]);
        ASSERT_GE(all, 100) << "about 200 passes in 2 s at 10 ms";
        EXPECT_LE(all, 260);
        // The tolerance allows shares from 0.75 to 1.05 for hot, and from 0.02 to 0.18 for cold
        // below.
        EXPECT_NEAR(counts["ko/tracework/Hotspots.hot"] / all, 0.90, 0.15) << counts["ko/tracework/Hotspots.hot"] << " of " << all;
        EXPECT_NEAR(counts["ko/tracework/Hotspots.cold"] / all, 0.10, 0.08) << counts["ko/tracework/Hotspots.cold"] << " of " << all;
        EXPECT_GE(counts["ko/tracework/Hotspots.main"], all) << "main is under run on every sample";
        SamplerStats stats = samplerStats(r.err);
        ASSERT_TRUE(stats.found) << r.err;
        if (safepoint) {
            EXPECT_EQ(stats.signalPasses, 0);
            EXPECT_GE(stats.safepointPasses, 100);
            EXPECT_EQ(stats.onThreads, 0);
        } else {
            EXPECT_EQ(stats.safepointPasses, 0);
            EXPECT_GE(stats.signalPasses, 100);
            // At 200 samples this asks for 100 traces taken by the threads themselves.
            EXPECT_GE(stats.onThreads, all * 0.5) << "main runs Java code: it takes its own samples (a late one counts for several passes)";
            EXPECT_EQ(stats.wrongThread, 0);
        }
    }
}

// Threads out of Java code are sampled too: one sleeping, one sleeping
// while it holds a monitor, one waiting to enter that monitor, beside the
// main thread that spins.
TEST_P(JvmTrace, SamplingCountsSleepingAndBlockedThreads) {
    {
        std::ofstream(file("jvmpi.pro")) << "METHOD_COUNTS=true\n";
    }
    RunResult r = spawnJava(GetParam(), samplingLoad(standalone("mode=sampling,profile=" + file("jvmpi.pro")), "blocked", 1500),
                            dir.path(), SpawnOptions{"", 0, {"KO_JVMPI_STATS=1"}, 0});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    auto counts = methodCounts(rs);
    // The spinning main thread is the yardstick: the other threads are compared with its count, so
    // a slow machine that runs fewer passes lowers both sides together.
    const double spin = static_cast<double>(counts["ko/tracework/SamplingLoad.spin"]);
    ASSERT_GE(spin, 60) << "about 150 passes in 1.5 s";
    for (const char *m : {"ko/tracework/SamplingLoad.sleeper", "ko/tracework/SamplingLoad.holdLock",
                          "ko/tracework/SamplingLoad.waitForLock"})
        EXPECT_GE(counts[m], spin * 0.6) << m << ": " << counts[m] << " against " << spin << " samples of main";
    SamplerStats stats = samplerStats(r.err);
    ASSERT_TRUE(stats.found) << r.err;
    EXPECT_GE(stats.onThreads, spin * 0.5) << "main takes its own samples (a late one counts for several passes)";
    // Three threads sit outside Java code, and each may miss up to 40 % of the passes: with 150
    // samples of main, at least 150 x 3 x 0.6 = 270 traces must come through JVMTI.
    EXPECT_GE(stats.jvmti, spin * 3 * 0.6);
    EXPECT_EQ(stats.wrongThread, 0);
}

// Passes while the collector runs all the time (four threads allocating),
// and while threads start and end constantly (a signal races with the end
// of its thread): the program ends normally, and its samples are there.
TEST_P(JvmTrace, SamplingSurvivesCollectionsAndThreadChurn) {
    {
        std::ofstream(file("jvmpi.pro")) << "METHOD_COUNTS=true\n";
    }
    struct Case {
        const char *load, *method, *printed;
        long atLeast;
    };
    // The last value is the least work the program must report, 5 collections or 300 threads, so
    // that a run that hardly stressed the sampler does not pass.
    for (const Case &c : {Case{"allocate", "ko/tracework/SamplingLoad.allocate", "collections ", 5},
                          Case{"churn", "ko/tracework/SamplingLoad.shortLived", "threads ", 300}}) {
        SCOPED_TRACE(c.load);
        RunResult r = spawnJava(GetParam(), samplingLoad(standalone("mode=sampling,profile=" + file("jvmpi.pro")), c.load, 3000),
                                dir.path(), SpawnOptions{"", 0, {"KO_JVMPI_STATS=1"}, 0});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_NE(r.out.find("sampling load done"), std::string::npos) << r.out;
        const size_t at = r.out.find(c.printed);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The number follows directly after the printed label, and stol stops at the first
        // character that is not a digit.
        EXPECT_GE(std::stol(r.out.substr(at + std::strlen(c.printed))), c.atLeast) << r.out;
        auto rs = readTrace(file("t.trcxml"));
        expectWholeTrace(file("t.trcxml"), rs);
        auto counts = methodCounts(rs);
        // About 300 passes in 3 s on an idle machine; a loaded one runs
        // fewer (the bounds only show that samples were taken, and taken
        // by the threads themselves).
        EXPECT_GE(counts[c.method], 10);
        SamplerStats stats = samplerStats(r.err);
        ASSERT_TRUE(stats.found) << r.err;
        EXPECT_GE(stats.onThreads, 20);
        EXPECT_EQ(stats.safepointPasses, 0);
        EXPECT_EQ(stats.wrongThread, 0);
    }
}

// The same workload gives 60 entries of down when traced throughout. Here the first call of 12
// levels opens the trace and its return closes it, so 12 entries and 12 exits are all that may
// appear.
TEST_P(JvmTrace, TriggerTracesOnlyTheTriggeringCallOnItsThread) {
    // The trigger file is read from the working directory (the test's).
    {
        std::ofstream(file("triggers.txt")) << "down ko.tracework.Recurse 0\n";
        std::ofstream(file("jvmpi.pro")) << "TRACE_START_MODE=triggerSingleThreaded\n";
    }
    RunResult r = spawnJava(
        GetParam(), workload(standalone("mode=noObjectCorrelation,profile=" + file("jvmpi.pro"))), dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rs = readTrace(file("t.trcxml"));
    expectWholeTrace(file("t.trcxml"), rs);
    TraceFacts f = facts(rs);
    // tracing begins at the first down(12) and stops when it returns
    EXPECT_EQ(f.entries["ko/tracework/Recurse.down"], 12);
    EXPECT_EQ(select(rs, "methodEntry").size(), 12u);
    EXPECT_EQ(select(rs, "methodExit").size(), 12u);
    // Any entry or exit creates a key for its thread, so a single key shows that no other thread
    // was traced.
    EXPECT_EQ(f.balance.size(), 1u) << "one thread only";
}

// Each way of ending is paired with a load form, so -agentlib, -agentpath and -Xrun are all
// covered. The exit codes are the program's own 3, java's 1 for an uncaught exception, and 128
// plus the signal number.
TEST_P(JvmTrace, TraceIsClosedOnEveryEnding) {
    struct {
        const char *end;
        int signal;
        int exitCode;
        const char *loadForm;
    } cases[] = {
        {"exit", 0, 3, "-agentlib:jtracer="},
        {"throw", 0, 1, "-agentpath:" KO_TEST_AGENT_DIR "/libjtracer.so="},
        {"wait", SIGTERM, 143, "-Xrunjtracer:"},
        {"wait", SIGINT, 130, "-Xrunjtracer:"},
    };
    for (auto &c : cases) {
        // The signal's number is part of the name because "wait" occurs twice: wait15.trcxml for
        // SIGTERM and wait2.trcxml for SIGINT.
        const std::string trace = file(std::string(c.end) + std::to_string(c.signal) + ".trcxml");
        SpawnOptions opt;
        if (c.signal) {
            opt.signal = c.signal;
            opt.signalAfter = "waiting";
        }
        RunResult r = spawnJava(GetParam(),
                                workload(std::string(c.loadForm) + "server=standalone,mode=noObjectCorrelation,file=" +
                                             trace,
                                         c.end),
                                dir.path(), opt);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.end << " " << c.signal << "\n" << r.err;
        if (std::string(c.end) == "throw") {
            EXPECT_NE(r.err.find("java.lang.IllegalStateException: tracework ends"), std::string::npos) << r.err;
        }
        auto rs = readTrace(trace);
        SCOPED_TRACE(std::string(c.end) + " " + std::to_string(c.signal));
        expectWholeTrace(trace, rs);
        // The workload's calls must be complete however the program ends, so records still
        // buffered at that moment have to reach the file.
        EXPECT_EQ(facts(rs).entries["ko/tracework/Recurse.down"], kRecursionEntries);
        EXPECT_FALSE(select(rs, "runtimeShutdown").empty());
    }
}

// Covers four starts: help, bad options and an output file that cannot be created must stop the
// VM, while no options at all must leave the program alone. Where "tracework done" is missing from
// the output, the workload did not run to its end.
TEST_P(JvmTrace, HelpRefusesToStartAndDefaultsRun) {
    RunResult help = spawnJava(GetParam(), workload("-Xrunjtracer:help"), dir.path());
    EXPECT_NE(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: -Xrunjtracer[:[help]|[<option>=<value>, ...]]"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("tracework done"), std::string::npos);
    RunResult bad = spawnJava(GetParam(), workload("-Xrunjtracer:mode=heap,mode=heap"), dir.path());
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("Bad JTracer option"), std::string::npos) << bad.err;
    RunResult unwritable = spawnJava(
        GetParam(), workload("-Xrunjtracer:server=standalone,file=" + file("no/such/dir/t.trcxml")), dir.path());
    // An exit status of -1 reaches the parent as 255, since only its low 8 bits are passed on.
    EXPECT_EQ(unwritable.exitCode, 255);
    EXPECT_NE(unwritable.err.find("*** Could not open profile output file"), std::string::npos) << unwritable.err;
    EXPECT_EQ(unwritable.out.find("tracework done"), std::string::npos);
    // No options: enabled mode, no daemon reachable; the program runs as usual.
    RunResult plain = spawnJava(GetParam(), workload("-Xrunjtracer"), dir.path());
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_NE(plain.out.find("tracework done"), std::string::npos);
}

std::vector<Jdk> jdks() { return kojvmpitest::findJdks(); }

// The name is made from the major version and googletest wants unique names, so the list must not
// hold two JDKs of the same major version.
INSTANTIATE_TEST_SUITE_P(Jdks, JvmTrace, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk> &i) { return "jdk" + std::to_string(i.param.major); });
// With no JDK found the list is empty, and googletest would otherwise report the suite without
// instances as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JvmTrace);

} // namespace

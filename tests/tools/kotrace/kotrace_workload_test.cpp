// The known workload under every option combination that changes which
// attributes the records carry, through the analysis and the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>

#include "analysis.h"
#include "html_report.h"
#include "known_workload.h"
#include "reports.h"
#include "temp_dir.h"
#include "trace_fixture.h"

namespace kotrace_test {
namespace {

// Checks that kotrace reports the figures built into traces whose content is known in advance. The
// parameterised test writes the workload under nine option sets and hands each trace, with its
// exact times, to checkKnownWorkload(); the same checker takes a real profiler's trace when the
// environment names one. The other tests write a trace into their own TempDir, then either run a
// kotrace command line and search its output or load the trace and read the analysis. Literal
// figures such as 15 calls rest on the defaults of Workload and FixtureOptions, so a change to
// those must be carried into the expected strings. combo() only maps its positional flags to
// option fields.
FixtureOptions combo(IdStyle ids, bool timestamps, bool tickets, bool collation, bool head, bool newlines,
                     bool idrefs = false, bool cpu = false, bool units = false) {
    FixtureOptions o;
    o.units = units;
    o.ids = ids;
    o.timestamps = timestamps;
    o.tickets = tickets;
    o.collation = collation;
    o.head = head;
    o.newlines = newlines;
    o.traceIdRefs = idrefs;
    o.cpuTimes = cpu;
    return o;
}

class KnownWorkload : public ::testing::TestWithParam<FixtureOptions> {};

// The writer returns the exact times it built into the trace, and passing them on lets the checker
// compare durations as well as counts. Without timestamps the writer sets those times to zero.
TEST_P(KnownWorkload, reportsShowTheKnownCountsAndTimesAddUp) {
    TempDir dir;
    std::string path = dir.file("workload.trcxml");
    Exact exact = writeWorkloadTrace(path, GetParam());
    checkKnownWorkload(path, Workload(), &exact);
}

// The cases mix three id styles with files, bare channel records and socket units. gtest needs
// parameter names that are unique and made of letters, digits and underscores; label() supplies
// them, for example static_time_tickets_collation_file, so two cases with equal labels would
// clash.
INSTANTIATE_TEST_SUITE_P(
    IdStylesAndOptions, KnownWorkload,
    ::testing::Values(combo(IdStyle::Static, true, true, true, true, true),
                      combo(IdStyle::Transient, true, true, false, true, true),
                      combo(IdStyle::Both, true, true, true, true, true, true, true),
                      combo(IdStyle::Static, false, true, false, true, true),
                      combo(IdStyle::Static, true, false, true, false, true),
                      combo(IdStyle::Both, true, false, false, false, false, true),
                      combo(IdStyle::Transient, false, false, false, false, false),
                      combo(IdStyle::Static, true, true, true, false, false, false, false, true),
                      combo(IdStyle::Both, true, false, true, false, false, true, true, true)),
    [](const ::testing::TestParamInfo<FixtureOptions> &info) { return info.param.label(); });

// A trace of the real profiler on the workload program, when one is given:
// KOTRACE_WORKLOAD_TRACE=<trace> and optionally KOTRACE_WORKLOAD_EXPECT=<file
// of key=value overrides of the workload's figures>.
TEST(KnownWorkloadRealTrace, givenTracePassesTheSameAssertions) {
    const char *trace = std::getenv("KOTRACE_WORKLOAD_TRACE");
    // An empty variable counts as unset, so clearing it in the shell skips the test just as
    // removing it does.
    if (trace == nullptr || *trace == 0) GTEST_SKIP() << "KOTRACE_WORKLOAD_TRACE not set";
    const char *expect = std::getenv("KOTRACE_WORKLOAD_EXPECT");
    Workload w = expect != nullptr && *expect != 0 ? workloadFromFile(expect) : Workload();
    // The null pointer stands for the exact times: a real run's durations are not known
    // beforehand, unlike those of a trace made by writeWorkloadTrace().
    checkKnownWorkload(trace, w, nullptr);
}

// The program's own output carries the same figures, in every format.
TEST(KotraceProgram, reportsTheKnownCountsInTextCsvAndJson) {
    TempDir dir;
    std::string path = dir.file("workload.trcxml");
    writeWorkloadTrace(path, FixtureOptions());
    std::string out, err;

    ASSERT_EQ(runKotrace("hot --json " + path, &out, &err), 0) << err;
    // Three recursions, each five frames deep, make 15 entries of descend, which is why calls is
    // 15 while max_depth is 5.
    EXPECT_NE(out.find("{\"calls\": 15, "), std::string::npos) << out;
    EXPECT_NE(out.find("\"max_depth\": 5, \"method\": \"ko.work.Recursion.descend\"}"), std::string::npos) << out;

    ASSERT_EQ(runKotrace("allocs --csv --by class " + path, &out, &err), 0) << err;
    // Ten items of 24 bytes make 240. The header is part of the searched text, so the item class
    // must also be the first row.
    EXPECT_NE(out.find("count,bytes,class\n10,240,ko.work.Item\n"), std::string::npos) << out;

    ASSERT_EQ(runKotrace("allocs " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("   10    240  ko.work.Item\n"), std::string::npos) << out;
    // The 10 items split by allocating method: the main thread makes 6 in the deepest descend
    // frame, two in each recursion, and the worker makes 4 in work.
    EXPECT_NE(out.find("    6    144  ko.work.Item           ko.work.Recursion.descend\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    4     96  ko.work.Item           ko.work.Worker.work\n"), std::string::npos) << out;

    ASSERT_EQ(runKotrace("summary --json " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("\"threads\": \"2\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"gc count\": \"2\""), std::string::npos) << out;
    // The two collections last 2,500 and 3,000 microseconds, together 5.5 ms.
    EXPECT_NE(out.find("\"gc time ms\": \"5.500\""), std::string::npos) << out;
    // The 21 entries are main and its callee, 15 of descend, hold, and the worker's run, work and
    // locked.
    EXPECT_NE(out.find("\"records methodEntry\": \"21\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"agent\": \"Java Profiling Agent\""), std::string::npos) << out;

    ASSERT_EQ(runKotrace("monitors " + path, &out, &err), 0) << err;
    // The search stops at the @ sign, so the object id that follows it is left open.
    EXPECT_NE(out.find("ko.work.Workload$Lock@"), std::string::npos) << out;
    EXPECT_NE(out.find("ko-main x1  ko-worker x1"), std::string::npos) << out;
    // The worker's timed wait is written with no object, and this is the label the report must
    // give it.
    EXPECT_NE(out.find("(no object: sleep or timed wait)"), std::string::npos) << out;

    // The tree, limited in depth and filtered by thread and method.
    ASSERT_EQ(runKotrace("tree --thread ko-main --depth 3 " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("thread ko-main\n"), std::string::npos) << out;
    // One recursion takes 600 microseconds going down, 80 for its two items and 350 coming back,
    // so three take 3.090 ms. The outermost frame itself runs 100 before its callee and 70 after
    // it, and three times 170 gives the 0.510 ms of self time.
    EXPECT_NE(out.find("   3.090    0.510      3       0        ko.work.Recursion.descend\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Worker"), std::string::npos) << out;
    // The depth-3 row has eight spaces before the name, so a search for ten misses it and matches
    // only a row indented further.
    EXPECT_EQ(out.find("          ko.work.Recursion.descend"), std::string::npos) << "deeper than 3: " << out;

    ASSERT_EQ(runKotrace("tree --csv --method '*Worker.work' " + path, &out, &err), 0) << err;
    // The CSV form gives the depth, 2, and then the whole path joined by semicolons, so the caller
    // run still shows although the filter names only work.
    EXPECT_NE(out.find(",ko-worker,2,ko.work.Worker.run;ko.work.Worker.work\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("descend"), std::string::npos) << out;

    ASSERT_EQ(runKotrace("hot --by-thread --sort calls --limit 1 " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("ko-main  ko.work.Recursion.descend\n"), std::string::npos) << out;

    // Exit code 1 means a bad option or command; 2 means that the trace could not be opened.
    // Scripts can tell the two apart, so keep them distinct.
    EXPECT_EQ(runKotrace("hot --sort nonsense " + path, &out, &err), 1);
    EXPECT_EQ(runKotrace("nonsense " + path, &out, &err), 1);
    EXPECT_EQ(runKotrace("summary " + dir.file("missing.trcxml"), &out, &err), 2);
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

// Monitoring stopped and started again: a second trace, with every class,
// method and thread defined anew, follows the first in the same file.
TEST(KotraceProgram, secondTraceInTheSameFileAddsUp) {
    TempDir dir;
    FixtureOptions o;
    // Without the head there is no XML declaration or enclosing TRACE element, so two copies
    // joined end to end are still a plain run of records.
    o.head = false;
    std::string one = dir.file("one.trc"), path = dir.file("two.trc");
    Exact exact = writeWorkloadTrace(one, o);
    std::ifstream in(one);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second copy repeats the ids and the times of the first, so the reader must start afresh
    // at the second traceStart instead of treating the repeats as problems.
    std::ofstream(path) << text << text;
    kotrace::TraceReport r;
    kotrace::loadTrace(path, &r);
    const auto &a = r.analysis;
    EXPECT_EQ(a.traces, 2u);
    EXPECT_EQ(a.problemCount, 0u);
    EXPECT_EQ(a.threads.size(), 4u);  // each trace's two threads, ended before the next began
    kotrace::ReportOptions opts;
    int found = 0;
    // Both definitions of descend must end up in a single row with 2 x 15 = 30 calls; two rows of
    // 15 would fail the check on found.
    for (const auto &row : kotrace::hotMethods(a, opts)) {
        if (kotrace::methodLabel(a, row.method) != "ko.work.Recursion.descend") continue;
        ++found;
        EXPECT_EQ(row.calls, 30u);
        EXPECT_EQ(row.totalNs, 2 * exact.recursiveTotalNs);
    }
    EXPECT_EQ(found, 1);
    // Summing over every class of that name gives 20 whether the two definitions share one entry
    // or have one each.
    uint64_t items = 0;
    for (const auto &c : a.classes)
        if (c.name == "ko.work.Item") items += c.allocs;
    EXPECT_EQ(items, 20u);
}

// A sampled trace has no entries or exits, only the counts at its end.
TEST(KotraceProgram, sampledTraceShowsItsMethodCounts) {
    TempDir dir;
    std::string path = dir.file("sampled.trc");
    std::ofstream(path) << "<traceStart traceId=\"t\" agentIdRef=\"a\"/>\n"
                           "<classDef name=\"ko.work.Sampled\" sourceName=\"Sampled.java\" classId=\"1\"/>\n"
                           "<methodDef name=\"hot\" signature=\"()V\" methodId=\"2\" classIdRef=\"1\"/>\n"
                           "<methodDef name=\"cold\" signature=\"()V\" methodId=\"3\" classIdRef=\"1\"/>\n"
                           "<methodCount methodIdRef=\"2\" count=\"120\"/>\n"
                           "<methodCount methodIdRef=\"3\" count=\"4\"/>\n"
                           "<traceEnd/>\n";
    std::string out, err;
    ASSERT_EQ(runKotrace("hot --csv --sort calls " + path, &out, &err), 0) << err;
    // The leading newline and the joined rows pin the order too: 120 calls come right before 4.
    // The time columns are zero because counts carry no durations.
    EXPECT_NE(out.find("\n120,0,0.000,0,0.000,0,ko.work.Sampled.hot\n4,0,0.000,0,0.000,0,ko.work.Sampled.cold\n"),
              std::string::npos) << out;
}

// Class names in the VM's form, as the profiler writes them, are shown as
// Java shows them; the primitive-array classes as arrays.
TEST(KotraceProgram, classesAreNamedAsJavaNamesThem) {
    TempDir dir;
    std::string path = dir.file("names.trc");
    std::ofstream(path) << "<threadStart threadId=\"1\" threadName=\"main\"/>\n"
                           "<classDef threadIdRef=\"1\" name=\"ko/x/Outer$Inner\" sourceName=\"Outer.java\" classId=\"2\"/>\n"
                           "<classDef threadIdRef=\"1\" name=\"byte\" sourceName=\"\" classId=\"3\"/>\n"
                           "<classDef threadIdRef=\"1\" name=\"[Ljava/lang/String;\" sourceName=\"\" classId=\"4\"/>\n"
                           "<methodDef name=\"run\" signature=\"()V\" methodId=\"5\" classIdRef=\"2\"/>\n"
                           "<methodEntry threadIdRef=\"1\" methodIdRef=\"5\" classIdRef=\"2\" stackDepth=\"1\"/>\n"
                           "<objAlloc threadIdRef=\"1\" objId=\"6\" classIdRef=\"2\" size=\"16\"/>\n"
                           "<objAlloc threadIdRef=\"1\" objId=\"7\" classIdRef=\"3\" size=\"24\"/>\n"
                           "<objAlloc threadIdRef=\"1\" objId=\"8\" classIdRef=\"4\" size=\"32\"/>\n"
                           "<methodExit threadIdRef=\"1\" methodIdRef=\"5\" classIdRef=\"2\"/>\n"
                           "<threadEnd threadIdRef=\"1\"/>\n";
    std::string out, err;
    ASSERT_EQ(runKotrace("allocs --csv --by class " + path, &out, &err), 0) << err;
    // The whole output is compared, so an extra row, a changed order or a name left with slashes
    // fails.
    EXPECT_EQ(out, "count,bytes,class\n1,32,[Ljava.lang.String;\n1,24,byte[]\n1,16,ko.x.Outer$Inner\n");
    // The filter is written with dots although the trace has ko/x/Outer$Inner, so it must be
    // matched against the name as shown.
    ASSERT_EQ(runKotrace("hot --csv --method 'ko.x.*' " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find(",ko.x.Outer$Inner.run\n"), std::string::npos) << out;
}

// A trace of more call paths than the page draws: the page keeps the
// largest and its summary says how many it left out.
TEST(KotraceProgram, pageOfTooManyCallPathsSaysWhatItLeftOut) {
    TempDir dir;
    std::string path = dir.file("wide.trc");
    {
        // The stream has its own block so that it is flushed and closed before loadTrace() reads
        // the path.
        std::ofstream t(path);
        t << "<threadStart threadId=\"1\" threadName=\"main\"/>\n"
             "<classDef threadIdRef=\"1\" name=\"ko/x/Wide\" sourceName=\"Wide.java\" classId=\"2\"/>\n";
        const int kPaths = 20050;
        // The clock ends at 201,031,325 ns, below one second, so nine digits after the fixed "1."
        // are enough and the times keep rising. Many more paths would overflow that field.
        int64_t ns = 0;
        for (int m = 0; m < kPaths; ++m) {
            // Method ids start at 10 to stay clear of thread 1 and class 2.
            const std::string id = std::to_string(10 + m);
            t << "<methodDef name=\"m" << m << "\" signature=\"()V\" methodId=\"" << id << "\" classIdRef=\"2\"/>\n";
            t << "<methodEntry threadIdRef=\"1\" time=\"1." << std::setw(9) << std::setfill('0') << ns
              << "\" methodIdRef=\"" << id << "\" stackDepth=\"1\"/>\n";
            // Method m lasts m + 1 ns, so no two paths tie and it is certain which ones are
            // dropped.
            ns += 1 + m;  // each path a different length
            t << "<methodExit threadIdRef=\"1\" methodIdRef=\"" << id << "\" time=\"1." << std::setw(9)
              << std::setfill('0') << ns << "\"/>\n";
            ns += 1;
        }
        t << "<threadEnd threadIdRef=\"1\"/>\n";
    }
    kotrace::TraceReport r;
    kotrace::loadTrace(path, &r);
    EXPECT_EQ(r.analysis.problemCount, 0u);
    std::string data = kotrace::pageData(r, path);
    EXPECT_NE(data.find("[\"flame graph\",\"20000 of 20050 call paths, the smallest left out\"]"), std::string::npos);
    // Of the 20,050 paths 50 must go: m0 to m49, lasting 1 to 50 ns. The next one, m50, therefore
    // sets the threshold.
    EXPECT_EQ(kotrace::flameThreshold(r.analysis), 51);  // m50 took 51 ns: the smallest kept
    EXPECT_NE(data.find("\"n\": \"ko.x.Wide.m50\""), std::string::npos);
    EXPECT_EQ(data.find("\"n\": \"ko.x.Wide.m49\""), std::string::npos);
}

}  // namespace
}  // namespace kotrace_test

// The profiler's own traces of the known Java workload (java/tracework) in
// real JVMs, read by kotrace: the reports pass the known-workload assertions
// with the workload's names and counts (the .expect files beside this test),
// and so does the page in a headless browser.
#include <gtest/gtest.h>

#include <fstream>

#include "analysis.h"
#include "browser_page.h"
#include "jvm_spawn.h"
#include "known_workload.h"

namespace kotrace_test {
namespace {

using kojvmpitest::Jdk;

// The first column (calls) of the hot table's CSV row of a method.
std::string csvRowCalls(const std::string &csv, const std::string &method) {
    size_t end = csv.find("," + method + "\n");
    if (end == std::string::npos) return "(no row)";
    size_t begin = csv.rfind('\n', end) + 1;
    return csv.substr(begin, csv.find(',', begin) - begin);
}

Workload expected(const std::string &name) { return workloadFromFile(std::string(KOTRACE_EXPECT_DIR "/") + name); }

class RealTrace : public ::testing::TestWithParam<Jdk> {
protected:
    kojvmpitest::TempDir dir;

    // Runs the workload under the agent in standalone mode with the given
    // mode, profile lines and filter lines; returns the trace's path.
    std::string traceWorkload(const std::string &name, const std::string &mode, const std::string &profile,
                              const std::string &filters = "") {
        const std::string base = dir.path() + "/" + name;
        std::ofstream(base + ".pro") << profile;
        std::ofstream(base + ".filters") << filters;
        kojvmpitest::RunResult r = jtracertest::spawnJava(
            GetParam(),
            {"-Xrunjtracer:server=standalone,file=" + base + ".trcxml,mode=" + mode + ",profile=" + base +
                 ".pro,filters=" + base + ".filters",
             "-cp", KO_TRACEWORK_JAR, "ko.tracework.Workload"},
            dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("recursion 60 widgets 1000 plugin 42\ntracework done\n"), std::string::npos) << r.out;
        return base + ".trcxml";
    }
};

TEST_P(RealTrace, callsTraceShowsTheKnownRecursionAndThreads) {
    const std::string path = traceWorkload("calls", "noObjectCorrelation", "");
    checkKnownWorkload(path, expected("tracework-calls.expect"), nullptr);

    // Every entry has its exit, but for the frames of threads still running
    // when the VM shut down (the JDK's daemon threads), which are no problem.
    kotrace::TraceReport report;
    kotrace::loadTrace(path, &report);
    const kotrace::Analysis &a = report.analysis;
    EXPECT_EQ(a.problemCount, 0u);
    EXPECT_EQ(a.missingExits, 0u);
    EXPECT_EQ(a.byKind[static_cast<int>(kotrace::Kind::MethodEntry)],
              a.byKind[static_cast<int>(kotrace::Kind::MethodExit)] + a.openAtEnd);
    bool sawMain = false;
    for (const kotrace::ThreadInfo &t : a.threads) {
        if (t.name != "main") continue;
        sawMain = true;
        EXPECT_TRUE(t.ended);
        EXPECT_EQ(t.openAtEnd, 0u);
        EXPECT_GT(t.entries, 1000u);
    }
    EXPECT_TRUE(sawMain);
    std::string out, err;
    EXPECT_EQ(runKotrace("hot --csv --sort calls -n 0 " + path, &out, &err), 0) << err;
    // The calls of the recursion, of the class of a loader of its own and of
    // the method a lambda calls.
    EXPECT_EQ(csvRowCalls(out, "ko.tracework.Recurse.down"), "60");
    EXPECT_EQ(csvRowCalls(out, "ko.tracework.Plugin.getAsInt"), "1");
    EXPECT_EQ(csvRowCalls(out, "ko.tracework.Recurse.fromLambda"), "1");
    EXPECT_EQ(err, "");
}

// The JDK's own classes left out (their methods appear only as callers of
// the workload's): the same figures, and the page in the browser.
TEST_P(RealTrace, pageOfTheWorkloadsCallsShowsTheRecursion) {
    const std::string path =
        traceWorkload("workload", "noObjectCorrelation", "", "java* * EXCLUDE\njdk* * EXCLUDE\nsun* * EXCLUDE\n");
    const Workload w = expected("tracework-calls.expect");
    checkKnownWorkload(path, w, nullptr);
    checkPage(path, w, std::string(KOTRACE_ARTEFACT_DIR) + "/tracework-jdk" + std::to_string(GetParam().major));
}

TEST_P(RealTrace, allocationTraceShowsTheKnownWidgetsAndCollections) {
    const std::string path = traceWorkload("allocs", "full", "STACK_INFORMATION=none\n");
    checkKnownWorkload(path, expected("tracework-allocs.expect"), nullptr);
    std::string out, err;
    EXPECT_EQ(runKotrace("allocs --csv --by class " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("\n1000,16000,ko.tracework.Widget\n"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(runKotrace("summary " + path, &out, &err), 0) << err;
    EXPECT_NE(out.find("\nmethod entries:                0\n"), std::string::npos) << out;
}

std::vector<Jdk> jdks() { return kojvmpitest::findJdks(); }

INSTANTIATE_TEST_SUITE_P(Jdks, RealTrace, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk> &i) { return "jdk" + std::to_string(i.param.major); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealTrace);

}  // namespace
}  // namespace kotrace_test

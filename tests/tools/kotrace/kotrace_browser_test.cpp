// The report page in a real headless browser: it loads without script
// errors, its flame graph shows the known call path with the right counts,
// zooming into a frame and searching a method work, and a screenshot is kept
// in the build tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser_page.h"
#include "known_workload.h"
#include "temp_dir.h"
#include "trace_fixture.h"

namespace kotrace_test {
namespace {

TEST(KotraceBrowser, pageShowsTheCallPathZoomsAndSearches) {
    TempDir dir;
    std::string trace = dir.file("workload.trcxml");
    writeWorkloadTrace(trace, FixtureOptions());
    std::string text = checkPage(trace, Workload(), KOTRACE_ARTEFACT_DIR);
    // What the generator alone knows: the exact tooltip, the five frames of
    // the recursion, the tables and the timeline.
    EXPECT_NE(text.find("<title>ko.work.Recursion.descend\ncalls: 3\ntotal: 3.090 ms (9.3%)\nself: 0.510 ms</title>"),
              std::string::npos);
    EXPECT_NE(text.find("<title>ko.work.Worker.work\ncalls: 1\n"), std::string::npos);
    EXPECT_NE(text.find("<td class=\"num\">10</td><td class=\"num\">240</td><td>ko.work.Item</td>"), std::string::npos);
    EXPECT_NE(text.find("garbage collection: 2.500 ms"), std::string::npos);
    EXPECT_NE(text.find("blocked on ko.work.Workload$Lock@"), std::string::npos);
    EXPECT_NE(text.find("<text class=\"thread\" x=\"4\" y=\"34\">ko-worker</text>"), std::string::npos);
}

// The page of a real profiler trace of the workload program, when one is
// given (KOTRACE_WORKLOAD_TRACE, and KOTRACE_WORKLOAD_EXPECT as for the
// reports' test).
TEST(KotraceBrowser, pageOfAGivenTraceShowsTheCallPath) {
    const char *trace = std::getenv("KOTRACE_WORKLOAD_TRACE");
    if (trace == nullptr || *trace == 0) GTEST_SKIP() << "KOTRACE_WORKLOAD_TRACE not set";
    const char *expect = std::getenv("KOTRACE_WORKLOAD_EXPECT");
    Workload w = expect != nullptr && *expect != 0 ? workloadFromFile(expect) : Workload();
    checkPage(trace, w, std::string(KOTRACE_ARTEFACT_DIR) + "/given");
}

}  // namespace
}  // namespace kotrace_test

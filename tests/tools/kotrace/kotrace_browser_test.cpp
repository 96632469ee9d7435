// The report page in a real headless browser: it loads without script
// errors, its flame graph shows the known call path with the right counts,
// zooming into a frame and searching a method work, and a screenshot is kept
// in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "known_workload.h"
#include "temp_dir.h"
#include "trace_fixture.h"

namespace kotrace_test {
namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string unescapeHtml(std::string s) {
    const std::pair<const char *, const char *> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto &e : entities)
        for (size_t at = 0; (at = s.find(e.first, at)) != std::string::npos; at += std::strlen(e.second))
            s.replace(at, std::strlen(e.first), e.second);
    return s;
}

std::string chromium() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// Runs the browser headless on url with extra arguments; returns its status.
int runBrowser(const std::string &browser, const std::string &profile, const std::string &args,
               const std::string &url, const std::string &outPath) {
    std::string cmd = "timeout 90 " + browser +
                      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --user-data-dir=" + profile +
                      (geteuid() == 0 ? " --no-sandbox" : "") + " " + args + " '" + url + "' >" + outPath +
                      " 2>" + outPath + ".err";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KotraceBrowser, pageShowsTheCallPathZoomsAndSearches) {
    std::string browser = chromium();
    ASSERT_FALSE(browser.empty()) << "chromium is not installed (scripts/setup.sh installs it)";
    TempDir dir;
    std::filesystem::create_directories(KOTRACE_ARTEFACT_DIR);
    std::string trace = dir.file("workload.trcxml");
    std::string page = std::string(KOTRACE_ARTEFACT_DIR) + "/report.html";
    writeWorkloadTrace(trace, FixtureOptions());
    std::string out, err;
    ASSERT_EQ(runKotrace("html " + trace + " -o " + page, &out, &err), 0) << err;
    std::string html = readFile(page);
    // Self-contained: the drawing library is inside, and nothing is fetched.
    EXPECT_NE(html.find("d3={version:\"3."), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
    EXPECT_EQ(html.find("href=\"http"), std::string::npos);

    const std::string path =
        "thread ko-main;ko.work.Workload.main;ko.work.Workload.run;ko.work.Recursion.descend";
    std::string url = "file://" + page + "#selftest?path=" + path + "&search=Recursion.desc";
    for (size_t at = 0; (at = url.find(' ', at)) != std::string::npos;) url.replace(at, 1, "%20");
    std::string dom = dir.file("dom.html");
    ASSERT_EQ(runBrowser(browser, dir.file("profile1"), "--dump-dom --window-size=1400,1000", url, dom), 0)
        << readFile(dom + ".err");
    std::string text = readFile(dom);
    size_t begin = text.find("<pre id=\"kotrace-selftest\" class=\"selftest\">");
    ASSERT_NE(begin, std::string::npos) << text.substr(0, 2000);
    begin = text.find('>', begin) + 1;
    std::string result = unescapeHtml(text.substr(begin, text.find("</pre>", begin) - begin));
    SCOPED_TRACE("self-check: " + result);
    EXPECT_NE(result.find("\"errors\":[]"), std::string::npos);
    EXPECT_NE(result.find("\"found\":true"), std::string::npos);
    // The frame of the recursion's entry from run(): 3 calls, and its figures.
    EXPECT_NE(result.find("\"title\":\"ko.work.Recursion.descend\\ncalls: 3\\ntotal: 3.090 ms (9.3%)\\nself: 0.510 ms\""), std::string::npos);
    // Zoomed in, the frame spans the whole graph and carries its full name.
    size_t w = result.find("\"width\":"), zw = result.find("\"zoomedWidth\":");
    ASSERT_NE(w, std::string::npos);
    ASSERT_NE(zw, std::string::npos);
    EXPECT_EQ(std::stod(result.substr(w + 8)), std::stod(result.substr(zw + 14)));
    EXPECT_NE(result.find("\"focus\":\"" + path + "\""), std::string::npos);
    EXPECT_NE(result.find("\"label\":\"ko.work.Recursion.descend\""), std::string::npos);
    // The worker's frames lie outside the zoomed frame and are hidden.
    size_t shown = result.find("\"shownAfterZoom\":"), frames = result.find("\"frames\":");
    EXPECT_LT(std::stoi(result.substr(shown + 17)), std::stoi(result.substr(frames + 9)));
    // The search finds the five frames of the recursion, and only those.
    EXPECT_NE(result.find("\"matches\":5,"), std::string::npos);
    EXPECT_NE(result.find("\"searchText\":\"5 matching frames, "), std::string::npos);
    EXPECT_NE(result.find(path + ";ko.work.Recursion.descend;ko.work.Recursion.descend;ko.work.Recursion.descend;"
                                 "ko.work.Recursion.descend\"]"),
              std::string::npos);

    // The frames' tooltips in the page itself, as the browser built them.
    EXPECT_NE(text.find("data-path=\"" + path + "\" data-name=\"ko.work.Recursion.descend\" data-calls=\"3\""),
              std::string::npos);
    EXPECT_NE(text.find("<title>ko.work.Recursion.descend\ncalls: 3\n"), std::string::npos);
    EXPECT_NE(text.find("<title>ko.work.Worker.work\ncalls: 1\n"), std::string::npos);
    // The tables and the timeline.
    EXPECT_NE(text.find("<td>ko.work.Item</td>"), std::string::npos);
    EXPECT_NE(text.find("<td class=\"num\">10</td><td class=\"num\">240</td><td>ko.work.Item</td>"), std::string::npos);
    EXPECT_NE(text.find("garbage collection: 2.500 ms"), std::string::npos);
    EXPECT_NE(text.find("<text class=\"thread\" x=\"4\" y=\"34\">ko-worker</text>"), std::string::npos);

    // A screenshot, kept beside the page as the test's artefact.
    std::string shot = std::string(KOTRACE_ARTEFACT_DIR) + "/report.png";
    std::filesystem::remove(shot);
    ASSERT_EQ(runBrowser(browser, dir.file("profile2"), "--screenshot=" + shot + " --window-size=1400,1100 --hide-scrollbars",
                         "file://" + page, dir.file("shot.out")),
              0)
        << readFile(dir.file("shot.out.err"));
    std::string png = readFile(shot);
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace kotrace_test

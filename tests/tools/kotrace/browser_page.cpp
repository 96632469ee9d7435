// The report page of a trace in a real headless browser: the page's own
// self-check (the call path's frame, zoom and search), its tooltips and
// tables as the browser built them, and a screenshot.
#include "browser_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis.h"
#include "html_report.h"
#include "known_workload.h"
#include "temp_dir.h"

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

}  // namespace

std::string chromium() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

namespace {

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

// The call path of the recursion's first frame under its caller, as the page
// names it, and the figures the page must show for it.
struct Expected {
    std::string path;
    uint64_t calls = 0;
    std::string search;   // the recursive method without its package
    size_t matches = 0;   // frames whose name holds the search text
};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Expected expectedFor(const std::string &trace, const Workload &w) {
    using namespace kotrace;
    TraceReport report;
    loadTrace(trace, &report);
    const Analysis &a = report.analysis;
    Expected e;
    size_t dot = w.recursive.rfind('.');
    dot = dot == std::string::npos || dot == 0 ? std::string::npos : w.recursive.rfind('.', dot - 1);
    e.search = dot == std::string::npos ? w.recursive : w.recursive.substr(dot + 1);
    // A trace of more call paths than the page draws keeps the largest.
    const int64_t threshold = flameThreshold(a);
    auto drawn = [&](uint32_t n) {
        for (; n != kNone && a.nodes[n].method != kNone; n = a.nodes[n].parent)
            if ((a.timed ? a.nodes[n].totalNs : static_cast<int64_t>(a.nodes[n].calls)) < threshold) return false;
        return true;
    };
    for (uint32_t n = 0; n < a.nodes.size(); ++n) {
        const Node &node = a.nodes[n];
        if (node.method == kNone) continue;
        std::string label = methodLabel(a, node.method);
        if (lower(label).find(lower(e.search)) != std::string::npos && drawn(n)) ++e.matches;
        if (!e.path.empty() || label != w.recursive || node.parent == kNone ||
            methodLabel(a, a.nodes[node.parent].method) != w.recursionCaller)
            continue;
        std::string path;
        for (uint32_t p = n; p != kNone; p = a.nodes[p].parent)
            path = (a.nodes[p].method == kNone ? "thread " + threadLabel(a, a.nodes[p].thread)
                                               : methodLabel(a, a.nodes[p].method)) +
                   (path.empty() ? "" : ";" + path);
        e.path = path;
        e.calls = node.calls;
    }
    return e;
}

}  // namespace

std::string checkPage(const std::string &trace, const Workload &w, const std::string &artefacts) {
    std::string browser = chromium();
    EXPECT_FALSE(browser.empty()) << "chromium is not installed (scripts/setup.sh installs it)";
    if (browser.empty()) return {};
    TempDir dir;
    std::filesystem::create_directories(artefacts);
    std::string page = artefacts + "/report.html";
    std::string out, err;
    int status = runKotrace("html " + trace + " -o " + page, &out, &err);
    EXPECT_EQ(status, 0) << err;
    std::string html = readFile(page);
    // Self-contained: the drawing library is inside, and nothing is fetched.
    EXPECT_NE(html.find("d3={version:\"3."), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
    EXPECT_EQ(html.find("href=\"http"), std::string::npos);

    Expected e = expectedFor(trace, w);
    EXPECT_FALSE(e.path.empty()) << "no call of " << w.recursive << " from " << w.recursionCaller;
    std::string url = "file://" + page + "#selftest?path=" + e.path + "&search=" + e.search;
    for (size_t at = 0; (at = url.find(' ', at)) != std::string::npos;) url.replace(at, 1, "%20");
    for (size_t at = 0; (at = url.find('$', at)) != std::string::npos;) url.replace(at, 1, "%24");
    std::string dom = dir.file("dom.html");
    EXPECT_EQ(runBrowser(browser, dir.file("profile1"), "--dump-dom --window-size=1400,1000 --enable-logging=stderr --v=0",
                         url, dom),
              0)
        << readFile(dom + ".err");
    // The browser's own log of the page's console: no uncaught error.
    std::string console = readFile(dom + ".err");
    EXPECT_EQ(console.find("Uncaught"), std::string::npos) << console;
    std::string text = readFile(dom);
    size_t begin = text.find("<pre id=\"kotrace-selftest\" class=\"selftest\">");
    EXPECT_NE(begin, std::string::npos) << text.substr(0, 2000);
    if (begin == std::string::npos) return text;
    begin = text.find('>', begin) + 1;
    std::string result = unescapeHtml(text.substr(begin, text.find("</pre>", begin) - begin));
    SCOPED_TRACE("self-check: " + result);
    EXPECT_NE(result.find("\"errors\":[]"), std::string::npos);
    EXPECT_NE(result.find("\"found\":true"), std::string::npos);
    EXPECT_NE(result.find("\"title\":\"" + w.recursive + "\\ncalls: " + std::to_string(e.calls) + "\\n"),
              std::string::npos);
    // Zoomed in, the frame spans the whole graph and carries its full name.
    size_t wd = result.find("\"width\":"), zw = result.find("\"zoomedWidth\":");
    EXPECT_NE(wd, std::string::npos);
    EXPECT_NE(zw, std::string::npos);
    if (wd != std::string::npos && zw != std::string::npos) {
        EXPECT_EQ(std::stod(result.substr(wd + 8)), std::stod(result.substr(zw + 14)));
    }
    EXPECT_NE(result.find("\"focus\":\"" + e.path + "\""), std::string::npos);
    // Frames outside the zoomed one (the other thread's) are hidden.
    size_t shown = result.find("\"shownAfterZoom\":"), frames = result.find("\"frames\":");
    if (shown != std::string::npos && frames != std::string::npos) {
        EXPECT_LT(std::stoi(result.substr(shown + 17)), std::stoi(result.substr(frames + 9)));
    }
    // The search highlights every frame of the method, and only those.
    EXPECT_NE(result.find("\"matches\":" + std::to_string(e.matches) + ","), std::string::npos);
    EXPECT_NE(result.find("\"searchText\":\"" + std::to_string(e.matches) + " matching frame"), std::string::npos);
    // The frame's tooltip in the page itself, as the browser built it.
    EXPECT_NE(text.find("data-path=\"" + e.path + "\" data-name=\"" + w.recursive + "\" data-calls=\"" +
                        std::to_string(e.calls) + "\""),
              std::string::npos);
    EXPECT_NE(text.find("<title>" + w.recursive + "\ncalls: " + std::to_string(e.calls) + "\n"), std::string::npos);
    if (!w.allocClass.empty()) {
        EXPECT_NE(text.find("<td>" + w.allocClass + "</td>"), std::string::npos);
    }

    // A screenshot, kept beside the page as the test's artefact.
    std::string shot = artefacts + "/report.png";
    std::filesystem::remove(shot);
    EXPECT_EQ(runBrowser(browser, dir.file("profile2"),
                         "--screenshot=" + shot + " --window-size=1400,1100 --hide-scrollbars", "file://" + page,
                         dir.file("shot.out")),
              0)
        << readFile(dir.file("shot.out.err"));
    std::string png = readFile(shot);
    EXPECT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    return text;
}

}  // namespace kotrace_test

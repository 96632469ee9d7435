// Writing the report page: the figures as JSON and the page assembled from
// its compiled-in parts.
#include "html_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reports.h"
#include "table.h"

namespace kotrace {
namespace {

// Turns a finished analysis into one JSON document and sets it, with the title, style and scripts,
// into a page template. pageData gathers the summary, tables, timeline and flame graph; the graph
// is built before the summary is written, because the number of paths drawn can add a row there.
// flameThreshold picks the smallest value worth drawing and flameJson leaves out paths below it.
// writeHtmlReport replaces the template's marks in a single pass and writes the result to disk.
// The analysis is only read.
constexpr size_t kMaxFlameNodes = 20000;
// Row limit for the hot, allocation and monitor tables; the thread, collection and contention
// lists do not use it.
constexpr size_t kMaxTableRows = 200;

std::string num(int64_t v) { return std::to_string(v); }

// Milliseconds since the trace started (its traceStart, else its first
// time), as a JSON number. The process creation time in the head can lie
// long before; the timeline starts with the trace.
std::string relMs(const Analysis &a, int64_t ns) {
    // A traceStart time of 0 is valid, since only a negative one means absent. With a base of
    // 5000000 ns, 6500000 ns becomes "1.500000"; six decimals keep single nanoseconds. Times
    // before the base are raised to 0.
    int64_t base = a.traceStartNs >= 0 ? a.traceStartNs : a.firstNs;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(std::max<int64_t>(0, ns - base)) / 1e6);
    return buf;
}

// The threshold and the filter in flameJson both go through here, so they compare the same unit:
// nanoseconds in a timed trace, calls in an untimed one.
int64_t flameValue(const Analysis &a, const Node &n) { return a.timed ? n.totalNs : static_cast<int64_t>(n.calls); }

// The flame graph's tree as JSON; *drawn counts the call paths in it.
std::string flameJson(const Analysis &a, size_t *drawn) {
    auto value = [&](const Node &n) { return flameValue(a, n); };
    bool timed = a.timed;
    int64_t threshold = flameThreshold(a);
    std::string s = "{\"n\": \"all\", \"c\": 0, \"v\": " + num(timed ? tracedTime(a, "") : 0) + ", \"s\": 0, \"ch\": [";
    // A flag rather than t == 0 places the commas, because threads without call paths are skipped
    // and the first one written may have any index.
    bool firstThread = true;
    for (uint32_t t = 0; t < a.threads.size(); ++t) {
        const ThreadInfo &th = a.threads[t];
        if (th.root == kNone || a.nodes[th.root].firstChild == kNone) continue;
        s += firstThread ? "" : ",";
        firstThread = false;
        s += "\n{\"n\": " + jsonString("thread " + threadLabel(a, t)) + ", \"c\": " + num(static_cast<int64_t>(th.entries)) +
             ", \"v\": " + num(th.tracedNs) + ", \"s\": 0, \"ch\": [";
        // An explicit stack replaces recursion, so a very deep call tree cannot exhaust the
        // program's own stack.
        struct Item { uint32_t node; bool close; bool first; };
        std::vector<Item> work;
        auto push = [&](uint32_t parent) {
            std::vector<uint32_t> kids;
            for (uint32_t c = a.nodes[parent].firstChild; c != kNone; c = a.nodes[c].nextSibling)
                if (value(a.nodes[c]) >= threshold) kids.push_back(c);
            // Pushed in reverse, so the first child is popped first. The first mark is set after
            // filtering, so a dropped sibling leaves no stray comma.
            for (size_t i = kids.size(); i-- > 0;) work.push_back({kids[i], false, i == 0});
        };
        push(th.root);
        while (!work.empty()) {
            Item item = work.back();
            work.pop_back();
            if (item.close) {
                s += "]}";
                continue;
            }
            const Node &n = a.nodes[item.node];
            // Counts on from the caller's value, which must start at 0. Thread entries are not
            // counted, to match the total in pageData.
            ++*drawn;
            s += item.first ? "" : ",";
            s += "{\"n\": " + jsonString(methodLabel(a, n.method)) + ", \"c\": " + num(static_cast<int64_t>(n.calls)) +
                 ", \"v\": " + num(n.totalNs) + ", \"s\": " + num(n.selfNs) + ", \"a\": " +
                 num(static_cast<int64_t>(n.allocs)) + ", \"ch\": [";
            // The closing item goes under the children and is popped after the whole subtree. For
            // A with child C and sibling B, the order is A, C, close C, close A, B, close B.
            work.push_back({item.node, true, false});
            push(item.node);
        }
        s += "]}";
    }
    s += "]}";
    return s;
}

std::string rowsJson(const Table &t) { return tableJson(t); }

}  // namespace

int64_t flameThreshold(const Analysis &a) {
    // Keep the largest call paths when there are too many to draw; a node's
    // total is never below a child's, so the kept set keeps its ancestors.
    size_t real = a.nodes.size() - a.threads.size();
    // Up to and including the limit no path is filtered, not even one with value 0.
    if (real <= kMaxFlameNodes) return 0;
    std::vector<int64_t> values;
    values.reserve(real);
    for (const Node &n : a.nodes)
        if (n.method != kNone) values.push_back(flameValue(a, n));
    // A partial sort, largest first, is enough: it puts the 20000th largest value at index 19999
    // without ordering the rest. The early return above ensures that there are more values than
    // that.
    std::nth_element(values.begin(), values.begin() + (kMaxFlameNodes - 1), values.end(), std::greater<>());
    // At least 1, so paths with value 0 go once a cut is needed. Paths that tie with the threshold
    // all stay, so the graph can hold somewhat more than kMaxFlameNodes.
    return std::max<int64_t>(1, values[kMaxFlameNodes - 1]);
}

std::string pageData(const TraceReport &t, const std::string &tracePath) {
    const Analysis &a = t.analysis;
    ReportOptions o;
    o.format = Format::Json;
    o.limit = kMaxTableRows;
    std::string s = "{\"trace\": " + jsonString(tracePath);
    s += ",\n\"timed\": " + std::string(a.timed ? "true" : "false");
    Table summary = summaryTable(t, tracePath);
    size_t drawn = 0;
    std::string flame = flameJson(a, &drawn);
    // The same subtraction as in flameThreshold: each thread's root is a node but not a call path.
    size_t paths = a.nodes.size() - a.threads.size();
    if (drawn < paths)
        summary.rows.push_back({textCell("flame graph"), textCell(std::to_string(drawn) + " of " + std::to_string(paths) +
                                                                  " call paths, the smallest left out")});
    s += ",\n\"summary\": [";
    // Only the first two cells of a row are read, so every summary row needs a name and a value.
    for (size_t i = 0; i < summary.rows.size(); ++i)
        s += (i ? "," : "") + std::string("[") + jsonString(summary.rows[i][0].text) + "," +
             jsonString(summary.rows[i][1].text) + "]";
    s += "]";
    s += ",\n\"flame\": " + flame;
    s += ",\n\"hot\": " + rowsJson(hotTable(a, o));
    s += ",\n\"allocsByClass\": " + rowsJson(allocsByClassTable(a, o));
    s += ",\n\"allocsByMethod\": " + rowsJson(allocsByMethodTable(a, o));
    s += ",\n\"monitors\": " + rowsJson(monitorsTable(a, o));
    s += ",\n\"threads\": [";
    bool first = true;
    for (uint32_t i = 0; i < a.threads.size(); ++i) {
        const ThreadInfo &th = a.threads[i];
        // Threads without times have no place on the timeline. The id is the index in a.threads,
        // so ids can have gaps, and contention entries refer to threads by the same number.
        if (!th.timed) continue;
        s += first ? "" : ",";
        first = false;
        s += "{\"id\": " + num(i) + ", \"name\": " + jsonString(threadLabel(a, i)) + ", \"start\": " +
             relMs(a, th.firstNs) + ", \"end\": " + relMs(a, th.lastNs) + ", \"traced\": " + num(th.tracedNs) + "}";
    }
    s += "]";
    s += ",\n\"gc\": [";
    // The timed test in the loop condition leaves the array empty, but present, for an untimed
    // trace.
    for (size_t i = 0; i < a.gcPauses.size() && a.timed; ++i)
        s += (i ? "," : "") + std::string("[") + relMs(a, a.gcPauses[i].startNs) + "," + relMs(a, a.gcPauses[i].endNs) + "]";
    s += "]";
    s += ",\n\"contention\": [";
    for (size_t i = 0; i < a.contentions.size() && a.timed; ++i) {
        const Interval &c = a.contentions[i];
        s += (i ? "," : "") + std::string("[") + num(c.thread) + "," + relMs(a, c.startNs) + "," + relMs(a, c.endNs) +
             "," + jsonString(monitorLabel(a, c.monitor)) + "]";
    }
    s += "]";
    s += ",\n\"duration\": " + (a.timed ? relMs(a, a.lastNs) : std::string("0"));
    s += ",\n\"problems\": [";
    std::vector<std::string> problems = problemLines(t, tracePath);
    for (size_t i = 0; i < problems.size(); ++i) s += (i ? "," : "") + jsonString(problems[i]);
    s += "]}";
    return s;
}

bool writeHtmlReport(const TraceReport &t, const std::string &tracePath, const std::string &outPath,
                     std::string *error) {
    auto text = [](Asset a) { return std::string(reinterpret_cast<const char *>(a.data), a.size); };
    std::string page = text(assetPage());
    // No asset may end the script element it sits in.
    auto script = [](std::string js) {
        // In a JavaScript string "\/" means "/", so the script's value is unchanged while the HTML
        // parser no longer sees an end tag. The search resumes past the replaced characters.
        for (size_t at = 0; (at = js.find("</script", at)) != std::string::npos; at += 2) js.replace(at, 2, "<\\/");
        return js;
    };
    std::string title = tracePath;
    size_t slash = title.find_last_of('/');
    if (slash != std::string::npos) title = title.substr(slash + 1);
    std::string escapedTitle;
    for (char c : title) {
        if (c == '<') escapedTitle += "&lt;";
        else if (c == '>') escapedTitle += "&gt;";
        else if (c == '&') escapedTitle += "&amp;";
        else escapedTitle += c;
    }
    struct Part { const char *mark; std::string value; };
    Part parts[] = {{"@TITLE@", escapedTitle},
                    {"@STYLE@", text(assetStyle())},
                    {"@D3@", script(text(assetD3()))},
                    {"@DATA@", pageData(t, tracePath)},
                    {"@SCRIPT@", script(text(assetScript()))}};
    std::string out;
    out.reserve(page.size() + 400000);
    size_t pos = 0;
    // Inserted values are appended to out and never scanned again, so an "@" or even a whole mark
    // inside the trace data or a script is left as it is.
    while (pos < page.size()) {
        size_t at = page.find('@', pos);
        if (at == std::string::npos) {
            out.append(page, pos, std::string::npos);
            break;
        }
        out.append(page, pos, at - pos);
        bool replaced = false;
        for (const Part &p : parts) {
            size_t len = std::strlen(p.mark);
            if (page.compare(at, len, p.mark) == 0) {
                out += p.value;
                pos = at + len;
                replaced = true;
                break;
            }
        }
        // An "@" that starts no mark is ordinary text: it is copied and the scan moves on by one
        // character.
        if (!replaced) {
            out += '@';
            pos = at + 1;
        }
    }
    // Opened only when the page is complete in memory, since "w" empties an existing file.
    std::FILE *f = std::fopen(outPath.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + outPath + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands before the && so that the file is closed even after a short write. Its result
    // counts too, because buffered data may reach the disk only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + outPath + ": " + std::strerror(errno);
    return ok;
}

}  // namespace kotrace

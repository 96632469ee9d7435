// Building the report tables from an analysis.
#include "reports.h"

#include <fnmatch.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

namespace kotrace {
namespace {

// An empty pattern matches everything. The plain comparison lets a name with glob characters be
// given literally: "a[1]" as a glob matches only "a1", so without it the text "a[1]" would not
// match itself. With flags 0, '*' also crosses slashes.
bool matches(const std::string &pattern, const std::string &text) {
    return pattern.empty() || fnmatch(pattern.c_str(), text.c_str(), 0) == 0 || pattern == text;
}

// Children of a node, largest total first.
std::vector<uint32_t> sortedChildren(const Analysis &a, uint32_t node) {
    std::vector<uint32_t> out;
    // Children form a linked list through nextSibling that ends at kNone, so a leaf gives an empty
    // vector.
    for (uint32_t c = a.nodes[node].firstChild; c != kNone; c = a.nodes[c].nextSibling) out.push_back(c);
    // Equal totals are ordered by calls. If those are equal too, the stable sort keeps the list
    // order, so the output does not vary between runs.
    std::stable_sort(out.begin(), out.end(), [&](uint32_t x, uint32_t y) {
        if (a.nodes[x].totalNs != a.nodes[y].totalNs) return a.nodes[x].totalNs > a.nodes[y].totalNs;
        return a.nodes[x].calls > a.nodes[y].calls;
    });
    return out;
}

// For the method filter of the tree: which nodes match or lie on a path to
// or under a match.
std::vector<char> visibleNodes(const Analysis &a, const std::string &pattern) {
    std::vector<char> visible(a.nodes.size(), pattern.empty() ? 1 : 0);
    if (pattern.empty()) return visible;
    // Kept apart from visible because a match spreads down through self, while visibility also
    // spreads up. If A calls B and C and only B matches, A becomes visible as an ancestor; were it
    // marked in self, C would wrongly appear too.
    std::vector<char> self(a.nodes.size(), 0);
    std::vector<std::string> labels(a.methods.size());
    std::vector<char> methodMatch(a.methods.size(), 0);
    // The pattern is tested once per method, not once per node, since many nodes can share a
    // method.
    for (uint32_t m = 0; m < a.methods.size(); ++m) methodMatch[m] = matches(pattern, methodLabel(a, m));
    // Nodes are created after their parents, so one forward pass marks
    // matches and their descendants, and one backward pass their ancestors.
    for (uint32_t n = 0; n < a.nodes.size(); ++n) {
        const Node &node = a.nodes[n];
        bool own = node.method != kNone && methodMatch[node.method];
        bool under = node.parent != kNone && self[node.parent];
        self[n] = own || under;
        visible[n] = self[n];
    }
    // The test decrements before the body runs, so the unsigned index covers the last node down to
    // 0 and an empty tree is skipped. Each node's flag is final when it is reached, because its
    // children have higher indexes.
    for (uint32_t n = static_cast<uint32_t>(a.nodes.size()); n-- > 0;)
        if (visible[n] && a.nodes[n].parent != kNone) visible[a.nodes[n].parent] = 1;
    return visible;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// "2026-12-21 13:54:19.123456789 UTC" from nanoseconds since 1970.
std::string utcTime(int64_t ns) {
    // Whole seconds go through the calendar conversion and the remainder is printed with nine
    // digits: 1500000000 gives second 1 and ".500000000", so 1970-01-01 00:00:01.500000000 UTC.
    time_t seconds = static_cast<time_t>(ns / 1000000000);
    struct tm tm {};
    // Negative times and times the calendar conversion rejects are printed as plain milliseconds
    // instead of a date.
    if (ns < 0 || gmtime_r(&seconds, &tm) == nullptr) return formatMs(ns) + " ms";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09lld UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns % 1000000000));
    return buf;
}

}  // namespace

// Decides for every report whether a thread is included. A pattern starting with '#' is compared
// as text with the decimal static or transient id, so "#12" finds id 12 under either but "#012"
// finds nothing. Other patterns are globs on the thread label, and an empty one selects all
// threads.
bool threadSelected(const Analysis &a, uint32_t thread, const std::string &pattern) {
    if (pattern.empty()) return true;
    const ThreadInfo &t = a.threads[thread];
    if (pattern[0] == '#') {
        std::string id = pattern.substr(1);
        return (t.hasStatic && std::to_string(t.staticId) == id) ||
               (t.hasTransient && std::to_string(t.transientId) == id);
    }
    return matches(pattern, threadLabel(a, thread));
}

// Sums the traced time of the selected threads. hotTable divides by this sum, so it has to be
// called with the same thread pattern that selects the rows.
int64_t tracedTime(const Analysis &a, const std::string &threadPattern) {
    int64_t sum = 0;
    for (uint32_t t = 0; t < a.threads.size(); ++t)
        if (threadSelected(a, t, threadPattern)) sum += a.threads[t].tracedNs;
    return sum;
}

// Folds the call tree into one row per method, or per method and thread with byThread. It walks
// each selected thread's tree, adds methods known only by count, then filters, sorts and cuts. The
// cut comes last, so the limit applies to the best matching rows.
std::vector<HotRow> hotMethods(const Analysis &a, const ReportOptions &o) {
    std::unordered_map<uint64_t, HotRow> rows;
    for (uint32_t t = 0; t < a.threads.size(); ++t) {
        if (!threadSelected(a, t, o.thread) || a.threads[t].root == kNone) continue;
        // Starts empty for each thread, because recursion is judged along one thread's path only.
        std::unordered_map<uint32_t, int64_t> open;  // method -> frames of it on the current path
        // Iterative walk: a positive entry enters a node, a negative one leaves it.
        std::vector<int64_t> work{static_cast<int64_t>(a.threads[t].root) + 1};
        while (!work.empty()) {
            int64_t item = work.back();
            work.pop_back();
            // Work entries hold the node index plus one, since zero has no sign to flip: node 0 is
            // 1 when entered and -1 when left.
            uint32_t n = static_cast<uint32_t>((item > 0 ? item : -item) - 1);
            const Node &node = a.nodes[n];
            if (item < 0) {
                // Undoes the increment made on entry, so siblings visited later do not count this
                // frame as one of their callers.
                if (node.method != kNone && --open[node.method] == 0) open.erase(node.method);
                continue;
            }
            if (node.method != kNone) {
                // The upper 32 bits hold the thread, or kNone when threads are merged, and the
                // lower 32 bits hold the method. Merged rows from different threads therefore meet
                // under one key.
                uint64_t key = (static_cast<uint64_t>(o.byThread ? t : kNone) << 32) | node.method;
                HotRow &row = rows[key];
                row.method = node.method;
                row.thread = o.byThread ? t : kNone;
                // Calls, self time and allocations belong to a single node, so they can be added
                // for each node even under recursion.
                row.calls += node.calls;
                row.selfNs += node.selfNs;
                row.allocs += node.allocs;
                int64_t &depth = open[node.method];
                // Only the outermost frame of a method adds its total, which already covers the
                // inner ones. If A (10 ms) calls B (6 ms), which calls A again (4 ms), A's total
                // is 10 and not 14, while its self time is 4 + 4 = 8.
                if (depth == 0) {
                    row.totalNs += node.totalNs;
                    row.cpuNs += node.cpuNs;
                }
                ++depth;
                // Taken after the increment, so a method that never recurses has depth 1.
                row.maxDepth = std::max(row.maxDepth, depth);
            }
            // The leave entry is pushed before the children, so it is popped only after the whole
            // subtree has been walked and the method stays open for all its descendants.
            work.push_back(-item);
            for (uint32_t c = node.firstChild; c != kNone; c = a.nodes[c].nextSibling)
                work.push_back(static_cast<int64_t>(c) + 1);
        }
    }
    // Methods known only from methodCount records (a sampled trace has no
    // entries and exits): their counted invocations.
    if (o.thread.empty()) {
        for (uint32_t m = 0; m < a.methods.size(); ++m) {
            // A negative count means none was reported. A reported count of 0 still makes a row.
            if (a.methods[m].reportedCount < 0) continue;
            uint64_t key = (static_cast<uint64_t>(kNone) << 32) | m;
            // These counts carry no thread, so they are left out when rows are split by thread,
            // just as they are under a thread filter. A method that already has a row from the
            // tree keeps it, as adding the count would count its calls twice.
            if (o.byThread || rows.count(key) != 0) continue;
            HotRow &row = rows[key];
            row.method = m;
            row.calls = static_cast<uint64_t>(a.methods[m].reportedCount);
        }
    }
    std::vector<HotRow> out;
    out.reserve(rows.size());
    for (auto &kv : rows)
        if (matches(o.method, methodLabel(a, kv.second.method))) out.push_back(kv.second);
    // Any sort value other than "total" or "calls" sorts by self time.
    auto key = [&](const HotRow &r) -> int64_t {
        if (o.sort == "total") return r.totalNs;
        if (o.sort == "calls") return static_cast<int64_t>(r.calls);
        return r.selfNs;
    };
    // The rows come out of a hash map in no fixed order, so ties are settled by calls and then by
    // label.
    std::sort(out.begin(), out.end(), [&](const HotRow &x, const HotRow &y) {
        if (key(x) != key(y)) return key(x) > key(y);
        if (x.calls != y.calls) return x.calls > y.calls;
        return methodLabel(a, x.method) < methodLabel(a, y.method);
    });
    // A limit of 0 keeps all rows.
    if (o.limit > 0 && out.size() > o.limit) out.resize(o.limit);
    return out;
}

// Builds the summary as pairs of text cells. writeReport reads the text of both cells directly for
// its JSON and text forms, so numbers have to be added as strings here too.
Table summaryTable(const TraceReport &t, const std::string &path) {
    const Analysis &a = t.analysis;
    Table table;
    table.columns = {{"item", "item", ColumnType::Text}, {"value", "value", ColumnType::Text}};
    auto add = [&](const std::string &k, const std::string &v) { table.add({textCell(k), textCell(v)}); };
    add("file", path);
    add("form", t.read.units ? "transport units from a data socket"
                             : t.read.hadHead ? "trace file (with XML head)" : "data-channel records (no head)");
    add("bytes", std::to_string(t.read.bytes));
    add("records", std::to_string(a.records));
    if (t.read.skipped > 0) add("malformed records skipped", std::to_string(t.read.skipped));
    add("traces", std::to_string(a.traces));
    if (!a.agentName.empty()) add("agent", a.agentName);
    if (!a.hostname.empty()) add("host", a.hostname);
    if (!a.pid.empty()) add("pid", a.pid);
    std::string ids = a.staticIds && a.transientIds ? "static and transient" : a.staticIds ? "static" : a.transientIds ? "transient" : "none";
    add("ids", ids);
    add("timestamps", yesNo(a.timed));
    add("tickets", yesNo(a.tickets));
    add("collation values", yesNo(a.collation));
    add("thread CPU times", yesNo(a.cpuTimes));
    if (a.timed) {
        // A negative start or end means the trace did not give one, and the first or last
        // timestamp seen stands in. With start 2000000 and no end but a last timestamp of 5000000,
        // the duration is 3 ms.
        int64_t start = a.traceStartNs >= 0 ? a.traceStartNs : a.firstNs;
        int64_t end = a.traceEndNs >= 0 ? a.traceEndNs : a.lastNs;
        // Clamped at zero, so an end before the start does not show as a negative duration.
        add("duration ms", formatMs(std::max<int64_t>(0, end - start)));
        add("start", utcTime(start));
    }
    add("threads", std::to_string(a.threads.size()));
    size_t definedClasses = 0, definedMethods = 0;
    // A name that begins with "class#" is not counted as defined. Searching backwards from
    // position 0 tests just the prefix, so "class#7" adds 0 and a name with "class#" further in
    // adds 1. Methods are counted the same way.
    for (const auto &c : a.classes) definedClasses += c.name.rfind("class#", 0) != 0;
    for (const auto &m : a.methods) definedMethods += m.name.rfind("method#", 0) != 0;
    add("classes", std::to_string(definedClasses));
    add("methods", std::to_string(definedMethods));
    add("call paths", std::to_string(a.nodes.size() - a.threads.size()));
    add("traced time ms", formatMs(tracedTime(a, "")));
    add("method entries", std::to_string(a.byKind[static_cast<int>(Kind::MethodEntry)]));
    add("method exits", std::to_string(a.byKind[static_cast<int>(Kind::MethodExit)]));
    add("missing exits", std::to_string(a.missingExits));
    add("unmatched exits", std::to_string(a.unmatchedExits));
    if (a.openAtEnd > 0)
        add("open at trace end", std::to_string(a.openAtEnd) + " frames on " + std::to_string(a.threadsOpenAtEnd) +
                                     " running threads");
    if (a.overheadNs > 0) add("agent overhead ms", formatMs(a.overheadNs));
    add("allocations", std::to_string(a.allocs));
    add("allocated bytes", std::to_string(a.allocBytes));
    add("gc count", std::to_string(a.gcCount));
    add("gc time ms", formatMs(a.gcNs));
    uint64_t contended = 0;
    for (const auto &m : a.monitors) contended += m.contended;
    add("contended monitor enters", std::to_string(contended));
    // Starts at 1 because index 0 is Kind::Other, which gets its own row after the named kinds.
    for (int k = 1; k < kKindCount; ++k)
        if (a.byKind[k] > 0) add(std::string("records ") + kindName(static_cast<Kind>(k)), std::to_string(a.byKind[k]));
    if (a.byKind[0] > 0) add("records other", std::to_string(a.byKind[0]));
    for (const auto &opt : a.options) add("option " + opt.first, opt.second);
    // Uses the full count of analysis problems, which can be larger than the number of stored
    // messages.
    add("problems", std::to_string(a.problemCount + t.read.problems.size()));
    if (a.objectsCapped) add("note", "object classes tracked for the first " + std::to_string(kMaxTrackedObjects) + " live objects only");
    return table;
}

// Turns the rows of hotMethods into a table. The cpu and thread columns are optional, and their
// cells must be appended under the same conditions and in the same order as the columns, or values
// would land under the wrong heading.
Table hotTable(const Analysis &a, const ReportOptions &o) {
    Table table;
    int64_t traced = tracedTime(a, o.thread);
    table.columns = {{"calls", "calls", ColumnType::Int},         {"self ms", "self_ns", ColumnType::Time},
                     {"self", "self_percent", ColumnType::Percent}, {"total ms", "total_ns", ColumnType::Time},
                     {"total", "total_percent", ColumnType::Percent}, {"depth", "max_depth", ColumnType::Int}};
    if (a.cpuTimes) table.columns.push_back({"cpu ms", "cpu_ns", ColumnType::Time});
    if (o.byThread) table.columns.push_back({"thread", "thread", ColumnType::Text});
    table.columns.push_back({"method", "method", ColumnType::Text});
    // With 200 ms traced, 50 ms gives 25 percent. No traced time gives 0 instead of a division by
    // zero. Total percentages can add up to more than 100, since a caller's total includes its
    // callees.
    auto pct = [&](int64_t v) { return traced > 0 ? 100.0 * static_cast<double>(v) / static_cast<double>(traced) : 0.0; };
    for (const HotRow &r : hotMethods(a, o)) {
        std::vector<Cell> row = {intCell(static_cast<int64_t>(r.calls)), intCell(r.selfNs), percentCell(pct(r.selfNs)),
                                 intCell(r.totalNs), percentCell(pct(r.totalNs)), intCell(r.maxDepth)};
        if (a.cpuTimes) row.push_back(intCell(r.cpuNs));
        if (o.byThread) row.push_back(textCell(threadLabel(a, r.thread)));
        row.push_back(textCell(methodLabel(a, r.method)));
        table.add(std::move(row));
    }
    return table;
}

// Lists the call tree one row per node, depth first. Text output shows the nesting by indentation
// under a row for the thread; the other formats have no such row and repeat thread, depth and full
// path in each line.
Table treeTable(const Analysis &a, const ReportOptions &o) {
    Table table;
    bool text = o.format == Format::Text;
    table.columns = {{"total ms", "total_ns", ColumnType::Time}, {"self ms", "self_ns", ColumnType::Time},
                     {"calls", "calls", ColumnType::Int}, {"allocs", "allocs", ColumnType::Int}};
    if (!text) {
        table.columns.push_back({"thread", "thread", ColumnType::Text});
        table.columns.push_back({"depth", "depth", ColumnType::Int});
        table.columns.push_back({"path", "path", ColumnType::Text});
    } else {
        table.columns.push_back({"call tree", "method", ColumnType::Text});
    }
    // Computed once for all threads, because their trees share one node vector.
    std::vector<char> visible = visibleNodes(a, o.method);
    for (uint32_t t = 0; t < a.threads.size(); ++t) {
        const ThreadInfo &th = a.threads[t];
        // With a method filter, a root is marked only when its tree holds a match, so threads
        // without one do not leave a bare heading.
        if (!threadSelected(a, t, o.thread) || th.root == kNone || !visible[th.root]) continue;
        if (text) {
            table.add({intCell(th.tracedNs), intCell(0), intCell(static_cast<int64_t>(th.entries)), intCell(0),
                       textCell("thread " + threadLabel(a, t))});
        }
        struct Item { uint32_t node; int depth; std::string path; };
        std::vector<Item> work;
        auto children = sortedChildren(a, th.root);
        // Pushed in reverse so the largest child is popped first. For children of 9 and 4 ms, the
        // 4 ms one goes in first and the 9 ms one is printed with its whole subtree before it.
        for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back({*it, 1, {}});
        while (!work.empty()) {
            Item item = std::move(work.back());
            work.pop_back();
            // Skipping a hidden node drops its subtree too. That loses no match, because each
            // ancestor of a match is visible.
            if (!visible[item.node]) continue;
            const Node &n = a.nodes[item.node];
            std::string label = methodLabel(a, n.method);
            // Frames are joined with semicolons: "main;run" and the label "read" give
            // "main;run;read". In text format the work items carry an empty path, as it is not
            // printed.
            std::string path = item.path.empty() ? label : item.path + ";" + label;
            std::vector<Cell> row = {intCell(n.totalNs), intCell(n.selfNs), intCell(static_cast<int64_t>(n.calls)),
                                     intCell(static_cast<int64_t>(n.allocs))};
            if (text) {
                // Two spaces per level: depth 3 is indented by six, and the thread row above has
                // no indent.
                row.push_back(textCell(std::string(2 * static_cast<size_t>(item.depth), ' ') + label));
            } else {
                row.push_back(textCell(threadLabel(a, t)));
                row.push_back(intCell(item.depth));
                row.push_back(textCell(path));
            }
            table.add(std::move(row));
            // Tested after the row is added, so a depth of 2 shows levels 1 and 2. A depth of 0
            // means no limit.
            if (o.depth > 0 && item.depth >= o.depth) continue;
            auto kids = sortedChildren(a, item.node);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it)
                work.push_back({*it, item.depth + 1, text ? std::string() : path});
        }
    }
    return table;
}

// Walks the tree in the same order as treeTable but writes nested objects, so each node must also
// be closed after its children. The close markers on the work stack do that without recursion.
std::string treeJson(const Analysis &a, const ReportOptions &o) {
    std::vector<char> visible = visibleNodes(a, o.method);
    std::string s = "[";
    bool firstThread = true;
    for (uint32_t t = 0; t < a.threads.size(); ++t) {
        const ThreadInfo &th = a.threads[t];
        if (!threadSelected(a, t, o.thread) || th.root == kNone || !visible[th.root]) continue;
        s += firstThread ? "\n" : ",\n";
        firstThread = false;
        s += "{\"thread\": " + jsonString(threadLabel(a, t)) + ", \"traced_ns\": " + std::to_string(th.tracedNs) +
             ", \"children\": [";
        // Iterative: each entry is a node still to open, or a close marker.
        struct Item { uint32_t node; int depth; bool close; bool first; };
        std::vector<Item> work;
        // Hidden children are removed before the first flag is set. If a hidden child carried the
        // flag, the first one written would start with a comma and the JSON would be invalid.
        auto push = [&](uint32_t parent, int depth) {
            auto kids = sortedChildren(a, parent);
            std::vector<uint32_t> shown;
            for (uint32_t k : kids)
                if (visible[k]) shown.push_back(k);
            for (size_t i = shown.size(); i-- > 0;) work.push_back({shown[i], depth, false, i == 0});
        };
        push(th.root, 1);
        while (!work.empty()) {
            Item item = work.back();
            work.pop_back();
            // Ends the children array and the object opened for this node.
            if (item.close) {
                s += "]}";
                continue;
            }
            const Node &n = a.nodes[item.node];
            if (!item.first) s += ", ";
            s += "{\"method\": " + jsonString(methodLabel(a, n.method)) + ", \"calls\": " + std::to_string(n.calls) +
                 ", \"total_ns\": " + std::to_string(n.totalNs) + ", \"self_ns\": " + std::to_string(n.selfNs) +
                 ", \"allocs\": " + std::to_string(n.allocs) + ", \"children\": [";
            // Goes under the children on the stack, so they are written inside the array. A leaf,
            // or a node at the depth limit, is closed at once and gets an empty array.
            work.push_back({item.node, item.depth, true, false});
            if (o.depth == 0 || item.depth < o.depth) push(item.node, item.depth + 1);
        }
        s += "]}";
    }
    s += "\n]";
    return s;
}

Table allocsByClassTable(const Analysis &a, const ReportOptions &o) {
    Table table;
    // Only text output has a title, since there both allocation tables may be printed one after
    // the other.
    table.title = o.format == Format::Text ? "allocations by class" : "";
    table.columns = {{"count", "count", ColumnType::Int}, {"bytes", "bytes", ColumnType::Int},
                     {"class", "class", ColumnType::Text}};
    std::vector<uint32_t> order;
    // The method option is used as a filter on class names in this table. Classes without
    // allocations are left out.
    for (uint32_t c = 0; c < a.classes.size(); ++c)
        if (a.classes[c].allocs > 0 && matches(o.method, a.classes[c].name)) order.push_back(c);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        if (a.classes[x].bytes != a.classes[y].bytes) return a.classes[x].bytes > a.classes[y].bytes;
        return a.classes[x].name < a.classes[y].name;
    });
    if (o.limit > 0 && order.size() > o.limit) order.resize(o.limit);
    for (uint32_t c : order)
        table.add({intCell(static_cast<int64_t>(a.classes[c].allocs)), intCell(static_cast<int64_t>(a.classes[c].bytes)),
                   textCell(a.classes[c].name)});
    return table;
}

Table allocsByMethodTable(const Analysis &a, const ReportOptions &o) {
    Table table;
    table.title = o.format == Format::Text ? "allocations by allocating method" : "";
    table.columns = {{"count", "count", ColumnType::Int}, {"bytes", "bytes", ColumnType::Int},
                     {"class", "class", ColumnType::Text}, {"method", "method", ColumnType::Text}};
    // Sorts pointers to the map's values instead of copying them. They stay valid because the
    // analysis is const and is not changed here.
    std::vector<const AllocSite *> sites;
    for (const auto &kv : a.allocSites) sites.push_back(&kv.second);
    std::sort(sites.begin(), sites.end(), [&](const AllocSite *x, const AllocSite *y) {
        if (x->bytes != y->bytes) return x->bytes > y->bytes;
        if (x->count != y->count) return x->count > y->count;
        return methodLabel(a, x->method) + classLabel(a, x->cls) < methodLabel(a, y->method) + classLabel(a, y->cls);
    });
    if (o.limit > 0 && sites.size() > o.limit) sites.resize(o.limit);
    // A site whose method is kNone gets a fixed text in place of a method label.
    for (const AllocSite *s : sites)
        table.add({intCell(static_cast<int64_t>(s->count)), intCell(static_cast<int64_t>(s->bytes)),
                   textCell(classLabel(a, s->cls)),
                   textCell(s->method == kNone ? "(outside traced methods)" : methodLabel(a, s->method))});
    return table;
}

Table monitorsTable(const Analysis &a, const ReportOptions &o) {
    Table table;
    table.columns = {{"contended", "contended", ColumnType::Int}, {"blocked ms", "blocked_ns", ColumnType::Time},
                     {"max ms", "max_blocked_ns", ColumnType::Time}, {"waits", "waits", ColumnType::Int},
                     {"wait ms", "wait_ns", ColumnType::Time}, {"monitor", "monitor", ColumnType::Text},
                     {"owners", "owners", ColumnType::Text}, {"waiters", "waiters", ColumnType::Text}};
    std::vector<uint32_t> order;
    // Indexes are sorted rather than the monitors themselves, because monitorLabel needs the
    // index.
    for (uint32_t m = 0; m < a.monitors.size(); ++m) order.push_back(m);
    // Blocked time decides first, then the number of contended enters. Wait time only breaks ties,
    // so a monitor that was just waited on comes after those that blocked a thread.
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        const MonitorInfo &p = a.monitors[x], &q = a.monitors[y];
        if (p.contendedNs != q.contendedNs) return p.contendedNs > q.contendedNs;
        if (p.contended != q.contended) return p.contended > q.contended;
        return p.waitNs > q.waitNs;
    });
    // Writes each thread with its count, such as "main x3, worker x1", or "-" for an empty map.
    // The order is that of the thread indexes, not of the counts.
    auto names = [&](const std::map<uint32_t, uint64_t> &m) {
        std::string s;
        for (const auto &kv : m) s += (s.empty() ? "" : ", ") + threadLabel(a, kv.first) + " x" + std::to_string(kv.second);
        return s.empty() ? std::string("-") : s;
    };
    if (o.limit > 0 && order.size() > o.limit) order.resize(o.limit);
    for (uint32_t m : order) {
        const MonitorInfo &mi = a.monitors[m];
        table.add({intCell(static_cast<int64_t>(mi.contended)), intCell(mi.contendedNs), intCell(mi.maxContendedNs),
                   intCell(static_cast<int64_t>(mi.waits)), intCell(mi.waitNs), textCell(monitorLabel(a, m)),
                   textCell(names(mi.owners)), textCell(names(mi.waiters))});
    }
    return table;
}

// Collects the messages in a fixed order: problems from reading, a total of bad values where
// needed, then problems from the analysis and the number of those not stored.
std::vector<std::string> problemLines(const TraceReport &t, const std::string &path) {
    std::vector<std::string> out;
    for (const ReadProblem &p : t.read.problems) {
        std::string where = path + ": record " + std::to_string(p.record);
        // A line of 0 means the position is unknown, so it is left out.
        if (p.line > 0) where += " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
        // In unit framing, malformed and cut records also name the byte at which their unit
        // starts.
        if (t.read.units && (p.kind == ProblemKind::Malformed || p.kind == ProblemKind::Cut))
            where += " (unit at byte " + std::to_string(p.offset) + ")";
        // MissingEnd and BadFraming build their own prefix, because they concern the end of the
        // trace or a byte position rather than a fault inside one record.
        switch (p.kind) {
        case ProblemKind::Malformed:
            out.push_back(where + ": malformed record skipped: " + p.message);
            break;
        case ProblemKind::Cut:
            out.push_back(where + ": the trace is cut off inside this record: " + p.message + "; reporting the " +
                          std::to_string(t.read.records) + " records before it");
            break;
        case ProblemKind::MissingEnd:
            out.push_back(path + ": the trace ends after record " + std::to_string(p.record) +
                          " without its closing </TRACE> (trace cut or agent killed)");
            break;
        case ProblemKind::BadValue:
            out.push_back(where + ": " + p.message);
            break;
        case ProblemKind::BadFraming:
            out.push_back(path + ": from byte " + std::to_string(p.offset) + ": " + p.message);
            break;
        }
    }
    if (t.read.badValues > t.read.problems.size() && t.read.badValues > 0)
        out.push_back(path + ": " + std::to_string(t.read.badValues) + " attribute values were not numbers");
    for (const AnalysisProblem &p : t.analysis.problems) out.push_back(path + ": record " + std::to_string(p.record) + ": " + p.message);
    // The count goes on beyond the stored messages: 130 problems with 100 stored give "30 more
    // problems not shown".
    if (t.analysis.problemCount > t.analysis.problems.size())
        out.push_back(path + ": " + std::to_string(t.analysis.problemCount - t.analysis.problems.size()) +
                      " more problems not shown");
    return out;
}

// Picks the report by name and writes it in the chosen format. An unknown name writes nothing and
// gives no error, so the caller has to check names itself.
void writeReport(std::FILE *out, const std::string &name, const TraceReport &t, const std::string &path,
                 const ReportOptions &o) {
    const Analysis &a = t.analysis;
    auto emit = [&](const Table &table) {
        if (o.format == Format::Text) {
            writeText(out, table);
        } else if (o.format == Format::Csv) {
            writeCsv(out, table);
        } else {
            std::fprintf(out, "%s\n", tableJson(table).c_str());
        }
    };
    if (name == "summary") {
        Table table = summaryTable(t, path);
        // The summary becomes one JSON object with the labels as keys, not the general table form
        // that emit would write.
        if (o.format == Format::Json) {
            std::string s = "{";
            for (size_t i = 0; i < table.rows.size(); ++i)
                s += (i ? ",\n " : "\n ") + jsonString(table.rows[i][0].text) + ": " + jsonString(table.rows[i][1].text);
            std::fprintf(out, "%s\n}\n", s.c_str());
        } else if (o.format == Format::Text) {
            // A first pass finds the longest label so the values line up. The colon is part of the
            // padded text, so the width is one more: a longest label of 22 characters gives a
            // column of 23.
            size_t w = 0;
            for (const auto &row : table.rows) w = std::max(w, row[0].text.size());
            for (const auto &row : table.rows)
                std::fprintf(out, "%-*s  %s\n", static_cast<int>(w + 1), (row[0].text + ":").c_str(), row[1].text.c_str());
        } else {
            emit(table);
        }
    } else if (name == "hot") {
        emit(hotTable(a, o));
    } else if (name == "tree") {
        // JSON keeps the nesting of the tree, while text and CSV use the flat rows of treeTable.
        if (o.format == Format::Json) {
            std::fprintf(out, "%s\n", treeJson(a, o).c_str());
        } else {
            emit(treeTable(a, o));
        }
    } else if (name == "allocs") {
        // Both tables go into one object, so the output stays a single JSON value. Two calls to
        // emit would write two values in a row.
        if (o.format == Format::Json && o.by.empty()) {
            std::fprintf(out, "{\"by_class\": %s,\n \"by_method\": %s}\n", tableJson(allocsByClassTable(a, o)).c_str(),
                         tableJson(allocsByMethodTable(a, o)).c_str());
        } else if (o.by == "method") {
            emit(allocsByMethodTable(a, o));
        } else if (o.by == "class" || o.format != Format::Text) {
            // CSV without a choice gets the class table alone; the method table has an extra
            // column and would not fit under the same header. Text without a choice goes on to
            // print both.
            emit(allocsByClassTable(a, o));
        } else {
            emit(allocsByClassTable(a, o));
            std::fputs("\n", out);
            emit(allocsByMethodTable(a, o));
        }
    } else if (name == "monitors") {
        emit(monitorsTable(a, o));
    }
}

}  // namespace kotrace

// The text reports: summary, hot methods, call tree, allocations, monitors.
// Each is built as tables (or, for the tree in JSON, a nested document) from
// an analysis, so every output format shows the same figures.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "analysis.h"
#include "table.h"

namespace kotrace {

struct ReportOptions {
    Format format = Format::Text;
    std::string thread;  // glob over thread names (or "#<id>"); empty: all threads
    std::string method;  // glob over "Class.method"; empty: all methods
    int depth = 0;       // tree depth limit; 0: unlimited
    size_t limit = 0;    // rows; 0: all
    std::string sort = "self";  // hot: self, total or calls
    bool byThread = false;      // hot: one row per thread and method
    std::string by;             // allocs: class, method, or empty for both
};

// One method's figures on the selected threads, computed from the call tree:
// calls and self time summed over its nodes, total time over the nodes that
// have no ancestor of the same method (a recursion counts once).
struct HotRow {
    uint32_t method = kNone;
    uint32_t thread = kNone;  // kNone: all selected threads
    uint64_t calls = 0;
    int64_t selfNs = 0;
    int64_t totalNs = 0;
    int64_t cpuNs = 0;  // like totalNs, from the records' thread CPU times
    uint64_t allocs = 0;
    int64_t maxDepth = 0;
};

bool threadSelected(const Analysis &a, uint32_t thread, const std::string &pattern);
std::vector<HotRow> hotMethods(const Analysis &a, const ReportOptions &o);
// The traced time of the selected threads (the sum of their outermost frames).
int64_t tracedTime(const Analysis &a, const std::string &threadPattern);

Table summaryTable(const TraceReport &t, const std::string &path);
Table hotTable(const Analysis &a, const ReportOptions &o);
Table treeTable(const Analysis &a, const ReportOptions &o);
std::string treeJson(const Analysis &a, const ReportOptions &o);
Table allocsByClassTable(const Analysis &a, const ReportOptions &o);
Table allocsByMethodTable(const Analysis &a, const ReportOptions &o);
Table monitorsTable(const Analysis &a, const ReportOptions &o);
// The problems the reader and the analysis found, as lines for standard error.
std::vector<std::string> problemLines(const TraceReport &t, const std::string &path);

// Writes one named report ("summary", "hot", "tree", "allocs", "monitors").
void writeReport(std::FILE *out, const std::string &name, const TraceReport &t, const std::string &path,
                 const ReportOptions &o);

}  // namespace kotrace

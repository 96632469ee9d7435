// The known-workload assertions over the analysis and the report tables.
#include "known_workload.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "analysis.h"
#include "reports.h"

namespace kotrace_test {

using namespace kotrace;

namespace {

// Checks a loaded trace against the figures of a Workload. checkKnownWorkload loads the trace once
// and works on that one analysis: it finds the two named threads by index, checks that entries and
// exits balance and that self times fill the traced time, then goes on to recursion, allocations,
// monitors and collections. With an Exact it also compares times to the nanosecond.
// workloadFromFile supplies the figures for traces of other programs, and runKotrace runs the
// program itself for tests of its messages and exit status.
uint32_t threadNamed(const Analysis &a, const std::string &name) {
    for (uint32_t i = 0; i < a.threads.size(); ++i)
        if (a.threads[i].name == name) return i;
    return kNone;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The hot table and the tree: the recursive method's calls, depth and total.
void checkRecursion(const Analysis &a, const Workload &w, const Exact *exact, const ReportOptions &o) {
    // A failed ASSERT leaves only this helper; the caller goes on with its allocation and monitor
    // checks.
    ASSERT_FALSE(a.methods.empty());
    std::vector<HotRow> hot = hotMethods(a, o);
    const HotRow *rec = nullptr;
    int64_t selfOfAll = 0;
    for (const HotRow &r : hot) {
        selfOfAll += r.selfNs;
        if (methodLabel(a, r.method) == w.recursive) rec = &r;
    }
    // Each nanosecond of traced time is some method's self time, so the sum over the hot rows is
    // exact and needs no tolerance.
    EXPECT_EQ(selfOfAll, tracedTime(a, ""));
    ASSERT_NE(rec, nullptr) << "no method " << w.recursive << " in the hot table";
    // Each outer call enters the method once per level: 3 calls of depth 5 make 15 entries. The
    // factors are widened first so that the product is formed in 64 bits.
    EXPECT_EQ(rec->calls, static_cast<uint64_t>(w.recursionCalls) * static_cast<uint64_t>(w.recursionDepth));
    EXPECT_EQ(rec->maxDepth, w.recursionDepth);
    EXPECT_EQ(a.methods[rec->method].maxDepth, w.recursionDepth);
    // Its total is the sum of what its callers (other methods) spent in it,
    // and the live per-method total agrees with the tree's.
    int64_t fromCallers = 0;
    uint64_t callsFromCaller = 0;
    for (const Node &n : a.nodes) {
        if (n.method != rec->method) continue;
        uint32_t parentMethod = n.parent == kNone ? kNone : a.nodes[n.parent].method;
        // A node under the same method is an inner level whose time already lies in the outer
        // node's total; adding it would count the recursion several times.
        if (parentMethod == rec->method) continue;
        fromCallers += n.totalNs;
        if (methodLabel(a, parentMethod) == w.recursionCaller) callsFromCaller += n.calls;
    }
    EXPECT_EQ(rec->totalNs, fromCallers);
    EXPECT_EQ(a.methods[rec->method].totalNs, rec->totalNs);
    EXPECT_EQ(callsFromCaller, static_cast<uint64_t>(w.recursionCalls));
    if (exact != nullptr) {
        EXPECT_EQ(rec->totalNs, exact->recursiveTotalNs);
        // A negative recursiveCpuNs means that there is no CPU figure to compare.
        if (exact->recursiveCpuNs >= 0) {
            EXPECT_TRUE(a.cpuTimes);
            EXPECT_EQ(rec->cpuNs, exact->recursiveCpuNs);
        }
    }

    // The tree's deepest chain of the recursive method is exactly the depth.
    int64_t deepest = 0;
    for (uint32_t n = 0; n < a.nodes.size(); ++n) {
        int64_t chain = 0;
        // Walks up from each node as long as the method stays the same, so the walk that starts at
        // the innermost level gives the full depth. Nodes of other methods count 0.
        for (uint32_t p = n; p != kNone && a.nodes[p].method == rec->method; p = a.nodes[p].parent) ++chain;
        deepest = std::max(deepest, chain);
    }
    EXPECT_EQ(deepest, w.recursionDepth);
}

}  // namespace

void checkKnownWorkload(const std::string &path, const Workload &w, const Exact *exact) {
    SCOPED_TRACE("trace " + path);
    TraceReport report;
    loadTrace(path, &report);
    const Analysis &a = report.analysis;
    ASSERT_TRUE(report.read.opened) << report.read.error;
    // Non-fatal, so that one run lists all the problems of the trace.
    for (const std::string &line : problemLines(report, path)) ADD_FAILURE() << "problem: " << line;
    // Two named threads.
    uint32_t mainThread = threadNamed(a, w.mainThread), worker = threadNamed(a, w.workerThread);
    // Must stop here: the index is used on a.threads below, and kNone is no valid index.
    ASSERT_NE(mainThread, kNone) << "no thread named " << w.mainThread;
    ASSERT_NE(worker, kNone) << "no thread named " << w.workerThread;

    // Both ran to their end with every entry matched by its exit.
    for (uint32_t t : {mainThread, worker}) {
        EXPECT_EQ(a.threads[t].missingExits, 0u) << threadLabel(a, t);
        EXPECT_EQ(a.threads[t].unmatchedExits, 0u) << threadLabel(a, t);
        EXPECT_EQ(a.threads[t].openAtEnd, 0u) << threadLabel(a, t);
        EXPECT_TRUE(a.threads[t].ended) << threadLabel(a, t);
    }
    EXPECT_EQ(a.unmatchedExits, 0u);

    // Self times add up to each thread's traced time.
    std::vector<int64_t> selfSum(a.threads.size(), 0);
    // Nodes without a method are left out, as their time belongs to no method.
    for (const Node &n : a.nodes)
        if (n.method != kNone) selfSum[n.thread] += n.selfNs;
    for (uint32_t t = 0; t < a.threads.size(); ++t)
        EXPECT_EQ(selfSum[t], a.threads[t].tracedNs) << "thread " << threadLabel(a, t);
    if (exact != nullptr) {
        EXPECT_EQ(a.threads[mainThread].tracedNs, exact->mainTracedNs);
        EXPECT_EQ(a.threads[worker].tracedNs, exact->workerTracedNs);
    }

    ReportOptions o;
    o.format = Format::Json;
    if (!w.recursive.empty()) checkRecursion(a, w, exact, o);

    // The allocation table shows the known class with its known count.
    Table allocs = allocsByClassTable(a, o);
    // With no class to look for, the check below counts as passed from the start.
    bool found = w.allocClass.empty();
    for (const auto &row : allocs.rows) {
        if (row[2].text != w.allocClass) continue;
        found = true;
        EXPECT_EQ(row[0].number, w.allocCount);
        if (w.allocSize > 0) {
            // Column 0 is the count, column 1 the bytes and column 2 the class: 10 objects of 24
            // bytes give 240. An allocSize of 0 leaves this out.
            EXPECT_EQ(row[1].number, static_cast<int64_t>(w.allocCount) * w.allocSize);
        }
    }
    EXPECT_TRUE(found) << "no class " << w.allocClass << " in the allocation table";

    // The contended monitor.
    Table monitors = monitorsTable(a, o);
    // Rows are per monitor object, so those of the class are added up. The "@" in the prefix keeps
    // out classes whose names merely begin the same. With exact, a matching row must carry the
    // whole contended time by itself.
    int64_t contended = 0;
    for (const auto &row : monitors.rows)
        if (row[5].text.rfind(w.monitorClass + "@", 0) == 0) {
            contended += row[0].number;
            if (exact != nullptr) {
                EXPECT_EQ(row[1].number, exact->contendedNs);
                EXPECT_EQ(row[6].text, w.mainThread + " x" + std::to_string(w.contentions));
                EXPECT_EQ(row[7].text, w.workerThread + " x" + std::to_string(w.contentions));
            }
        }
    EXPECT_EQ(contended, w.contentions);

    // A negative gcCount leaves the number of collections unchecked.
    if (w.gcCount >= 0) {
        EXPECT_EQ(a.gcCount, static_cast<uint64_t>(w.gcCount));
    }
    if (exact != nullptr) {
        EXPECT_EQ(a.gcNs, exact->gcNs);
        EXPECT_EQ(a.records, exact->records);
        EXPECT_EQ(a.missingExits, 0u);
        EXPECT_EQ(a.unmatchedExits, 0u);
    }
}

// Starts from the default figures, so a key that is not in the file keeps its default, and of a
// repeated key the last one wins.
Workload workloadFromFile(const std::string &path) {
    Workload w;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so a value may contain more of them. Nothing is trimmed:
        // spaces around the sign become part of key or value.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "mainThread") w.mainThread = v;
        else if (k == "workerThread") w.workerThread = v;
        else if (k == "recursive") w.recursive = v;
        else if (k == "recursionCaller") w.recursionCaller = v;
        else if (k == "recursionCalls") w.recursionCalls = std::stoi(v);
        else if (k == "recursionDepth") w.recursionDepth = std::stoi(v);
        else if (k == "allocClass") w.allocClass = v;
        else if (k == "allocCount") w.allocCount = std::stoi(v);
        else if (k == "allocSize") w.allocSize = std::stoi(v);
        else if (k == "monitorClass") w.monitorClass = v;
        else if (k == "contentions") w.contentions = std::stoi(v);
        else if (k == "gcCount") w.gcCount = std::stoi(v);
        else ADD_FAILURE() << path << ": unknown key " << k;
    }
    return w;
}

int runKotrace(const std::string &args, std::string *out, std::string *err) {
    // Writable arrays, because mkstemp replaces the X's in place. The files are closed at once;
    // they only reserve names that the shell's redirections then write to.
    char outPath[] = "/tmp/kotrace-out-XXXXXX", errPath[] = "/tmp/kotrace-err-XXXXXX";
    int o = mkstemp(outPath), e = mkstemp(errPath);
    if (o >= 0) close(o);
    if (e >= 0) close(e);
    // The command goes through the shell, so args is split and expanded by it; a path with spaces
    // would need quotes.
    std::string cmd = std::string(KOTRACE_BIN) + " " + args + " >" + outPath + " 2>" + errPath;
    int status = std::system(cmd.c_str());
    if (out != nullptr) *out = readFile(outPath);
    if (err != nullptr) *err = readFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kotrace_test

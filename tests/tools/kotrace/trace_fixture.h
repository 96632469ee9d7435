// Writes traces of a known workload in the profiler's record format, under
// the option combinations that change which attributes a record carries, and
// says what the reports of such a trace must show.
#pragma once

#include <cstdint>
#include <string>

namespace kotrace_test {

enum class IdStyle { Static, Transient, Both };

struct FixtureOptions {
    IdStyle ids = IdStyle::Static;
    bool timestamps = true;
    bool tickets = true;
    bool collation = true;
    bool traceIdRefs = false;
    bool cpuTimes = false;
    bool head = true;      // the standalone file form; false: data-channel records
    bool newlines = true;  // data-channel form: one record per line, or back to back
    bool units = false;    // as a data socket delivers it: each record behind a 10-byte unit header
    std::string label() const;
};

// What the known workload does, by the names a trace gives it. A real trace
// of the same workload is checked against the same figures.
struct Workload {
    std::string mainThread = "ko-main";
    std::string workerThread = "ko-worker";
    std::string recursive = "ko.work.Recursion.descend";  // Class.method; empty: calls not checked
    std::string recursionCaller = "ko.work.Workload.run";
    int recursionCalls = 3;  // calls of the recursive method from its caller
    int recursionDepth = 5;  // frames of it open at once, at the deepest
    std::string allocClass = "ko.work.Item";  // empty: allocations not checked
    int allocCount = 10;
    int allocSize = 24;  // bytes of each; 0 when not known exactly
    std::string monitorClass = "ko.work.Workload$Lock";
    int contentions = 1;
    int gcCount = 2;  // -1: not known
};

// Figures only the generator knows exactly (times it wrote); -1 = unknown.
struct Exact {
    int64_t mainTracedNs = -1;
    int64_t workerTracedNs = -1;
    int64_t recursiveTotalNs = -1;
    int64_t gcNs = -1;
    int64_t contendedNs = -1;
    int64_t recursiveCpuNs = -1;  // with thread CPU times
    uint64_t records = 0;
};

// How the worker thread's records end in a workload trace.
enum class WorkerEnd {
    Ends,          // it returns from everything and ends
    Killed,        // its records stop after its lock is taken, and the trace is
                   // cut before its end records (the process was killed)
    StillRunning,  // its records stop there, but the trace ends properly (a
                   // thread still running when the VM shut down)
};

// Writes the known workload's trace to path.
Exact writeWorkloadTrace(const std::string &path, const FixtureOptions &options, const Workload &w = Workload(),
                         WorkerEnd worker = WorkerEnd::Ends);

// Writes a large synthetic trace of about bytes bytes (deep and wide calls on
// four threads, allocations); returns the number of records.
uint64_t writeLargeTrace(const std::string &path, uint64_t bytes, bool head = true);

}  // namespace kotrace_test

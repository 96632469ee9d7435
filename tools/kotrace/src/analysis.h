// What the reports show, built record by record: definitions, a call tree per
// thread with inclusive and exclusive times, per-method totals, allocations,
// monitors, collections and the problems found on the way. Memory grows with
// the number of distinct threads, methods, classes and call paths, not with
// the number of records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "record.h"
#include "trace_reader.h"

namespace kotrace {

constexpr uint32_t kNone = 0xffffffffu;

struct Frame {
    uint32_t node = kNone;
    uint32_t method = kNone;
    int64_t ticket = 0;
    bool hasTicket = false;
    bool outermost = false;  // the method's outermost open frame on its thread
    int64_t startNs = 0;
    int64_t childNs = 0;
    int64_t startCpu = -1;
    uint64_t record = 0;
};

struct ThreadInfo {
    std::string name;
    std::string group;
    int64_t staticId = 0, transientId = 0;
    bool hasStatic = false, hasTransient = false;
    bool started = false, ended = false;
    bool timed = false;
    int64_t firstNs = 0, lastNs = 0;
    uint64_t lastRecord = 0;
    uint64_t records = 0;
    uint64_t entries = 0;
    uint32_t root = kNone;  // pseudo-node whose children are the thread's outermost frames
    int64_t tracedNs = 0;   // time inside traced methods: the sum of its outermost frames
    int64_t cpuNs = 0;
    uint64_t missingExits = 0;
    uint64_t unmatchedExits = 0;
    uint64_t openAtEnd = 0;  // frames still open when the trace ended properly
    std::vector<Frame> stack;
    std::unordered_map<uint32_t, uint32_t> active;  // method -> open frames
    // A contended enter waiting for its entered record.
    bool contending = false;
    uint64_t contendedMonitor = 0;
    int64_t contendedSince = 0;
    uint64_t contendedOwner = 0;
    // A wait waiting for its waited record.
    bool waiting = false;
    uint64_t waitMonitor = 0;
    int64_t waitSince = 0;
};

struct ClassInfo {
    std::string name;
    uint64_t allocs = 0;
    uint64_t bytes = 0;
};

struct MethodInfo {
    std::string name;
    std::string signature;
    uint32_t cls = kNone;
    uint64_t calls = 0;
    int64_t selfNs = 0;
    int64_t totalNs = 0;  // recursive invocations counted once, at their outermost frame
    int64_t cpuNs = 0;
    int64_t maxDepth = 0;  // deepest recursion: most frames of the method open at once on a thread
    int64_t reportedCount = -1;  // from methodCount records
    uint64_t allocs = 0, bytes = 0;
};

struct Node {
    uint32_t method = kNone;  // kNone for a thread's root
    uint32_t parent = kNone;
    uint32_t thread = kNone;
    uint32_t firstChild = kNone, nextSibling = kNone, lastChild = kNone;
    uint64_t calls = 0;
    int64_t totalNs = 0;
    int64_t selfNs = 0;
    int64_t cpuNs = 0;  // thread CPU time from entry to exit, where both carry it
    uint64_t allocs = 0, bytes = 0;
};

struct AllocSite {
    uint32_t method = kNone;  // kNone: allocated outside any traced method
    uint32_t cls = kNone;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct MonitorInfo {
    uint64_t object = 0;  // the object's id as written (static or transient)
    bool noObject = false;
    uint32_t cls = kNone;
    uint64_t contended = 0;
    int64_t contendedNs = 0;
    int64_t maxContendedNs = 0;
    uint64_t waits = 0;
    int64_t waitNs = 0;
    std::map<uint32_t, uint64_t> owners;   // thread -> times it held the monitor against a contender
    std::map<uint32_t, uint64_t> waiters;  // thread -> contended enters
};

struct Interval {
    int64_t startNs = 0, endNs = 0;
    uint32_t thread = kNone;
    uint32_t monitor = kNone;
};

struct AnalysisProblem {
    uint64_t record = 0;
    std::string message;
};

// Object ids are kept (to name a monitor's class) for this many live objects;
// the rest of the objects are counted but not remembered.
constexpr size_t kMaxTrackedObjects = 1u << 16;
constexpr size_t kMaxIntervals = 100000;

struct Analysis {
    std::vector<ThreadInfo> threads;
    std::vector<ClassInfo> classes;
    std::vector<MethodInfo> methods;
    std::vector<Node> nodes;
    std::vector<MonitorInfo> monitors;
    std::unordered_map<uint64_t, uint32_t> threadIds, classIds, methodIds, monitorIds;
    std::unordered_map<uint64_t, uint32_t> childOf;  // (parent node << 32 | method) -> node
    std::unordered_map<uint64_t, uint32_t> objectClass;  // object key -> class
    bool objectsCapped = false;
    std::unordered_map<uint64_t, AllocSite> allocSites;  // (method << 32 | class) -> site
    std::vector<Interval> gcPauses;
    std::vector<Interval> contentions;
    bool intervalsCapped = false;

    uint64_t records = 0;
    uint64_t byKind[kKindCount] = {};
    uint64_t traces = 0;
    bool timed = false;
    int64_t firstNs = 0, lastNs = 0;
    int64_t traceStartNs = -1, traceEndNs = -1;
    bool staticIds = false, transientIds = false, tickets = false, collation = false, cpuTimes = false;
    uint64_t gcCount = 0;
    int64_t gcNs = 0;
    bool gcOpen = false;
    int64_t gcSince = 0;
    uint32_t gcThread = kNone;
    uint64_t allocs = 0, allocBytes = 0;
    uint64_t missingExits = 0, unmatchedExits = 0;
    // Frames of threads still running when the trace ended with its own end
    // records (traceEnd or runtimeShutdown): daemon threads waiting at the
    // VM's exit, a thread inside System.exit. No exit can follow them, so
    // they are no fault of the trace.
    uint64_t openAtEnd = 0, threadsOpenAtEnd = 0;
    bool traceEnded = false;  // the last trace of the file wrote its end records
    int64_t overheadNs = 0;
    std::string agentName, hostname, pid;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<AnalysisProblem> problems;
    uint64_t problemCount = 0;
    bool finished = false;
};

void analyse(Analysis &a, const Record &r);
// Closes what the trace left open (frames without exit, a collection without
// finish) at each thread's last record.
void finish(Analysis &a);

// A class name as the trace writes it (the VM's form, "java/lang/String";
// the primitive-array classes by their element type, "byte") in the form
// Java programs show it: "java.lang.String", "byte[]".
std::string javaClassName(const std::string &traced);

// "Class.method" of a method, or "method#<n>" when it was never defined.
std::string methodLabel(const Analysis &a, uint32_t method);
std::string threadLabel(const Analysis &a, uint32_t thread);
std::string classLabel(const Analysis &a, uint32_t cls);
std::string monitorLabel(const Analysis &a, uint32_t monitor);

// Reads and analyses a whole trace.
struct TraceReport {
    ReadResult read;
    Analysis analysis;
};
void loadTrace(const std::string &path, TraceReport *out);

}  // namespace kotrace

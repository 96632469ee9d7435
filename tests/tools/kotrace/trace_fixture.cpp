// The known workload as trace records, each with its attributes in the
// order and under the conditions of the profiler's record format.
#include "trace_fixture.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kotrace_test {
namespace {

// Writes synthetic profiler traces whose counts and durations are known exactly. Writer turns
// calls such as enter(), exit() and alloc() into records, giving out ids and collation values and
// writing a definition before its first use. The callers own the clock: they advance now between
// calls, and Writer only reads it. writeWorkloadTrace() plays the known workload and adds up the
// expected times from the same steps, while writeLargeTrace() repeats bursts of calls until a byte
// count is reached. Both begin with traceHead(), and a thread's entries and exits must nest.
// FixtureOptions decides which attributes appear and how records are framed, not what happens in
// the workload.
constexpr int64_t kEpochSeconds = 1766000000;  // the workload's clock starts here
constexpr int64_t kUs = 1000;                 // the workload's steps are microseconds

// Replaces the five characters that XML reserves and passes other bytes through, so <trace>&more
// becomes &lt;trace&gt;&amp;more. attr() does not escape, so a caller with such text must come
// here first.
std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Adds the epoch and writes seconds with nine decimals, zero-padded: 1,000,000 ns gives
// 1766000000.001000000. The time must not be negative, or the remainder would print its own minus
// sign.
std::string timeText(int64_t ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(kEpochSeconds + ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    return buf;
}

// Like timeText() but without the epoch, for lengths of time: 150 ns gives 0.000000150.
std::string spanText(int64_t ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    return buf;
}

// The input counts 100-ns units, ten million to the second, hence seven decimals: 7 units give
// 0.0000007.
std::string cpuText(int64_t units100ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%07lld", static_cast<long long>(units100ns / 10000000),
                  static_cast<long long>(units100ns % 10000000));
    return buf;
}

// One defined thing under both id styles. The collation value is the one taken when it was
// defined, kept so that its defining record can write it later.
struct Entity {
    int32_t staticId;
    int32_t transientId;
    uint32_t collation;
};

// A thread's identity and running state. The ticket and CPU counters advance whether or not the
// options write them, so switching an attribute off does not change the others.
struct Thread {
    Entity id;
    std::string name;
    Entity object;
    uint32_t ticket = 0;
    int64_t cpu = 0;  // 100-ns units
    // What exit() must know about the matching entry, so that both records carry the same method,
    // ticket and receiver.
    struct Open {
        std::string method;
        uint32_t ticket;
        bool receiver;
        int depth;
    };
    std::vector<Open> stack;
};

// Holds the open output and the state of one trace. Classes, methods and threads are remembered by
// name, so a definition is written once, at first use, and later uses repeat its ids.
class Writer {
public:
    // Throws if the path cannot be opened; an existing file is overwritten.
    Writer(const std::string &path, const FixtureOptions &o) : o_(o) {
        f_ = std::fopen(path.c_str(), "w");
        if (f_ == nullptr) throw std::runtime_error("cannot write " + path);
    }
    // Closing flushes the buffered output, so the trace is complete on disk only once the Writer
    // is gone.
    ~Writer() {
        if (f_ != nullptr) std::fclose(f_);
    }

    // True when static ids are written, which includes the style with both.
    bool S() const { return o_.ids != IdStyle::Transient; }
    // True when transient ids are written. With the style Both, S() and R() hold together and
    // records carry the two ids side by side.
    bool R() const { return o_.ids != IdStyle::Static; }

    // Writes one piece of output in the chosen framing and adds its full size, header or newline
    // included, to bytes. Units win over the other forms. Their length field has two bytes, so
    // text must stay below 65,536 bytes; 300 bytes are written as 1 and 44.
    void raw(const std::string &text) {
        if (o_.units) {
            // The transport's unit header: "KU", version 1, kind 0, reserved, big-endian length.
            unsigned char h[10] = {0x4B, 0x55, 1, 0, 0, 0, 0, 0, static_cast<unsigned char>(text.size() >> 8),
                                   static_cast<unsigned char>(text.size())};
            std::fwrite(h, 1, sizeof h, f_);
            std::fwrite(text.data(), 1, text.size(), f_);
            bytes += sizeof h + text.size();
            return;
        }
        std::fputs(text.c_str(), f_);
        bytes += text.size();
        // The file form ends its pieces with newlines whatever the newlines option says; with both
        // off, records follow each other with nothing between.
        if (o_.head || o_.newlines) {
            std::fputc('\n', f_);
            ++bytes;
        }
    }

    // Closes the element, writes it and counts it. The string keeps its closing mark, so assign a
    // new element to it before using it again. Text sent straight to raw(), such as the TRACE
    // tags, is not counted.
    void emit(std::string &rec) {
        rec += "/>";
        raw(rec);
        ++records;
    }

    // The value goes in as it stands, so text that may hold reserved characters must be escaped by
    // the caller.
    void attr(std::string &rec, const char *name, const std::string &value) {
        rec += ' ';
        rec += name;
        rec += "=\"";
        rec += value;
        rec += '"';
    }
    // An int, even a literal 0, takes this overload, since an integer conversion is preferred to
    // building a string. Unsigned values keep their size in 64 bits.
    void attr(std::string &rec, const char *name, int64_t value) { attr(rec, name, std::to_string(value)); }

    // Names the thread a record belongs to, the static reference before the transient one.
    void head(const Thread &t, std::string &rec) {
        if (S()) attr(rec, "threadIdRef", t.id.staticId);
        if (R()) attr(rec, "transientThreadIdRef", t.id.transientId);
    }
    // Takes the next collation value, so call it once for a record and in writing order. Records
    // that already own a value from newEntity() must write that one instead.
    void tail(std::string &rec, bool counted = true) {
        if (o_.collation && counted) attr(rec, "collationValue", ++collation);
        if (o_.traceIdRefs) attr(rec, "traceIdRef", traceId);
    }
    void time(std::string &rec) {
        if (o_.timestamps) attr(rec, "time", timeText(now));
    }

    // Takes a static id and a collation value even if neither is written. Callers that pass an id
    // built from nextStatic read it before it is advanced, so the transient id matches the static
    // one given here.
    Entity newEntity(int32_t transient) { return Entity{nextStatic++, transient, ++collation}; }

    // --- trace head
    void traceHead() {
        if (o_.head) {
            raw("<?xml version=\"1.0\"?>");
            raw("<TRACE>");
        }
        std::string r = "<node";
        attr(r, "nodeId", "5b1c3c2e-1d7f-4a53-9f61-0b7e7f3f9a10");
        attr(r, "hostname", "observed1");
        attr(r, "ipaddress", "127.0.0.1");
        attr(r, "timezone", 0);
        time(r);
        emit(r);
        r = "<processCreate";
        attr(r, "processId", "0f0c8c77-3c49-4d4b-8a37-39f1b2c0d1e2");
        attr(r, "pid", 4242);
        attr(r, "nodeIdRef", "5b1c3c2e-1d7f-4a53-9f61-0b7e7f3f9a10");
        time(r);
        emit(r);
        r = "<agentCreate";
        attr(r, "agentId", "c2f5d1a0-8e8b-4c67-b0f3-6f7a3a9e4b55");
        attr(r, "version", "1.000");
        attr(r, "processIdRef", "0f0c8c77-3c49-4d4b-8a37-39f1b2c0d1e2");
        attr(r, "agentName", "Java Profiling Agent");
        attr(r, "agentType", "Profiler");
        attr(r, "agentParameters", escape("server=standalone,file=<trace>&more"));
        time(r);
        emit(r);
        // Collation counts within the trace: traceStart takes 1, while the node, process and agent
        // records before it and the options after it carry none.
        collation = 0;
        r = "<traceStart";
        attr(r, "traceId", traceId);
        attr(r, "agentIdRef", "c2f5d1a0-8e8b-4c67-b0f3-6f7a3a9e4b55");
        time(r);
        if (o_.collation) attr(r, "collationValue", ++collation);
        emit(r);
        const char *style = o_.ids == IdStyle::Static ? "static" : o_.ids == IdStyle::Transient ? "relocatable" : "staticAndRelocatable";
        std::pair<const char *, std::string> options[] = {
            {"COLLATION_VALUES", o_.collation ? "true" : "false"}, {"ID_STYLE", style},
            {"TRACE_MODE", "full"}, {"TICKET", o_.tickets ? "true" : "false"},
            {"TIMESTAMPS", o_.timestamps ? "true" : "false"}, {"TRACE_IDREFS", o_.traceIdRefs ? "true" : "false"},
            {"THREAD_CPU_TIME", o_.cpuTimes ? "true" : "false"}, {"MONITOR_MODE", "all"}};
        // The options state which attributes the records will carry and must agree with the flags
        // that Writer acts on.
        for (auto &opt : options) {
            r = "<option";
            attr(r, "key", opt.first);
            attr(r, "value", opt.second);
            emit(r);
        }
    }

    void traceTail() {
        std::string r = "<runtimeShutdown";
        // At least one thread must have been defined by now. It may have ended already, since
        // threadEnd() keeps its entry.
        head(main(), r);
        time(r);
        tail(r);
        emit(r);
        r = "<traceEnd";
        // Written by hand because the order differs from tail(): the trace reference comes first
        // and the collation value last.
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        time(r);
        if (o_.collation) attr(r, "collationValue", ++collation);
        emit(r);
        r = "<agentDestroy";
        attr(r, "agentIdRef", "c2f5d1a0-8e8b-4c67-b0f3-6f7a3a9e4b55");
        time(r);
        emit(r);
        if (o_.head) raw("</TRACE>");
    }

    // --- definitions, written before their first use
    Thread &thread(const std::string &name) {
        // A known name returns its thread and writes nothing, so only the first request produces a
        // threadStart.
        auto it = threads_.find(name);
        if (it != threads_.end()) return it->second;
        Thread t;
        // Thread ids have their own counter, so thread 1 and class 1 can both exist. The transient
        // id has its top bit set and prints as a negative number: the first thread gets
        // -2147479552.
        t.id = Entity{nextThread++, static_cast<int32_t>(0x80001000u + 0x100u * static_cast<uint32_t>(threads_.size())),
                      ++collation};
        t.name = name;
        // The thread's object takes the collation value after the thread's own. The record below
        // writes only the thread's, which leaves a gap of one in the sequence.
        t.object = newEntity(0x2000 + nextStatic);
        // Map entries stay in place when others are added, so callers may hold the returned
        // reference while more threads are defined.
        auto &stored = threads_.emplace(name, t).first->second;
        std::string r = "<threadStart";
        if (S()) attr(r, "threadId", stored.id.staticId);
        if (R()) attr(r, "transientThreadId", stored.id.transientId);
        time(r);
        attr(r, "threadName", escape(name));
        attr(r, "groupName", "main");
        attr(r, "parentName", "system");
        if (R()) attr(r, "transientObjIdRef", stored.object.transientId);
        if (S()) attr(r, "objIdRef", 0);
        if (o_.collation) attr(r, "collationValue", stored.id.collation);
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        emit(r);
        return stored;
    }
    // Returns the thread whose name sorts first, not the one started first. That is the main
    // thread for ko-main beside ko-worker; other names must keep this order.
    Thread &main() { return threads_.begin()->second; }

    // The definition is written on behalf of the thread that first needs the class.
    const Entity &cls(Thread &t, const std::string &name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        Entity e = newEntity(0x10000 + 0x40 * static_cast<int32_t>(classes_.size()));
        classes_[name] = e;
        std::string r = "<classDef";
        head(t, r);
        attr(r, "name", escape(name));
        // With no dot in the name, rfind() gives npos, and adding 1 wraps to 0, so the whole name
        // is kept. ko.work.Item gives Item.java.
        attr(r, "sourceName", escape(name.substr(name.rfind('.') + 1)) + ".java");
        if (R()) attr(r, "transientClassId", e.transientId);
        if (S()) attr(r, "classId", e.staticId);
        time(r);
        if (o_.collation) attr(r, "collationValue", e.collation);
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        emit(r);
        return classes_[name];
    }

    // method = "Class.method"
    const Entity &method(Thread &t, const std::string &qualified) {
        auto it = methods_.find(qualified);
        if (it != methods_.end()) return it->second;
        std::string clsName = qualified.substr(0, qualified.rfind('.'));
        // Defining the class first puts its classDef ahead of the methodDef that refers to it.
        const Entity c = cls(t, clsName);
        // Transient method ids are negative and go down in steps of 8: -12288, -12296 and so on,
        // so readers must accept signed ids.
        Entity e = newEntity(-0x3000 - 8 * static_cast<int32_t>(methods_.size()));
        methods_[qualified] = e;
        std::string r = "<methodDef";
        attr(r, "name", escape(qualified.substr(qualified.rfind('.') + 1)));
        attr(r, "signature", "()V");
        attr(r, "startLineNumber", 10);
        attr(r, "endLineNumber", 20);
        if (S()) attr(r, "methodId", e.staticId);
        if (R()) attr(r, "transientMethodId", e.transientId);
        if (R()) attr(r, "transientClassIdRef", c.transientId);
        if (S()) attr(r, "classIdRef", c.staticId);
        if (o_.collation) attr(r, "collationValue", e.collation);
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        emit(r);
        return methods_[qualified];
    }

    // Returns the object by value and does not store it; a caller that refers to it later, as with
    // the lock, must keep the copy.
    Entity alloc(Thread &t, const std::string &clsName, int size) {
        const Entity c = cls(t, clsName);
        Entity obj = newEntity(0x50000 + nextStatic);
        std::string r = "<objAlloc";
        head(t, r);
        time(r);
        if (S()) {
            attr(r, "objId", obj.staticId);
            attr(r, "classIdRef", c.staticId);
        }
        if (R()) {
            attr(r, "transientObjId", obj.transientId);
            attr(r, "transientClassIdRef", c.transientId);
        }
        attr(r, "size", size);
        if (o_.collation) attr(r, "collationValue", obj.collation);
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        emit(r);
        return obj;
    }

    // --- events
    void enter(Thread &t, const std::string &qualified, bool receiver = false) {
        // This call comes first because it also defines the class, which the lookup on the next
        // line relies on.
        const Entity m = method(t, qualified);
        const Entity c = classes_[qualified.substr(0, qualified.rfind('.'))];
        // Entries cost 7 units and exits 5. The expected CPU time of the workload is computed from
        // these two figures, so change them together.
        t.cpu += 7;
        std::string r = "<methodEntry";
        head(t, r);
        time(r);
        if (S()) attr(r, "methodIdRef", m.staticId);
        if (R()) {
            attr(r, "transientMethodIdRef", m.transientId);
            // The transient style writes 0 when there is no receiver, while the static style below
            // leaves the attribute out.
            attr(r, "transientObjIdRef", receiver ? t.object.transientId + 1 : 0);
            attr(r, "transientClassIdRef", c.transientId);
        }
        if (S() && receiver) attr(r, "objIdRef", t.object.staticId);
        if (S()) attr(r, "classIdRef", c.staticId);
        if (o_.cpuTimes) attr(r, "threadCpuTime", cpuText(t.cpu));
        // Tickets start at 1 on each thread, and the exit repeats the one its entry took.
        uint32_t ticket = ++t.ticket;
        if (o_.tickets) attr(r, "ticket", ticket);
        // The depth includes the method being entered, so the first call on an empty stack has
        // depth 1.
        int depth = static_cast<int>(t.stack.size()) + 1;
        attr(r, "stackDepth", depth);
        tail(r);
        emit(r);
        t.stack.push_back({qualified, ticket, receiver, depth});
    }

    // Ends the innermost open call. The thread must have one, since back() on an empty stack is
    // undefined.
    void exit(Thread &t) {
        Thread::Open open = t.stack.back();
        t.stack.pop_back();
        const Entity m = methods_[open.method];
        const Entity c = classes_[open.method.substr(0, open.method.rfind('.'))];
        t.cpu += 5;
        std::string r = "<methodExit";
        head(t, r);
        if (S()) attr(r, "methodIdRef", m.staticId);
        if (R()) attr(r, "transientMethodIdRef", m.transientId);
        if (R() && open.receiver) {
            attr(r, "transientObjIdRef", t.object.transientId + 1);
            attr(r, "transientClassIdRef", c.transientId);
        }
        if (S() && open.receiver) attr(r, "objIdRef", t.object.staticId);
        if (S()) attr(r, "classIdRef", c.staticId);
        if (o_.cpuTimes) attr(r, "threadCpuTime", cpuText(t.cpu));
        if (o_.tickets) attr(r, "ticket", open.ticket);
        if (o_.collation) attr(r, "collationValue", ++collation);
        if (o_.traceIdRefs) attr(r, "traceIdRef", traceId);
        // The time comes last here, unlike in an entry, and the overhead is a fixed 150 ns that
        // appears only along with it.
        if (o_.timestamps) {
            attr(r, "time", timeText(now));
            attr(r, "overhead", spanText(150));
        }
        emit(r);
    }

    // Writes an event that needs just its thread and time; gcFinish also gets fixed heap figures.
    void simple(Thread &t, const char *element) {
        std::string r = std::string("<") + element;
        head(t, r);
        time(r);
        if (std::string(element) == "gcFinish") {
            attr(r, "usedObjects", 1200);
            attr(r, "usedObjSpace", 48000);
            attr(r, "totalObjSpace", 1048576);
        }
        tail(r);
        emit(r);
    }

    // A null object is written as id -1. A negative owner or timeout means there is none and drops
    // the attribute.
    void monitor(Thread &t, const char *element, const Entity *obj, int64_t owner, int64_t timeout) {
        std::string r = std::string("<") + element;
        head(t, r);
        time(r);
        if (S()) attr(r, "objIdRef", obj != nullptr ? obj->staticId : -1);
        if (R()) attr(r, "transientObjIdRef", obj != nullptr ? obj->transientId : -1);
        if (owner >= 0) attr(r, "threadOwner", owner);
        if (timeout >= 0) attr(r, "timeout", timeout);
        tail(r);
        emit(r);
    }

    // The thread stays in the map, so asking for the same name later gives back the ended thread
    // without a new threadStart.
    void threadEnd(Thread &t) {
        std::string r = "<threadEnd";
        head(t, r);
        time(r);
        tail(r);
        emit(r);
    }

    int64_t now = 0;  // nanoseconds since the workload's start
    uint32_t collation = 0;
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::string traceId = "7d4c0c2a-52a4-4c5e-a3a2-5e2f8a1c9b01";

private:
    FixtureOptions o_;
    std::FILE *f_ = nullptr;
    int32_t nextThread = 1;
    int32_t nextStatic = 1;
    std::map<std::string, Thread> threads_;
    std::map<std::string, Entity> classes_, methods_;
};

}  // namespace

// Builds a test name from letters and underscores. The last part follows the precedence in raw():
// units before head, head before newlines.
std::string FixtureOptions::label() const {
    std::string s = ids == IdStyle::Static ? "static" : ids == IdStyle::Transient ? "transient" : "both";
    s += timestamps ? "_time" : "_notime";
    s += tickets ? "_tickets" : "_notickets";
    s += collation ? "_collation" : "";
    s += traceIdRefs ? "_idrefs" : "";
    s += cpuTimes ? "_cpu" : "";
    s += units ? "_socket_units" : head ? "_file" : newlines ? "_channel_lines" : "_channel_concatenated";
    return s;
}

// Plays the workload and adds up the expected times on the way. It needs at least four
// allocations, since the worker makes four, at least one recursion, since the count is a divisor,
// and at least one contention, since hold() returns during the last.
Exact writeWorkloadTrace(const std::string &path, const FixtureOptions &o, const Workload &w, WorkerEnd workerEnd) {
    Writer t(path, o);
    Exact exact;
    auto split = [](const std::string &q) { return q.substr(0, q.rfind('.')); };
    const std::string workload = split(w.recursionCaller);
    t.now = kUs * 1000;
    t.traceHead();
    Thread &mainThread = t.thread(w.mainThread);
    t.now += kUs * 500;
    t.enter(mainThread, workload + ".main");
    // The clock has not moved since the entry was written, so this is exactly the entry's time.
    const int64_t mainStart = t.now;
    t.now += kUs * 1000;
    t.enter(mainThread, w.recursionCaller);
    Entity lock = t.alloc(mainThread, w.monitorClass, 16);
    int itemsOnMain = w.allocCount - 4;
    int64_t recursiveTotal = 0;
    for (int call = 0; call < w.recursionCalls; ++call) {
        t.now += kUs * 300;
        const int64_t start = t.now;
        for (int d = 0; d < w.recursionDepth; ++d) {
            t.enter(mainThread, w.recursive);
            // Deeper frames take longer: with five frames the steps are 100, 110, 120, 130 and 140
            // microseconds, 600 in all.
            t.now += kUs * (100 + 10 * d);
        }
        // The deepest frame allocates the items on this thread, spread over the calls.
        int here = itemsOnMain / w.recursionCalls + (call < itemsOnMain % w.recursionCalls ? 1 : 0);
        // The remainder goes to the first calls: 6 items over 3 calls give 2 each, while 7 would
        // give 3, 2 and 2.
        for (int i = 0; i < here; ++i) {
            t.alloc(mainThread, w.allocClass, w.allocSize);
            t.now += kUs * 40;
        }
        for (int d = 0; d < w.recursionDepth; ++d) {
            t.now += kUs * 70;
            t.exit(mainThread);
        }
        // Measures from the outermost entry to its exit. With two items it is 600 + 2 x 40 + 5 x
        // 70 = 1,030 microseconds.
        recursiveTotal += t.now - start;
    }
    exact.recursiveTotalNs = recursiveTotal;
    // Each entry adds 7 and each exit 5 units of 100 ns to the thread's CPU
    // time; a recursion's outermost frame sees all but its own entry's.
    if (o.cpuTimes) exact.recursiveCpuNs = 100LL * w.recursionCalls * (7 * (w.recursionDepth - 1) + 5 * w.recursionDepth);
    // Two collections on the main thread.
    int64_t gc = 0;
    for (int i = 0; i < w.gcCount; ++i) {
        t.now += kUs * 200;
        t.simple(mainThread, "gcStart");
        t.now += kUs * (2500 + 500 * i);
        gc += kUs * (2500 + 500 * i);
        t.simple(mainThread, "gcFinish");
    }
    exact.gcNs = gc;

    // The worker starts, allocates, and contends for the lock the main thread holds in hold().
    Thread &worker = t.thread(w.workerThread);
    t.now += kUs * 100;
    t.enter(worker, "ko.work.Worker.run", true);
    const int64_t workerStart = t.now;
    t.now += kUs * 100;
    t.enter(worker, "ko.work.Worker.work", true);
    // These four are the ones subtracted from the allocation count for the main thread above.
    for (int i = 0; i < 4; ++i) {
        t.now += kUs * 50;
        t.alloc(worker, w.allocClass, w.allocSize);
    }
    t.now += kUs * 100;
    t.exit(worker);
    t.now += kUs * 100;
    t.enter(mainThread, workload + ".hold");
    int64_t contended = 0;
    for (int i = 0; i < w.contentions; ++i) {
        t.now += kUs * 200;
        // The owner is the main thread's id. A transient id goes through uint32_t, as it is
        // negative and monitor() would drop it: -2147479552 is written as 2147487744.
        t.monitor(worker, "monContendedEnter", &lock, o.ids == IdStyle::Transient ? static_cast<int64_t>(static_cast<uint32_t>(mainThread.id.transientId)) : mainThread.id.staticId, -1);
        const int64_t blockedFrom = t.now;
        t.now += kUs * 4000;
        if (i + 1 == w.contentions) t.exit(mainThread);  // hold() returns: the lock is free
        t.now += kUs * 300;
        t.monitor(worker, "monContendedEntered", &lock, -1, -1);
        // A round blocks the worker for 4,000 + 300 = 4,300 microseconds.
        contended += t.now - blockedFrom;
    }
    exact.contendedNs = contended;
    t.now += kUs * 100;
    t.enter(worker, "ko.work.Worker.locked", true);
    if (workerEnd != WorkerEnd::Ends) {
        // Nothing more on the worker's thread.
        t.now += kUs * 100;
    } else {
        t.now += kUs * 600;
        t.exit(worker);
        t.now += kUs * 50;
        // A timed wait with no object: the clock moves 5,000 microseconds, which is 5 ms, before
        // monWaited.
        t.monitor(worker, "monWait", nullptr, -1, 5);
        t.now += kUs * 5000;
        t.monitor(worker, "monWaited", nullptr, -1, 5);
        t.now += kUs * 50;
        t.exit(worker);
        // Runs from the entry of run to its exit just above, and is set only when the worker ends
        // normally.
        exact.workerTracedNs = t.now - workerStart;
        t.now += kUs * 20;
        t.threadEnd(worker);
    }
    t.now += kUs * 400;
    t.exit(mainThread);  // run
    t.now += kUs * 100;
    t.exit(mainThread);  // main
    exact.mainTracedNs = t.now - mainStart;
    t.now += kUs * 50;
    t.threadEnd(mainThread);
    t.now += kUs * 50;
    // For a killed program the trace stops here, with no traceEnd and no closing TRACE tag.
    if (workerEnd != WorkerEnd::Killed) t.traceTail();
    exact.records = t.records;
    // With no times in the trace the reader cannot find durations, so the expected ones become
    // zero. The record count and the CPU time do not depend on timestamps and stay.
    if (!o.timestamps) {
        exact.mainTracedNs = exact.workerTracedNs = exact.recursiveTotalNs = exact.gcNs = exact.contendedNs = 0;
    }
    return exact;
}

// Returns the number of records written. The size is tested once per round of the four threads, so
// the trace ends at or somewhat above the requested bytes.
uint64_t writeLargeTrace(const std::string &path, uint64_t bytes, bool head) {
    FixtureOptions o;
    o.head = head;
    o.collation = true;
    Writer t(path, o);
    t.traceHead();
    const char *threadNames[] = {"big-0", "big-1", "big-2", "big-3"};
    std::vector<std::string> methods;
    for (int c = 0; c < 20; ++c)
        for (int m = 0; m < 10; ++m) methods.push_back("ko.big.C" + std::to_string(c) + ".m" + std::to_string(m));
    uint64_t step = 0;
    while (t.bytes < bytes) {
        for (const char *name : threadNames) {
            Thread &th = t.thread(name);
            // A burst of nested calls: depth up to 12, varying paths.
            int depth = 1 + static_cast<int>(step % 12);
            for (int d = 0; d < depth; ++d) {
                t.now += 100;
                // Picks among 200 methods: step 0 starts at index 0, step 1 at 7, and each deeper
                // frame moves on by 13, so the call paths vary while the set of methods stays
                // fixed.
                t.enter(th, methods[(step * 7 + static_cast<uint64_t>(d) * 13) % methods.size()]);
            }
            if (step % 3 == 0) t.alloc(th, "ko.big.Item", 32);
            for (int d = 0; d < depth; ++d) {
                t.now += 80;
                t.exit(th);
            }
            ++step;
        }
        // The step grows by four in a round, and 5,000 is a multiple of four, so the test is met
        // every 1,250 rounds.
        if (step % 5000 == 0) {
            t.simple(t.thread(threadNames[0]), "gcStart");
            t.now += 1000;
            t.simple(t.thread(threadNames[0]), "gcFinish");
        }
    }
    // The bursts have closed their own calls, so the stacks are empty when the threads end.
    for (const char *name : threadNames) t.threadEnd(t.thread(name));
    t.traceTail();
    return t.records;
}

}  // namespace kotrace_test

// Builds the analysis from the records: definitions by static or transient
// id, frames matched by ticket or method, times from the records' own time
// attributes.
#include "analysis.h"

#include <algorithm>

namespace kotrace {
namespace {

// The upper half of the key tells the two id spaces apart, so static 5 (0x100000005) and transient
// 5 (0x200000005) stay distinct. Only the low 32 bits of the id are kept: -1 becomes 0xffffffff.
// No key is ever 0, and monitorOf relies on that.
uint64_t staticKey(int64_t v) { return (1ULL << 32) | static_cast<uint32_t>(v); }
uint64_t transientKey(int64_t v) { return (2ULL << 32) | static_cast<uint32_t>(v); }

void problem(Analysis &a, uint64_t record, std::string text) {
    ++a.problemCount;
    if (a.problems.size() < kMaxProblems) a.problems.push_back({record, std::move(text)});
}

// The key of an entity a record refers to: its static id when written, else its transient id.
bool refKey(const Record &r, uint32_t s, int64_t sv, uint32_t t, int64_t tv, uint64_t *key) {
    // When a record carries both ids, the static one wins. On false, *key is left unset, so
    // callers must test the result before using it.
    if (r.hasField(s)) {
        *key = staticKey(sv);
        return true;
    }
    if (r.hasField(t)) {
        *key = transientKey(tv);
        return true;
    }
    return false;
}

uint32_t newNode(Analysis &a, uint32_t parent, uint32_t method, uint32_t thread) {
    // Appends the node and links it as the last child of its parent, so siblings keep the order in
    // which they were first called. The parent is looked up after push_back, since growing the
    // vector can move the nodes; for the same reason no caller may hold a Node reference across
    // this call.
    uint32_t index = static_cast<uint32_t>(a.nodes.size());
    Node n;
    n.parent = parent;
    n.method = method;
    n.thread = thread;
    a.nodes.push_back(n);
    if (parent != kNone) {
        Node &p = a.nodes[parent];
        if (p.lastChild == kNone) {
            p.firstChild = index;
        } else {
            a.nodes[p.lastChild].nextSibling = index;
        }
        p.lastChild = index;
    }
    return index;
}

uint32_t threadOf(Analysis &a, const Record &r) {
    // Finds the thread or creates it on first sight, so records of a thread whose start was not
    // traced still count. A new thread gets a root node without a method, under which its call
    // tree grows.
    uint64_t key;
    if (!refKey(r, kThreadS, r.threadS, kThreadT, r.threadT, &key)) return kNone;
    auto it = a.threadIds.find(key);
    if (it != a.threadIds.end()) return it->second;
    uint32_t index = static_cast<uint32_t>(a.threads.size());
    ThreadInfo t;
    if (r.hasField(kThreadS)) {
        t.hasStatic = true;
        t.staticId = r.threadS;
    } else {
        t.hasTransient = true;
        t.transientId = r.threadT;
    }
    a.threads.push_back(std::move(t));
    a.threads.back().root = newNode(a, kNone, kNone, index);
    a.threadIds.emplace(key, index);
    return index;
}

uint32_t classOf(Analysis &a, const Record &r) {
    uint64_t key;
    if (!refKey(r, kClassS, r.classS, kClassT, r.classT, &key)) return kNone;
    auto it = a.classIds.find(key);
    if (it != a.classIds.end()) return it->second;
    uint32_t index = static_cast<uint32_t>(a.classes.size());
    a.classes.push_back({});
    // A later ClassDef looks for this placeholder name: the prefix class# lets it fill in the same
    // entry, so allocations already counted here keep their class.
    a.classes.back().name = "class#" + std::to_string(key & 0xffffffffu);
    a.classIds.emplace(key, index);
    return index;
}

uint32_t methodOf(Analysis &a, const Record &r) {
    uint64_t key;
    if (!refKey(r, kMethodS, r.methodS, kMethodT, r.methodT, &key)) return kNone;
    auto it = a.methodIds.find(key);
    if (it != a.methodIds.end()) return it->second;
    uint32_t index = static_cast<uint32_t>(a.methods.size());
    a.methods.push_back({});
    a.methods.back().name = "method#" + std::to_string(static_cast<int32_t>(key & 0xffffffffu));
    a.methodIds.emplace(key, index);
    return index;
}

// Binds both ids a definition carries to one entity; a redefinition under a
// new trace that names the same thing keeps the entity, one that names
// something else gets a new one.
template <typename Info, typename SameFn>
uint32_t define(std::vector<Info> &list, std::unordered_map<uint64_t, uint32_t> &ids, const Record &r, uint32_t s,
                int64_t sv, uint32_t t, int64_t tv, SameFn same) {
    uint32_t index = kNone;
    uint64_t keys[2];
    int count = 0;
    if (r.hasField(s)) keys[count++] = staticKey(sv);
    if (r.hasField(t)) keys[count++] = transientKey(tv);
    // The static key is tried first, and the first entity that same() accepts is taken. If static
    // 7 is known and fits, a definition with static 7 and transient 9 makes both keys lead to that
    // entity.
    for (int i = 0; i < count && index == kNone; ++i) {
        auto it = ids.find(keys[i]);
        if (it != ids.end() && same(list[it->second])) index = it->second;
    }
    if (index == kNone) {
        index = static_cast<uint32_t>(list.size());
        list.emplace_back();
    }
    // Both keys are overwritten, even if one led to another entity before. That entity stays in
    // the list with its totals and its index remains valid, but later records with this id go to
    // the one chosen here.
    for (int i = 0; i < count; ++i) ids[keys[i]] = index;
    return index;
}

int64_t recordTime(Analysis &a, const Record &r, uint32_t thread) {
    if (r.hasField(kTime)) {
        if (!a.timed) {
            a.timed = true;
            a.firstNs = r.timeNs;
        }
        a.firstNs = std::min(a.firstNs, r.timeNs);
        a.lastNs = std::max(a.lastNs, r.timeNs);
        if (thread != kNone) {
            ThreadInfo &t = a.threads[thread];
            if (!t.timed) {
                t.timed = true;
                t.firstNs = r.timeNs;
                t.lastNs = r.timeNs;
            }
            t.firstNs = std::min(t.firstNs, r.timeNs);
            t.lastNs = std::max(t.lastNs, r.timeNs);
        }
        return r.timeNs;
    }
    // A record without a time takes the latest time known for its thread, or for the whole trace
    // when it has no thread.
    return thread != kNone ? a.threads[thread].lastNs : a.lastNs;
}

// Pops the top frame of thread t at time ns.
void closeTop(Analysis &a, uint32_t thread, int64_t ns, int64_t cpu) {
    ThreadInfo &t = a.threads[thread];
    Frame f = t.stack.back();
    t.stack.pop_back();
    // With a start at 100, a close at 180 and 30 spent in children, duration is 80 and self time
    // 50. Both are held at zero or more, so times that run backwards cannot lower the totals.
    int64_t duration = std::max<int64_t>(0, ns - f.startNs);
    int64_t self = std::max<int64_t>(0, duration - f.childNs);
    Node &node = a.nodes[f.node];
    node.totalNs += duration;
    node.selfNs += self;
    // A CPU time of -1 means unknown; if either end is unknown, nothing is added.
    if (f.startCpu >= 0 && cpu >= 0) node.cpuNs += std::max<int64_t>(0, cpu - f.startCpu);
    MethodInfo &m = a.methods[f.method];
    m.selfNs += self;
    // Only the outermost activation adds to the method's total. Otherwise recursion would count
    // the same time once per level: a call of 80 ns that calls itself for 30 would show 110.
    if (f.outermost) {
        m.totalNs += duration;
        if (f.startCpu >= 0 && cpu >= 0) m.cpuNs += std::max<int64_t>(0, cpu - f.startCpu);
    }
    auto it = t.active.find(f.method);
    if (it != t.active.end() && --it->second == 0) t.active.erase(it);
    if (t.stack.empty()) {
        t.tracedNs += duration;
        if (f.startCpu >= 0 && cpu >= 0) t.cpuNs += std::max<int64_t>(0, cpu - f.startCpu);
    } else {
        t.stack.back().childNs += duration;
    }
}

void closeAll(Analysis &a, uint32_t thread, const char *why) {
    ThreadInfo &t = a.threads[thread];
    if (t.stack.empty()) return;
    size_t open = t.stack.size();
    t.missingExits += open;
    a.missingExits += open;
    // The message is built while the stack is still full, as it names the innermost frame. The
    // frames then end at the thread's last known time with CPU time unknown, so they add no CPU
    // nanoseconds.
    problem(a, t.lastRecord,
            "thread " + threadLabel(a, thread) + ": " + std::to_string(open) + " frame" + (open == 1 ? "" : "s") +
                " without exit " + why + " (innermost " + methodLabel(a, t.stack.back().method) +
                "), closed at the thread's last record " + std::to_string(t.lastRecord));
    while (!t.stack.empty()) closeTop(a, thread, t.lastNs, -1);
}

void onEntry(Analysis &a, const Record &r, uint32_t thread, int64_t ns) {
    uint32_t method = methodOf(a, r);
    if (thread == kNone || method == kNone) {
        problem(a, r.number, "methodEntry without thread or method id; ignored");
        return;
    }
    ThreadInfo &t = a.threads[thread];
    uint32_t parent = t.stack.empty() ? t.root : t.stack.back().node;
    // There is one node per parent node and method, so repeated calls from the same place share
    // it, while a recursive call gets a child node of its own. Parent 3 and method 5 give the key
    // 0x300000005.
    uint64_t childKey = (static_cast<uint64_t>(parent) << 32) | method;
    auto it = a.childOf.find(childKey);
    uint32_t node;
    if (it == a.childOf.end()) {
        node = newNode(a, parent, method, thread);
        a.childOf.emplace(childKey, node);
    } else {
        node = it->second;
    }
    ThreadInfo &th = a.threads[thread];  // newNode may not move threads, but keep the reference fresh
    Frame f;
    f.node = node;
    f.method = method;
    f.hasTicket = r.hasField(kTicket);
    f.ticket = r.ticket;
    f.startNs = ns;
    f.startCpu = r.hasField(kCpu) ? r.cpuNs : -1;
    f.record = r.number;
    // Before the increment, open is the number of activations already on this thread's stack;
    // after it, the current recursion depth. A third nested call finds 2, so it is not outermost,
    // and it offers depth 3 to maxDepth.
    uint32_t &open = th.active[method];
    f.outermost = open == 0;
    ++open;
    MethodInfo &m = a.methods[method];
    m.maxDepth = std::max<int64_t>(m.maxDepth, open);
    ++m.calls;
    ++a.nodes[node].calls;
    ++th.entries;
    th.stack.push_back(f);
}

void onExit(Analysis &a, const Record &r, uint32_t thread, int64_t ns) {
    uint32_t method = methodOf(a, r);
    if (thread == kNone) {
        problem(a, r.number, "methodExit without thread id; ignored");
        return;
    }
    ThreadInfo &t = a.threads[thread];
    if (r.hasField(kOverhead)) a.overheadNs += r.overheadNs;
    // The matching frame: by ticket when both carry one, else the innermost
    // open frame of the method.
    size_t match = t.stack.size();
    for (size_t i = t.stack.size(); i-- > 0;) {
        const Frame &f = t.stack[i];
        bool same = (r.hasField(kTicket) && f.hasTicket) ? f.ticket == r.ticket : f.method == method;
        if (same) {
            match = i;
            break;
        }
    }
    // If match is still the stack size, no frame fitted. The stack is left alone, so an exit
    // without a traced entry does not close some other call's frame.
    if (match == t.stack.size()) {
        ++t.unmatchedExits;
        ++a.unmatchedExits;
        problem(a, r.number,
                "methodExit of " + (method == kNone ? std::string("an unknown method") : methodLabel(a, method)) +
                    " on thread " + threadLabel(a, thread) + " has no open entry; ignored");
        return;
    }
    // Frames above the match never got an exit record. With five frames and a match at position 2,
    // two are closed first, at this exit's time, so that their durations reach childNs of the
    // frames below before the matching frame is closed.
    size_t inner = t.stack.size() - 1 - match;
    if (inner > 0) {
        t.missingExits += inner;
        a.missingExits += inner;
        problem(a, r.number,
                "methodExit of " + methodLabel(a, t.stack[match].method) + " on thread " + threadLabel(a, thread) +
                    " closes " + std::to_string(inner) + " inner frame" + (inner == 1 ? "" : "s") +
                    " without exit (innermost " + methodLabel(a, t.stack.back().method) + ")");
        while (t.stack.size() > match + 1) closeTop(a, thread, ns, -1);
    }
    closeTop(a, thread, ns, r.hasField(kCpu) ? r.cpuNs : -1);
}

uint32_t monitorOf(Analysis &a, const Record &r) {
    uint64_t key;
    bool has = refKey(r, kObjS, r.objS, kObjT, r.objT, &key);
    // An object id of -1, or no object id at all, means there is no object; all such records share
    // the one monitor under key 0.
    bool none = !has || (r.hasField(kObjS) ? r.objS == -1 : r.objT == -1);
    if (none) key = 0;
    auto it = a.monitorIds.find(key);
    if (it != a.monitorIds.end()) return it->second;
    uint32_t index = static_cast<uint32_t>(a.monitors.size());
    MonitorInfo m;
    m.noObject = none;
    m.object = none ? 0 : (key & 0xffffffffu);
    if (!none) {
        // The class is looked up once, when the monitor is first seen, and is found only if
        // onAlloc has recorded the object.
        auto cls = a.objectClass.find(key);
        if (cls != a.objectClass.end()) m.cls = cls->second;
    }
    a.monitors.push_back(std::move(m));
    a.monitorIds.emplace(key, index);
    return index;
}

void onMonitor(Analysis &a, const Record &r, uint32_t thread, int64_t ns) {
    if (thread == kNone) return;
    uint32_t monitor = monitorOf(a, r);
    ThreadInfo &t = a.threads[thread];
    MonitorInfo &m = a.monitors[monitor];
    switch (r.kind) {
    case Kind::MonContendedEnter: {
        ++m.contended;
        ++m.waiters[thread];
        uint32_t owner = kNone;
        if (r.hasField(kOwner) && r.owner != 0) {
            // The owner id is read in the same id space as the record's own thread id. An owner
            // that has not been seen yet is not created here, just left out of the owner counts.
            uint64_t key = r.hasField(kThreadS) ? staticKey(r.owner) : transientKey(r.owner);
            auto it = a.threadIds.find(key);
            if (it != a.threadIds.end()) owner = it->second;
        }
        if (owner != kNone) ++m.owners[owner];
        t.contending = true;
        t.contendedMonitor = monitor;
        t.contendedSince = ns;
        break;
    }
    case Kind::MonContendedEntered:
        // Time is counted only if this thread's pending enter was for the same monitor: enter at
        // 1000 and entered at 1600 add 600 ns. The pending flag is cleared either way, so one
        // enter is paired at most once.
        if (t.contending && t.contendedMonitor == monitor) {
            int64_t waited = std::max<int64_t>(0, ns - t.contendedSince);
            m.contendedNs += waited;
            m.maxContendedNs = std::max(m.maxContendedNs, waited);
            if (a.contentions.size() < kMaxIntervals) {
                a.contentions.push_back({t.contendedSince, ns, thread, monitor});
            } else {
                a.intervalsCapped = true;
            }
        }
        t.contending = false;
        break;
    case Kind::MonWait:
        ++m.waits;
        t.waiting = true;
        t.waitMonitor = monitor;
        t.waitSince = ns;
        break;
    case Kind::MonWaited:
        if (t.waiting && t.waitMonitor == monitor) m.waitNs += std::max<int64_t>(0, ns - t.waitSince);
        t.waiting = false;
        break;
    default:
        break;
    }
}

void onAlloc(Analysis &a, const Record &r, uint32_t thread) {
    uint32_t cls = classOf(a, r);
    int64_t size = r.hasField(kSize) ? std::max<int64_t>(0, r.size) : 0;
    ++a.allocs;
    a.allocBytes += static_cast<uint64_t>(size);
    if (cls != kNone) {
        ++a.classes[cls].allocs;
        a.classes[cls].bytes += static_cast<uint64_t>(size);
    }
    uint32_t method = kNone;
    // The allocation is charged to the innermost open frame of the thread. With no open frame,
    // method stays kNone and the site is counted under that.
    if (thread != kNone && !a.threads[thread].stack.empty()) {
        const Frame &top = a.threads[thread].stack.back();
        method = top.method;
        ++a.nodes[top.node].allocs;
        a.nodes[top.node].bytes += static_cast<uint64_t>(size);
        ++a.methods[method].allocs;
        a.methods[method].bytes += static_cast<uint64_t>(size);
    }
    AllocSite &site = a.allocSites[(static_cast<uint64_t>(method) << 32) | cls];
    site.method = method;
    site.cls = cls;
    ++site.count;
    site.bytes += static_cast<uint64_t>(size);
    uint64_t key;
    if (cls != kNone && refKey(r, kObjS, r.objS, kObjT, r.objT, &key)) {
        // The class is remembered by object id so that monitorOf can name a monitor's class.
        // ObjFree erases entries, which makes room below the cap again.
        if (a.objectClass.size() < kMaxTrackedObjects) {
            a.objectClass[key] = cls;
        } else {
            a.objectsCapped = true;
        }
    }
}

}  // namespace

std::string javaClassName(const std::string &traced) {
    static const char *const primitives[] = {"boolean", "char", "float", "double", "byte", "short", "int", "long"};
    // A bare primitive name becomes its array type, so int gives int[], while java/lang/String
    // gives java.lang.String.
    for (const char *p : primitives)
        if (traced == p) return traced + "[]";
    std::string out = traced;
    std::replace(out.begin(), out.end(), '/', '.');
    return out;
}

std::string methodLabel(const Analysis &a, uint32_t method) {
    if (method == kNone || method >= a.methods.size()) return "(none)";
    const MethodInfo &m = a.methods[method];
    if (m.cls == kNone) return m.name;
    return a.classes[m.cls].name + "." + m.name;
}

std::string threadLabel(const Analysis &a, uint32_t thread) {
    if (thread == kNone || thread >= a.threads.size()) return "(none)";
    const ThreadInfo &t = a.threads[thread];
    if (!t.name.empty()) return t.name;
    return "thread#" + std::to_string(t.hasStatic ? t.staticId : t.transientId);
}

std::string classLabel(const Analysis &a, uint32_t cls) {
    if (cls == kNone || cls >= a.classes.size()) return "(unknown class)";
    return a.classes[cls].name;
}

std::string monitorLabel(const Analysis &a, uint32_t monitor) {
    // The index must be valid here: unlike the other label functions, this one has no fallback
    // text for kNone.
    const MonitorInfo &m = a.monitors[monitor];
    if (m.noObject) return "(no object: sleep or timed wait)";
    return (m.cls != kNone ? a.classes[m.cls].name : std::string("object")) + "@" + std::to_string(m.object);
}

void analyse(Analysis &a, const Record &r) {
    ++a.records;
    ++a.byKind[static_cast<int>(r.kind)];
    if (r.hasField(kThreadS | kMethodS | kClassS | kObjS)) a.staticIds = true;
    if (r.hasField(kThreadT | kMethodT | kClassT | kObjT)) a.transientIds = true;
    if (r.hasField(kTicket)) a.tickets = true;
    if (r.hasField(kCollation)) a.collation = true;
    if (r.hasField(kCpu)) a.cpuTimes = true;

    uint32_t thread = kNone;
    if (r.kind == Kind::ThreadStart) {
        // An ended thread is not accepted as the same one, so a reused id starts a new entry. A
        // placeholder that has no name yet is adopted, together with what was counted for it so
        // far.
        thread = define(a.threads, a.threadIds, r, kThreadS, r.threadS, kThreadT, r.threadT,
                        [&](const ThreadInfo &t) { return !t.ended && (t.name.empty() || t.name == r.threadName); });
        ThreadInfo &t = a.threads[thread];
        // A thread made earlier by threadOf already has its root and must keep it, or the calls
        // recorded under it would be cut off.
        if (t.root == kNone) t.root = newNode(a, kNone, kNone, thread);
        ThreadInfo &th = a.threads[thread];
        th.name = r.threadName;
        th.group = r.groupName;
        th.started = true;
        if (r.hasField(kThreadS)) {
            th.hasStatic = true;
            th.staticId = r.threadS;
        }
        if (r.hasField(kThreadT)) {
            th.hasTransient = true;
            th.transientId = r.threadT;
        }
    } else {
        thread = threadOf(a, r);
    }
    // The thread's time and lastRecord are updated before the switch, because closeAll uses both
    // when this record is a threadEnd.
    int64_t ns = recordTime(a, r, thread);
    if (thread != kNone) {
        ThreadInfo &t = a.threads[thread];
        t.lastRecord = r.number;
        ++t.records;
    }

    switch (r.kind) {
    case Kind::Node:
        a.hostname = r.hostname;
        break;
    case Kind::ProcessCreate:
        a.pid = r.pid;
        break;
    case Kind::AgentCreate:
        a.agentName = r.agentName;
        break;
    case Kind::TraceStart:
        ++a.traces;
        a.traceEnded = false;
        // A negative traceStartNs means not yet set, so the first start is kept, while traceEndNs
        // takes the latest end.
        if (r.hasField(kTime) && a.traceStartNs < 0) a.traceStartNs = r.timeNs;
        break;
    case Kind::TraceEnd:
        if (r.hasField(kTime)) a.traceEndNs = r.timeNs;
        a.traceEnded = true;
        break;
    case Kind::RuntimeShutdown:
        a.traceEnded = true;
        break;
    case Kind::Option:
        if (a.options.size() < 64) a.options.emplace_back(r.key, r.value);
        break;
    case Kind::ThreadEnd:
        if (thread != kNone) {
            closeAll(a, thread, "at its threadEnd");
            a.threads[thread].ended = true;
        }
        break;
    case Kind::ClassDef: {
        std::string name = javaClassName(r.name);
        uint32_t cls = define(a.classes, a.classIds, r, kClassS, r.classS, kClassT, r.classT,
                              [&](const ClassInfo &c) { return c.name == name || c.name.rfind("class#", 0) == 0; });
        a.classes[cls].name = std::move(name);
        break;
    }
    case Kind::MethodDef: {
        // The class is resolved first, since methods are compared by its index as well as by name
        // and signature.
        uint32_t cls = classOf(a, r);
        uint32_t method = define(a.methods, a.methodIds, r, kMethodS, r.methodS, kMethodT, r.methodT,
                                 [&](const MethodInfo &m) {
                                     return (m.name == r.name && m.signature == r.signature && m.cls == cls) ||
                                            m.name.rfind("method#", 0) == 0;
                                 });
        MethodInfo &m = a.methods[method];
        m.name = r.name;
        m.signature = r.signature;
        m.cls = cls;
        break;
    }
    case Kind::MethodEntry:
        onEntry(a, r, thread, ns);
        break;
    case Kind::MethodExit:
        onExit(a, r, thread, ns);
        break;
    case Kind::MethodCount: {
        uint32_t method = methodOf(a, r);
        if (method != kNone && r.hasField(kCount)) a.methods[method].reportedCount = r.count;
        break;
    }
    case Kind::ObjAlloc:
        onAlloc(a, r, thread);
        break;
    case Kind::ObjFree: {
        uint64_t key;
        // After a free, a new object may appear under the same id, and it must not inherit the old
        // class.
        if (refKey(r, kObjS, r.objS, kObjT, r.objT, &key)) a.objectClass.erase(key);
        break;
    }
    case Kind::GcStart:
        a.gcOpen = true;
        a.gcSince = ns;
        a.gcThread = thread;
        ++a.gcCount;
        break;
    case Kind::GcFinish:
        // A finish without an open start adds nothing, since gcSince would belong to an earlier
        // collection or to none.
        if (a.gcOpen) {
            a.gcNs += std::max<int64_t>(0, ns - a.gcSince);
            if (a.gcPauses.size() < kMaxIntervals) {
                a.gcPauses.push_back({a.gcSince, ns, a.gcThread, kNone});
            } else {
                a.intervalsCapped = true;
            }
        }
        a.gcOpen = false;
        break;
    case Kind::MonContendedEnter:
    case Kind::MonContendedEntered:
    case Kind::MonWait:
    case Kind::MonWaited:
        onMonitor(a, r, thread, ns);
        break;
    default:
        break;
    }
}

void finish(Analysis &a) {
    // A second call returns at once, so the end-of-trace counts and problems are entered only
    // once.
    if (a.finished) return;
    a.finished = true;
    for (uint32_t i = 0; i < a.threads.size(); ++i) {
        ThreadInfo &t = a.threads[i];
        // traceEnded holds only if a trace end or shutdown record came after the last trace start.
        // Otherwise the open frames go to closeAll, which counts them as missing exits and reports
        // a problem.
        if (a.traceEnded && !t.ended && !t.stack.empty()) {
            // Still running when the trace ended: closed where the thread was
            // last seen, counted, but not a problem.
            t.openAtEnd += t.stack.size();
            a.openAtEnd += t.stack.size();
            ++a.threadsOpenAtEnd;
            while (!t.stack.empty()) closeTop(a, i, t.lastNs, -1);
            continue;
        }
        closeAll(a, i, "at the end of the trace (trace cut or thread killed)");
    }
    if (a.gcOpen) {
        problem(a, a.records, "garbage collection started but did not finish before the end of the trace");
        a.gcOpen = false;
    }
}

void loadTrace(const std::string &path, TraceReport *out) {
    // Records are analysed one at a time as they are read. finish has to come after the last one,
    // because it closes the frames that are still open.
    out->read = readTrace(path, [out](const Record &r) { analyse(out->analysis, r); });
    finish(out->analysis);
}

}  // namespace kotrace

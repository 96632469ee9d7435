// events_monitors.cpp: contended monitor enter/entered, wait/waited, and
// the monitor dump that names the owner of a contended monitor.
#include <cstring>

#include "agent.h"
#include "events.h"
#include "records.h"

namespace jtracer {

namespace {
uint32_t readId(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4); // host order
    return v;
}
uint32_t readU4(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; // big-endian
}

// Skips a waiter list (u4 count, count ids); null when it overruns end.
const char *skipList(const char *p, const char *end) {
    if (end - p < 4)
        return nullptr;
    uint32_t n = readU4(p);
    p += 4;
    if (static_cast<uint64_t>(end - p) < uint64_t(n) * 4)
        return nullptr;
    return p + size_t(n) * 4;
}

// The object of a monitor event, requested when not yet known.
IdNode *monitorObject(jobjectID object) {
    return findOrRequestObject(KO_JVMPI_ID32(object), true);
}

// The thread whose contended enter asked for the dump that is being
// delivered (a requested dump arrives on the requesting thread).
thread_local ThreadRecord *tl_dumpFor __attribute__((tls_model("initial-exec"))) = nullptr;

ThreadRecord *ownerRecord(uintptr_t ownerThreadObject) {
    JVMPI_Interface *vm = agentState().jvmpi;
    if (!ownerThreadObject || !vm)
        return nullptr;
    JNIEnv *env = vm->GetThreadEnv(KO_JVMPI_OBJ(ownerThreadObject));
    return env ? findThreadRecord(env) : nullptr;
}
} // namespace

void onMonitorDump(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    if (tl_dumpFor)
        t = tl_dumpFor;
    if (!t || !e->u.monitor_dump.begin)
        return;
    const char *p = e->u.monitor_dump.begin, *end = e->u.monitor_dump.end;
    t->monitorOwner = 0;
    while (p && p < end) {
        const unsigned char type = static_cast<unsigned char>(*p++);
        if (type == JVMPI_MONITOR_JAVA) {
            if (end - p < 12)
                return;
            const uint32_t object = readId(p), owner = readId(p + 4);
            p += 12;
            if (object == t->monitorWaited) {
                t->monitorOwner = owner;
                return;
            }
        } else if (type == JVMPI_MONITOR_RAW) {
            if (end - p < 16)
                return;
            p += 16;
        } else {
            return; // unknown record: the rest cannot be read
        }
        p = skipList(p, end);
        if (p)
            p = skipList(p, end);
    }
}

void onMonitorContendedEnter(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    if (!t)
        return;
    AgentState &a = agentState();
    const uintptr_t id = KO_JVMPI_ID32(e->u.monitor.object);
    t->monitorWaited = id;
    t->monitorOwner = 0;
    const bool dumpUnreliable = a.jvmVendorCode == 0 && (a.jvmVersionCode == 1 || a.jvmVersionCode == 2);
    if (id && !dumpUnreliable && a.jvmpi) {
        tl_dumpFor = t;
        a.jvmpi->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr);
        tl_dumpFor = nullptr;
    }
    IdNode *object = monitorObject(e->u.monitor.object);
    if (!object || !tracingActive())
        return;
    writeMonContendedEnter(t, object, ownerRecord(t->monitorOwner), ts);
}

void onMonitorContendedEntered(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    IdNode *object = t ? monitorObject(e->u.monitor.object) : nullptr;
    if (object && tracingActive())
        writeMonContendedEntered(t, object, ts);
}

void onMonitorWait(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    if (!t)
        return;
    IdNode *object = nullptr;
    if (e->u.monitor_wait.object && !(object = monitorObject(e->u.monitor_wait.object)))
        return;
    if (tracingActive())
        writeMonWait(t, object, static_cast<uint64_t>(e->u.monitor_wait.timeout), ts);
}

void onMonitorWaited(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    if (!t)
        return;
    IdNode *object = nullptr;
    if (e->u.monitor_wait.object && !(object = monitorObject(e->u.monitor_wait.object)))
        return;
    if (tracingActive())
        writeMonWaited(t, object, static_cast<uint64_t>(e->u.monitor_wait.timeout), ts);
}

} // namespace jtracer

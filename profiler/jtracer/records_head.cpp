// records_head.cpp: the records of the trace head and tail: the file head,
// node, processCreate, agentCreate, traceStart, filter and option records,
// runtimeInitDone/Shutdown, methodCount, traceEnd and agentDestroy.
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "kobind.h"
#include "kocommon.h"
#include "kosock.h"
#include "records_common.h"

namespace jtracer {
namespace {

// Id of the current trace. writeTraceStart fills it and traceIdRef repeats it in other records. At
// most 39 characters are copied in, so the last byte stays 0 and the text is terminated.
char g_traceId[40] = "";

// Minutes west of Greenwich (positive west), as the trace wants it.
int32_t timezoneMinutesWest() {
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // tm_gmtoff counts seconds east of Greenwich with daylight saving included, hence the sign
    // change: one hour east is 3600 and gives -60, five hours west is -18000 and gives 300.
    return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

// Every local IPv4 address in list order, dotted, joined by ','.
std::string ipAddressText() {
    KOIPAddressList list{0, nullptr};
    uint16_t status = ko_getLocalIPAddresses(&list);
    // A length of 0 is refused because the loop below steps by it and would never advance. The
    // list is released here on both ways out, so a failed call that still delivered data frees it
    // too.
    if ((status & 0xFFFFu) == KO_ADDRESSES_FAILED || !list.data || list.addressLength == 0) {
        if (list.data) ko_free(list.data);
        return "-Unavailable-";
    }
    std::string text;
    // The list ends with an address whose first byte is 0.
    for (const unsigned char *a = list.data; a[0] != 0; a += list.addressLength) {
        // The comma goes in front of each address after the first, so the text never ends with
        // one.
        if (!text.empty()) text += ',';
        for (uint16_t i = 0; i < list.addressLength; ++i) {
            if (i) text += '.';
            text += std::to_string(a[i]);
        }
    }
    ko_free(list.data);
    return text.empty() ? "-Unavailable-" : text;
}

const char *matchName(FilterMatch m) {
    switch (m) {
    case FilterMatch::Prefix: return "PREFIX";
    case FilterMatch::Suffix: return "SUFFIX";
    // Every kind of match other than prefix and suffix is written as NONE.
    default: return "NONE";
    }
}

// The writers of the head and tail may be called without a thread; their records then go out under
// the agent's own thread record.
ThreadRecord *headThread(ThreadRecord *t) { return t ? t : agentState().agentThread; }

} // namespace

const char *traceId() { return g_traceId; }

// --------------------------------------------------------------- trace head

void writeFileHead() {
    // sizeof counts the terminating zero, so 1 is taken off below to send the text alone. Both
    // pieces bypass emitRecord and belong to no thread.
    static const char kDecl[] = "<?xml version=\"1.0\"?>";
    static const char kRoot[] = "<TRACE>";
    outputSendAlways(kDecl, sizeof kDecl - 1);
    outputSendAlways(kRoot, sizeof kRoot - 1);
}

void writeNode(ThreadRecord *t) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    KOBindHandle *h = agentState().binding;
    char host[101];
    bool haveHost = ko_getLocalHostName(host, sizeof host) >= 0;
    // Guarantees a terminator even if the name filled all 101 bytes, so at most 100 characters are
    // written. After a failed call the buffer is not read, and the hostname attribute is left out.
    host[sizeof host - 1] = 0;
    std::string addresses = ipAddressText();
    // This is the creation time of the process, not the time of the record; writeProcessCreate
    // asks for the same one.
    uint64_t created = c.T ? clockProcessCreationTicks(kobind_getProcessId()) : 0;
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<node nodeId=\"", kobind_getNodeId(h));
        if (haveHost) b.attrText(" hostname=\"", host);
        b.attrText(" ipaddress=\"", addresses.c_str());
        b.attrI32(" timezone=\"", timezoneMinutesWest());
        if (c.T) b.attrTime(" time=\"", created);
        b.end();
    });
}

void writeProcessCreate(ThreadRecord *t) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    KOBindHandle *h = agentState().binding;
    uint32_t pid = kobind_getProcessId();
    uint64_t created = c.T ? clockProcessCreationTicks(pid) : 0;
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<processCreate processId=\"", kobind_getProcessUUID(h));
        b.attrI32(" pid=\"", static_cast<int32_t>(pid));
        // Repeats the id that writeNode gave as nodeId, which ties the process to its node.
        b.attrText(" nodeIdRef=\"", kobind_getNodeId(h));
        if (c.T) b.attrTime(" time=\"", created);
        b.end();
    });
}

void writeAgentCreate(ThreadRecord *t) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    const AgentOptions &o = agentOptions();
    KOBindHandle *h = agentState().binding;
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<agentCreate agentId=\"", kobind_getAgentUUID(h));
        b.lit(" version=\"1.000\"");
        b.attrText(" processIdRef=\"", kobind_getProcessUUID(h));
        b.attrText(" agentName=\"", o.agentName.c_str());
        b.attrText(" agentType=\"", o.agentType.c_str());
        // Written in any case, and empty when the agent got no option string.
        b.attrText(" agentParameters=\"", o.hasOptionString ? o.optionString.c_str() : "");
        // The agent's creation is dated by the clock's calibration point, not by a fresh reading.
        if (c.T) b.attrTime(" time=\"", clockCalibrationTicks());
        b.end();
    });
}

void writeTraceStart(ThreadRecord *t) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    // The counter is restarted before recordCollation takes a value below, so traceStart is
    // already numbered from the new start.
    resetCollation();
    KOSTRING id{0, nullptr};
    ko_generateUUID(&id);
    if (id.data) {
        // The id has to be in place before the filter records and everything after them, since
        // their traceIdRef reads this buffer.
        strncpy(g_traceId, id.data, sizeof g_traceId - 1);
        ko_destroyKOSTRING(&id);
    }
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<traceStart traceId=\"", g_traceId);
        b.attrText(" agentIdRef=\"", kobind_getAgentUUID(agentState().binding));
        if (c.T) b.attrTime(" time=\"", now);
        // Written directly and not through traceTail, which would add a traceIdRef next to the
        // traceId.
        if (c.V) b.attrU32(" collationValue=\"", coll);
        b.end();
    });
}

void writeFilter(ThreadRecord *t, const FilterText &f) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    // A copy is changed, so the filter keeps its own slashes: java/util/Map is written as
    // java.util.Map. A null pattern becomes an empty one.
    std::string pattern = f.pattern ? f.pattern : "";
    for (char &ch : pattern)
        if (ch == '/') ch = '.';
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<filter pattern=\"", pattern.c_str());
        b.lit(" mode=\"");
        if (f.include) b.lit("INCLUDE");
        else b.lit("EXCLUDE");
        b.putChar('"');
        b.attrText(" genericPattern=\"", matchName(f.match));
        // The three method attributes come together, or not at all when the filter has no method
        // pattern.
        if (f.methodPattern) {
            b.attrText(" methodPattern=\"", f.methodPattern);
            b.lit(" methodMode=\"");
            if (f.methodInclude) b.lit("INCLUDE");
            else b.lit("EXCLUDE");
            b.putChar('"');
            b.attrText(" methodGenericPattern=\"", matchName(f.methodMatch));
        }
        if (c.I) traceIdRef(b);
        b.end();
    });
}

void writeOption(ThreadRecord *t, const char *key, const char *value) {
    if (!tracingActive()) return;
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<option key=\"", key);
        b.attrText(" value=\"", value);
        b.end();
    });
}

void writeOptionRecords(ThreadRecord *t) {
    const AgentOptions &o = agentOptions();
    // Flags are written as true or false in either state, so a reader also learns which ones are
    // off.
    auto flag = [&](const char *key, uint32_t bit) { writeOption(t, key, o.flag(bit) ? "true" : "false"); };
    flag("CLASS_LOAD_DETAILS", OPT_CLASS_LOAD_DETAILS);
    flag("METHOD_DETAILS", OPT_METHOD_DETAILS);
    flag("COLLATION_VALUES", OPT_COLLATION_VALUES);
    flag("CONTEXT_FLOW", OPT_CONTEXT_FLOW);
    flag("FILTERS", OPT_FILTERS);
    writeOption(t, "TRACK_GC_EVENT_TYPES", gcKindEchoName(o.gcKind));
    writeOption(t, "ID_STYLE", idStyleName(o.idStyle));
    writeOption(t, "OBJ_REF_MODE", objRefModeName(o.objRefMode));
    flag("METHOD_COUNTS", OPT_METHOD_COUNTS);
    flag("OBJ_ALLOC_IS_ARRAY", OPT_OBJ_ALLOC_IS_ARRAY);
    flag("OPTIONS", OPT_OPTIONS);
    writeOption(t, "STACK_INFORMATION", stackInfoName(o.stackInfo));
    writeOption(t, "TRACE_MODE", traceModeName(o.traceMode));
    flag("TICKET", OPT_TICKET);
    flag("TIMESTAMPS", OPT_TIMESTAMPS);
    flag("TRACE_IDREFS", OPT_TRACE_IDREFS);
    flag("UNREFERENCED_SYMBOLS", OPT_UNREFERENCED_SYMBOLS);
    flag("THREAD_CPU_TIME", OPT_THREAD_CPU_TIME);
    flag("LLDATA_ENABLED", OPT_LLDATA_ENABLED);
    writeOption(t, "HEAP_INFO_FILE_PREFIX", o.heapFilePrefix.c_str());
    writeOption(t, "MONITOR_MODE", o.monitorMode == MonitorMode::All ? "all" : "none");
    // These four records are added only for a trace in optHeap mode that is not standalone.
    if (!o.standalone && o.traceMode == TraceMode::OptHeap) {
        char full[PATH_MAX];
        // realpath fails for a directory that does not exist, and the configured text is then used
        // as it stands. The next line adds a closing slash where there is none: /tmp/heap becomes
        // /tmp/heap/.
        std::string dir = realpath(o.workDir.c_str(), full) ? full : o.workDir;
        if (dir.empty() || dir.back() != '/') dir += '/';
        writeOption(t, "WORK_DIR", dir.c_str());
        writeOption(t, "HEAP_FILE_TYPE", "optHeap");
        writeOption(t, "MULTIPLE_HEAP_DUMPS", "true");
        writeOption(t, "HEAP_FILE_SOURCE", "QMX");
    }
    writeOption(t, "EXTENSION_LIBRARY", o.extensionLibrary.c_str());
}

// The order follows the references between the records: processCreate names the node, agentCreate
// the process, traceStart the agent, and the filters may name the trace. Moving one forward would
// make it refer to something not yet written.
void writeTraceHeader(ThreadRecord *t, FilterRecordsWriter writeFilters) {
    if (!tracingActive()) return;
    const AgentOptions &o = agentOptions();
    t = headThread(t);
    if (o.standalone) writeFileHead();
    writeNode(t);
    writeProcessCreate(t);
    writeAgentCreate(t);
    writeTraceStart(t);
    if (o.flag(OPT_FILTERS) && writeFilters) writeFilters(t);
    if (o.flag(OPT_OPTIONS)) writeOptionRecords(t);
    // Set last, because from here on defineThread lets threadStart records through. The release
    // store makes the work above visible to a thread that sees the flag.
    agentState().headerWritten.store(true, std::memory_order_release);
}

// --------------------------------------------------------------- trace tail

void writeRuntimeInitDone(ThreadRecord *t) { writeSimpleThreadRecord(t, "<runtimeInitDone"); }

void writeRuntimeShutdown(ThreadRecord *t) { writeSimpleThreadRecord(t, "<runtimeShutdown"); }

void writeMethodCount(ThreadRecord *t, IdNode *method) {
    MethodRecord *m = methodOf(method);
    // Both the method and, below, its class must be marked as included. A method that was never
    // entered is not filtered out; its count is written as 0.
    if (!m || !tracingActive() || !(m->flags & kMethodIncluded)) return;
    ClassRecord *cls = classOf(m->classNode);
    if (!cls || !(cls->flags & kClassIncluded)) return;
    // A method that no earlier record has used gets its methodDef here. The METHOD_COUNTS option
    // makes defineMethod write it even when stack information is off.
    defineMethod(t, method);
    Conditions c = Conditions::now();
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.attrI32("<methodCount methodIdRef=\"", static_cast<int32_t>(m->staticId));
        b.attrI32(" count=\"", static_cast<int32_t>(m->entryCount));
        traceTail(b, c, coll);
        b.end();
    });
}

void writeMethodCounts(ThreadRecord *t) {
    // The callback captures nothing, so the thread reaches it through arg.
    tableForEach(kMethodTable, [](IdNode *n, void *arg) {
        writeMethodCount(static_cast<ThreadRecord *>(arg), n);
        return 0;
    }, t);
}

void writeTraceEnd(ThreadRecord *t) {
    stagingFlushAll(); // every staged record of the trace comes before its end
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    // The record concerns the trace as a whole, so it has no thread head and does not go through
    // defineThread.
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.lit("<traceEnd");
        if (c.I) traceIdRef(b);
        if (c.T) b.attrTime(" time=\"", now);
        if (c.V) b.attrU32(" collationValue=\"", coll);
        b.end();
    });
}

// Follows traceEnd in the tail, and therefore names the agent only, without a trace id or
// collation value.
void writeAgentDestroy(ThreadRecord *t) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    emitRecord(headThread(t), [&](RecordBuilder &b) {
        b.attrText("<agentDestroy agentIdRef=\"", kobind_getAgentUUID(agentState().binding));
        if (c.T) b.attrTime(" time=\"", now);
        b.end();
    });
}

void writeTraceTail(ThreadRecord *t) {
    // Records staged so far go out ahead of the tail. The shutdown and the method counts belong
    // inside the trace and so precede traceEnd, which flushes once more for whatever these steps
    // have staged.
    stagingFlushAll();
    t = headThread(t);
    writeRuntimeShutdown(t);
    if (agentOptions().flag(OPT_METHOD_COUNTS)) writeMethodCounts(t);
    writeTraceEnd(t);
    writeAgentDestroy(t);
}

// ---------------------------------------------------------------- fragments

void writeFragment(ThreadRecord *t, const char *bytes, size_t length) { outputFragment(t, bytes, length); }

} // namespace jtracer

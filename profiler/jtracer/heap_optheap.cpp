// heap_optheap.cpp: optHeap mode inside the agent: the writer, the
// processor and the VM-backed dump source, created once, and the entry
// points of the heap dump, class-load, free, move and unload events.
//
// The writer has no lock of its own; the VM reports frees on threads of its
// own, so every call into the writer is serialised here.
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "agent.h"
#include "clock.h"
#include "heap.h"
#include "heap_writer.h"
#include "records.h"

namespace jtracer {

namespace {

// The class-load event the source asked for arrives synchronously on the
// asking thread and leaves its answer here.
struct ClassAnswer {
    bool wanted = false;
    bool found = false;
    DumpClassInfo info;
    std::vector<int32_t> refStaticFieldIds;
    std::vector<int32_t> refInstanceFieldIds;
};
thread_local ClassAnswer *tl_answer = nullptr;

class VmDumpSource final : public DumpSource {
public:
    int classInfo(uint32_t classId, DumpClassInfo &out) override {
        JVMPI_Interface *vm = agentState().jvmpi;
        if (!vm || !classId)
            return 1;
        ClassAnswer answer;
        answer.wanted = true;
        tl_answer = &answer;
        vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void *>(static_cast<uintptr_t>(classId)));
        tl_answer = nullptr;
        if (!answer.found)
            return 1;
        out = std::move(answer.info);
        return 0;
    }
    void trackEvents(bool on) override {
        JVMPI_Interface *vm = agentState().jvmpi;
        if (!vm)
            return;
        auto set = [&](jint type) { on ? vm->EnableEvent(type, nullptr) : vm->DisableEvent(type, nullptr); };
        if (agentOptions().tracksMoves())
            set(JVMPI_EVENT_OBJECT_MOVE);
        set(JVMPI_EVENT_CLASS_UNLOAD);
    }
};

void dumpFileOpened(const char *name) {
    if (!agentOptions().standalone)
        writeHeapDumpDef(agentState().agentThread, agentState().heapDumpCount.load(), name, clockNow());
}

// A file the writer cannot create. Standalone, a missing event file ends
// the JVM (nothing could record the heap's changes); otherwise the dump
// request answers that the file could not be created, and the warning
// says which file and why.
void fileOpenFailed(const char *path, int error, bool eventFile) {
    if (agentOptions().standalone && eventFile) {
        std::fprintf(stderr, "*** Could not open output file \"%s\".  Exiting JVM. ***\n", path);
        if (JVMPI_Interface *vm = agentState().jvmpi)
            vm->ProfilerExit(-1);
        return;
    }
    const std::string text = std::string("Optimized heap dump file \"") + path + "\" could not be created: " +
                             std::strerror(error) + ".";
    heapReport(2, text.c_str());
}

struct OptHeap {
    VmDumpSource source;
    HeapFileWriter writer{HeapFileSettings{}};
    HeapDumpProcessor processor{writer, source};
    std::recursive_mutex lock;
};

std::once_flag g_once;
OptHeap *g_opt = nullptr; // lives until the process ends (VM threads may report late)

HeapFileSettings currentSettings() {
    const AgentOptions &o = agentOptions();
    HeapFileSettings s;
    s.directory = o.workDir.empty() ? "." : o.workDir;
    s.prefix = o.heapFilePrefix;
    s.dumpsPerCycle = static_cast<int>(o.heapInfoCount);
    s.processId = static_cast<uint32_t>(::getpid());
    s.mhz = static_cast<uint32_t>(clockMhz());
    s.dumpFileOpened = dumpFileOpened;
    s.openFailed = fileOpenFailed;
    return s;
}

void store(int code) {
    if (code != 0)
        agentState().optHeapError.store(static_cast<uint32_t>(code));
}

} // namespace

void optHeapPrepare() {
    std::call_once(g_once, [] {
        AgentOptions &o = agentOptionsMutable();
        if (!o.standalone) {
            if (const char *d = std::getenv("LOCAL_AGENT_TEMP_DIR"); d && *d)
                o.workDir = d;
            else if (const char *t = std::getenv("TMP"); t && *t)
                o.workDir = t;
        }
        g_opt = new OptHeap;
    });
}

uint32_t optHeapWriteDump(const char *begin, const char *end) {
    optHeapPrepare();
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    if (g_opt->writer.state() == HeapFileWriter::kIdle)
        g_opt->writer.setSettings(currentSettings()); // prefix and count may have changed between cycles
    return static_cast<uint32_t>(g_opt->writer.dump(g_opt->processor, begin, end));
}

bool optHeapTakesEvents() {
    return agentOptions().traceMode == TraceMode::OptHeap && agentState().optHeapError.load() == kOptHeapOk;
}

void optHeapObjectFreed(uint32_t id) {
    if (!g_opt)
        return;
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    store(g_opt->processor.objectFreed(id));
}

void optHeapObjectMoved(uint32_t oldId, uint32_t newId) {
    if (!g_opt)
        return;
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    store(g_opt->processor.objectMoved(oldId, newId));
}

void optHeapClassUnloaded(uint32_t classId) {
    if (!g_opt)
        return;
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    store(g_opt->processor.classUnloaded(classId));
}

void optHeapClassLoaded(const JVMPI_Event *e) {
    ClassAnswer *a = tl_answer;
    if (!a || !a->wanted)
        return;
    const auto &cl = e->u.class_load;
    a->found = true;
    a->info.name = cl.class_name ? cl.class_name : "";
    a->info.interfaces = cl.num_interfaces > 0 ? static_cast<uint32_t>(cl.num_interfaces) : 0;
    uint32_t refs = 0;
    for (jint i = 0; cl.statics && i < cl.num_static_fields; ++i) {
        const char *sig = cl.statics[i].field_signature;
        if (sig && (sig[0] == 'L' || sig[0] == '[')) {
            ++refs;
            a->refStaticFieldIds.push_back(cl.statics[i].field_id);
        }
    }
    a->info.refStatics = refs;
    for (jint i = 0; cl.instances && i < cl.num_instance_fields; ++i) {
        const char *sig = cl.instances[i].field_signature;
        if (sig && (sig[0] == 'L' || sig[0] == '['))
            a->refInstanceFieldIds.push_back(cl.instances[i].field_id);
    }
}

bool heapClassShape(uint32_t classId, HeapClassShape &out) {
    JVMPI_Interface *vm = agentState().jvmpi;
    if (!vm || !classId || tl_answer)
        return false;
    ClassAnswer answer;
    answer.wanted = true;
    tl_answer = &answer;
    vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void *>(static_cast<uintptr_t>(classId)));
    tl_answer = nullptr;
    if (!answer.found)
        return false;
    out.interfaces = answer.info.interfaces;
    out.refStaticFieldIds = std::move(answer.refStaticFieldIds);
    out.refInstanceFieldIds = std::move(answer.refInstanceFieldIds);
    return true;
}

void optHeapSuspendAtCycleEnd() {
    if (!g_opt)
        return;
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    if (g_opt->writer.state() == HeapFileWriter::kIdle)
        g_opt->processor.suspendTracking();
}

void optHeapFinish() {
    if (!g_opt)
        return;
    std::lock_guard<std::recursive_mutex> g(g_opt->lock);
    store(g_opt->writer.finish(g_opt->processor));
}

} // namespace jtracer

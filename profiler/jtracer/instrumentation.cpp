// instrumentation.cpp: the verdicts the VM layer instruments by.
//
// Instrumented code reports the entries and exits of included methods only.
// That serves plain stacks (stackInfo normal) and contiguous stacks, whose
// callers of excluded classes come from the VM's real stack when an entry
// is written (events_vmstack.cpp), in filter start mode. The modes that
// write callees of excluded classes (boundary stacks) or every method
// (triggers once fired, application mode, where filters do not apply) keep
// the method events of the VM, which report every frame.
#include "instrumentation.h"

#include <atomic>
#include <string_view>

#include "filters.h"
#include "options.h"

namespace jtracer {

namespace {

// The callback class's natives find their caller two frames below the top
// of the shadow stack: its methods are on it whatever the filters say.
constexpr std::string_view kCallbackClass = "com/qdx/wrenkit/logging/tracing/agent/Callback";

// Whether the trace mode traces methods at all. Controlled start-up
// instruments by the default mode; when a later option chooses a mode
// without method events (sampling, the heap modes, none), the classes give
// their hooks back at the start of collection, so that the program runs
// its own code only.
std::atomic<bool> g_methodsTraced{true};

bool modeTracesMethods(const AgentOptions &o) {
    return o.traceMode == TraceMode::Full || o.traceMode == TraceMode::NoObjectCorrelation;
}

jint methodIncluded(const char *className, const char *methodName, const char *) {
    if (!className || !g_methodsTraced.load(std::memory_order_relaxed))
        return 0;
    std::string_view cls(className);
    if (cls == kCallbackClass)
        return 1;
    return methodVerdict(cls, methodName ? methodName : "") ? 1 : 0;
}

// Whether the layer took the verdicts (instrumentation serves the method
// events): only then do filter changes need classes rewritten again.
std::atomic<bool> g_instrumenting{false};

} // namespace

void installInstrumentation(JVMPI_Interface *jvmpi) {
    const AgentOptions &o = agentOptions();
    g_instrumenting.store(false);
    g_methodsTraced.store(true);
    if (!jvmpi || !jvmpi->SetInstrumentation)
        return;
    if (o.traceMode != TraceMode::Full && o.traceMode != TraceMode::NoObjectCorrelation)
        return;
    if (o.stackInfo != StackInfo::Normal && o.stackInfo != StackInfo::Contiguous)
        return;
    if (o.triggerStart() || o.application)
        return;
    g_instrumenting.store(jvmpi->SetInstrumentation(methodIncluded) == JVMPI_SUCCESS);
}

bool instrumentationServesMethodEvents() { return g_instrumenting.load(std::memory_order_relaxed); }

void reinstrumentForFilters(JVMPI_Interface *jvmpi) {
    if (g_instrumenting.load() && jvmpi && jvmpi->Reinstrument)
        jvmpi->Reinstrument();
}

void instrumentationFollowMode(JVMPI_Interface *jvmpi) {
    const bool wanted = modeTracesMethods(agentOptions());
    if (g_methodsTraced.exchange(wanted) != wanted)
        reinstrumentForFilters(jvmpi);
}

} // namespace jtracer

// options.h: the agent's process-wide option record (AgentOptions), its
// enumerations, and the functions that fill it from the option string, the
// profile file and the controller's SETOPTION commands.
//
// The record is initialised with the defaults at load and changed only by
// the option sources (load thread; later the controller's command thread).
// Event handlers read it without a lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace jtracer {

// Trace mode (mode / TRACE_MODE). Object-tracking modes: Full, Heap, OptHeap.
enum class TraceMode : uint32_t { Full = 0, NoObjectCorrelation = 1, Sampling = 2, Heap = 3, OptHeap = 4, None = 5 };
// GC event kind (trackGcEvent, GC, TRACK_GC_EVENT_TYPES).
enum class GcKind : uint32_t { None = 0, Frees = 1, Moves = 2, MovesAndFrees = 3 };
enum class IdStyle : uint32_t { Static = 0, Relocatable = 1, StaticAndRelocatable = 2 };
enum class ObjRefMode : uint32_t { RespectFilter = 0, FilterOwner = 1, IgnoreFilter = 2 };
enum class StackInfo : uint32_t { None = 0, Normal = 1, Contiguous = 2, Boundary = 3, BoundaryAndContiguous = 4 };
enum class TraceStartMode : uint32_t { Filter = 0, TriggerSingleThreaded = 1, TriggerMultiThreaded = 2 };
enum class BurstMode : uint32_t { None = 0, Seconds = 1, Invocations = 2, SecondsAndInvocations = 3 };
enum class MonitorMode : uint32_t { Off = 0, All = 1 };

// Bits of the flag word. The first group are the boolean options by their
// profile keys; the Fixed* bits record that the option string set an option,
// which the profile file and the controller then no longer change.
enum OptFlag : uint32_t {
    OPT_UNREFERENCED_SYMBOLS = 1u << 0,
    OPT_TIMESTAMPS = 1u << 1,
    OPT_EXCEPTION_TRACING = 1u << 2,
    OPT_FILTERS = 1u << 3,
    OPT_OPTIONS = 1u << 4,
    OPT_TRACE_IDREFS = 1u << 5,
    OPT_METHOD_COUNTS = 1u << 6,
    OPT_CLASS_LOAD_DETAILS = 1u << 7,
    OPT_METHOD_DETAILS = 1u << 8,
    OPT_OBJ_ALLOC_IS_ARRAY = 1u << 9,
    OPT_CONTEXT_FLOW = 1u << 10,
    OPT_TICKET = 1u << 11,
    OPT_COLLATION_VALUES = 1u << 12,
    OPT_THREAD_CPU_TIME = 1u << 13,
    OPT_LLDATA_ENABLED = 1u << 14,
    OPT_EXCEPTION_HOOK = 1u << 15,     // enableExceptionTracing=yes (class-load hook request)
    OPT_LINE_COVERAGE_HOOK = 1u << 16, // enableLineCoverage=yes
    OPT_GC_DEFAULT = 1u << 17,         // the GC kind is still the default
    OPT_FIXED_MODE = 1u << 20,
    OPT_FIXED_EXCEPTION_TRACING = 1u << 21,
    OPT_FIXED_GC = 1u << 22,
    OPT_FIXED_HEAP_COUNT = 1u << 23,
    OPT_FIXED_HEAP_PREFIX = 1u << 24,
    OPT_FIXED_LINE_COVERAGE = 1u << 25,
};

struct AgentOptions {
    // Server mode: three independent properties set together by server=.
    bool standalone = false;
    bool enabled = true;
    bool application = false;

    uint32_t flags = 0; // OptFlag bits
    TraceMode traceMode = TraceMode::Full;
    GcKind gcKind = GcKind::Frees;
    IdStyle idStyle = IdStyle::Static;
    ObjRefMode objRefMode = ObjRefMode::FilterOwner;
    StackInfo stackInfo = StackInfo::Contiguous;
    TraceStartMode traceStartMode = TraceStartMode::Filter;
    BurstMode burstMode = BurstMode::None;
    MonitorMode monitorMode = MonitorMode::Off;

    uint16_t burstInvocations = 0; // BURST_INVOCATIONS
    uint16_t burstSeconds = 0;     // BURST_SECONDS
    uint16_t boundaryDepth = 1;    // BOUNDARY_DEPTH
    uint32_t heapInfoCount = 2;    // optHeapCount / HEAP_INFO_COUNT, 2..50

    std::string outputFile = "trace.trcxml";
    std::string filterFile = "filters.txt";
    std::string triggerFile = "triggers.txt";
    std::string profileFile = "jvmpi.pro";
    std::string workDir = ".";
    std::string heapFilePrefix = "optHeap";
    std::string extensionLibrary;
    std::string agentName = "Java Profiling Agent";
    std::string agentType = "Profiler";
    bool hasOptionString = false; // optionString holds the string as passed
    std::string optionString;

    AgentOptions();

    bool flag(uint32_t bit) const { return (flags & bit) != 0; }
    void setFlag(uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

    // Derived properties used throughout the agent.
    bool controlledMode() const { return !standalone && !enabled; } // controlled, applicationControlled
    bool applicationMode() const { return application; }
    bool objectTracking() const {
        return traceMode == TraceMode::Full || traceMode == TraceMode::Heap || traceMode == TraceMode::OptHeap;
    }
    bool triggerStart() const { return traceStartMode != TraceStartMode::Filter; }
    bool tracksFrees() const { return gcKind == GcKind::Frees || gcKind == GcKind::MovesAndFrees; }
    bool tracksMoves() const { return gcKind == GcKind::Moves || gcKind == GcKind::MovesAndFrees; }
};

// The process-wide record. agentOptionsMutable() is for the option sources
// and the tests; everything else reads through agentOptions().
const AgentOptions &agentOptions();
AgentOptions &agentOptionsMutable();

// Back to the defaults (load, tests).
void resetAgentOptions();

// Parses the option string into the record (null or empty: nothing). On a
// failure prints the message on err (standard error) and returns false. The
// string "help" fails without a message: the caller prints the usage text.
bool parseOptionString(AgentOptions &o, const char *options, FILE *err = stderr);

// Reads the profile file o.profileFile (a missing file is not an error) and
// resolves the default GC kind afterwards.
void readProfileFile(AgentOptions &o, FILE *err = stderr);
// Same, from text already in memory (tests, and the file reader itself).
void applyProfileText(AgentOptions &o, const std::string &text, FILE *err = stderr);

// Where a key/value pair comes from: the controller's names are checked as
// plain file names (a remote peer must not choose where the JVM writes).
enum class OptionSource { Local, Controller };

// Sets one option by its key (SETOPTION, profile file lines). Unknown keys
// are ignored; invalid values print a message on err and keep the old value.
void setOptionByKey(AgentOptions &o, const char *key, const char *value, OptionSource source = OptionSource::Local,
                    FILE *err = stderr);

// Called after EXCEPTION_TRACING changed by key (the Java callback side is
// switched with it once it is known).
using ExceptionTracingHook = void (*)(bool on);
void setExceptionTracingHook(ExceptionTracingHook hook);

// The optHeap consistency rules; on failure prints the messages and the
// usage text and returns false.
bool checkOptionConsistency(const AgentOptions &o, FILE *err = stderr, FILE *out = stdout);

// The usage text, printed on out (standard output).
void printUsage(FILE *out = stdout);
extern const char *const kAgentVersion; // "@(#)jtracer version 6.0.0.0"

// Echo names of the enumerated options in the trace header.
const char *traceModeName(TraceMode m);  // "unknown_mode_value" outside 0..5
const char *gcKindEchoName(GcKind k);    // none, frees, moves, freesAndMoves
const char *idStyleName(IdStyle s);
const char *objRefModeName(ObjRefMode m);
const char *stackInfoName(StackInfo s);
const char *traceStartModeName(TraceStartMode m);
const char *burstModeName(BurstMode m);

} // namespace jtracer

// One trace record as the reader hands it to the analysis: the element kind
// and the attributes the analysis uses, already converted to numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kotrace {

enum class Kind : uint8_t {
    Other,
    Node,
    ProcessCreate,
    AgentCreate,
    TraceStart,
    TraceEnd,
    AgentDestroy,
    Option,
    Filter,
    ThreadStart,
    ThreadEnd,
    ClassDef,
    StaticField,
    InstanceField,
    MethodDef,
    MethodEntry,
    MethodExit,
    MethodCount,
    ObjAlloc,
    ObjFree,
    ObjMove,
    ClassUnload,
    GcStart,
    GcFinish,
    MonContendedEnter,
    MonContendedEntered,
    MonWait,
    MonWaited,
    Throw,
    Catch,
    Line,
    RuntimeInitDone,
    RuntimeShutdown,
    HeapDumpDef,
    GcRoot,
    ObjReference,
    Count_
};

constexpr int kKindCount = static_cast<int>(Kind::Count_);

// The element name of a kind ("other" for elements the format does not define).
const char *kindName(Kind kind);

// Bits of Record::has: which of the numeric attributes were present.
enum Field : uint32_t {
    kThreadS = 1u << 0,   // threadIdRef / threadId
    kThreadT = 1u << 1,   // transientThreadIdRef / transientThreadId
    kMethodS = 1u << 2,   // methodIdRef / methodId
    kMethodT = 1u << 3,   // transientMethodIdRef / transientMethodId
    kClassS = 1u << 4,    // classIdRef / classId
    kClassT = 1u << 5,    // transientClassIdRef / transientClassId
    kObjS = 1u << 6,      // objIdRef / objId
    kObjT = 1u << 7,      // transientObjIdRef / transientObjId
    kTime = 1u << 8,
    kCpu = 1u << 9,       // threadCpuTime
    kOverhead = 1u << 10,
    kTicket = 1u << 11,
    kStackDepth = 1u << 12,
    kSize = 1u << 13,
    kTimeout = 1u << 14,
    kOwner = 1u << 15,    // threadOwner
    kCount = 1u << 16,
    kIsArray = 1u << 17,
    kCollation = 1u << 18,
};

struct Record {
    Kind kind = Kind::Other;
    uint64_t number = 0;  // 1 for the first record of the stream
    uint32_t has = 0;
    int64_t threadS = 0, threadT = 0;
    int64_t methodS = 0, methodT = 0;
    int64_t classS = 0, classT = 0;
    int64_t objS = 0, objT = 0;
    int64_t timeNs = 0;      // absolute nanoseconds since 1970
    int64_t cpuNs = 0;       // thread CPU time in nanoseconds
    int64_t overheadNs = 0;  // the agent's own time for an invocation
    int64_t ticket = 0, stackDepth = 0, size = 0, timeout = 0, owner = 0, count = 0, isArray = 0;
    int64_t collation = 0;
    // Text attributes the analysis reads; empty when absent.
    std::string name, signature, threadName, groupName, key, value, agentName, hostname, pid;

    bool hasField(uint32_t f) const { return (has & f) != 0; }
    void clear();
};

// Parses "S.FFFFFFFFF" (any number of decimals, truncated to nanoseconds).
// Returns false for anything that is not such a number.
bool parseSeconds(std::string_view text, int64_t *ns);

}  // namespace kotrace

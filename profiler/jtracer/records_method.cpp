// records_method.cpp: methodEntry and methodExit, written on every traced
// call: the direct writer into the thread's buffer, the general one, and
// the writers the event handlers call.
#include <cstring>

#include "records_method.h"

namespace jtracer {

// formatNanos, with the seconds and the point copied from the thread's
// cache while they are the same, and the fraction found without a division.
size_t formatCachedNanos(int64_t nanos, ThreadRecord *t, char *out) {
    if (!t || nanos < 0) return formatNanos(nanos, out);
    int64_t within = nanos - t->timeSecondNanos;
    if (t->timeTextLength == 0 || within < 0 || within >= 1000000000) {
        int64_t seconds = nanos / 1000000000;
        t->timeSecondNanos = seconds * 1000000000;
        size_t n = formatU64(static_cast<uint64_t>(seconds), t->timeText);
        t->timeText[n++] = '.';
        t->timeTextLength = static_cast<uint8_t>(n);
        within = nanos - t->timeSecondNanos;
    }
    char *p = out;
    std::memcpy(p, t->timeText, t->timeTextLength);
    p += t->timeTextLength;
    // Nine digits: four and five, each from its own quotient.
    uint32_t fraction = static_cast<uint32_t>(within);
    uint32_t high = fraction / 100000, low = fraction % 100000;
    p[8] = static_cast<char>('0' + low % 10);
    low /= 10;
    std::memcpy(p + 6, text_detail::kDigitPairs + 2 * (low % 100), 2);
    std::memcpy(p + 4, text_detail::kDigitPairs + 2 * (low / 100), 2);
    std::memcpy(p + 2, text_detail::kDigitPairs + 2 * (high % 100), 2);
    std::memcpy(p, text_detail::kDigitPairs + 2 * (high / 100), 2);
    return static_cast<size_t>(p + 9 - out);
}

namespace {

// Appends to a buffer known to be large enough: a fixed run, or an
// attribute (its name run holds the space, equals sign and opening quote).
struct Direct {
    char *p;
    ThreadRecord *cache; // the writing thread's time-text cache (null: none)

    template <size_t N>
    void lit(const char (&run)[N]) {
        std::memcpy(p, run, N - 1);
        p += N - 1;
    }
    template <size_t N>
    void i32(const char (&name)[N], int32_t v) {
        lit(name);
        p += formatI32(v, p);
        *p++ = '"';
    }
    template <size_t N>
    void u32(const char (&name)[N], uint32_t v) {
        lit(name);
        p += formatU32(v, p);
        *p++ = '"';
    }
    template <size_t N>
    void time(const char (&name)[N], uint64_t ticks) {
        lit(name);
        absoluteTime(clockTicksToEpochNanos(ticks));
        *p++ = '"';
    }
    void absoluteTime(int64_t nanos) { p += formatCachedNanos(nanos, cache, p); }
    template <size_t N>
    void span(const char (&name)[N], uint64_t ticks) {
        lit(name);
        p += formatNanos(static_cast<int64_t>(clockSpanToNanos(ticks)), p);
        *p++ = '"';
    }
    template <size_t N>
    void cpu(const char (&name)[N], uint64_t units) {
        lit(name);
        p += formatCpu(units, p);
        *p++ = '"';
    }
    void traceIdRef(const char *id) {
        lit(" traceIdRef=\"");
        size_t n = std::strlen(id);
        std::memcpy(p, id, n);
        p += n;
        *p++ = '"';
    }
};

// The ids both records name, in the order both write them.
struct MethodIds {
    int32_t methodStatic, methodTransient, classStatic, classTransient, objectStatic, objectTransient;
    bool hasObjectRecord;
};

MethodIds idsOf(const StackFrame *f) {
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const ObjectRecord *receiver = objectOf(f->receiver);
    MethodIds ids;
    ids.methodStatic = static_cast<int32_t>(m->staticId);
    ids.methodTransient = transientId(nodeKey(f->method));
    ids.classStatic = static_cast<int32_t>(classStaticId(cls));
    ids.classTransient = classTransientId(cls);
    ids.objectTransient = f->receiver ? transientId(nodeKey(f->receiver)) : 0;
    ids.hasObjectRecord = receiver != nullptr;
    ids.objectStatic = receiver ? static_cast<int32_t>(receiver->staticId) : 0;
    return ids;
}

int32_t threadStatic(const ThreadRecord *t) { return t ? static_cast<int32_t>(t->staticId) : 0; }
int32_t threadTransient(const ThreadRecord *t) { return t ? threadTransientId(t) : 0; }

} // namespace

// ------------------------------------------------------------------ direct

size_t formatMethodEntry(char *out, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodIds ids = idsOf(f);
    Direct d{out, v.timeCache};
    d.lit("<methodEntry");
    if (c.S) d.i32(" threadIdRef=\"", threadStatic(v.thread));
    if (c.R) d.i32(" transientThreadIdRef=\"", threadTransient(v.thread));
    if (c.T) d.time(" time=\"", v.time);
    if (c.S) d.i32(" methodIdRef=\"", ids.methodStatic);
    if (c.R) {
        d.i32(" transientMethodIdRef=\"", ids.methodTransient);
        if (c.fullMode) {
            d.i32(" transientObjIdRef=\"", ids.objectTransient);
            d.i32(" transientClassIdRef=\"", ids.classTransient);
        }
    }
    if (c.S && ids.hasObjectRecord) d.i32(" objIdRef=\"", ids.objectStatic);
    if (c.S) d.i32(" classIdRef=\"", ids.classStatic);
    if (c.U) d.cpu(" threadCpuTime=\"", f->cpuTime);
    if (c.K) d.u32(" ticket=\"", f->ticket);
    d.i32(" stackDepth=\"", v.stackDepth);
    if (c.F) d.lit(" sequenceCounter=\"0\" contextData=\"##not implemented yet##\"");
    if (c.V) d.u32(" collationValue=\"", v.collation);
    if (c.I) d.traceIdRef(v.traceId);
    d.lit("/>");
    return static_cast<size_t>(d.p - out);
}

size_t formatMethodExit(char *out, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodIds ids = idsOf(f);
    Direct d{out, v.timeCache};
    d.lit("<methodExit");
    if (c.S) d.i32(" threadIdRef=\"", threadStatic(v.thread));
    if (c.R) d.i32(" transientThreadIdRef=\"", threadTransient(v.thread));
    if (c.S) d.i32(" methodIdRef=\"", ids.methodStatic);
    if (c.R) {
        d.i32(" transientMethodIdRef=\"", ids.methodTransient);
        if (f->receiver) {
            d.i32(" transientObjIdRef=\"", ids.objectTransient);
            d.i32(" transientClassIdRef=\"", ids.classTransient);
        }
    }
    if (c.S && ids.hasObjectRecord) d.i32(" objIdRef=\"", ids.objectStatic);
    if (c.S) d.i32(" classIdRef=\"", ids.classStatic);
    if (c.U) d.cpu(" threadCpuTime=\"", v.cpuTime);
    if (c.K) d.u32(" ticket=\"", f->ticket);
    if (c.F) d.lit(" sequenceCounter=\"0\" contextData=\"##not implemented yet##\"");
    if (c.V) d.u32(" collationValue=\"", v.collation);
    if (c.I) d.traceIdRef(v.traceId);
    if (c.T) {
        d.time(" time=\"", v.time);
        d.span(" overhead=\"", v.overhead);
    }
    d.lit("/>");
    return static_cast<size_t>(d.p - out);
}

// ----------------------------------------------------------------- general

void buildMethodEntry(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const ObjectRecord *receiver = objectOf(f->receiver);
    b.lit("<methodEntry");
    threadHead(b, c, v.thread);
    if (c.T) b.attrTime(" time=\"", v.time);
    if (c.S) b.attrI32(" methodIdRef=\"", static_cast<int32_t>(m->staticId));
    if (c.R) {
        b.attrI32(" transientMethodIdRef=\"", transientId(nodeKey(f->method)));
        if (c.fullMode) {
            b.attrI32(" transientObjIdRef=\"", f->receiver ? transientId(nodeKey(f->receiver)) : 0);
            b.attrI32(" transientClassIdRef=\"", classTransientId(cls));
        }
    }
    if (c.S && receiver) b.attrI32(" objIdRef=\"", static_cast<int32_t>(receiver->staticId));
    if (c.S) b.attrI32(" classIdRef=\"", static_cast<int32_t>(classStaticId(cls)));
    if (c.U) b.attrCpu(" threadCpuTime=\"", f->cpuTime);
    if (c.K) b.attrU32(" ticket=\"", f->ticket);
    b.attrI32(" stackDepth=\"", v.stackDepth);
    contextFlow(b, c);
    if (c.V) b.attrU32(" collationValue=\"", v.collation);
    if (c.I) {
        b.lit(" traceIdRef=\"");
        b.text(v.traceId);
        b.putChar('"');
    }
    b.end();
}

void buildMethodExit(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const ObjectRecord *receiver = objectOf(f->receiver);
    b.lit("<methodExit");
    threadHead(b, c, v.thread);
    if (c.S) b.attrI32(" methodIdRef=\"", static_cast<int32_t>(m->staticId));
    if (c.R) {
        b.attrI32(" transientMethodIdRef=\"", transientId(nodeKey(f->method)));
        if (f->receiver) {
            b.attrI32(" transientObjIdRef=\"", transientId(nodeKey(f->receiver)));
            b.attrI32(" transientClassIdRef=\"", classTransientId(cls));
        }
    }
    if (c.S && receiver) b.attrI32(" objIdRef=\"", static_cast<int32_t>(receiver->staticId));
    if (c.S) b.attrI32(" classIdRef=\"", static_cast<int32_t>(classStaticId(cls)));
    if (c.U) b.attrCpu(" threadCpuTime=\"", v.cpuTime);
    if (c.K) b.attrU32(" ticket=\"", f->ticket);
    contextFlow(b, c);
    if (c.V) b.attrU32(" collationValue=\"", v.collation);
    if (c.I) {
        b.lit(" traceIdRef=\"");
        b.text(v.traceId);
        b.putChar('"');
    }
    if (c.T) {
        b.attrTime(" time=\"", v.time);
        b.attrSpan(" overhead=\"", v.overhead);
    }
    b.end();
}

// ----------------------------------------------------------------- writers

namespace {

// The direct writer serves a Java thread's own buffer and a plain trace id
// (always: a UUID); anything else goes through the general builder.
bool directFits(const ThreadRecord *t, const Conditions &c, const char *id) {
    if (!t->env || !t->buffer) return false;
    if (!c.I) return true;
    size_t n = std::strlen(id);
    return n <= kMethodTraceIdMax && plainPrefix(id, n) == n;
}

template <class Direct, class General>
void send(ThreadRecord *t, const Conditions &c, const MethodRecordValues &v, Direct direct, General general) {
    if (outputSuspended()) return;
    if (directFits(t, c, v.traceId)) {
        MethodRecordValues mine = v;
        mine.timeCache = t;
        outputSend(t->buffer, direct(t->buffer, c, mine));
        return;
    }
    emitRecord(t, [&](RecordBuilder &b) { general(b, c, v); });
}

} // namespace

void writeMethodEntry(ThreadRecord *t, const StackFrame *f, uint64_t time) {
    if (!tracingActive() || !t || !f || !f->method) return;
    if (!isDefined(t->node) && !defineThread(t)) return;
    if (!isDefined(f->method) && !defineMethod(t, f->method)) return;
    const Conditions c = Conditions::now();
    if (f->receiver && c.fullMode && !isDefined(f->receiver)) defineObject(t, f->receiver, 0);
    MethodRecordValues v{};
    v.thread = t;
    v.frame = f;
    v.stackDepth = static_cast<int32_t>(f - t->frames) + 1;
    v.time = time;
    v.collation = recordCollation(c);
    v.traceId = c.I ? traceId() : "";
    send(t, c, v, formatMethodEntry, buildMethodEntry);
}

void writeMethodExit(ThreadRecord *t, const StackFrame *f, uint64_t arrival) {
    if (!tracingActive() || !t || !f || !f->method) return;
    if (!isDefined(t->node) && !defineThread(t)) return;
    if (!isDefined(f->method) && !defineMethod(t, f->method)) return;
    const Conditions c = Conditions::now();
    MethodRecordValues v{};
    v.thread = t;
    v.frame = f;
    v.cpuTime = c.U ? threadCpuTime100ns() : 0;
    v.collation = recordCollation(c);
    v.time = c.T ? clockNow() : 0;
    v.overhead = (v.time > arrival ? v.time - arrival : 0) + f->overhead;
    v.traceId = c.I ? traceId() : "";
    send(t, c, v, formatMethodExit, buildMethodExit);
}

} // namespace jtracer

// records_method.cpp: methodEntry and methodExit, written on every traced
// call: the direct writer into the thread's buffer, the general one, and
// the writers the event handlers call.
#include <cstring>

#include "output_staging.h"
#include "records_method.h"

namespace jtracer {

namespace {
// formatNanos, with the seconds and the point copied from the cache while
// they are the same, and the fraction found without a division.
size_t cachedNanos(int64_t nanos, int64_t &secondNanos, uint8_t &length, char *text, char *out) {
    // secondNanos is the start of the cached second, so within is the offset into it. For nanos
    // 1700000000123456789 and a cached 1700000000000000000 it is 123456789, and the cached text
    // "1700000000." is reused.
    int64_t within = nanos - secondNanos;
    // The cache misses when it is empty, when the time lies before the cached second, or when it
    // lies a full second or more after its start.
    if (length == 0 || within < 0 || within >= 1000000000) {
        int64_t seconds = nanos / 1000000000;
        secondNanos = seconds * 1000000000;
        // The point is stored with the digits, so a hit needs one copy. The seconds of a 64-bit
        // nanosecond count take at most ten digits, hence eleven bytes with the point.
        size_t n = formatU64(static_cast<uint64_t>(seconds), text);
        text[n++] = '.';
        length = static_cast<uint8_t>(n);
        // The offset must be taken again from the new second; from here on it lies in 0 to
        // 999999999 and fits 32 bits.
        within = nanos - secondNanos;
    }
    char *p = out;
    std::memcpy(p, text, length);
    p += length;
    // Nine digits: four and five, each from its own quotient.
    uint32_t fraction = static_cast<uint32_t>(within);
    // 123456789 splits into high 1234 and low 56789. The last digit 9 goes out first, then the
    // pairs 78, 56, 34 and 12 fill the places to its left, so leading zeros of the fraction are
    // kept.
    uint32_t high = fraction / 100000, low = fraction % 100000;
    p[8] = static_cast<char>('0' + low % 10);
    low /= 10;
    std::memcpy(p + 6, text_detail::kDigitPairs + 2 * (low % 100), 2);
    std::memcpy(p + 4, text_detail::kDigitPairs + 2 * (low / 100), 2);
    std::memcpy(p + 2, text_detail::kDigitPairs + 2 * (high % 100), 2);
    std::memcpy(p, text_detail::kDigitPairs + 2 * (high / 100), 2);
    return static_cast<size_t>(p + 9 - out);
}
} // namespace

size_t formatCachedNanos(int64_t nanos, ThreadRecord *t, char *out) {
    // A negative time cannot take the cached path: the division truncates towards zero and the
    // seconds are cast to unsigned there.
    if (!t || nanos < 0) return formatNanos(nanos, out);
    return cachedNanos(nanos, t->timeSecondNanos, t->timeTextLength, t->timeText, out);
}

size_t formatCachedNanos(int64_t nanos, TimeTextCache *c, char *out) {
    if (!c || nanos < 0) return formatNanos(nanos, out);
    return cachedNanos(nanos, c->secondNanos, c->length, c->text, out);
}

namespace {

// Appends to a buffer known to be large enough: a fixed run, or an
// attribute (its name run holds the space, equals sign and opening quote).
struct Direct {
    // The next byte to write. Each method advances it and none looks for the end of the buffer, so
    // the caller must provide room for the longest record.
    char *p;
    ThreadRecord *cache;        // the writing thread's time-text cache (null: none)
    TimeTextCache *ownCache;    // or a cache of the formatter's own

    template <size_t N>
    void lit(const char (&run)[N]) {
        // N counts the literal's terminating zero, which must not reach the record.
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
        // Ticks become nanoseconds since 1970 here, at formatting time; until then records carry
        // raw ticks.
        absoluteTime(clockTicksToEpochNanos(ticks));
        *p++ = '"';
    }
    void absoluteTime(int64_t nanos) {
        // The formatter's own cache takes precedence over the thread's. With both null the second
        // overload gets a null cache and formats from scratch.
        p += ownCache ? formatCachedNanos(nanos, ownCache, p) : formatCachedNanos(nanos, cache, p);
    }
    template <size_t N>
    void span(const char (&name)[N], uint64_t ticks) {
        lit(name);
        // A duration bypasses the caches: its seconds would push out the text kept for the current
        // time.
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
        // The id is copied byte for byte without escaping, which is why directFits lets only plain
        // ids of limited length come here.
        size_t n = std::strlen(id);
        std::memcpy(p, id, n);
        p += n;
        *p++ = '"';
    }
};

} // namespace

FrameReceiver frameReceiver(const StackFrame *f) {
    FrameReceiver r;
    // A frame with kept ids is answered from them alone. Its receiver node is not read, since that
    // may have been freed with the object while the call was running.
    if (f->flags & kFrameReceiverKept) {
        // A kept id of 0 means no receiver, as in a static method or after liveReceiver has
        // dropped an object that is gone.
        r.present = f->receiverId != 0;
        r.hasRecord = (f->flags & kFrameReceiverRecord) != 0;
        r.transientId = r.present ? transientId(f->receiverId) : 0;
        r.staticId = r.hasRecord ? static_cast<int32_t>(f->receiverStatic) : 0;
        return r;
    }
    // The frame keeps no ids, so the node itself is read and must still be alive.
    const ObjectRecord *o = objectOf(f->receiver);
    r.present = f->receiver != nullptr;
    r.hasRecord = o != nullptr;
    r.transientId = f->receiver ? transientId(nodeKey(f->receiver)) : 0;
    r.staticId = o ? static_cast<int32_t>(o->staticId) : 0;
    return r;
}

void keepReceiver(StackFrame *f, IdNode *node) {
    const ObjectRecord *o = objectOf(node);
    f->receiver = node;
    f->receiverId = nodeKey(node);
    f->receiverStatic = o ? o->staticId : 0;
    // The record bit is cleared before it is set anew, so a reused frame does not inherit it from
    // its previous receiver. The kept bit is set for a null node too, which makes frameReceiver go
    // by the ids from now on.
    f->flags = (f->flags & ~kFrameReceiverRecord) | kFrameReceiverKept | (o ? kFrameReceiverRecord : 0);
}

MethodRecordIds methodRecordIds(const ThreadRecord *t, const StackFrame *f) {
    // The method's record and its class node are used without a test, so the frame must name a
    // method; the event writers check this before they come here.
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const FrameReceiver receiver = frameReceiver(f);
    MethodRecordIds ids;
    // Without a thread both thread ids are 0.
    ids.threadStatic = t ? static_cast<int32_t>(t->staticId) : 0;
    ids.threadTransient = t ? threadTransientId(t) : 0;
    ids.methodStatic = static_cast<int32_t>(m->staticId);
    ids.methodTransient = transientId(nodeKey(f->method));
    ids.classStatic = static_cast<int32_t>(classStaticId(cls));
    ids.classTransient = classTransientId(cls);
    ids.hasReceiver = receiver.present;
    ids.objectTransient = receiver.transientId;
    ids.hasObjectRecord = receiver.hasRecord;
    ids.objectStatic = receiver.staticId;
    return ids;
}


// ------------------------------------------------------------------ direct

size_t formatMethodEntryIds(char *out, const Conditions &c, const MethodRecordIds &ids, const MethodRecordValues &v,
                            uint32_t ticket, uint64_t cpuTime, TimeTextCache *cache) {
    // The order of the attributes must stay in step with buildMethodEntry, or the two writers no
    // longer give the same bytes.
    Direct d{out, v.timeCache, cache};
    d.lit("<methodEntry");
    if (c.S) d.i32(" threadIdRef=\"", ids.threadStatic);
    if (c.R) d.i32(" transientThreadIdRef=\"", ids.threadTransient);
    if (c.T) d.time(" time=\"", v.time);
    if (c.S) d.i32(" methodIdRef=\"", ids.methodStatic);
    if (c.R) {
        d.i32(" transientMethodIdRef=\"", ids.methodTransient);
        // An entry goes by full mode, not by the presence of a receiver: a static call in full
        // mode still shows the object attribute, with id 0. The exit decides differently.
        if (c.fullMode) {
            d.i32(" transientObjIdRef=\"", ids.objectTransient);
            d.i32(" transientClassIdRef=\"", ids.classTransient);
        }
    }
    // The static object id appears only for a receiver with an object record; otherwise the
    // attribute is left out rather than written as 0.
    if (c.S && ids.hasObjectRecord) d.i32(" objIdRef=\"", ids.objectStatic);
    if (c.S) d.i32(" classIdRef=\"", ids.classStatic);
    // The CPU time is a parameter because its source differs: the frame's value for a direct
    // entry, 0 for a staged one, where this condition is off.
    if (c.U) d.cpu(" threadCpuTime=\"", cpuTime);
    if (c.K) d.u32(" ticket=\"", ticket);
    d.i32(" stackDepth=\"", v.stackDepth);
    if (c.F) d.lit(" sequenceCounter=\"0\" contextData=\"##not implemented yet##\"");
    if (c.V) d.u32(" collationValue=\"", v.collation);
    if (c.I) d.traceIdRef(v.traceId);
    d.lit("/>");
    return static_cast<size_t>(d.p - out);
}

size_t formatMethodExitIds(char *out, const Conditions &c, const MethodRecordIds &ids, const MethodRecordValues &v,
                           uint32_t ticket, TimeTextCache *cache) {
    // As with the entry, the attributes and their order must match the general writer, here
    // buildMethodExit.
    Direct d{out, v.timeCache, cache};
    d.lit("<methodExit");
    if (c.S) d.i32(" threadIdRef=\"", ids.threadStatic);
    if (c.R) d.i32(" transientThreadIdRef=\"", ids.threadTransient);
    if (c.S) d.i32(" methodIdRef=\"", ids.methodStatic);
    if (c.R) {
        d.i32(" transientMethodIdRef=\"", ids.methodTransient);
        // An exit goes by the receiver, not by full mode, so the exit of a static method carries
        // neither of these two attributes.
        if (ids.hasReceiver) {
            d.i32(" transientObjIdRef=\"", ids.objectTransient);
            d.i32(" transientClassIdRef=\"", ids.classTransient);
        }
    }
    if (c.S && ids.hasObjectRecord) d.i32(" objIdRef=\"", ids.objectStatic);
    if (c.S) d.i32(" classIdRef=\"", ids.classStatic);
    // The exit shows the CPU time read at the exit, from the values; the frame holds the one of
    // the entry.
    if (c.U) d.cpu(" threadCpuTime=\"", v.cpuTime);
    if (c.K) d.u32(" ticket=\"", ticket);
    if (c.F) d.lit(" sequenceCounter=\"0\" contextData=\"##not implemented yet##\"");
    if (c.V) d.u32(" collationValue=\"", v.collation);
    if (c.I) d.traceIdRef(v.traceId);
    // The time closes the record, whereas in an entry it follows the thread ids.
    if (c.T) {
        d.time(" time=\"", v.time);
        d.span(" overhead=\"", v.overhead);
    }
    d.lit("/>");
    return static_cast<size_t>(d.p - out);
}

size_t formatMethodEntry(char *out, const Conditions &c, const MethodRecordValues &v) {
    // No cache of the formatter's own is passed, so the time text uses v.timeCache, or no cache
    // when that is null too.
    return formatMethodEntryIds(out, c, methodRecordIds(v.thread, v.frame), v, v.frame->ticket, v.frame->cpuTime,
                                nullptr);
}

size_t formatMethodExit(char *out, const Conditions &c, const MethodRecordValues &v) {
    return formatMethodExitIds(out, c, methodRecordIds(v.thread, v.frame), v, v.frame->ticket, nullptr);
}

// ----------------------------------------------------------------- general

void buildMethodEntry(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const FrameReceiver receiver = frameReceiver(f);
    b.lit("<methodEntry");
    // Stands where the direct writer puts the thread id attributes.
    threadHead(b, c, v.thread);
    if (c.T) b.attrTime(" time=\"", v.time);
    if (c.S) b.attrI32(" methodIdRef=\"", static_cast<int32_t>(m->staticId));
    if (c.R) {
        b.attrI32(" transientMethodIdRef=\"", transientId(nodeKey(f->method)));
        if (c.fullMode) {
            b.attrI32(" transientObjIdRef=\"", receiver.transientId);
            b.attrI32(" transientClassIdRef=\"", classTransientId(cls));
        }
    }
    if (c.S && receiver.hasRecord) b.attrI32(" objIdRef=\"", receiver.staticId);
    if (c.S) b.attrI32(" classIdRef=\"", static_cast<int32_t>(classStaticId(cls)));
    if (c.U) b.attrCpu(" threadCpuTime=\"", f->cpuTime);
    if (c.K) b.attrU32(" ticket=\"", f->ticket);
    b.attrI32(" stackDepth=\"", v.stackDepth);
    // Stands where the direct writer puts the sequence counter and context data.
    contextFlow(b, c);
    if (c.V) b.attrU32(" collationValue=\"", v.collation);
    if (c.I) {
        b.lit(" traceIdRef=\"");
        // This path also receives the ids that directFits refuses, either too long or not plain,
        // so the id goes through the builder instead of a bare copy.
        b.text(v.traceId);
        b.putChar('"');
    }
    b.end();
}

void buildMethodExit(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v) {
    const StackFrame *f = v.frame;
    const MethodRecord *m = methodOf(f->method);
    const IdNode *cls = m->classNode;
    const FrameReceiver receiver = frameReceiver(f);
    b.lit("<methodExit");
    threadHead(b, c, v.thread);
    if (c.S) b.attrI32(" methodIdRef=\"", static_cast<int32_t>(m->staticId));
    if (c.R) {
        b.attrI32(" transientMethodIdRef=\"", transientId(nodeKey(f->method)));
        // Same rule as in formatMethodExitIds: the receiver decides, not full mode.
        if (receiver.present) {
            b.attrI32(" transientObjIdRef=\"", receiver.transientId);
            b.attrI32(" transientClassIdRef=\"", classTransientId(cls));
        }
    }
    if (c.S && receiver.hasRecord) b.attrI32(" objIdRef=\"", receiver.staticId);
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
    // The thread itself is not tested for null, so callers must have done so. The agent's own
    // record has its buffer removed at load and therefore takes the general builder.
    if (!t->env || !t->buffer) return false;
    // Without this condition the id is not written, so its length and content do not matter.
    if (!c.I) return true;
    size_t n = std::strlen(id);
    // The plain prefix must cover the whole id. A UUID text has 36 characters and passes the limit
    // of 64.
    return n <= kMethodTraceIdMax && plainPrefix(id, n) == n;
}

// A record that takes the direct writer is staged (its ids resolved now),
// unless it shows the thread's CPU time (read by a system call anyway);
// with staging off it is formatted and sent here, like any other.
template <class Direct, class General>
void send(ThreadRecord *t, const Conditions &c, const MethodRecordValues &v, bool exit, Direct direct,
          General general) {
    // While output is suspended the record is dropped here, before any id is resolved or staging
    // slot taken.
    if (outputSuspended()) return;
    if (directFits(t, c, v.traceId)) {
        if (!c.U) {
            // Without a slot, control falls through to the direct writer below.
            if (StagedMethodRecord *r = stagingSlot()) {
                const StackFrame *f = v.frame;
                const MethodRecord *m = methodOf(f->method);
                const IdNode *cls = m->classNode;
                const FrameReceiver receiver = frameReceiver(f);
                // The options are stored with the record, so it is later formatted under those in
                // force at the event, even if they change in between.
                r->conditions = packConditions(c);
                r->exit = exit;
                r->hasReceiver = receiver.present;
                r->hasObjectRecord = receiver.hasRecord;
                r->threadStatic = static_cast<int32_t>(t->staticId);
                r->threadTransient = threadTransientId(t);
                r->methodStatic = static_cast<int32_t>(m->staticId);
                // Everything is stored by value, with no pointer to the frame or its nodes,
                // because the frame may be reused and a node freed before the record is formatted.
                r->methodTransient = transientId(nodeKey(f->method));
                r->classStatic = static_cast<int32_t>(classStaticId(cls));
                r->classTransient = classTransientId(cls);
                r->objectStatic = receiver.staticId;
                r->objectTransient = receiver.transientId;
                r->stackDepth = v.stackDepth;
                r->ticket = f->ticket;
                r->collation = v.collation;
                r->time = v.time;
                r->overhead = v.overhead;
                // The commit comes last, once every field is filled in.
                stagingCommit();
                return;
            }
        }
        // The values are const, so a copy takes the cache. Only the direct path sets it, as the
        // writing thread is the one that owns t's cached text.
        MethodRecordValues mine = v;
        mine.timeCache = t;
        // Records this thread staged earlier must go out first, or this one would overtake them in
        // the trace.
        stagingFlushOwn();
        outputSend(t->buffer, direct(t->buffer, c, mine));
        return;
    }
    emitRecord(t, [&](RecordBuilder &b) { general(b, c, v); });
}

} // namespace

namespace {
// The frame's receiver node, when it is still the object the frame names.
// The handler that pushed the frame holds the node; an entry written by a
// later one finds the object again by the kept id (the node itself may have
// been freed with the object). An object that is gone, or whose id now
// names another object, cannot be defined any more: the frame then names no
// receiver (an id the trace never defined would dangle), in its entry and
// in its exit alike.
IdNode *liveReceiver(StackFrame *f) {
    // Three cases end here: the node is still held, the frame keeps no ids, or the kept id is 0.
    // In the last two the result is null unless a node is set.
    if (f->receiver || !(f->flags & kFrameReceiverKept) || f->receiverId == 0)
        return f->receiver;
    IdNode *n = tableFind(kObjectTable, f->receiverId);
    const ObjectRecord *o = objectOf(n);
    // A key can be reused by a new object, so the record must agree as well. A frame that kept
    // static id 41 rejects a node whose record says 57, and one that kept no record rejects a node
    // that has one.
    const bool same = n && ((f->flags & kFrameReceiverRecord) ? o && o->staticId == f->receiverStatic : !o);
    if (!same) {
        // The kept bit stays set, so frameReceiver reads the cleared id and reports no receiver.
        f->receiverId = 0;
        f->flags &= ~kFrameReceiverRecord;
    }
    return same ? n : nullptr;
}
} // namespace

// The result is true only when a definition had to be written before the entry. False covers both
// a plain entry and one given up.
bool writeMethodEntry(ThreadRecord *t, StackFrame *f, uint64_t time) {
    if (!tracingActive() || !t || !f || !f->method) return false;
    bool plain = true; // no definition written first
    // Thread and method are defined before the record that refers to them. If either definition
    // fails, no entry is written, so it cannot name an undefined id.
    if (!isDefined(t->node)) {
        plain = false;
        if (!defineThread(t)) return false;
    }
    if (!isDefined(f->method)) {
        plain = false;
        if (!defineMethod(t, f->method)) return false;
    }
    // One snapshot of the options serves the whole record, so its parts cannot disagree.
    const Conditions c = Conditions::now();
    if (c.fullMode) {
        // This must run before send, as it may clear the receiver ids that the record is built
        // from.
        IdNode *receiver = liveReceiver(f);
        if (receiver && !isDefined(receiver)) {
            plain = false;
            defineObject(t, receiver, 0);
        }
    }
    MethodRecordValues v{};
    v.thread = t;
    v.frame = f;
    // The depth is the frame's place in the thread's frame array counted from 1: frames[0] gives
    // 1, frames[4] gives 5. The frame must therefore lie in t's own array.
    v.stackDepth = static_cast<int32_t>(f - t->frames) + 1;
    v.time = time;
    v.collation = recordCollation(c);
    // Without the condition the id is an empty string, not null, and is not written.
    v.traceId = c.I ? traceId() : "";
    send(t, c, v, false, formatMethodEntry, buildMethodEntry);
    return !plain;
}

// The frame is const: an exit does not look for the receiver again but uses the ids as the entry
// left them, so both records name the same object.
void writeMethodExit(ThreadRecord *t, const StackFrame *f, uint64_t arrival, uint64_t span) {
    if (!tracingActive() || !t || !f || !f->method) return;
    bool plain = true; // no definition written first
    // A definition may still be due here, for instance if the flags were cleared while the call
    // was running.
    if (!isDefined(t->node)) {
        plain = false;
        if (!defineThread(t)) return;
    }
    if (!isDefined(f->method)) {
        plain = false;
        if (!defineMethod(t, f->method)) return;
    }
    const Conditions c = Conditions::now();
    MethodRecordValues v{};
    v.thread = t;
    v.frame = f;
    v.cpuTime = c.U ? threadCpuTime100ns() : 0;
    v.collation = recordCollation(c);
    // The exit's "now": its arrival plus the handling's span; a handler that
    // wrote definitions first reads the clock for it.
    if (c.T) {
        // With arrival 1000 and span 40 the exit's time is 1040. Once definitions were written the
        // span no longer covers the work done, so the clock is read instead.
        uint64_t now = plain && span != kSpanUnmeasured ? arrival + span : clockNow();
        v.time = now;
        // The frame's own overhead is added: 40 ticks here and 25 in the frame give 65. A clock
        // reading not after the arrival counts as 0, since the unsigned difference would wrap to a
        // huge value.
        v.overhead = (now > arrival ? now - arrival : 0) + f->overhead;
    }
    v.traceId = c.I ? traceId() : "";
    send(t, c, v, true, formatMethodExit, buildMethodExit);
}

// ------------------------------------------------------------------ staged

MethodRecordIds stagedIds(const StagedMethodRecord &r) {
    // The counterpart of the filling in send: an id added to one must be added to the other.
    MethodRecordIds ids;
    ids.threadStatic = r.threadStatic;
    ids.threadTransient = r.threadTransient;
    ids.methodStatic = r.methodStatic;
    ids.methodTransient = r.methodTransient;
    ids.classStatic = r.classStatic;
    ids.classTransient = r.classTransient;
    ids.objectStatic = r.objectStatic;
    ids.objectTransient = r.objectTransient;
    ids.hasReceiver = r.hasReceiver;
    ids.hasObjectRecord = r.hasObjectRecord;
    return ids;
}

size_t formatStagedRecord(char *out, const StagedMethodRecord &r, TimeTextCache *cache) {
    const Conditions c = unpackConditions(r.conditions);
    // Thread, frame and time cache stay null. The writers called below do not read the first two,
    // and the time text relies on the cache passed in.
    MethodRecordValues v{};
    v.stackDepth = r.stackDepth;
    v.time = r.time;
    v.overhead = r.overhead;
    v.collation = r.collation;
    // The trace id is not part of the staged record; it is read when the record is formatted.
    v.traceId = c.I ? traceId() : "";
    const MethodRecordIds ids = stagedIds(r);
    // The CPU time is 0 in both kinds and does not show, since send stages no record under that
    // condition.
    return r.exit ? formatMethodExitIds(out, c, ids, v, r.ticket, cache)
                  : formatMethodEntryIds(out, c, ids, v, r.ticket, 0, cache);
}

} // namespace jtracer

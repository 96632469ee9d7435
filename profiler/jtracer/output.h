// output.h: the byte level of the trace. Records are built in the writing
// thread's record buffer by a RecordBuilder (fixed attribute-name runs,
// hand-written integer and time conversion, UTF-8 cleaning and XML
// escaping of text values) and handed whole to one of two sinks:
//   - the file sink (standalone): a shared buffer that many threads append
//     whole records to, each followed by one line feed, written to the file
//     in large chunks when full, on outputFlush and when the file is closed;
//   - the data channel (under the daemon): one kotransport_write per record,
//     no separator.
// While output is suspended (agentState().suspended) nothing is sent.
//
// A record never writes past its buffer: one that outgrows the thread's
// 1024-byte buffer continues in a larger one and is sent whole. A record is
// at most kMaxRecordLength bytes; when its values would make it longer,
// emitRecord builds it again with the long text values cut at a UTF-8
// character boundary (never inside an entity), so it stays well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "kotransport.h"
#include "tables.h"

namespace jtracer {

inline constexpr size_t kMaxRecordLength = 65535;

// ------------------------------------------------------------ text rules

// Length of the longest prefix of text[0..length) that needs neither
// cleaning nor escaping (printable ASCII without < > & " ').
size_t plainPrefix(const char *text, size_t length);
// UTF-8 cleaning: drops ill-formed sequences, control bytes other than tab,
// line feed and carriage return, and EF BF BE / EF BF BF. Writes the kept
// bytes to out (room for length bytes) and returns their count.
size_t cleanUtf8(const char *text, size_t length, char *out);
// XML escaping of < > & " ' into out (room for 6 * length); returns the count.
size_t escapeXml(const char *text, size_t length, char *out);

// Numbers are written inline: every method record holds several, and a
// call per number costs as much as the conversion.
namespace text_detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of v (at least 1).
inline int digitCount(uint64_t v) {
    int n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    if (v >= 100) n += v >= 1000 ? 3 : 2;
    else if (v >= 10) n += 1;
    return n;
}

// Writes the n digits of v backwards from out + n, two at a time, straight
// into the record (no temporary and no variable-length copy). UInt is
// uint32_t where the value fits: 32-bit divisions are cheaper.
template <class UInt>
inline void putDigits(UInt v, int n, char *out) {
    char *p = out + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
}

// Exactly width digits of v, zero-padded (width odd or even), two at a time.
inline void fixedDigits(uint64_t v, int width, char *out) {
    int i = width;
    while (i >= 2) {
        i -= 2;
        std::memcpy(out + i, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (i == 1) out[0] = static_cast<char>('0' + v % 10);
}
} // namespace text_detail

// Decimal text of a number into out (room for 20 bytes); returns the count.
inline size_t formatU32(uint32_t value, char *out) {
    int n = text_detail::digitCount(value);
    text_detail::putDigits<uint32_t>(value, n, out);
    return static_cast<size_t>(n);
}
inline size_t formatI32(int32_t value, char *out) {
    if (value >= 0) return formatU32(static_cast<uint32_t>(value), out);
    out[0] = '-';
    return 1 + formatU32(0u - static_cast<uint32_t>(value), out + 1);
}
inline size_t formatU64(uint64_t value, char *out) {
    int n = text_detail::digitCount(value);
    text_detail::putDigits<uint64_t>(value, n, out);
    return static_cast<size_t>(n);
}
// Seconds with nine decimals from nanoseconds ("1.500000000"; negative
// values get a minus sign). out: room for 32 bytes.
inline size_t formatNanos(int64_t nanos, char *out) {
    size_t o = 0;
    uint64_t u = static_cast<uint64_t>(nanos);
    if (nanos < 0) {
        out[o++] = '-';
        u = 0 - u;
    }
    uint64_t seconds = u / 1000000000u;
    uint32_t fraction = static_cast<uint32_t>(u - seconds * 1000000000u);
    o += seconds <= UINT32_MAX ? formatU32(static_cast<uint32_t>(seconds), out + o) : formatU64(seconds, out + o);
    out[o++] = '.';
    // Nine digits: the last one alone, then four pairs, in 32-bit arithmetic.
    char *p = out + o;
    p[8] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
    for (int i = 6; i >= 0; i -= 2) {
        std::memcpy(p + i, text_detail::kDigitPairs + 2 * (fraction % 100), 2);
        fraction /= 100;
    }
    return o + 9;
}
// The seconds of a double with nine decimals, each the integer part of ten
// times the remaining fraction (truncated, never rounded).
size_t formatSeconds(double seconds, char *out);
// CPU seconds from 100-ns units: units / 10^7, a point, seven digits.
inline size_t formatCpu(uint64_t units, char *out) {
    size_t o = formatU64(units / 10000000u, out);
    out[o++] = '.';
    text_detail::fixedDigits(units % 10000000u, 7, out + o);
    return o + 7;
}

// --------------------------------------------------------- record builder

class RecordBuilder {
public:
    // Builds in the thread's record buffer; for the agent's own record (no
    // environment) or no thread, in a buffer of the calling thread.
    explicit RecordBuilder(ThreadRecord *thread);
    ~RecordBuilder();
    RecordBuilder(const RecordBuilder &) = delete;
    RecordBuilder &operator=(const RecordBuilder &) = delete;

    // A fixed byte run (an element or attribute name with its punctuation).
    template <size_t N>
    void lit(const char (&run)[N]) { put(run, N - 1); }
    void put(const char *bytes, size_t count) {
        if (pos_ + count > cap_ && !grow(count)) {
            pos_ += count; // too long already: only measured
            return;
        }
        std::memcpy(buf_ + pos_, bytes, count);
        pos_ += count;
    }
    void putChar(char c) {
        if (pos_ + 1 > cap_ && !grow(1)) {
            ++pos_;
            return;
        }
        buf_[pos_++] = c;
    }
    void u32(uint32_t v) { pos_ += formatU32(v, room(20)); }
    void i32(int32_t v) { pos_ += formatI32(v, room(20)); }
    void u64(uint64_t v) { pos_ += formatU64(v, room(20)); }
    // A text value, cleaned and escaped (null: empty).
    void text(const char *value);
    void text(const char *value, size_t length);
    // Times: absolute (ticks since calibration tied to 1970), span, CPU.
    void time(uint64_t ticks) { pos_ += formatNanos(clockTicksToEpochNanos(ticks), room(32)); }
    void span(uint64_t ticks) { pos_ += formatNanos(static_cast<int64_t>(clockSpanToNanos(ticks)), room(32)); }
    void cpu(uint64_t units100ns) { pos_ += formatCpu(units100ns, room(32)); }
    void boolean(bool v) {
        if (v) lit("true");
        else lit("false");
    }

    // Attribute blocks: name runs are written with their leading space, the
    // equals sign and the opening quote, e.g. attrI32(" pid=\"", 7).
    template <size_t N> void attrI32(const char (&name)[N], int32_t v) { lit(name); i32(v); putChar('"'); }
    template <size_t N> void attrU32(const char (&name)[N], uint32_t v) { lit(name); u32(v); putChar('"'); }
    template <size_t N> void attrU64(const char (&name)[N], uint64_t v) { lit(name); u64(v); putChar('"'); }
    template <size_t N> void attrText(const char (&name)[N], const char *v) { lit(name); text(v); putChar('"'); }
    template <size_t N> void attrTime(const char (&name)[N], uint64_t ticks) { lit(name); time(ticks); putChar('"'); }
    template <size_t N> void attrSpan(const char (&name)[N], uint64_t ticks) { lit(name); span(ticks); putChar('"'); }
    template <size_t N> void attrCpu(const char (&name)[N], uint64_t u) { lit(name); cpu(u); putChar('"'); }
    template <size_t N> void attrBool(const char (&name)[N], bool v) { lit(name); boolean(v); putChar('"'); }
    void end() { lit("/>"); }

    const char *data() const { return buf_; }
    size_t size() const { return pos_; }

    // Used by emitRecord: after a first build that came out too long, plans
    // the cut of the long text values and starts over.
    bool tooLong() const { return pos_ > kMaxRecordLength; }
    void planCutAndRestart();

private:
    // Where n bytes can be written: the buffer, or scratch space once the
    // record is longer than any record may be (then only measured).
    char *room(size_t n) {
        if (pos_ + n > cap_ && !grow(n)) return scratch_;
        return buf_ + pos_;
    }
    bool grow(size_t count);
    void textSlow(const char *value, size_t length);

    static constexpr int kMaxTexts = 32;
    char *buf_;
    size_t pos_ = 0;
    size_t cap_;
    char *heap_ = nullptr; // larger buffer once the record outgrew the thread's
    // Text-value lengths of the first build, and the cap of the second.
    size_t textLen_[kMaxTexts];
    int texts_ = 0;
    size_t textCap_ = SIZE_MAX;
    char scratch_[32];
};

// ----------------------------------------------------------------- sinks

// Opens (creating, truncating) the output file for the file sink.
// Returns false with errno set when it cannot be created.
bool outputOpenFile(const char *path);
bool outputFileOpen();
// Writes what the file sink holds to the file.
void outputFlush();
// Writes "</TRACE>" (as a record), flushes and closes the file. Does
// nothing when no file is open. Thread-safe; once only.
void outputCloseFile();
// For an abort handler: async-signal-safe. Writes the whole records the
// sink holds and "</TRACE>\n" with write(2), without taking locks, and
// marks the file closed. Does nothing when no file is open.
void outputAbortClose();

// The data channel is agentState().channel while agentState().channelOpen
// is set (the command thread sets the channel before the flag, and clears
// the flag before closing it); records go there when no file is open.
bool outputHasChannel();

// Output follows agentState().suspended: while set, outputSend drops every
// record.
bool outputSuspended();

// Sends one whole record (without line feed; the file sink adds it),
// after the records the calling thread has staged.
// True when a sink took it (false: suspended, no sink, or a failed write).
bool outputSend(const char *record, size_t length);
// Sends a record whatever the suspension (file head and tail).
bool outputSendAlways(const char *record, size_t length);
// Sends a staged record (output_staging.h): the suspension was looked at
// when it was staged, and the calling thread's own staged records are not
// sent first.
bool outputSendStaged(const char *record, size_t length);

// Sends every record the threads have staged (output_staging.h), before a
// trace's end, a stop or start of collection, and the file's close.
void stagingFlushAll();

// Builds a record with body(RecordBuilder &) and sends it; true when a sink
// took it (a definition that a stop dropped must not count as written).
// body may run twice (when the first build is longer than
// kMaxRecordLength), so it must only append.
template <class Body>
bool emitRecord(ThreadRecord *thread, Body &&body) {
    if (outputSuspended()) return false;
    RecordBuilder b(thread);
    body(b);
    if (b.tooLong()) {
        b.planCutAndRestart();
        body(b);
    }
    return !b.tooLong() && outputSend(b.data(), b.size());
}

// Sends bytes supplied by Java as one record, unchanged (at most
// kMaxRecordLength bytes are sent; a longer fragment is cut at a UTF-8
// character boundary).
void outputFragment(ThreadRecord *thread, const char *bytes, size_t length);

} // namespace jtracer

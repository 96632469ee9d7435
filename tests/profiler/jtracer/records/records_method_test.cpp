// The direct writer of methodEntry/methodExit gives the same bytes as the
// general record builder for every option combination over a table of edge
// values, and the inline number and time texts match printf's.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "output.h"
#include "records_method.h"
#include "tables.h"

using namespace jtracer;

namespace {

// The format attribute makes the compiler check each call's arguments against its format string;
// it stands on a separate declaration because GCC does not accept it there on a definition.
std::string printfText(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printfText(const char *format, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts at 127 characters and still ends the text with a null. The longest text
    // expected here is 21 characters, for example a sign, ten digits, a point and nine digits.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

template <class F, class V>
std::string formatted(F format, V value) {
    char buf[64];
    // The formatter fills buf while the constructor's arguments are evaluated, so the text is
    // complete when it is copied. Its result bounds the copy, so it need not write a terminator.
    return std::string(buf, format(value, buf));
}

TEST(RecordNumbers, DecimalTimeAndCpuTextsMatchPrintfAtTheEdges) {
    // Pairs such as 9 and 10 or 99 and 100 sit on either side of a change in digit count;
    // 2147483648 is the first value with the top bit set.
    for (uint32_t v : {0u, 1u, 9u, 10u, 99u, 100u, 999u, 1000u, 9999u, 10000u, 99999u, 100000u, 999999999u,
                       1000000000u, 2147483647u, 2147483648u, UINT32_MAX})
        EXPECT_EQ(formatted(formatU32, v), printfText("%" PRIu32, v)) << v;
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that negates the signed
    // value would overflow on it.
    for (int32_t v : {0, 1, -1, 9, -10, 100, -99999, INT32_MAX, INT32_MIN, INT32_MIN + 1})
        EXPECT_EQ(formatted(formatI32, v), printfText("%" PRId32, v)) << v;
    // The values straddle the 32-bit limit and the step from 19 to 20 digits.
    for (uint64_t v : {uint64_t{0}, uint64_t{9}, uint64_t{4294967295u}, uint64_t{4294967296u},
                       uint64_t{9999999999999999999u}, uint64_t{10000000000000000000u}, UINT64_MAX}) {
        EXPECT_EQ(formatted(formatU64, v), printfText("%" PRIu64, v)) << v;
        // The last seven decimal digits are the fraction, padded with zeros: 9 gives 0.0000009 and
        // 4294967296 gives 429.4967296.
        EXPECT_EQ(formatted(formatCpu, v), printfText("%" PRIu64 ".%07" PRIu64, v / 10000000, v % 10000000)) << v;
    }
    // 4294967296000000000 is exactly 2^32 seconds, so its seconds part no longer fits in 32 bits.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{500000000}, int64_t{999999999},
                      int64_t{1000000000}, int64_t{1797871829602074438}, int64_t{-1797871829602074438},
                      int64_t{4294967296000000000}, INT64_MAX, INT64_MIN + 1}) {
        // The magnitude is taken in unsigned arithmetic, where negation cannot overflow. The sign
        // is printed apart because the seconds part may be zero: -1 becomes -0.000000001.
        uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        EXPECT_EQ(formatted(formatNanos, v),
                  printfText("%s%" PRIu64 ".%09" PRIu64, v < 0 ? "-" : "", u / 1000000000, u % 1000000000))
            << v;
    }
}

TEST(RecordNumbers, CachedSecondsGiveTheTimeTextOfEveryNanosecond) {
    const int64_t s = 1797871829LL * 1000000000;
    // One cache serves the whole list, so each value meets whatever seconds text the values before
    // it left. The order of the list therefore matters: s + 999999999 comes again after s +
    // 1000000000 to step back over the boundary.
    ThreadRecord cache{};
    // Within a second, at both of its ends, across seconds both ways, and
    // negative times (not cached).
    for (int64_t v : {s, s + 1, s + 999999999, s + 1000000000, s + 999999999, s - 1, s - 1000000000,
                      s - 1000000001, s + 500000000, int64_t{0}, int64_t{-1}, s + int64_t{100000000000} + 7, s,
                      int64_t{999999999}, int64_t{1000000000}, int64_t{-1500000000}, s + 2000000000}) {
        char a[32], b[32];
        EXPECT_EQ(std::string(a, formatCachedNanos(v, &cache, a)), std::string(b, formatNanos(v, b))) << v;
    }
}

struct MethodRecordWriters : ::testing::Test {
    void SetUp() override {
        tablesCreate();
        // The test body derives its times from the calibration ticks and from clockSecondsToTicks,
        // so the clock must be calibrated before it runs.
        clockCalibrate();
    }
    void TearDown() override { tablesDestroy(); }

    IdNode *classNode(uintptr_t key, uint32_t staticId, uint32_t flags) {
        auto *c = static_cast<ClassRecord *>(zeroAlloc(1, sizeof(ClassRecord)));
        c->staticId = staticId;
        c->flags = flags;
        // The table node carries the record from here on; nothing in this file frees it.
        return tableInsert(kClassTable, key, c);
    }
    IdNode *methodNode(uintptr_t key, uint32_t staticId, IdNode *cls) {
        auto *m = static_cast<MethodRecord *>(zeroAlloc(1, sizeof(MethodRecord)));
        m->staticId = staticId;
        m->classNode = cls;
        return tableInsert(kMethodTable, key, m);
    }
    // Without a record the node is inserted with a null one and staticId is ignored, which gives
    // the writers an object known only by its key.
    IdNode *objectNode(uintptr_t key, uint32_t staticId, bool withRecord) {
        ObjectRecord *o = nullptr;
        if (withRecord) {
            o = static_cast<ObjectRecord *>(zeroAlloc(1, sizeof(ObjectRecord)));
            o->staticId = staticId;
        }
        return tableInsert(kObjectTable, key, o);
    }
};

std::string general(bool entry, const Conditions &c, const MethodRecordValues &v) {
    // The builder gets a null argument and is used only as a buffer: its bytes are copied out by
    // size.
    RecordBuilder b(nullptr);
    if (entry) buildMethodEntry(b, c, v);
    else buildMethodExit(b, c, v);
    return std::string(b.data(), b.size());
}

std::string direct(bool entry, const Conditions &c, const MethodRecordValues &v) {
    char out[kMethodRecordMax];
    size_t n = entry ? formatMethodEntry(out, c, v) : formatMethodExit(out, c, v);
    // kMethodRecordMax is the room a caller must provide, so each length is held to it over all
    // options and edge values.
    EXPECT_LE(n, kMethodRecordMax);
    return std::string(out, n);
}

TEST_F(MethodRecordWriters, DirectRecordsEqualTheGeneralBuilderForEveryOptionAndEdgeValue) {
    // Classes: an ordinary one whose VM id has the top bit set (negative
    // transient id), one at the largest static id, a primitive-array class
    // (transient id 0).
    IdNode *classes[] = {classNode(0x80000001u, 1, 0), classNode(0x7FFFFFFFu, UINT32_MAX, kClassIncluded),
                         classNode(4, INT32_MAX, kClassAlwaysDefine)};
    struct Frame {
        uint32_t methodStatic;
        uintptr_t methodKey;
        int receiver; // 0 none, 1 with record, 2 node without record
        uint32_t ticket;
        uint64_t cpu;
    };
    const Frame frames[] = {
        {0, 1, 0, 0, 0},
        {1, 0xFFFFFFFFu, 1, 1, 12345678},
        {INT32_MAX, 0x80000000u, 2, UINT32_MAX, UINT64_MAX},
        {UINT32_MAX, 0x12345678u, 1, 4000000000u, 5},
    };
    // Times are offsets from the calibration point, so they land before, on and after it whatever
    // the counter reads when the test starts.
    const uint64_t start = clockCalibrationTicks();
    // Times: the calibration, before it, within the same second again, the
    // next second, far ahead (the direct writer caches the seconds text).
    const uint64_t times[] = {start, start / 2, start + 3, start + clockSecondsToTicks(1.5), start + 1,
                              start + clockSecondsToTicks(86400.0 * 365 * 100), 0};
    const uint64_t overheads[] = {0, 1, clockSecondsToTicks(0.5), UINT32_MAX};
    const char *traceIds[] = {"", "0f8fad5b-d9cb-469f-a165-70867728950e"};

    ThreadRecord thread{};
    thread.staticId = UINT32_MAX;
    thread.env = reinterpret_cast<void *>(uintptr_t{0x80001234u});
    // The null entry exercises records that have no thread.
    ThreadRecord *threads[] = {&thread, nullptr};
    // Frame i uses slot i % 3, so the fourth frame reuses slot 0; the slot is cleared before each
    // use.
    StackFrame stack[3] = {};

    int compared = 0;
    // Each of the nine bits drives one condition, giving 512 combinations; mask 257, for instance,
    // sets S and fullMode only.
    for (unsigned mask = 0; mask < (1u << 9); ++mask) {
        Conditions c{};
        c.S = mask & 1;
        c.R = mask & 2;
        c.T = mask & 4;
        c.V = mask & 8;
        c.I = mask & 16;
        c.K = mask & 32;
        c.U = mask & 64;
        c.F = mask & 128;
        c.fullMode = mask & 256;
        for (size_t i = 0; i < sizeof frames / sizeof frames[0]; ++i) {
            const Frame &fr = frames[i];
            StackFrame &f = stack[i % 3];
            f = StackFrame{};
            // mask * 16 + i keeps keys distinct across rounds, since i stays below 16 and the
            // tables are not emptied between masks.
            f.method = methodNode(fr.methodKey + mask * 16 + i, fr.methodStatic, classes[i % 3]);
            f.receiver = fr.receiver == 0 ? nullptr : objectNode(0x90000000u + mask * 16 + i, 7 + i, fr.receiver == 1);
            f.ticket = fr.ticket;
            f.cpuTime = fr.cpu;
            f.overhead = overheads[i % 4];
            for (size_t k = 0; k < sizeof times / sizeof times[0]; ++k) {
                MethodRecordValues v{};
                v.thread = threads[(i + k) % 2];
                v.frame = &f;
                v.stackDepth = i == 2 ? INT32_MAX : static_cast<int32_t>(i % 3) + 1;
                v.time = times[k];
                v.overhead = overheads[k % 4];
                v.cpuTime = fr.cpu + k;
                v.collation = k == 0 ? UINT32_MAX : static_cast<uint32_t>(k);
                v.traceId = traceIds[(mask >> 4) & 1 ? 1 : 0];
                // Times 0, 3 and 6 run without a cache, the others with one that lives through all
                // masks. It is the same thread record even where v.thread is null.
                v.timeCache = k % 3 ? &thread : nullptr;
                for (bool entry : {true, false}) {
                    // The assertion stops at the first difference, and the message names the
                    // combination needed to reproduce it.
                    ASSERT_EQ(direct(entry, c, v), general(entry, c, v))
                        << (entry ? "entry" : "exit") << " mask " << mask << " frame " << i << " time " << k;
                    ++compared;
                }
            }
        }
    }
    // 512 masks, 4 frames, 7 times and 2 kinds make 28672 comparisons; the count shows that no
    // loop was cut short.
    EXPECT_EQ(compared, 512 * 4 * 7 * 2);
}

} // namespace

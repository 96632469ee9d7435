// Value texts of trace records: cleaning and escaping, numbers, times and
// CPU times, as tables of cases; records longer than the thread's buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "clock.h"
#include "output.h"
#include "trace_check.h"

using namespace jtracer;

namespace {

// Runs values through RecordBuilder and the format functions and compares the resulting text,
// exactly where it is fixed and within a tolerance where it depends on the clock. Small values use
// a builder without a thread record; whole records go through buildRecord, which repeats the build
// with a cutting plan when the first pass is too long. The clock tests share process-wide
// calibration, so each calibrates before reading ticks, and the one that changes the tick source
// calibrates again at its end.
std::string textValue(const std::string &in) {
    RecordBuilder b(nullptr);
    b.text(in.data(), in.size());
    return std::string(b.data(), b.size());
}

TEST(OutputText, CleaningAndEscapingFollowTheTextRules) {
    // Some literals are split because a hex escape takes every hex digit that follows: without the
    // split, the b after C0 would become part of the escape. The case with a zero byte passes its
    // length, 7, since a plain C string would end at the zero.
    struct Case {
        std::string in, out;
        const char *what;
    } cases[] = {
        {"plain.Name$1", "plain.Name$1", "unchanged"},
        {"<&\"", "&lt;&amp;&quot;", "each character one entity, in order"},
        {"a'b>c", "a&apos;b&gt;c", "apostrophe and greater-than"},
        {"a\xC0" "b", "ab", "C0 starts no sequence"},
        {"a\x80" "b", "ab", "a lone continuation byte"},
        {"ab\xE2\x82", "ab", "a three-byte sequence cut off by the end"},
        {"\xE2\x28\xA1", "(", "out-of-range continuation: lead dropped, checking resumes"},
        {"t\tl\nr\r", "t\tl\nr\r", "tab, line feed and carriage return stay"},
        {std::string("a\x01" "b\x1F" "c\x00" "d", 7), "abcd", "other control bytes are dropped"},
        {"\x7F", "\x7F", "DEL is no control byte below 32"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz", "EF BF BE and EF BF BF are dropped"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "U+FFFD stays"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "two-byte sequences"},
        {"\xE0\x80\x80", "", "overlong three-byte form"},
        {"\xED\xA0\x80", "", "a surrogate"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "four-byte sequence"},
        {"\xF4\x90\x80\x80", "", "beyond U+10FFFF"},
        {"\xF5\x80", "", "F5 starts nothing"},
        {"<\xC0&", "&lt;&amp;", "cleaning then escaping"},
    };
    // Example: in E2 28 A1 the lead E2 needs a continuation from 80 to BF, but 28 is not one, so
    // only E2 is dropped. Checking resumes at 28, which is the bracket, and A1 is then a lone
    // continuation and is dropped too.
    for (const Case &c : cases) EXPECT_EQ(textValue(c.in), c.out) << c.what;
    RecordBuilder b(nullptr);
    // The cast gives the null a character pointer type, which selects the overload that takes no
    // length.
    b.text(static_cast<const char *>(nullptr));
    EXPECT_EQ(b.size(), 0u) << "a missing value is empty";
}

TEST(OutputText, NumbersTimesAndCpuTimes) {
    // One buffer serves all the cases: each formatter returns the length it wrote, and the string
    // copies those bytes before the next initializer overwrites them.
    char buf[64];
    struct Case {
        std::string got, want;
    } cases[] = {
        {std::string(buf, formatI32(0, buf)), "0"},
        {std::string(buf, formatI32(-1, buf)), "-1"},
        {std::string(buf, formatI32(INT32_MIN, buf)), "-2147483648"},
        {std::string(buf, formatI32(INT32_MAX, buf)), "2147483647"},
        {std::string(buf, formatU32(UINT32_MAX, buf)), "4294967295"},
        {std::string(buf, formatU32(10, buf)), "10"},
        {std::string(buf, formatU64(UINT64_MAX, buf)), "18446744073709551615"},
        {std::string(buf, formatU64(100000, buf)), "100000"},
        {std::string(buf, formatNanos(1500000000, buf)), "1.500000000"},
        {std::string(buf, formatNanos(1766000000500000000, buf)), "1766000000.500000000"},
        {std::string(buf, formatNanos(7, buf)), "0.000000007"},
        {std::string(buf, formatSeconds(1234.5, buf)), "1234.500000000"},
        {std::string(buf, formatSeconds(0.25, buf)), "0.250000000"},
        {std::string(buf, formatCpu(12345678, buf)), "1.2345678"},
        {std::string(buf, formatCpu(5, buf)), "0.0000005"},
        {std::string(buf, formatCpu(0, buf)), "0.0000000"},
        {std::string(buf, formatCpu(UINT64_MAX, buf)), "1844674407370.9551615"},
    };
    // The edges matter most: INT32_MIN has no positive 32-bit counterpart, and UINT64_MAX needs 20
    // digits. CPU times count units of 100 ns, so 12345678 is 1.2345678 seconds with seven
    // decimals, and 5 keeps its leading zeros as 0.0000005.
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(OutputText, TimeAttributesConvertTicksToWallTime) {
    clockCalibrate();
    RecordBuilder b(nullptr);
    b.time(clockNow());
    std::string text(b.data(), b.size());
    // The point plus nine digits take ten characters, so the text must end exactly ten past the
    // position of the point.
    ASSERT_EQ(text.size(), text.find('.') + 10) << text << ": nine decimals";
    double seconds = std::stod(text);
    // time() gives whole seconds, so the two readings can differ by almost a second even when both
    // are right; 2.0 leaves room for that.
    EXPECT_NEAR(seconds, static_cast<double>(::time(nullptr)), 2.0) << text;
    // A span of one and a half seconds of ticks.
    RecordBuilder s(nullptr);
    s.span(clockSecondsToTicks(1.5));
    EXPECT_NEAR(std::stod(std::string(s.data(), s.size())), 1.5, 1e-6);
    EXPECT_GT(clockMhz(), 0.0);
    EXPECT_GT(clockProcessCreationTicks(static_cast<uint32_t>(getpid())), 0u);
    // This process began before the calibration, and not long before.
    int64_t created = clockTicksToEpochNanos(clockProcessCreationTicks(static_cast<uint32_t>(getpid())));
    int64_t calibrated = clockTicksToEpochNanos(clockCalibrationTicks());
    // The creation time may come out up to 20 ms after the calibration, which allows for the two
    // times being measured in different ways.
    EXPECT_LE(created, calibrated + 20 * 1000 * 1000);
    // The LL suffix is needed: 600 seconds in nanoseconds is 600000000000, which does not fit a
    // 32-bit int.
    EXPECT_GT(created, calibrated - 600LL * 1000 * 1000 * 1000);
    uint64_t cpu0 = threadCpuTime100ns();
    // volatile keeps the compiler from removing the loop, so the thread really uses CPU time
    // between the two readings.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i) spin = spin + static_cast<uint64_t>(i);
    EXPECT_GT(threadCpuTime100ns(), cpu0);
}

TEST(OutputText, WithoutTheTimeStampCounterTicksAreMonotonicNanoseconds) {
    setenv("KO_JTRACER_NO_TSC", "1", 1);
    clockCalibrate();
    // The variable is needed only during the calibration; the checks below show that the choice
    // stays in force after it is removed.
    unsetenv("KO_JTRACER_NO_TSC");
    EXPECT_FALSE(clockUsesTsc());
    // 1000 MHz means one tick per nanosecond.
    EXPECT_EQ(clockMhz(), 1000.0);
    uint64_t a = clockNow();
    usleep(20000);
    uint64_t span = clockNow() - a;
    // usleep waits at least the 20 ms asked for but may take longer on a busy machine, hence the
    // exact lower bound and the loose upper one of two seconds.
    EXPECT_GE(clockSpanToNanos(span), 20000000u);
    EXPECT_LT(clockSpanToNanos(span), 2000000000u);
    EXPECT_NEAR(static_cast<double>(clockTicksToEpochNanos(clockNow())) / 1e9, static_cast<double>(::time(nullptr)), 2.0);
    // Calibrates without the variable, so later tests in this process do not inherit the
    // nanosecond ticks.
    clockCalibrate();
}

// A record with one long value, built as a writer builds it.
std::string buildRecord(ThreadRecord *t, const std::string &value, const std::string &other = "short") {
    std::string out;
    RecordBuilder b(t);
    // The body may run twice on the same builder, so it must produce the same calls in the same
    // order each time; it only reads its captured values.
    auto body = [&](RecordBuilder &r) {
        r.lit("<threadStart threadId=\"1\"");
        r.attrText(" threadName=\"", value.c_str());
        r.attrText(" groupName=\"", other.c_str());
        r.attrI32(" objIdRef=\"", 42);
        r.end();
    };
    body(b);
    // The first pass finds out that the record is too long, the plan decides the cuts from it, and
    // the second pass writes the shortened values. Records that fit are built once.
    if (b.tooLong()) {
        b.planCutAndRestart();
        body(b);
    }
    EXPECT_FALSE(b.tooLong());
    return std::string(b.data(), b.size());
}

TEST(OutputText, RecordsLongerThanTheThreadBufferAreBuiltWhole) {
    tablesDestroy();
    tablesCreate();
    ThreadRecord *t = createThreadRecord(reinterpret_cast<void *>(0x77));
    std::string name2k(2000, 'n');
    std::string r = buildRecord(t, name2k);
    // The 2000-character name must come back uncut: outgrowing the thread's buffer is no reason to
    // shorten a value, only passing the record limit is.
    EXPECT_EQ(r, "<threadStart threadId=\"1\" threadName=\"" + name2k + "\" groupName=\"short\" objIdRef=\"42\"/>");
    EXPECT_EQ(jttest::xmlError(r), "");
    tablesDestroy();
}

TEST(OutputText, ValuesPastTheRecordLimitAreCutAtACharacterBoundary) {
    struct Case {
        std::string value, other;
        const char *what;
    } cases[] = {
        {std::string(100000, 'x'), "short", "ASCII"},
        {[] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "\xC3\xA9";
             return s;
         }(),
         "short", "two-byte characters"},
        {[] {
             std::string s;
             // Each round adds 5 raw bytes that become 9 once the ampersand is an entity of five,
             // so 30000 rounds give 270000 bytes. The cut has to count escaped length, not input
             // length.
             for (int i = 0; i < 30000; ++i) s += "a&\xE2\x82\xAC";
             return s;
         }(),
         "short", "entities and three-byte characters"},
        {std::string(100000, '<'), std::string(100000, 'g'), "two long values share the room"},
    };
    for (const Case &c : cases) {
        std::string r = buildRecord(nullptr, c.value, c.other);
        EXPECT_LE(r.size(), kMaxRecordLength) << c.what;
        // A cut may leave a few bytes unused, because an entity or a multi-byte character that
        // does not fit is left out whole; the test allows at most 15.
        EXPECT_GT(r.size(), kMaxRecordLength - 16) << c.what << ": only as much as needed is cut";
        // The attribute after the long values must survive: the values give up the space, not the
        // end of the record.
        EXPECT_TRUE(r.ends_with("\" objIdRef=\"42\"/>")) << c.what;
        EXPECT_EQ(jttest::xmlError(r), "") << c.what;
    }
}

} // namespace

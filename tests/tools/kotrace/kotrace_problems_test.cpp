// Broken traces: cut off, without their end, with missing or extra exits, a
// malformed record, a killed thread. Each gives a clear message with the
// record number, and the reports cover what was readable.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "analysis.h"
#include "known_workload.h"
#include "reports.h"
#include "temp_dir.h"
#include "trace_fixture.h"

namespace kotrace_test {
namespace {

using kotrace::TraceReport;

// Damages a good generated trace in one place and checks both what the program prints and what the
// analysis counts. Most tests write the workload trace, split it into lines, change or drop one,
// write it back, then look for the record number in the error output of runKotrace and compare the
// counts from loadTrace. The damage is tried in three forms: a file with its XML head, records
// back to back without one, and records in transport units. Record numbers follow from line
// indexes, so each form has its own offset between the two. The last tests cover a worker that
// stops inside its frames and inputs that are no trace.
std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// With newlines false the records run together on a single line, as the data channel delivers
// them.
void writeLines(const std::string &path, const std::vector<std::string> &lines, bool newlines = true) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto &l : lines) out << l << (newlines ? "\n" : "");
}

// Index of the n-th line (0-based count) that contains text.
size_t lineWith(const std::vector<std::string> &lines, const std::string &text, int n = 0) {
    // n goes down only on lines that contain the text, because && evaluates n-- only after a
    // match; n = 3 therefore gives the fourth matching line.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos && n-- == 0) return i;
    // The test is marked failed but goes on with index 0, so later failures in it may only follow
    // from this one.
    ADD_FAILURE() << "no line with " << text;
    return 0;
}

// In the file form, line i (0-based) holds record i - 1: the declaration and
// <TRACE> take the first two lines.
uint64_t recordOfLine(size_t index) { return index - 1; }

// Gives each test a fresh, intact trace of the file form in path and its lines in memory. A test
// edits the lines and must write them back before errors() or load() sees the change.
struct Broken : ::testing::Test {
    // Declared before path, whose initializer uses it; members are initialized in order of
    // declaration.
    TempDir dir;
    std::string path = dir.file("broken.trcxml");
    std::vector<std::string> lines;
    void SetUp() override {
        writeWorkloadTrace(path, FixtureOptions());
        lines = readLines(path);
    }
    TraceReport load() {
        TraceReport r;
        kotrace::loadTrace(path, &r);
        return r;
    }
    // Runs the summary and returns its error output. Status 3 is what the program gives when it
    // reports but found problems, so the report itself must be there too.
    std::string errors(int expectStatus = 3) {
        std::string out, err;
        EXPECT_EQ(runKotrace("summary " + path, &out, &err), expectStatus) << err;
        EXPECT_NE(out.find("records:"), std::string::npos) << "no report of what was readable: " << out;
        return err;
    }
};

TEST_F(Broken, traceCutInsideARecordNamesItAndReportsTheRecordsBefore) {
    size_t cut = lineWith(lines, "<objAlloc", 3);
    std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<long>(cut) + 1);
    kept.back() = kept.back().substr(0, kept.back().size() / 2);
    // The half record gets no newline, so the file ends inside it.
    std::ofstream(path, std::ios::trunc) << [&] {
        std::string s;
        for (size_t i = 0; i < kept.size(); ++i) s += kept[i] + (i + 1 < kept.size() ? "\n" : "");
        return s;
    }();
    std::string err = errors();
    uint64_t record = recordOfLine(cut);
    EXPECT_NE(err.find("record " + std::to_string(record) + " (line " + std::to_string(cut + 1) + ", column "),
              std::string::npos) << err;
    EXPECT_NE(err.find("the trace is cut off inside this record"), std::string::npos) << err;
    EXPECT_NE(err.find("reporting the " + std::to_string(record - 1) + " records before it"), std::string::npos) << err;
    EXPECT_NE(err.find("thread ko-main: 7 frames without exit at the end of the trace"), std::string::npos) << err;

    TraceReport r = load();
    EXPECT_EQ(r.analysis.records, record - 1);
    EXPECT_EQ(r.analysis.missingExits, 7u);
    // The open frames were closed at the thread's last record, so the times still add up.
    int64_t self = 0;
    for (const auto &n : r.analysis.nodes) self += n.selfNs;
    EXPECT_EQ(self, kotrace::tracedTime(r.analysis, ""));
    // Without this, a trace from which nothing was read would pass the comparison above with 0 on
    // both sides.
    EXPECT_GT(self, 0);
}

TEST_F(Broken, traceWithoutItsEndIsReadWhole) {
    ASSERT_EQ(lines.back(), "</TRACE>");
    // The declaration, <TRACE> and </TRACE> are the three lines that hold no record. It must be
    // taken before pop_back shortens the list.
    size_t records = lines.size() - 3;
    lines.pop_back();
    writeLines(path, lines);
    std::string err = errors();
    EXPECT_NE(err.find("the trace ends after record " + std::to_string(records) + " without its closing </TRACE>"),
              std::string::npos) << err;
    TraceReport r = load();
    EXPECT_EQ(r.analysis.records, records);
    // Only the closing tag is gone; the exits were all read, so no frame is left open.
    EXPECT_EQ(r.analysis.missingExits, 0u);
}

TEST_F(Broken, missingExitIsClosedByTheCallersExit) {
    size_t gone = lineWith(lines, "<methodExit", 0);  // the deepest descend of the first call
    lines.erase(lines.begin() + static_cast<long>(gone));
    writeLines(path, lines);
    std::string err = errors();
    // After the erase, index gone holds the record that followed, which is the caller's exit. That
    // is where the gap shows, so its number is the one reported. Both frames are of the same
    // method, so a match by method alone would not reveal the missing exit.
    EXPECT_NE(err.find("record " + std::to_string(recordOfLine(gone)) +
                       ": methodExit of ko.work.Recursion.descend on thread ko-main closes 1 inner frame without "
                       "exit (innermost ko.work.Recursion.descend)"),
              std::string::npos) << err;
    TraceReport r = load();
    EXPECT_EQ(r.analysis.missingExits, 1u);
    // The caller's exit closes the inner frame and its own, so no exit is left over further up the
    // stack.
    EXPECT_EQ(r.analysis.unmatchedExits, 0u);
}

TEST_F(Broken, exitWithoutEntryIsReportedAndIgnored) {
    size_t exit = lineWith(lines, "<methodExit threadIdRef=\"2\"", 0);  // Worker.work returns
    // Puts a copy right behind the original: the first one closes the frame and the copy, at exit
    // + 1, finds nothing open.
    lines.insert(lines.begin() + static_cast<long>(exit) + 1, lines[exit]);
    writeLines(path, lines);
    std::string err = errors();
    EXPECT_NE(err.find("record " + std::to_string(recordOfLine(exit + 1)) +
                       ": methodExit of ko.work.Worker.work on thread ko-worker has no open entry; ignored"),
              std::string::npos) << err;
    TraceReport r = load();
    EXPECT_EQ(r.analysis.unmatchedExits, 1u);
    // The rest of the workload is intact.
    EXPECT_EQ(r.analysis.allocs, 11u);
    // The extra exit must not close the frame of Worker.work's caller in its place.
    EXPECT_EQ(r.analysis.missingExits, 0u);
}

TEST_F(Broken, malformedRecordIsSkippedAndReadingGoesOn) {
    size_t bad = lineWith(lines, "<methodEntry", 4);
    size_t at = lines[bad].find("stackDepth=\"");
    // Drops the opening quote of the value: the 12 characters searched for are replaced by the
    // first 11 of them.
    lines[bad].replace(at, 12, "stackDepth=");
    writeLines(path, lines);
    std::string err = errors();
    EXPECT_NE(err.find("record " + std::to_string(recordOfLine(bad)) + " (line " + std::to_string(bad + 1) +
                       ", column "),
              std::string::npos) << err;
    EXPECT_NE(err.find("malformed record skipped"), std::string::npos) << err;
    TraceReport r = load();
    EXPECT_EQ(r.read.skipped, 1u);
    // A skipped record still counts as read and keeps its number, so later record numbers stay
    // right. Only the analysis has one fewer, hence 3 lines off here and 4 below.
    EXPECT_EQ(r.read.records, lines.size() - 3);
    EXPECT_EQ(r.analysis.records, lines.size() - 4);
    EXPECT_EQ(r.analysis.byKind[static_cast<int>(kotrace::Kind::ThreadEnd)], 2u);  // read to the end
    EXPECT_EQ(r.analysis.byKind[static_cast<int>(kotrace::Kind::TraceEnd)], 1u);
}

// The data-channel form without separators: records back to back on one line.
TEST(BrokenChannel, malformedRecordAmongConcatenatedRecordsIsSkipped) {
    TempDir dir;
    std::string lined = dir.file("lined.trc"), path = dir.file("channel.trc");
    FixtureOptions o;
    o.head = false;
    // Written with newlines first so that the records can be told apart and one of them damaged;
    // writeLines then joins them.
    o.newlines = true;
    writeWorkloadTrace(lined, o);
    std::vector<std::string> records = readLines(lined);
    size_t bad = lineWith(records, "<objAlloc", 2);
    // A '<' inside a tag is not allowed in XML, which spoils just this record.
    records[bad].insert(records[bad].find(" size="), " size<=");
    writeLines(path, records, false);
    std::string out, err;
    EXPECT_EQ(runKotrace("allocs --by class " + path, &out, &err), 3);
    // Without a head the first line is record 1, so the number is index + 1, not index - 1 as in
    // the file form. The line is 1 for each record, as there are no line breaks.
    EXPECT_NE(err.find("record " + std::to_string(bad + 1) + " (line 1, column "), std::string::npos) << err;
    EXPECT_NE(err.find("malformed record skipped"), std::string::npos) << err;
    // One of the ten allocations is lost with the bad record: 9 objects of 24 bytes make 216.
    EXPECT_NE(out.find("    9    216  ko.work.Item\n"), std::string::npos) << out;
    TraceReport r;
    kotrace::loadTrace(path, &r);
    EXPECT_FALSE(r.read.hadHead);
    EXPECT_EQ(r.read.skipped, 1u);
    EXPECT_EQ(r.analysis.records, records.size() - 1);
    EXPECT_EQ(r.analysis.byKind[static_cast<int>(kotrace::Kind::AgentDestroy)], 1u);
}

// As a data socket delivers it: each record behind a 10-byte unit header.
std::string units(const std::vector<std::string> &records, size_t junkAfter = static_cast<size_t>(-1)) {
    // Junk text follows unit junkAfter; the default is the largest size_t, which no index reaches.
    std::string s;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string &r = records[i];
        // The length 8 is given because the literal contains zero bytes, at which a plain
        // conversion would stop.
        s += std::string("KU\x01\x00\x00\x00\x00\x00", 8);
        // The record's length in two bytes, high byte first: 300 gives 1 and 44. A record longer
        // than 65535 bytes would not fit.
        s += static_cast<char>(r.size() >> 8);
        s += static_cast<char>(r.size() & 0xff);
        s += r;
        if (i == junkAfter) s += "garbage";
    }
    return s;
}

// Keeps the records as separate strings without line ends. Each test wraps them with units(), so a
// test's edits to a record are reflected in its unit's length.
struct BrokenUnits : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("socket.trc");
    std::vector<std::string> records;
    void SetUp() override {
        FixtureOptions o;
        o.head = false;
        writeWorkloadTrace(dir.file("lined.trc"), o);
        records = readLines(dir.file("lined.trc"));
    }
    // Offset of unit i in the stream of records.
    size_t unitOffset(size_t i) const {
        size_t at = 0;
        // A unit takes its 10 header bytes plus its record: after records of 50 and 70 bytes, unit
        // 2 starts at 60 + 80 = 140. Junk between units is not included.
        for (size_t k = 0; k < i; ++k) at += 10 + records[k].size();
        return at;
    }
};

TEST_F(BrokenUnits, malformedUnitIsSkippedByItsOffset) {
    size_t bad = lineWith(records, "<objAlloc", 1);
    // Swaps the opening quote for '<', which keeps the length. The header stays valid, so the
    // reader can step over the bad record to the next unit.
    records[bad].replace(records[bad].find(" size=\""), 7, " size=<");
    std::ofstream(path, std::ios::binary) << units(records);
    std::string out, err;
    EXPECT_EQ(runKotrace("allocs --by class " + path, &out, &err), 3);
    EXPECT_NE(err.find("record " + std::to_string(bad + 1) + " (unit at byte " + std::to_string(unitOffset(bad)) +
                       "): malformed record skipped"),
              std::string::npos) << err;
    EXPECT_NE(out.find("    9    216  ko.work.Item\n"), std::string::npos) << out;
    TraceReport r;
    kotrace::loadTrace(path, &r);
    EXPECT_TRUE(r.read.units);
    EXPECT_EQ(r.analysis.records, records.size() - 1);
}

TEST_F(BrokenUnits, unitCutByTheEndOfTheFileIsReported) {
    std::string all = units(records);
    size_t cut = lineWith(records, "<methodExit", 3);
    // Keeps the whole header and half of the record, so the length announced is more than what the
    // file still holds.
    all.resize(unitOffset(cut) + 10 + records[cut].size() / 2);
    std::ofstream(path, std::ios::binary) << all;
    std::string out, err;
    EXPECT_EQ(runKotrace("summary " + path, &out, &err), 3);
    EXPECT_NE(err.find("record " + std::to_string(cut + 1) + " (unit at byte " + std::to_string(unitOffset(cut)) +
                       "): the trace is cut off inside this record"),
              std::string::npos) << err;
    EXPECT_NE(out.find("transport units from a data socket"), std::string::npos) << out;
    TraceReport r;
    kotrace::loadTrace(path, &r);
    // Units 0 to cut - 1 are whole, which makes exactly cut records.
    EXPECT_EQ(r.analysis.records, cut);
}

TEST_F(BrokenUnits, bytesBetweenUnitsAreSkippedAndCounted) {
    size_t after = lineWith(records, "<methodEntry", 2);
    std::ofstream(path, std::ios::binary) << units(records, after);
    std::string out, err;
    EXPECT_EQ(runKotrace("summary " + path, &out, &err), 3);
    // The junk sits where unit after + 1 would have begun, so that offset is where the skipping
    // starts. The 7 bytes are the word "garbage".
    EXPECT_NE(err.find("from byte " + std::to_string(unitOffset(after + 1)) +
                       ": 7 bytes that are no unit header were skipped"),
              std::string::npos) << err;
    TraceReport r;
    kotrace::loadTrace(path, &r);
    // No record is damaged, so all of them must be found again behind the junk.
    EXPECT_EQ(r.analysis.records, records.size());
    EXPECT_EQ(r.analysis.missingExits, 0u);
}

// A worker whose records stop inside two frames: in a cut trace (the
// process killed) a problem; in a trace that ended properly a thread still
// running at the VM's shut-down, counted but no problem. Either way its
// frames close at its last record and its times add up.
TEST(BrokenThread, framesWithoutExitCloseAtTheThreadsLastRecord) {
    // Both traces leave the same two frames of the worker open; they differ in whether the trace
    // itself ended properly.
    for (WorkerEnd end : {WorkerEnd::Killed, WorkerEnd::StillRunning}) {
        const bool killed = end == WorkerEnd::Killed;
        SCOPED_TRACE(killed ? "killed" : "still running");
        TempDir dir;
        std::string path = dir.file("worker.trcxml");
        writeWorkloadTrace(path, FixtureOptions(), Workload(), end);
        std::vector<std::string> lines = readLines(path);
        // The worker's third entry is its last record. One of the three calls has returned by
        // then, which leaves two frames open.
        size_t last = lineWith(lines, "<methodEntry threadIdRef=\"2\"", 2);  // Worker.locked
        std::string out, err;
        EXPECT_EQ(runKotrace("hot " + path, &out, &err), killed ? 3 : 0) << err;
        // The same number appears twice: as the record the message is about and as the thread's
        // last record.
        const std::string missing = "record " + std::to_string(recordOfLine(last)) +
                                    ": thread ko-worker: 2 frames without exit at the end of the trace (trace cut or "
                                    "thread killed) (innermost ko.work.Worker.locked), closed at the thread's last "
                                    "record " + std::to_string(recordOfLine(last));
        // Compares presence with killed, so the message must be there for the killed worker and
        // must be absent for the running one.
        EXPECT_EQ(err.find(missing) != std::string::npos, killed) << err;
        TraceReport r;
        kotrace::loadTrace(path, &r);
        const auto &a = r.analysis;
        ASSERT_EQ(a.threads.size(), 2u);
        EXPECT_EQ(a.threads[1].name, "ko-worker");
        // The traced time starts at the first method entry, which comes 100000 ns after the
        // thread's first record, and not at that record.
        EXPECT_EQ(a.threads[1].tracedNs, a.threads[1].lastNs - a.threads[1].firstNs - 100000);  // from Worker.run's entry
        int64_t self = 0;
        for (const auto &n : a.nodes)
            if (n.thread == 1 && n.method != kotrace::kNone) self += n.selfNs;
        EXPECT_EQ(self, a.threads[1].tracedNs);
        // The two frames go into one count or the other, never both, depending on how the trace
        // ended.
        EXPECT_EQ(a.missingExits, killed ? 2u : 0u);
        EXPECT_EQ(a.openAtEnd, killed ? 0u : 2u);
        EXPECT_EQ(a.threads[1].openAtEnd, killed ? 0u : 2u);
        // The two open frames of a thread make one problem together, not one each.
        EXPECT_EQ(a.problemCount, killed ? 1u : 0u);
        ASSERT_EQ(runKotrace("summary " + path, &out, &err), killed ? 3 : 0);
        EXPECT_EQ(out.find("open at trace end:            2 frames on 1 running threads\n") != std::string::npos,
                  !killed) << out;
    }
}

}  // namespace
}  // namespace kotrace_test

namespace kotrace_test {
namespace {

// Inputs that are no trace at all end with a message and a report, never a crash.
TEST(HostileInput, readerNeverCrashesAndSaysWhatIsWrong) {
    // Each entity is ten times the one before: a is 10 characters, f is 1,000,000, and the thread
    // name with ten of f would be 10,000,000 if expanded. A few hundred bytes of input must not
    // make the reader build that.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE TRACE [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
        "<TRACE><threadStart threadId=\"1\" threadName=\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"/></TRACE>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE TRACE SYSTEM \"http://127.0.0.2:9/trace.dtd\"><TRACE><node nodeId=\"x\"/></TRACE>";
    // One input with what is expected of it. bytes is a std::string because an input may contain
    // zero bytes.
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;  // expected on standard error, or empty for a clean read
    };
    // The binary case gives its length of 9 for the sake of its zero bytes. In the bad UTF-8 case
    // the literal is split before "b", which would otherwise be read as another digit of the hex
    // escape.
    const Case cases[] = {
        {"empty", "", ""},
        {"binary", std::string("\x00\x01\xff\xfe<\x80\x81>\x00", 9), "record 1"},
        {"lone less-than", "<", "cut off"},
        {"text only", "hello world", ""},
        {"bad utf-8 in a value", "<threadStart threadId=\"1\" threadName=\"a\xC0\xAF" "b\"/>\n<threadEnd threadIdRef=\"1\"/>", "record 1"},
        {"numbers that are not", "<methodEntry threadIdRef=\"x\" methodIdRef=\"99999999999999999999999\" stackDepth=\"1\"/>",
         "is not a number"},
        {"exit before anything", "<methodExit threadIdRef=\"7\" methodIdRef=\"3\" ticket=\"1\"/>", "has no open entry"},
        {"entity expansion", laughs, "record"},
        {"external DTD is not fetched", external, ""},
        {"nested records", "<a><b><c/></b></a><threadEnd threadIdRef=\"1\"/>", ""},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("hostile.trc");
        // The cases share one path, so the file must be truncated for each; otherwise the end of a
        // longer input could remain.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        std::string out, err;
        int status = runKotrace("summary " + path, &out, &err);
        // A crash or a failed start gives some other status, so these two values are the real
        // check. For a case with an empty message either one is accepted.
        EXPECT_TRUE(status == 0 || status == 3) << status << " " << err;
        EXPECT_NE(out.find("records:"), std::string::npos) << out << err;
        if (*c.message != 0) {
            EXPECT_EQ(status, 3);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        // The page is built by a report of its own, so each input goes through it as well. This
        // overwrites out and err, which is why the summary's output is checked first.
        int html = runKotrace("html " + path + " -o " + dir.file("hostile.html"), &out, &err);
        EXPECT_TRUE(html == 0 || html == 3) << html << " " << err;
    }
}

}  // namespace
}  // namespace kotrace_test

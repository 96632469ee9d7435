// The file sink: whole records from many threads, each followed by one line
// feed, in per-thread order; the closing tag; the abort path; suspension.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "output.h"
#include "trace_check.h"

using namespace jtracer;

namespace {

// Checks the output functions against a real file in a fresh temporary directory, comparing the
// bytes read back. SetUp clears the process-wide suspended and channelOpen flags so that records
// can reach the file; each test then opens its file, sends records, flushes or closes, and reads
// the text. Open and close belong to the whole process, so TearDown closes again for tests that
// left the file open. It removes the file before the directory, because rmdir takes only an empty
// one, and sets suspended again.
struct FileSinkTest : ::testing::Test {
    std::string path;
    void SetUp() override {
        char dir[] = "/tmp/jtracer-sink-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/trace.trcxml";
        agentState().suspended = false;
        agentState().channelOpen = false;
    }
    void TearDown() override {
        outputCloseFile();
        std::remove(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
        agentState().suspended = true;
    }
};

// Builds the text a thread should have written from its numbers alone, so a reader can parse t and
// s from a line, rebuild the line and compare every byte.
std::string record(int thread, int serial, size_t pad) {
    return "<r t=\"" + std::to_string(thread) + "\" s=\"" + std::to_string(serial) + "\" p=\"" +
           std::string(pad, 'p') + "\"/>";
}

TEST_F(FileSinkTest, ManyThreadsWriteWholeRecordsInTheirOwnOrder) {
    ASSERT_TRUE(outputOpenFile(path.c_str()));
    constexpr int kThreads = 8, kRecords = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([w] {
            for (int s = 0; s < kRecords; ++s) {
                // The padding runs from 0 to 899 and depends only on s and w: s=25, w=0 gives 925
                // % 900 = 25. Varied lengths shift where records fall in the buffers, and the
                // check below repeats the same formula.
                std::string r = record(w, s, static_cast<size_t>((s * 37 + w) % 900));
                outputSend(r.data(), r.size());
            }
        });
    for (auto &t : threads) t.join();
    outputCloseFile();
    EXPECT_FALSE(outputFileOpen());
    std::string text = jttest::readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = jttest::splitLines(text);
    // 8 threads times 20000 records are 160000 lines, plus one for the closing tag.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords + 1));
    EXPECT_EQ(lines.back(), "</TRACE>");
    std::map<int, int> next;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string &l = lines[i];
        int t = std::stoi(jttest::attribute(l, "t")), s = std::stoi(jttest::attribute(l, "s"));
        ASSERT_EQ(l, record(t, s, static_cast<size_t>((s * 37 + t) % 900))) << "line " << i << " is one whole record";
        // A new map entry starts at 0, so each thread's first serial must be 0 and each later one
        // exactly one higher; a lost, repeated or swapped record fails here.
        ASSERT_EQ(s, next[t]++) << "thread " << t << " in order";
    }
    // Records sent after the file was closed go nowhere.
    outputSend("<late/>", 7);
    EXPECT_EQ(jttest::readFile(path), text);
}

TEST_F(FileSinkTest, ThreadsSharingTheAgentsOwnRecordBuildWholeRecords) {
    tablesDestroy();
    tablesCreate();
    // All four threads pass this one record to emitRecord, so they compete for the same build
    // state; a mix-up would show as a line that differs from its rebuilt form.
    ThreadRecord *agent = createThreadRecord(nullptr); // the record for work not tied to a Java thread
    ASSERT_TRUE(outputOpenFile(path.c_str()));
    constexpr int kThreads = 4, kRecords = 5000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([agent, w] {
            for (int s = 0; s < kRecords; ++s)
                emitRecord(agent, [&](RecordBuilder &b) {
                    // The prefix carries the opening quote and the call adds the closing one;
                    // end() adds the slash and bracket. The result must equal what record()
                    // builds.
                    b.attrI32("<r t=\"", w);
                    b.attrI32(" s=\"", s);
                    // The temporary string lives until the end of this statement, so its c_str()
                    // is valid during the call but must not be kept after it.
                    b.attrText(" p=\"", std::string(static_cast<size_t>(s % 300), 'p').c_str());
                    b.end();
                });
        });
    for (auto &t : threads) t.join();
    outputCloseFile();
    std::vector<std::string> lines = jttest::splitLines(jttest::readFile(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords + 1));
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        int t = std::stoi(jttest::attribute(lines[i], "t")), s = std::stoi(jttest::attribute(lines[i], "s"));
        ASSERT_EQ(lines[i], record(t, s, static_cast<size_t>(s % 300))) << "line " << i;
    }
    tablesDestroy();
}

TEST_F(FileSinkTest, SuspendedOutputSendsNothingAndALaterRecordIsComplete) {
    ASSERT_TRUE(outputOpenFile(path.c_str()));
    agentState().suspended = true;
    outputSend("<lost/>", 7);
    emitRecord(nullptr, [](RecordBuilder &b) { b.lit("<lostToo/>"); });
    outputFragment(nullptr, "<fragment/>", 11);
    outputSendAlways("<TRACE>", 7); // the file head goes whatever the state
    agentState().suspended = false;
    // This record must start empty: anything left over from the suspended one would appear in
    // front of it in the file.
    emitRecord(nullptr, [](RecordBuilder &b) {
        b.lit("<kept");
        b.attrU32(" n=\"", 1);
        b.end();
    });
    outputFragment(nullptr, "<frag a=\"1\"/>", 13);
    outputCloseFile();
    EXPECT_EQ(jttest::readFile(path), "<TRACE>\n<kept n=\"1\"/>\n<frag a=\"1\"/>\n</TRACE>\n");
}

TEST_F(FileSinkTest, AbortPathWritesTheHeldRecordsAndTheClosingTag) {
    // The abort close runs in a child process, so the parent's sink and test state stay untouched
    // and the parent can read the finished file.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!outputOpenFile(path.c_str())) _exit(3);
        outputSendAlways("<?xml version=\"1.0\"?>", 21);
        outputSendAlways("<TRACE>", 7);
        for (int i = 0; i < 1000; ++i) {
            std::string r = record(0, i, 10);
            outputSend(r.data(), r.size());
        }
        outputAbortClose(); // as the abort handler does
        // Neither this record nor the second abort close may add anything: two head lines, 1000
        // records and one closing tag make the 1003 lines expected below.
        outputSend("<after/>", 8);
        outputAbortClose();
        // _exit skips exit handlers and the test framework's own shutdown, so no cleanup at normal
        // exit can complete the file in place of the abort path.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = jttest::readFile(path);
    std::vector<std::string> lines = jttest::splitLines(text);
    ASSERT_EQ(lines.size(), 1003u);
    EXPECT_EQ(lines.back(), "</TRACE>");
    EXPECT_EQ(jttest::xmlError(text), "");
}

TEST_F(FileSinkTest, RecordsReachTheFileInLargeWritesOrOnFlush) {
    ASSERT_TRUE(outputOpenFile(path.c_str()));
    outputSend("<a/>", 4);
    outputSend("<b/>", 4);
    EXPECT_EQ(jttest::readFile(path), "") << "held in the shared buffer, no write per record";
    outputFlush();
    EXPECT_EQ(jttest::readFile(path), "<a/>\n<b/>\n");
    outputFlush(); // nothing new: nothing written
    // A flush leaves the file open, so this record is appended after the two already written.
    outputSend("<c/>", 4);
    outputCloseFile();
    EXPECT_EQ(jttest::readFile(path), "<a/>\n<b/>\n<c/>\n</TRACE>\n");
    outputCloseFile(); // once only
    EXPECT_EQ(jttest::readFile(path), "<a/>\n<b/>\n<c/>\n</TRACE>\n");
}

TEST_F(FileSinkTest, AFileThatCannotBeCreatedIsReported) {
    EXPECT_FALSE(outputOpenFile("/nonexistent-dir-for-jtracer/trace.trcxml"));
    EXPECT_FALSE(outputFileOpen());
}

} // namespace

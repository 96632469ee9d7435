// Staged method records: the same bytes as records written at once, each
// thread's records in its own order with definitions before their use, the
// staged records sent before a stop, a start, a trace's end and a thread's
// end, and a full ring formatted by its own thread without loss.
#include "records_fixture.h"

#include <chrono>
#include <map>
#include <thread>

#include "clock.h"
#include "lifecycle.h"
#include "output.h"
#include "output_staging.h"
#include "trace_check.h"
#include "trace_reader.h"

using namespace jtracer;

namespace jttest {
namespace {

struct StagingTest : RecordsTest {
    void SetUp() override {
        // The base world must exist first; then staging is switched on with the formatter running,
        // the state each test starts from.
        RecordsTest::SetUp();
        stagingSetEnabled(true);
        stagingPauseFormatter(false);
    }
    void TearDown() override {
        // Both settings outlive a test, so they are put back here even if it failed while the
        // formatter was paused or staging was off. This happens before the base class takes its
        // world down.
        stagingPauseFormatter(false);
        stagingSetEnabled(true);
        RecordsTest::TearDown();
    }
    // One entry and exit of m on t, frames pushed and popped.
    static void call(ThreadRecord *t, IdNode *m, uint64_t time) {
        StackFrame *f = pushFrame(t);
        f->method = m;
        f->timestamp = time;
        writeMethodEntry(t, f, time);
        writeMethodExit(t, f, time + 5, 3);
        // Undoes pushFrame, so each call runs at the same depth and the stack does not grow over
        // thousands of calls.
        --t->depth;
    }
    std::vector<jtracertest::Record> parsedRecords() {
        std::vector<std::string> got = records();
        std::vector<jtracertest::Record> parsed(got.size());
        // A fatal assertion cannot be used in a function that returns a value, so a record that
        // fails to parse is reported and its slot stays as it was.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(jtracertest::parseRecord(got[i], parsed[i])) << got[i];
        return parsed;
    }
};

// Polls every millisecond until nothing is pending. It returns false once the bound has passed, so
// a stalled formatter fails the test instead of hanging it; the steady clock keeps the bound free
// of wall clock changes.
bool waitUntilSent(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (stagingPendingEvents() != 0)
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TEST_F(StagingTest, StagedRecordsAreTheBytesOfRecordsWrittenAtOnce) {
    options().setFlag(OPT_COLLATION_VALUES, true);
    options().setFlag(OPT_TRACE_IDREFS, true);
    options().idStyle = IdStyle::StaticAndRelocatable;
    IdNode *other = addMethod(0x210, cls, "run", "()V");
    // Both runs use this one program, so they differ only in how records are written. The waits at
    // i = 0, 7, 14 and so on up to 49 put eight other records between the method records.
    auto program = [&] {
        for (int i = 0; i < 50; ++i) {
            call(thread, i % 2 ? method : other, clockNow());
            if (i % 7 == 0) writeMonWait(thread, object, 5, clockNow());
        }
    };
    stagingSetEnabled(false);
    program();
    std::vector<std::string> direct = records();
    // records() closed the file, so the second run needs it opened again.
    ASSERT_TRUE(outputOpenFile(path.c_str()));
    // Without this the ids would still count as defined and the second run would lack their
    // definitions.
    tablesClearDefined();
    // The first run used tickets 1 to 50; without the reset the second would start at 51 and the
    // ticket comparison would fail.
    thread->ticketCounter = 0;
    stagingSetEnabled(true);
    program();
    std::vector<std::string> staged = records();
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(staged.size(), direct.size());
    // Times and collation values differ between the runs; the rest is equal.
    for (size_t i = 0; i < staged.size(); ++i) {
        EXPECT_EQ(elementName(staged[i]), elementName(direct[i])) << i;
        for (const char *a : {"threadIdRef", "methodIdRef", "transientMethodIdRef", "classIdRef",
                              "transientClassIdRef", "objIdRef", "ticket", "stackDepth", "traceIdRef"})
            EXPECT_EQ(attribute(staged[i], a), attribute(direct[i], a)) << i << " " << a;
    }
}

TEST_F(StagingTest, StagedTextEqualsTheDirectWritersTextForEveryOptionMix) {
    IdNode *withReceiver = addMethod(0x220, cls, "get", "()I");
    // Five bits make 32 mixes, and two of them do double duty: bit 0 also decides whether there is
    // a receiver, and bit 4 turns tickets off and full mode on. Mix 17 thus has relocatable ids, a
    // receiver, no ticket and full mode.
    for (int mix = 0; mix < 32; ++mix) {
        resetAgentOptions();
        options().idStyle = mix & 1 ? IdStyle::StaticAndRelocatable : IdStyle::Static;
        options().setFlag(OPT_COLLATION_VALUES, mix & 2);
        options().setFlag(OPT_TRACE_IDREFS, mix & 4);
        options().setFlag(OPT_CONTEXT_FLOW, mix & 8);
        options().setFlag(OPT_TICKET, !(mix & 16));
        options().traceMode = mix & 16 ? TraceMode::Full : TraceMode::NoObjectCorrelation;
        // Taken after all options are set, since it captures the conditions that both writers then
        // use.
        const Conditions c = Conditions::now();
        StackFrame f{};
        f.method = withReceiver;
        f.receiver = mix & 1 ? object : nullptr;
        f.ticket = 77;
        f.thread = thread;
        for (bool exit : {false, true}) {
            MethodRecordValues v{};
            v.thread = thread;
            v.frame = &f;
            v.stackDepth = 3;
            v.time = clockNow();
            v.overhead = 1234;
            v.collation = 9;
            v.traceId = c.I ? traceId() : "";
            char direct[kMethodRecordMax], staged[kMethodRecordMax];
            size_t n = exit ? formatMethodExit(direct, c, v) : formatMethodEntry(direct, c, v);
            StagedMethodRecord r{};
            // Resolves the ids from the frame and its nodes into plain values. The staged record
            // holds these instead of the frame pointer, so formatting it needs neither the frame
            // nor the tables.
            const MethodRecordIds ids = methodRecordIds(thread, &f);
            r.conditions = packConditions(c);
            r.exit = exit;
            r.hasReceiver = ids.hasReceiver;
            r.hasObjectRecord = ids.hasObjectRecord;
            r.threadStatic = ids.threadStatic;
            r.threadTransient = ids.threadTransient;
            r.methodStatic = ids.methodStatic;
            r.methodTransient = ids.methodTransient;
            r.classStatic = ids.classStatic;
            r.classTransient = ids.classTransient;
            r.objectStatic = ids.objectStatic;
            r.objectTransient = ids.objectTransient;
            r.stackDepth = v.stackDepth;
            r.ticket = f.ticket;
            r.collation = v.collation;
            r.time = v.time;
            r.overhead = v.overhead;
            // A new cache for every record, so the text cannot depend on seconds left by the one
            // before.
            TimeTextCache cache;
            size_t m = formatStagedRecord(staged, r, &cache);
            EXPECT_EQ(std::string(staged, m), std::string(direct, n)) << "mix " << mix << (exit ? " exit" : " entry");
        }
    }
}

TEST_F(StagingTest, ThreadsKeepTheirOrderAndEveryIdIsDefinedFirst) {
    options().setFlag(OPT_TIMESTAMPS, false);
    constexpr int kThreads = 4, kCalls = 3000;
    std::vector<IdNode *> methods;
    for (int m = 0; m < 40; ++m) methods.push_back(addMethod(0x20000 + m, cls, ("m" + std::to_string(m)).c_str(), "()V"));
    std::vector<ThreadRecord *> ts;
    for (int w = 0; w < kThreads; ++w) ts.push_back(addThread(0x40000 + w * 8, "worker"));
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            ThreadRecord *t = ts[static_cast<size_t>(w)];
            // Each thread moves to its next method every 100 calls and starts one method after its
            // neighbour, so it uses 30 of the 40. Thread 1 starts with the method that thread 0
            // reaches at call 100.
            for (int i = 0; i < kCalls; ++i) {
                // New methods keep coming: their definitions are written
                // between staged records of this and the other threads.
                call(t, methods[static_cast<size_t>((i / 100 + w) % methods.size())], 0);
                // The loop index travels as the timeout, so the check below can tell after which
                // call the wait was written.
                if (i % 97 == 0) writeMonWait(t, nullptr, static_cast<uint64_t>(i), 0);
            }
            writeThreadEnd(t);
        });
    for (auto &t : threads) t.join();
    std::vector<jtracertest::Record> rs = parsedRecords();
    std::vector<std::string> undefined = jtracertest::undefinedReferences(rs);
    EXPECT_TRUE(undefined.empty()) << undefined.size() << " undefined, first: " << undefined.front();
    // Per thread: tickets rise by one, each exit right after its entry, the
    // waits where they were written, threadEnd last.
    std::map<std::string, std::vector<const jtracertest::Record *>> byThread;
    // classDef and objAlloc are left out because whichever thread first needs an id writes its
    // definition, so their number per thread varies. The map points into rs, which must stay
    // unchanged while it is used.
    for (const auto &r : rs)
        if (r.has("threadIdRef") && r.name != "classDef" && r.name != "objAlloc") byThread[r["threadIdRef"]].push_back(&r);
    int checked = 0;
    for (ThreadRecord *t : ts) {
        const auto &mine = byThread[std::to_string(t->staticId)];
        // 6000 method records, 31 waits (i = 0, 97 and on to 2910) and one threadEnd make 6032.
        ASSERT_EQ(mine.size(), static_cast<size_t>(2 * kCalls + (kCalls + 96) / 97 + 1));
        uint32_t ticket = 0;
        int calls = 0;
        // Stops before the last record, which is checked as threadEnd after the loop; this also
        // keeps mine[k + 1] in range.
        for (size_t k = 0; k + 1 < mine.size(); ++k) {
            const jtracertest::Record &r = *mine[k];
            if (r.name == "monWait") {
                // A wait with timeout i comes after call i, when i + 1 calls have been counted:
                // timeout 97 must be found at calls == 98.
                EXPECT_EQ(std::stoi(r["timeout"]), calls - 1) << k;
                continue;
            }
            ASSERT_EQ(r.name, "methodEntry") << k;
            ASSERT_EQ(mine[k + 1]->name, "methodExit") << k;
            EXPECT_EQ(std::stoul(r["ticket"]), ++ticket);
            EXPECT_EQ((*mine[k + 1])["ticket"], r["ticket"]);
            ++calls;
            // Skips the exit just checked; the loop's own step then moves to the next record.
            ++k;
        }
        EXPECT_EQ(calls, kCalls);
        EXPECT_EQ(mine.back()->name, "threadEnd");
        ++checked;
    }
    EXPECT_EQ(checked, kThreads);
}

TEST_F(StagingTest, StopStartAndTraceEndSendWhatIsStagedFirst) {
    stagingPauseFormatter(true); // nothing leaves the rings but by a flush
    for (int i = 0; i < 10; ++i) call(thread, method, clockNow());
    // Ten calls stage an entry and an exit each, and with the formatter paused all 20 stay
    // pending.
    EXPECT_EQ(stagingPendingEvents(), 20u);
    stopCollection();
    EXPECT_EQ(stagingPendingEvents(), 0u) << "a stop sends the staged records";
    // Cleared by hand so that calls are staged again without startCollection, which is the next
    // step under test and must find records waiting.
    agentState().suspended = false;
    for (int i = 0; i < 10; ++i) call(thread, method, clockNow());
    startCollection();
    EXPECT_EQ(stagingPendingEvents(), 0u) << "a start sends the staged records";
    for (int i = 0; i < 10; ++i) call(thread, method, clockNow());
    // Another thread's staged records, too, come before the trace's end.
    ThreadRecord *worker = addThread(0x5000, "worker");
    // The worker is joined in the same statement, so its ten events are staged and its thread has
    // ended before writeTraceEnd runs.
    std::thread([&] { for (int i = 0; i < 5; ++i) call(worker, method, clockNow()); }).join();
    writeTraceEnd(thread);
    EXPECT_EQ(stagingPendingEvents(), 0u);
    std::vector<std::string> got = records();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(elementName(got.back()), "traceEnd");
    int entries = 0;
    for (const std::string &r : got) entries += elementName(r) == "methodEntry";
    // Three batches of 10 from the main thread and 5 from the worker.
    EXPECT_EQ(entries, 35);
}

TEST_F(StagingTest, AFullRingIsFormattedByItsThreadAndNothingIsLost) {
    options().setFlag(OPT_TIMESTAMPS, false);
    stagingPauseFormatter(true); // the formatter stalls
    // One and a half times the ring size in calls, at two events each, is about three rings'
    // worth, so the ring must fill more than once.
    const int calls = static_cast<int>(kStagingRingEvents) * 3 / 2 + 7;
    uint64_t most = 0;
    for (int i = 0; i < calls; ++i) {
        call(thread, method, 0);
        most = std::max(most, stagingPendingEvents());
    }
    EXPECT_LE(most, kStagingRingEvents);
    // The lower bound shows that events really gathered in the ring; if each were written at once,
    // the test would pass without ever filling it.
    EXPECT_GT(most, kStagingRingEvents / 2);
    // The formatter is still paused, so the events left in the ring must reach the file without
    // it.
    std::vector<std::string> got = records();
    uint32_t ticket = 0;
    int entries = 0;
    for (const std::string &r : got)
        if (elementName(r) == "methodEntry") {
            ++entries;
            // Tickets that run 1, 2, 3 without a gap rule out lost, doubled and reordered entries,
            // which the count alone would not.
            EXPECT_EQ(std::stoul(attribute(r, "ticket")), ++ticket);
        }
    EXPECT_EQ(entries, calls);
}

TEST_F(StagingTest, AThreadThatEndsWithStagedRecordsHasThemSent) {
    options().setFlag(OPT_TIMESTAMPS, false);
    stagingPauseFormatter(true);
    ThreadRecord *worker = addThread(0x6000, "worker");
    // The thread is gone after the join while its 200 events are still staged, so the ring's
    // contents have to outlive their writer.
    std::thread([&] { for (int i = 0; i < 100; ++i) call(worker, method, 0); }).join();
    stagingPauseFormatter(false);
    // Waiting before records() makes sure the resumed formatter does the sending, not the closing
    // of the file.
    ASSERT_TRUE(waitUntilSent(std::chrono::seconds(10)));
    int entries = 0;
    for (const std::string &r : records())
        entries += elementName(r) == "methodEntry" && attribute(r, "threadIdRef") == std::to_string(worker->staticId);
    EXPECT_EQ(entries, 100);
}

} // namespace
} // namespace jttest

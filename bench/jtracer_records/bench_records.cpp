// Trace records per second per thread: methodEntry/methodExit pairs with the
// usual attributes (static ids, times, tickets) built by the record writers
// and sent into the trace file or into a shared-memory channel, beside a
// plain snprintf-based writer of the same text sent the same ways. Prints
// ns per record and the ratios, all measured in this run (best of rounds).
//
//   bench_jtracer_records [pairs per round, default 2000000] [rounds, default 3]
//                         [all | build, default all] [file directory, default /tmp]
// ("build": only the building round, for profiling)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "clock.h"
#include "koshm.h"
#include "kotransport.h"
#include "options.h"
#include "output.h"
#include "records.h"
#include "tables.h"

using namespace jtracer;

namespace {

using Clock = std::chrono::steady_clock;

// The one class and one method that every generated record refers to. Both writers use the same
// nodes, so they emit the same ids.
struct World {
    IdNode *cls, *method;
};

// Fills the class and method tables by hand, as no VM reports classes here. The tables must exist
// before this runs, and the keys 0x1000 and 0x2000 only have to be usable as table keys.
World makeWorld() {
    ClassRecord *c = newClassRecord();
    setRecordString(&c->name, "bench/Workload");
    setRecordString(&c->sourceName, "Workload.java");
    c->flags = kClassIncluded;
    IdNode *cls = tableInsert(kClassTable, 0x1000, c);
    MethodRecord *m = newMethodRecord();
    setRecordString(&m->name, "recurse");
    setRecordString(&m->signature, "(I)I");
    // The link from method to class is what lets a writer find the class id from a frame that
    // stores only the method.
    m->classNode = cls;
    m->flags = kMethodIncluded;
    IdNode *method = tableInsert(kMethodTable, 0x2000, m);
    // Both nodes are claimed and marked defined up front, so the timed loops start with the
    // definitions already settled.
    for (IdNode *n : {cls, method}) {
        claimDefinition(n);
        markDefined(n);
    }
    return {cls, method};
}

// Creates a thread record that is already started and defined, for the same reason as the nodes in
// makeWorld(). The env value is a made-up number that only has to differ between records.
ThreadRecord *benchThread(uintptr_t env) {
    ThreadRecord *t = createThreadRecord(reinterpret_cast<void *>(env));
    t->flags |= kThreadStarted;
    claimDefinition(t->node);
    markDefined(t->node);
    return t;
}

// The writers: one entry and one exit per iteration.
void ourPairs(ThreadRecord *t, const World &w, uint64_t pairs) {
    // Each round pushes a frame and takes the depth down again at the end, so the stack stays at
    // the same level however many pairs are run.
    for (uint64_t i = 0; i < pairs; ++i) {
        StackFrame *f = pushFrame(t);
        // The method and timestamp are set before the entry is written, because a frame from
        // pushFrame() is not yet tied to a method or a time.
        f->method = w.method;
        uint64_t now = clockNow();
        f->timestamp = now;
        writeMethodEntry(t, f, now);
        writeMethodExit(t, f, clockNow());
        --t->depth;
    }
}

// The same text through snprintf (integer part and fraction of the times
// from integers, as a careful snprintf writer would).
size_t snprintfEntry(char *buf, ThreadRecord *t, const StackFrame *f, uint64_t time) {
    // The time is split into whole seconds and a nine-digit fraction. 2,000,000,007 ns prints as
    // 2.000000007; without the %09 padding it would read 2.7.
    int64_t ns = clockTicksToEpochNanos(time);
    const MethodRecord *m = methodOf(f->method);
    // snprintf returns the text length without the terminator, and the caller uses it both as the
    // size to send and as the place for a newline. The stack depth is the frame's index plus one,
    // so the outermost frame prints 1.
    return static_cast<size_t>(snprintf(buf, kRecordBufferSize,
                                        "<methodEntry threadIdRef=\"%d\" time=\"%" PRId64 ".%09" PRId64
                                        "\" methodIdRef=\"%d\" classIdRef=\"%d\" ticket=\"%u\" stackDepth=\"%d\"/>",
                                        static_cast<int>(t->staticId), ns / 1000000000, ns % 1000000000,
                                        static_cast<int>(m->staticId), static_cast<int>(classOf(m->classNode)->staticId),
                                        f->ticket, static_cast<int>(f - t->frames) + 1));
}

size_t snprintfExit(char *buf, ThreadRecord *t, const StackFrame *f, uint64_t arrival) {
    uint64_t now = clockNow();
    int64_t ns = clockTicksToEpochNanos(now);
    // The overhead is the ticks since the caller's arrival reading plus what the frame has already
    // gathered. An arrival of 1000, a reading of 1040 and a frame overhead of 10 give 50 ticks,
    // which are then turned into nanoseconds.
    uint64_t over = clockSpanToNanos(now - arrival + f->overhead);
    const MethodRecord *m = methodOf(f->method);
    return static_cast<size_t>(snprintf(buf, kRecordBufferSize,
                                        "<methodExit threadIdRef=\"%d\" methodIdRef=\"%d\" classIdRef=\"%d\" ticket=\"%u\" time=\"%" PRId64
                                        ".%09" PRId64 "\" overhead=\"%" PRIu64 ".%09" PRIu64 "\"/>",
                                        static_cast<int>(t->staticId), static_cast<int>(m->staticId),
                                        static_cast<int>(classOf(m->classNode)->staticId), f->ticket,
                                        ns / 1000000000, ns % 1000000000, over / 1000000000, over % 1000000000));
}

// Sink hands the text to outputSend(), the output layer under test. WritePerRecord bypasses it
// with one write call for each record.
enum class Send { Sink, WritePerRecord };
// Stays -1 until main opens the raw file, so a write without an open file fails and aborts the
// run.
int g_rawFd = -1;

void snprintfPairs(ThreadRecord *t, const World &w, uint64_t pairs, Send send) {
    for (uint64_t i = 0; i < pairs; ++i) {
        StackFrame *f = pushFrame(t);
        f->method = w.method;
        uint64_t now = clockNow();
        f->timestamp = now;
        // Entry and exit share the thread's one buffer, so the entry has to be sent before the
        // exit is formatted over it.
        size_t n = snprintfEntry(t->buffer, t, f, now);
        if (send == Send::Sink) outputSend(t->buffer, n);
        else {
            // The newline replaces the terminating zero at index n, which is why n + 1 bytes are
            // written.
            t->buffer[n] = '\n';
            if (::write(g_rawFd, t->buffer, n + 1) < 0) std::abort();
        }
        n = snprintfExit(t->buffer, t, f, clockNow());
        if (send == Send::Sink) outputSend(t->buffer, n);
        else {
            t->buffer[n] = '\n';
            if (::write(g_rawFd, t->buffer, n + 1) < 0) std::abort();
        }
        --t->depth;
    }
}

// ns per record of body run on `threads` threads at once, best of rounds.
double measure(int threads, uint64_t pairs, int rounds, const std::function<void(ThreadRecord *, uint64_t)> &body) {
    // Being static, the counter carries on from one call to the next, so each call works with
    // fresh thread records and never reuses an earlier env value.
    static uintptr_t nextEnv = 0x10000;
    std::vector<ThreadRecord *> records;
    for (int i = 0; i < threads; ++i) records.push_back(benchThread(nextEnv += 16));
    // A tenth of a round runs untimed on the calling thread, with the first record: 200,000 pairs
    // for the default 2,000,000.
    body(records[0], pairs / 10); // warm-up
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        std::vector<std::thread> ts;
        // The index is captured by value because the loop variable changes while the threads
        // start. Each thread gets its own record, so buffers and stacks are not shared.
        for (int i = 0; i < threads; ++i) ts.emplace_back([&, i] { body(records[static_cast<size_t>(i)], pairs); });
        for (auto &t : ts) t.join();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // Each pair makes two records, and the time is divided by one thread's share rather than
        // the total. A round of 0.2 s with 2,000,000 pairs is 50 ns per record, whether one thread
        // ran or four.
        best = std::min(best, ns / static_cast<double>(2 * pairs)); // per record per thread (wall time)
    }
    return best;
}

// Converts ns per record to millions per second as 1000 / ns: 50 ns is 20.00 M records/s. Against
// a baseline of 150 ns the last column shows 3.00x.
void line(const char *what, double ours, double baseline, const char *baseName) {
    printf("%-34s %7.1f ns/record (%5.2f M records/s per thread)  vs %7.1f ns %-27s  %.2fx faster\n", what, ours,
           1e3 / ours, baseline, baseName, baseline / ours);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t pairs = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000000;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    // The set-up order matters: the clock is calibrated before a writer converts times, and the
    // tables are created before makeWorld() inserts into them.
    clockCalibrate();
    resetAgentOptions();
    tablesCreate();
    AgentState &a = agentState();
    // The agent is not loaded through a VM here, so main sets the state that its start-up would
    // otherwise manage.
    a.suspended = false;
    a.headerWritten = true;
    World w = makeWorld();
    printf("clock: %s, %.1f ticks per microsecond; %" PRIu64 " pairs per round, best of %d\n",
           clockUsesTsc() ? "TSC" : "CLOCK_MONOTONIC", clockMhz(), pairs, rounds);

    // Building only (no sink open: the record is built and dropped).
    double buildOurs = measure(1, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { ourPairs(t, w, n); });
    double buildSnp = measure(1, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { snprintfPairs(t, w, n, Send::Sink); });
    line("build only, 1 thread", buildOurs, buildSnp, "(snprintf)");
    // Leaves before a file or channel is opened, so a profile shows only the record building.
    if (argc > 3 && std::string(argv[3]) == "build") return 0; // for profiling the builder
    std::string where = argc > 4 ? argv[4] : "/tmp";

    // Into the trace file.
    std::string dir = where + "/jtracer-bench-" + std::to_string(getpid());
    std::string file = dir + ".trcxml", raw = dir + ".raw";
    for (int threads : {1, 4}) {
        // Each writer gets its own open and close of the sink, so neither runs against a file the
        // other still has open.
        outputOpenFile(file.c_str());
        double ours = measure(threads, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { ourPairs(t, w, n); });
        outputCloseFile();
        outputOpenFile(file.c_str());
        double snp = measure(threads, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { snprintfPairs(t, w, n, Send::Sink); });
        outputCloseFile();
        std::string what = "file sink, " + std::to_string(threads) + " thread(s)";
        line(what.c_str(), ours, snp, "(snprintf, same sink)");
        // The write-per-record baseline is run with one thread only, and reuses the single-thread
        // result of our writer for its comparison.
        if (threads == 1) {
            g_rawFd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // A quarter of the pairs is enough for this slower path. The result is still
            // comparable because measure() divides by the number of pairs it was given.
            double perWrite =
                measure(1, pairs / 4, rounds, [&](ThreadRecord *t, uint64_t n) { snprintfPairs(t, w, n, Send::WritePerRecord); });
            ::close(g_rawFd);
            line("file, 1 thread", ours, perWrite, "(snprintf + write/record)");
        }
    }
    std::remove(file.c_str());
    std::remove(raw.c_str());

    // Into a shared-memory channel drained by a consumer thread.
    std::string ringName = "jtrB" + std::to_string(getpid());
    RamboHandle ring{};
    // If the ring cannot be created, the program still ends with 0, as the building and file
    // results are already printed.
    if (ossRamboCreate(ringName.c_str(), 0x4000000, 0, 0, &ring, nullptr, nullptr) != 0) {
        printf("shared-memory channel: cannot create the ring\n");
        return 0;
    }
    // Declared before the consumer thread starts, since the callback receives its address. Relaxed
    // increments suffice because the total is read only after the join.
    std::atomic<uint64_t> drained{0};
    std::thread consumer([&] {
        ossRamboFlushToFunc(&ring, [](const void *, int32_t, void *u) {
            static_cast<std::atomic<uint64_t> *>(u)->fetch_add(1, std::memory_order_relaxed);
            return 0;
        }, &drained);
    });
    // Polls until the consumer has flagged the ring as draining, so no record is sent before
    // someone is there to take it.
    while ((__atomic_load_n(&ring.controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RamboHandle *producer = nullptr;
    if (ko_attachToShm(ringName.c_str(), &producer) == 0) {
        // The channel is filled in before channelOpen is set, so the output layer never sees an
        // open channel without a handle.
        a.channel = KOTransportChannel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(producer)};
        a.channelOpen = true;
        double ours = measure(1, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { ourPairs(t, w, n); });
        double snp = measure(1, pairs, rounds, [&](ThreadRecord *t, uint64_t n) { snprintfPairs(t, w, n, Send::Sink); });
        line("shared-memory channel, 1 thread", ours, snp, "(snprintf, same channel)");
        // Closed before the drain is stopped, so nothing more is sent into a ring that is going
        // away.
        a.channelOpen = false;
    }
    ko_stopFlushingShm(&producer);
    // The consumer works on the ring until it returns, so it must be joined before the ring is
    // destroyed.
    consumer.join();
    ossRamboDestroy(&ring);
    // With the defaults each writer makes 200,000 warm-up pairs and three rounds of 2,000,000,
    // which is 12,400,000 records, or 24,800,000 for both. That is the figure to hold the drained
    // count against.
    printf("records drained from the channel: %" PRIu64 "\n", drained.load());
    return 0;
}

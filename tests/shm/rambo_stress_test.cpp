// rambo_stress_test.cpp: four producer threads in another process write
// numbered records of random lengths (1 to 1000 bytes) for about two
// seconds while this process drains; every record must arrive exactly
// once, intact and in its producer's order. One variant runs the producer
// threads in this process, where ThreadSanitizer can follow every
// synchronisation (it cannot see through another process).
//
// The in-process producers write through the consumer's own handle: the
// sanitizer keys synchronisation on virtual addresses, so with a second
// mapping of the segment the consumer's release of a chunk and a
// producer's look at the release position would be unrelated to it, and
// two producers writing a slot in successive laps would look like a race.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "shm_test_util.h"

using namespace shmtest;

namespace {

constexpr uint32_t kThreads = 4;

struct Check {
    uint32_t next[kThreads] = {};
    uint64_t records = 0, bad = 0;
    std::string firstBad;

    void take(const uint8_t *p, uint32_t length) {
        ++records;
        const uint32_t t = length > 0 ? p[0] : kThreads;
        if (t >= kThreads) return fail("unknown producer", t, length);
        const std::vector<uint8_t> want = stressRecord(t, next[t]);
        if (want.size() != length || std::memcmp(want.data(), p, length) != 0)
            return fail("unexpected record", t, length);
        ++next[t];
    }
    void fail(const char *what, uint32_t t, uint32_t length) {
        if (bad++ == 0) {
            std::ostringstream s;
            s << what << " from thread " << t << " (expected record " << (t < kThreads ? next[t] : 0)
              << "), length " << length << ", after " << records - 1 << " good records";
            firstBad = s.str();
        }
    }
};

int32_t perRecord(const void *data, int32_t length, void *user) {
    static_cast<Check *>(user)->take(static_cast<const uint8_t *>(data), static_cast<uint32_t>(length));
    return 0;
}

int32_t perBatch(const ossRamboRecord *records, uint32_t count, void *user) {
    for (uint32_t i = 0; i < count; ++i)
        static_cast<Check *>(user)->take(static_cast<const uint8_t *>(records[i].data), records[i].length);
    return 0;
}

struct Case {
    uint32_t ringSize;
    bool batch;
    bool inProcess;
    bool batchedWriters = false;
};


// The helper's producer threads, run here on the consumer's handle (one
// mapping, see above); the drain ends when they are done.
void produceHere(RamboHandle *h, uint32_t written[kThreads], bool batched) {
    std::vector<std::thread> workers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (uint32_t t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            uint32_t k = 0;
            while (std::chrono::steady_clock::now() < until) {
                if (batched) {
                    const uint32_t next = writeStressBatch(h, t, k);
                    if (next == k) break;
                    k = next;
                    continue;
                }
                std::vector<uint8_t> r = stressRecord(t, k);
                if (ossRamboMultiSlotCopy(h, r.data(), static_cast<uint32_t>(r.size())) != 0) break;
                ++k;
            }
            written[t] = k;
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(0, ossRamboAutoFlusherStop(h));
}

class ShmRamboStress : public ::testing::TestWithParam<Case> {};

TEST_P(ShmRamboStress, everyRecordArrivesOnceIntactAndInOrder) {
    const std::string name = uniqueName("s");
    RamboHandle h{};
    ASSERT_EQ(0, ossRamboCreate(name.c_str(), GetParam().ringSize, 0, 0, &h, nullptr, nullptr));
    Check check;
    Consumer consumer(&h, [&] {
        return GetParam().batch ? ossRamboFlushToBatchFunc(&h, perBatch, &check)
                                : ossRamboFlushToFunc(&h, perRecord, &check);
    });
    consumer.waitDraining();
    uint32_t written[kThreads] = {};
    if (GetParam().inProcess) {
        produceHere(&h, written, GetParam().batchedWriters);
    } else {
        Helper producer({GetParam().batchedWriters ? "produce-batches" : "produce", name,
                         std::to_string(kThreads), "2000"});
        for (uint32_t t = 0; t < kThreads; ++t) {
            std::istringstream line(producer.readLine());
            std::string word;
            uint32_t id = 0;
            line >> word >> id >> written[t];
            EXPECT_EQ(t, id);
        }
        EXPECT_EQ(0, producer.wait());
    }
    EXPECT_EQ(0, consumer.join());
    EXPECT_EQ(0u, check.bad) << check.firstBad;
    uint64_t total = 0;
    for (uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(written[t], check.next[t]) << "thread " << t;
        total += written[t];
    }
    EXPECT_EQ(total, check.records);
    EXPECT_GT(total, 1000u);
    RecordProperty("records", std::to_string(total));
    EXPECT_EQ(0u, reinterpret_cast<ossRamboStatus *>(reinterpret_cast<uint8_t *>(h.controlBlock) +
                                                     h.controlBlock->statusOffset)->overflow);
    EXPECT_EQ(0, ossRamboDestroy(&h));
    EXPECT_FALSE(shmObjectExists(name));
}

INSTANTIATE_TEST_SUITE_P(Rings, ShmRamboStress,
                         ::testing::Values(Case{0x20000, false, false}, Case{0x100000, true, false},
                                           Case{0x100000, false, true}, Case{0x20000, true, false, true},
                                           Case{0x40000, false, true, true}),
                         [](const auto &info) {
                             return std::string(info.param.inProcess ? "threads_" : "process_") +
                                    (info.param.batchedWriters ? "batchwriters_" : "") +
                                    (info.param.batch ? "batch_" : "records_") +
                                    std::to_string(info.param.ringSize / 1024) + "KiB";
                         });

}  // namespace

// rambo_writers_test.cpp: writers that defer publication: zero-length slots
// are skipped by the consumer, what a thread that fell silent wrote reaches
// the consumer without a stop, records keep their order per thread and
// across threads, and a writer of the documented layout mixes in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "shm_test_util.h"

using namespace shmtest;

namespace {

struct Collected {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> records;
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
};

int32_t collect(const void *data, int32_t length, void *user) {
    auto *out = static_cast<Collected *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    std::lock_guard<std::mutex> lock(out->mutex);
    out->records.emplace_back(p, p + length);
    return 0;
}

class ShmRamboWriters : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = uniqueName("u");
        ASSERT_EQ(0, ossRamboCreate(name_.c_str(), 0x100000, 0, 0, &h_, nullptr, nullptr));
    }
    void TearDown() override {
        EXPECT_EQ(0, ossRamboDestroy(&h_));
        EXPECT_FALSE(shmObjectExists(name_));
    }
    ossRamboChunkHeader &chunk(uint32_t c) {
        return reinterpret_cast<ossRamboChunkHeader *>(reinterpret_cast<uint8_t *>(h_.controlBlock) + 256)[c];
    }
    uint8_t *slot(uint32_t i) { return static_cast<uint8_t *>(ossRamboGetData(&h_)) + static_cast<size_t>(i) * 32; }

    std::string name_;
    RamboHandle h_{};
};

// A slot whose length word is 0 holds no record: a consumer steps over it
// to the next slot.
TEST_F(ShmRamboWriters, zeroLengthSlotsArePaddingTheConsumerSkips) {
    const std::vector<uint8_t> a = makeRecord(1, 0, 40), b = makeRecord(1, 1, 10);
    const uint32_t la = 40, lb = 10, zero = 0;
    std::memcpy(slot(0), &la, 4);
    std::memcpy(slot(0) + 4, a.data(), 40);  // slots 0-1
    for (uint32_t i = 2; i < 5; ++i) std::memcpy(slot(i), &zero, 4);
    std::memcpy(slot(5), &lb, 4);
    std::memcpy(slot(5) + 4, b.data(), 10);
    chunk(0).bitmap[0] = 0x3F;
    chunk(0).filled = 6;
    h_.controlBlock->slotCounter = 6;
    Collected got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(2u, got.records.size());
    EXPECT_EQ(a, got.records[0]);
    EXPECT_EQ(b, got.records[1]);
}

// A thread writes a burst fast enough to defer publication, with now and
// then a record that spans chunks, then stays alive and silent. Every
// record reaches the consumer, in order, while the thread is idle: its last
// pieces are published for it.
TEST_F(ShmRamboWriters, aBurstThenSilenceArrivesWithoutAStopAndInOrder) {
    Collected got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    constexpr uint32_t kRecords = 3001;
    auto lengthOf = [](uint32_t i) { return i % 100 == 99 ? 5000u : 100u + i % 7; };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kRecords; ++i) {
            std::vector<uint8_t> r = makeRecord(2, i, lengthOf(i));
            ASSERT_EQ(0, ossRamboMultiSlotCopy(&h_, r.data(), static_cast<uint32_t>(r.size())));
        }
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < kRecords && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t arrived = got.size();
    done = true;
    writer.join();
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(kRecords, arrived) << "records held back while their writer was idle";
    ASSERT_EQ(kRecords, got.records.size());
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(makeRecord(2, i, lengthOf(i)), got.records[i]) << i;
}

// One thread writes a definition, then tells another, which writes a use:
// the definition always arrives first (records lie in the order their
// copies began, also when both threads write fast enough to defer).
TEST_F(ShmRamboWriters, aRecordWrittenAfterAnotherThreadsRecordArrivesAfterIt) {
    Collected got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    constexpr uint32_t kPairs = 3000;
    std::atomic<uint32_t> defined{0};
    std::thread user([&] {
        for (uint32_t i = 0; i < kPairs; ++i) {
            while (defined.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            std::vector<uint8_t> r = makeRecord(10, i, 30);
            ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 30));
        }
    });
    for (uint32_t i = 0; i < kPairs; ++i) {
        std::vector<uint8_t> r = makeRecord(9, i, 60);
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 60));
        defined.store(i + 1, std::memory_order_release);
    }
    user.join();
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(2 * kPairs, got.records.size());
    uint32_t defs = 0, uses = 0;
    for (const auto &rec : got.records) {
        if (rec.size() == 60) {
            ASSERT_EQ(makeRecord(9, defs, 60), rec);
            ++defs;
        } else {
            ASSERT_EQ(makeRecord(10, uses, 30), rec);
            ASSERT_LT(uses, defs) << "use " << uses << " arrived before its definition";
            ++uses;
        }
    }
}

// A thread's pieces on two handles are kept apart, and releasing one
// handle publishes its pieces while the other's go on.
TEST_F(ShmRamboWriters, aThreadDefersPerHandle) {
    const std::string otherName = name_ + "o";
    RamboHandle other{};
    ASSERT_EQ(0, ossRamboCreate(otherName.c_str(), 0x40000, 0, 0, &other, nullptr, nullptr));
    Collected mine, theirs;
    Consumer a(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &mine); });
    Consumer b(&other, [&] { return ossRamboFlushToFunc(&other, collect, &theirs); });
    a.waitDraining();
    b.waitDraining();
    for (uint32_t i = 0; i < 200; ++i) {
        std::vector<uint8_t> r = makeRecord(3, i, 60);
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 60));
        r = makeRecord(4, i, 70);
        ASSERT_EQ(0, ossRamboSlotCopy(&other, r.data(), 70));
    }
    EXPECT_EQ(0, ossRamboDestroy(&other));  // stops its drain, publishes its pieces first
    EXPECT_EQ(0, b.join());
    EXPECT_FALSE(shmObjectExists(otherName));
    ASSERT_EQ(200u, theirs.records.size());
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(makeRecord(4, i, 70), theirs.records[i]) << i;
    for (uint32_t i = 200; i < 300; ++i) {
        std::vector<uint8_t> r = makeRecord(3, i, 60);
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 60));
    }
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, a.join());
    ASSERT_EQ(300u, mine.records.size());
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(makeRecord(3, i, 60), mine.records[i]) << i;
}

// A writer that follows the documented layout only (one add on the slot
// counter per record, then the bytes, the bits and the filled count) writes
// beside a thread that defers: both streams arrive whole and in order.
TEST_F(ShmRamboWriters, anIndependentWriterInterleavesWithADeferringOne) {
    Collected got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    ossRamboCB *cb = h_.controlBlock;
    auto *data = static_cast<uint8_t *>(ossRamboGetData(&h_));
    auto independent = [&](uint32_t i) {
        std::vector<uint8_t> r = makeRecord(8, i, 40);  // two slots
        const uint32_t length = 40, n = 2;
        const uint32_t start = __atomic_fetch_add(&cb->slotCounter, n, __ATOMIC_ACQ_REL) % cb->totalSlots;
        std::memcpy(data + start * 32, &length, 4);
        std::memcpy(data + start * 32 + 4, r.data(), length);
        for (uint32_t k = start; k < start + n; ++k) {  // within the first lap: no wrap
            ossRamboChunkHeader &ch = chunk(k / 4096);
            __atomic_fetch_or(&ch.bitmap[(k % 4096) / 32], 1u << (k % 32), __ATOMIC_RELEASE);
            __atomic_fetch_add(&ch.filled, 1, __ATOMIC_RELEASE);
        }
    };
    std::thread other([&] {
        for (uint32_t i = 0; i < 1000; ++i) independent(i);
    });
    for (uint32_t i = 0; i < 2000; ++i) {
        std::vector<uint8_t> r = makeRecord(7, i, 100);
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 100));
    }
    other.join();
    ASSERT_LT(cb->slotCounter, cb->totalSlots) << "the test stays within one lap";
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    uint32_t next[2] = {0, 0};
    for (const auto &rec : got.records) {
        const uint32_t w = rec.size() == 100 ? 0 : 1;
        ASSERT_EQ(makeRecord(w == 0 ? 7 : 8, next[w], w == 0 ? 100 : 40), rec) << "writer " << w;
        ++next[w];
    }
    EXPECT_EQ(2000u, next[0]);
    EXPECT_EQ(1000u, next[1]);
}

// A process that wrote through a handle forks; the child (whose closer
// thread did not survive the fork) writes a burst through the inherited
// mapping and falls silent: its last pieces still reach the consumer.
TEST_F(ShmRamboWriters, aForkedChildsLastPiecesArePublished) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer ends a forked child of a threaded process that starts a thread";
#endif
    Collected got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    for (uint32_t i = 0; i < 100; ++i) {
        std::vector<uint8_t> r = makeRecord(5, i, 50);
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, r.data(), 50));
    }
    int done[2];
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    if (child == 0) {
        for (uint32_t i = 100; i < 1100; ++i) {
            std::vector<uint8_t> r = makeRecord(5, i, 50);
            if (ossRamboSlotCopy(&h_, r.data(), 50) != 0) _exit(1);
        }
        char x;
        if (read(done[0], &x, 1) < 0) _exit(2);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < 1100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t arrived = got.size();
    ASSERT_EQ(1, write(done[1], "d", 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(done[0]);
    close(done[1]);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(1100u, arrived);
    for (uint32_t i = 0; i < 1100; ++i) ASSERT_EQ(makeRecord(5, i, 50), got.records[i]) << i;
}

}  // namespace

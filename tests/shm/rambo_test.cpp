// rambo_test.cpp: the ring buffer: sizes and layout, slot use, wraps,
// overwriting, drains that end (stop, producer gone, failing callback),
// descriptor drains, dumps, stop races and channel lifetime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "shm_test_util.h"

using namespace shmtest;

namespace {

using Records = std::vector<std::vector<uint8_t>>;

int32_t collect(const void *data, int32_t length, void *user) {
    auto *out = static_cast<Records *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    out->emplace_back(p, p + length);
    return 0;
}

class ShmRambo : public ::testing::Test {
protected:
    void SetUp() override { name_ = uniqueName("r"); }
    void TearDown() override {
        if (h_.controlBlock != nullptr) {
            EXPECT_EQ(0, ossRamboDestroy(&h_));
        }
        EXPECT_FALSE(shmObjectExists(name_)) << "channel left behind";
    }

    void create(uint32_t size) { ASSERT_EQ(0, ossRamboCreate(name_.c_str(), size, 0, 0, &h_, nullptr, nullptr)); }
    ossRamboCB &cb() { return *h_.controlBlock; }
    ossRamboChunkHeader &chunk(uint32_t c) {
        return reinterpret_cast<ossRamboChunkHeader *>(reinterpret_cast<uint8_t *>(h_.controlBlock) + 256)[c];
    }
    ossRamboStatus &status() {
        return *reinterpret_cast<ossRamboStatus *>(reinterpret_cast<uint8_t *>(h_.controlBlock) + cb().statusOffset);
    }
    uint32_t counter() { return __atomic_load_n(&cb().slotCounter, __ATOMIC_ACQUIRE); }
    uint32_t flags() { return __atomic_load_n(&cb().flags, __ATOMIC_ACQUIRE); }

    void write(uint32_t index, uint32_t length) {
        std::vector<uint8_t> r = makeRecord(1, index, length);
        ASSERT_EQ(0, ossRamboMultiSlotCopy(&h_, r.data(), length));
    }

    // Drains what the channel holds now: starts a consumer, stops it.
    int32_t drainNow(Records &out) {
        Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &out); });
        c.waitDraining();
        EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
        return c.join();
    }

    std::string name_;
    RamboHandle h_{};
};

TEST_F(ShmRambo, sizesAreCheckedAndRoundedToPowersOfTwo) {
    const struct { uint32_t size; int32_t rc; uint32_t chunks; } cases[] = {
        {0x30000, 0, 1}, {0x20000, 0, 1}, {0x100000, 0, 8}, {0x17FFFF, 0, 8},
        {0x1FFFF, RAMBO_ERR_SIZE, 0}, {0, RAMBO_ERR_SIZE, 0}, {0x40000001, RAMBO_ERR_SIZE, 0}};
    for (const auto &c : cases) {
        RamboHandle h{};
        ASSERT_EQ(c.rc, ossRamboCreate(name_.c_str(), c.size, 0, 0, &h, nullptr, nullptr)) << c.size;
        if (c.rc != 0) continue;
        EXPECT_EQ(c.chunks, h.controlBlock->chunks);
        EXPECT_EQ(c.chunks * 4096, h.controlBlock->totalSlots);
        EXPECT_EQ(c.chunks * 0x20000, ossRamboGetDataSize(&h));
        EXPECT_EQ(0, std::memcmp(h.controlBlock->eyeCatcher, "RAMBOCB!", 8));
        EXPECT_STREQ(name_.c_str(), h.controlBlock->name);
        EXPECT_EQ(RAMBO_FLAG_VALID, h.controlBlock->flags);
        EXPECT_EQ(0, ossRamboDestroy(&h));
    }
    RamboHandle h{};
    EXPECT_EQ(RAMBO_ERR_NO_NAME, ossRamboCreate(nullptr, 0x20000, 0, 0, &h, nullptr, nullptr));
    EXPECT_EQ(RAMBO_ERR_NO_HANDLE, ossRamboCreate(name_.c_str(), 0x20000, 0, 0, nullptr, nullptr, nullptr));
}

TEST_F(ShmRambo, concurrentCreationsEachGetTheirOwnSize) {
    // Each creation empties the process's size table: that must not
    // change the size another thread's creation is making.
    constexpr int kChannels = 8;
    RamboHandle handles[kChannels] = {};
    int32_t rc[kChannels] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i)
        threads.emplace_back([&, i] {
            const std::string n = name_ + "c" + std::to_string(i);
            rc[i] = ossRamboCreate(n.c_str(), 0x20000u << (i % 4), 0, 0, &handles[i], nullptr, nullptr);
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kChannels; ++i) {
        ASSERT_EQ(0, rc[i]) << i;
        EXPECT_EQ(1u << (i % 4), handles[i].controlBlock->chunks) << i;
        EXPECT_EQ(0, ossRamboDestroy(&handles[i]));
        EXPECT_FALSE(shmObjectExists(name_ + "c" + std::to_string(i)));
    }
}

TEST_F(ShmRambo, partsFollowTheControlBlockInOrder) {
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, ossRamboCreate(name_.c_str(), 0x40000, 10, 6, &h_, &a, &b));
    auto *base = reinterpret_cast<uint8_t *>(h_.controlBlock);
    EXPECT_EQ(256u, cb().chunkHeaderOffset);
    EXPECT_EQ(2u * 528, cb().chunkHeaderSize);
    EXPECT_EQ(256u + 1056, cb().areaAOffset);
    EXPECT_EQ(base + cb().areaAOffset, a);
    EXPECT_EQ(256u + 1056 + 12, cb().statusOffset);
    EXPECT_EQ(cb().statusOffset + 24, cb().areaBOffset);
    EXPECT_EQ(base + cb().areaBOffset, b);
    EXPECT_EQ(cb().areaBOffset + 8, cb().dataOffset);
    EXPECT_EQ(base + cb().dataOffset, ossRamboGetData(&h_));
    EXPECT_EQ(0, std::memcmp(chunk(1).eyeCatcher, "RAMBOCH!", 8));
    EXPECT_EQ(0, std::memcmp(status().eyeCatcher, "RAMBOST!", 8));
    EXPECT_EQ(8u, status().sizeB);
    EXPECT_EQ(0x40000u, status().dataSize);
    EXPECT_EQ(1u, status().one);
    EXPECT_EQ(0u, status().overflow);
}

TEST_F(ShmRambo, payloadLengthDecidesTheSlotsTaken) {
    create(0x20000);
    const struct { uint32_t length, slots; } cases[] = {
        {1, 1}, {28, 1}, {29, 2}, {60, 2}, {61, 3}, {4092, 128}, {4093, 129}};
    uint32_t index = 0;
    for (const auto &c : cases) {
        const uint32_t before = counter();
        write(index++, c.length);
        EXPECT_EQ(c.slots, counter() - before) << c.length;
    }
    EXPECT_EQ(0, ossRamboSlotCopy(&h_, "x", 0));
    EXPECT_EQ(counter(), chunk(0).filled);
    Records got;
    ASSERT_EQ(0, drainNow(got));
    ASSERT_EQ(std::size(cases), got.size());
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(makeRecord(1, i, cases[i].length), got[i]) << i;
}

// A batch takes one reservation but lays its records out exactly as
// single copies would: the slots hold the same bytes, across a chunk end.
TEST_F(ShmRambo, aBatchLaysOutItsRecordsAsSingleCopiesWould) {
    RamboHandle single{};
    const std::string other = name_ + "s";
    create(0x40000);
    ASSERT_EQ(0, ossRamboCreate(other.c_str(), 0x40000, 0, 0, &single, nullptr, nullptr));
    cb().slotCounter = single.controlBlock->slotCounter = 4090;  // the batch runs into chunk 1
    chunk(0).filled = 4090;
    Records records;
    std::vector<ossRamboRecord> batch;
    for (uint32_t i = 0; i < 40; ++i) records.push_back(makeRecord(3, i, 1 + (i * 37) % 300));
    records.push_back({});  // empty: skipped
    for (const auto &rec : records) {
        batch.push_back({rec.data(), static_cast<uint32_t>(rec.size())});
        if (!rec.empty()) {
            ASSERT_EQ(0, ossRamboMultiSlotCopy(&single, rec.data(), static_cast<uint32_t>(rec.size())));
        }
    }
    const uint32_t before = counter();
    ASSERT_EQ(0, ossRamboBatchCopy(&h_, batch.data(), static_cast<uint32_t>(batch.size())));
    EXPECT_EQ(single.controlBlock->slotCounter, counter());
    const uint32_t slots = counter() - before;
    for (uint32_t k = 0; k < slots; ++k) {
        const uint32_t s = (before + k) % 8192;
        ASSERT_EQ(0, std::memcmp(static_cast<uint8_t *>(ossRamboGetData(&h_)) + s * 32,
                                 static_cast<uint8_t *>(ossRamboGetData(&single)) + s * 32, 32)) << k;
    }
    EXPECT_EQ(4096u, chunk(0).filled);
    EXPECT_EQ(slots - 6, chunk(1).filled);
    std::vector<uint8_t> big(0x40000);
    ossRamboRecord bad[2] = {{big.data(), 10}, {big.data(), 0x40000 - 3}};
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboBatchCopy(&h_, bad, 2));
    EXPECT_EQ(slots, counter() - before) << "nothing written";
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboBatchCopy(nullptr, bad, 1));
    EXPECT_EQ(0, ossRamboDestroy(&single));
}

TEST_F(ShmRambo, badRecordsAreRefused) {
    create(0x20000);
    std::vector<uint8_t> big(0x20000);
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboMultiSlotCopy(&h_, big.data(), 0x20000 - 3));
    EXPECT_EQ(0, ossRamboMultiSlotCopy(&h_, big.data(), 0x20000 - 4));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboSlotCopy(&h_, nullptr, 4));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboSlotCopy(nullptr, big.data(), 4));
    EXPECT_EQ(4096u, counter());
}

// The record reserved at the last slot of the last chunk continues at slot
// 0 of chunk 0. The counters are set as a running drain would leave them.
TEST_F(ShmRambo, recordWrapsFromTheLastSlotToTheFirst) {
    create(0x40000);
    cb().slotCounter = 8191;
    chunk(1).filled = 4095;
    chunk(1).drained = 4095;
    Records got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    write(0, 100);  // slots 8191, 0, 1, 2
    write(1, 20);   // slot 3
    EXPECT_EQ(8196u, counter());
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(makeRecord(1, 0, 100), got[0]);
    EXPECT_EQ(makeRecord(1, 1, 20), got[1]);
}

TEST_F(ShmRambo, withoutAConsumerOlderDataIsOverwritten) {
    create(0x40000);  // 8192 slots
    for (uint32_t i = 0; i < 10000; ++i) {
        uint32_t rec[7] = {i};
        ASSERT_EQ(0, ossRamboSlotCopy(&h_, rec, sizeof rec));
    }
    EXPECT_EQ(4096u + 1808u, chunk(0).filled);
    Records got;
    ASSERT_EQ(0, drainNow(got));
    EXPECT_EQ(1u, status().overflow);
    // Chunk 1 (the older lap) first, then what chunk 0 got in the newer lap.
    ASSERT_EQ(4096u + 1808u, got.size());
    for (uint32_t k = 0; k < got.size(); ++k) {
        uint32_t seq;
        std::memcpy(&seq, got[k].data(), 4);
        ASSERT_EQ(4096 + k, seq) << k;
    }
}

// A consumer that is alive but releases nothing (its callback does not
// return): the first record that finds the ring full waits the bound and is
// dropped; every later one, of any thread, is dropped at once while the
// release position stands still; once the consumer releases again, records
// are written and delivered as before.
struct HeldConsumer {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    Records got;
};

int32_t heldCollect(const void *data, int32_t length, void *user) {
    auto *h = static_cast<HeldConsumer *>(user);
    std::unique_lock<std::mutex> guard(h->lock);
    h->changed.wait(guard, [&] { return h->open; });
    const auto *p = static_cast<const uint8_t *>(data);
    h->got.emplace_back(p, p + length);
    h->changed.notify_all();
    return 0;
}

TEST_F(ShmRambo, aStalledConsumerCostsOneWaitThenRecordsAreDroppedAtOnceUntilItReleases) {
    create(0x20000);  // one chunk: 1024 records of 100 bytes
    HeldConsumer held;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, heldCollect, &held); });
    c.waitDraining();
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 2000; ++i) write(i, 100);
    std::thread other([&] {
        for (uint32_t i = 0; i < 100; ++i) {
            std::vector<uint8_t> r = makeRecord(2, i, 100);
            EXPECT_EQ(0, ossRamboMultiSlotCopy(&h_, r.data(), 100));
        }
    });
    other.join();
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(976u + 100u, __atomic_load_n(&cb().droppedRecords, __ATOMIC_ACQUIRE)) << "all that found no room";
    // One wait of the 5 s bound, not one per record.
    EXPECT_LT(spent, std::chrono::seconds(8));
    const uint32_t stalledRelease = __atomic_load_n(&cb().releasePosition, __ATOMIC_ACQUIRE);
    {
        std::unique_lock<std::mutex> guard(held.lock);
        held.open = true;
        held.changed.notify_all();
        ASSERT_TRUE(held.changed.wait_for(guard, std::chrono::seconds(20), [&] { return held.got.size() >= 1024; }));
    }
    // The chunk is released once its last record was taken, a moment after.
    for (int i = 0; i < 2000 && __atomic_load_n(&cb().releasePosition, __ATOMIC_ACQUIRE) == stalledRelease; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(stalledRelease, __atomic_load_n(&cb().releasePosition, __ATOMIC_ACQUIRE));
    // Released: room again, and records are written, not dropped.
    for (uint32_t i = 0; i < 10; ++i) write(3000 + i, 100);
    EXPECT_EQ(1076u, __atomic_load_n(&cb().droppedRecords, __ATOMIC_ACQUIRE));
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    ASSERT_EQ(0, c.join());
    ASSERT_EQ(1034u, held.got.size());
    EXPECT_EQ(makeRecord(1, 1023, 100), held.got[1023]);
    EXPECT_EQ(makeRecord(1, 3000, 100), held.got[1024]);
}

class ShmRamboProducerGone : public ShmRambo, public ::testing::WithParamInterface<const char *> {};

// The drain notices within a few seconds that its producer detached or
// died, delivers the partly filled chunk and ends with 0.
TEST_P(ShmRamboProducerGone, partialChunkIsDeliveredAndTheDrainEnds) {
    create(0x20000);
    Records got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    Helper producer({"write", name_, GetParam(), "10", "100", "3000"});
    EXPECT_EQ("written", producer.readLine());
    EXPECT_EQ(0, producer.wait());
    EXPECT_EQ(0, c.join());
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(makeRecord(1, 0, 10), got[0]);
    EXPECT_EQ(makeRecord(1, 1, 100), got[1]);
    EXPECT_EQ(makeRecord(1, 2, 3000), got[2]);
    EXPECT_EQ(1, ko_getShmAttachCount(&h_));
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
}

INSTANTIATE_TEST_SUITE_P(Ends, ShmRamboProducerGone, ::testing::Values("detach", "exit"));

struct FailAt {
    uint32_t calls = 0, failAt;
    Records got;
};

int32_t failing(const void *data, int32_t length, void *user) {
    auto *f = static_cast<FailAt *>(user);
    if (++f->calls == f->failAt) return 7;
    const auto *p = static_cast<const uint8_t *>(data);
    f->got.emplace_back(p, p + length);
    return 0;
}

TEST_F(ShmRambo, failingCallbackEndsTheDrainAndLeavesTheRestForTheNext) {
    create(0x20000);
    for (uint32_t i = 0; i < 6; ++i) write(i, 40 + i);
    FailAt f;
    f.failAt = 4;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, failing, &f); });
    // The drain waits for a full chunk, then delivers a partial one after
    // about a second; the fourth record fails it.
    EXPECT_EQ(RAMBO_ERR_DELIVERY, c.join());
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
    ASSERT_EQ(3u, f.got.size());

    write(6, 46);
    Records rest;
    ASSERT_EQ(0, drainNow(rest));
    ASSERT_EQ(4u, rest.size()) << "resumes at the failed record, nothing twice";
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(makeRecord(1, i + 3, 43 + i), rest[i]);
}

class ShmRamboDescriptor : public ShmRambo, public ::testing::WithParamInterface<int32_t> {};

// A producer process writes records of many sizes; the drain writes their
// payloads back to back to a socket (mode 2) or a pipe (write mode).
TEST_P(ShmRamboDescriptor, payloadsArriveBackToBack) {
    create(0x40000);
    int fds[2];
    if (GetParam() == RAMBO_FD_SOCKET) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    } else {
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    }
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
    });
    Consumer c(&h_, [&] { return ossRamboFlushToFD(&h_, fds[1], GetParam()); });
    c.waitDraining();
    std::vector<std::string> args = {"write", name_, "stop"};
    std::string expected;
    for (uint32_t i = 0; i < 600; ++i) {
        const uint32_t len = 1 + (i * 997) % 5000;
        args.push_back(std::to_string(len));
        std::vector<uint8_t> r = makeRecord(1, i, len);
        expected.append(r.begin(), r.end());
    }
    Helper producer(args);
    EXPECT_EQ("written", producer.readLine());
    EXPECT_EQ(0, producer.wait());
    EXPECT_EQ(0, c.join());
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(expected.size(), received.size());
    EXPECT_TRUE(expected == received);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShmRamboDescriptor, ::testing::Values(RAMBO_FD_SOCKET, 0));

TEST_F(ShmRambo, aClosedPeerEndsADescriptorDrainWithAFailure) {
    create(0x20000);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    close(fds[0]);
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(0, ossRamboSlotCopy(&h_, &i, 4));
    EXPECT_EQ(RAMBO_ERR_DELIVERY, ossRamboFlushToFD(&h_, fds[1], RAMBO_FD_SOCKET));
    close(fds[1]);
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboFlushToFD(&h_, -1, 0));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboFlushToFunc(&h_, nullptr, nullptr));
}

TEST_F(ShmRambo, dumpWritesStatusAreaBAndWrittenSlotsOldestFirst) {
    void *b = nullptr;
    ASSERT_EQ(0, ossRamboCreate(name_.c_str(), 0x20000, 0, 8, &h_, nullptr, &b));
    std::memcpy(b, "AREA-B!!", 8);
    cb().slotCounter = 4094;  // the next record wraps from the chunk's end
    chunk(0).filled = 4094;   // as the slots before it had been written
    write(0, 70);             // slots 4094, 4095, 0
    write(1, 10);             // slot 1
    const std::string path = ::testing::TempDir() + name_ + ".dump";
    ASSERT_EQ(0, ossRamboFlush(&h_, path.c_str()));
    std::ifstream in(path, std::ios::binary);
    std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    ASSERT_EQ(24u + 8 + 4 * 32, dump.size());
    EXPECT_EQ(0, std::memcmp(dump.data(), &status(), 24));
    EXPECT_EQ("AREA-B!!", dump.substr(24, 8));
    // From slot 2 (counter mod 4096) once round: 4094, 4095, then 0, 1.
    const auto *data = static_cast<const char *>(ossRamboGetData(&h_));
    EXPECT_EQ(std::string(data + 4094 * 32, 64), dump.substr(32, 64));
    EXPECT_EQ(std::string(data, 64), dump.substr(96, 64));
    EXPECT_EQ(0u, flags() & RAMBO_FLAG_DUMP);

    EXPECT_EQ(OSS_ERR_INVALID, ossRamboFlush(&h_, ""));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboFlush(&h_, nullptr));
    EXPECT_EQ(RAMBO_ERR_DELIVERY, ossRamboFlush(&h_, "/nonexistent-dir/x/dump"));
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
}

TEST_F(ShmRambo, aRunningDrainExcludesDumpsAndOtherConsumers) {
    create(0x20000);
    write(0, 50);
    Records got;
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &got); });
    c.waitDraining();
    const std::string path = ::testing::TempDir() + name_ + ".dump";
    EXPECT_EQ(RAMBO_ERR_DRAINING, ossRamboFlush(&h_, path.c_str()));
    Records other;
    EXPECT_EQ(RAMBO_ERR_DRAINING, ossRamboFlushToFunc(&h_, collect, &other));
    EXPECT_EQ(RAMBO_ERR_DRAINING, ossRamboFlushToFD(&h_, 1, 0));
    EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    EXPECT_EQ(0, c.join());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(makeRecord(1, 0, 50), got[0]);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
}

// A stop request that meets a drain ending by itself must neither hang nor
// leave the stop flag behind (the flag word is shared by both).
TEST_F(ShmRambo, stopRacingTheEndOfADrainLeavesCleanFlags) {
    create(0x20000);
    for (int round = 0; round < 200; ++round) {
        // A full chunk is drained at once and the failing callback ends the
        // drain straight away, while the stopper races it.
        for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(0, ossRamboSlotCopy(&h_, &i, 4));
        FailAt f;
        f.failAt = 1;
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) {
            }
            ossRamboAutoFlusherStop(&h_);
        });
        Consumer c(&h_, [&] {
            go = true;
            return ossRamboFlushToFunc(&h_, failing, &f);
        });
        c.join();
        stopper.join();
        ASSERT_EQ(RAMBO_FLAG_VALID, flags()) << round;
        Records got;
        ASSERT_EQ(0, drainNow(got));  // empties the channel for the next round
        ASSERT_EQ(4096u, got.size());
    }
}

TEST_F(ShmRambo, attachCountReportsAGoneProducerAsOne) {
    create(0x20000);
    ossIPCMemHandle *seg = h_.segment;
    {
        Helper agent({"attach", name_, "1974"});
        ASSERT_EQ("rc 0", agent.readLine());
        agent.readLine();
        EXPECT_EQ(2, ko_getShmAttachCount(&h_));
        agent.killNow();
        agent.wait();
        EXPECT_EQ(2u, attachCount(seg)) << "nobody detached";
        EXPECT_EQ(1, ko_getShmAttachCount(&h_));
    }
    EXPECT_EQ(0, ko_setShmAttachCount(&h_, 1));
    EXPECT_EQ(1u, attachCount(seg));
    EXPECT_EQ(-1, ko_getShmAttachCount(nullptr));
    EXPECT_EQ(OSS_ERR_INVALID, ko_setShmAttachCount(nullptr, 1));
}

TEST_F(ShmRambo, destroyedChannelCannotBeAttached) {
    create(0x20000);
    RamboHandle *agent = nullptr;
    ASSERT_EQ(0, ko_attachToShm(name_.c_str(), &agent));
    EXPECT_EQ(h_.controlBlock->totalSlots, agent->controlBlock->totalSlots);
    EXPECT_EQ(0, ko_stopFlushingShm(&agent));
    EXPECT_EQ(nullptr, agent);
    EXPECT_EQ(0, ossRamboDestroy(&h_));
    EXPECT_EQ(nullptr, h_.controlBlock);
    EXPECT_FALSE(shmObjectExists(name_));
    EXPECT_EQ(RAMBO_ERR_NOT_VALID, ossRamboDestroy(&h_));
    EXPECT_EQ(RAMBO_ERR_NO_HANDLE, ossRamboDestroy(nullptr));

    EXPECT_EQ(OSS_ERR_NO_SEGMENT, ko_attachToShm(name_.c_str(), &agent));
    ASSERT_NE(nullptr, agent) << "the handle is returned even when attaching fails";
    EXPECT_EQ(0, ossRamboSlotCopy(agent, "x", 0));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboSlotCopy(agent, "x", 1));
    EXPECT_EQ(0, ko_stopFlushingShm(&agent));
    EXPECT_EQ(nullptr, agent);
    EXPECT_EQ(0, ko_stopFlushingShm(&agent));
    EXPECT_EQ(RAMBO_ERR_NO_NAME, ko_attachToShm(nullptr, &agent));
}

TEST_F(ShmRambo, aChannelLeftByGoneProcessesIsReplacedALiveOneIsNot) {
    {
        Helper gone({"abandon", name_});
        ASSERT_EQ("rc 0", gone.readLine());
        EXPECT_EQ(0, gone.wait());
    }
    ASSERT_TRUE(shmObjectExists(name_));
    create(0x40000);
    EXPECT_EQ(2u, cb().chunks) << "a new channel, not the old one";
    EXPECT_EQ(static_cast<uint32_t>(getpid()), cb().creatorPid);
    RamboHandle second{};
    EXPECT_EQ(OSS_ERR_KEY_EXISTS, ossRamboCreate(name_.c_str(), 0x20000, 0, 0, &second, nullptr, nullptr));
    EXPECT_EQ(nullptr, second.controlBlock);
}

TEST_F(ShmRambo, attachRefusesAControlBlockThatDoesNotFit) {
    ossIPCMemSetResSize(name_.c_str(), 0x10000);
    ossIPCMemHandle *seg = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&seg, name_.c_str(), RAMBO_KEY, 4096, 0, nullptr));
    auto *cb = static_cast<ossRamboCB *>(ossIPCMemGetFixed(seg));
    std::memcpy(cb->eyeCatcher, "RAMBOCB!", 8);
    cb->chunks = 8;  // claims 1 MiB of data in a 4 KiB area
    cb->totalSlots = 8 * 4096;
    cb->chunkHeaderOffset = 256;
    cb->chunkHeaderSize = 8 * 528;
    cb->statusOffset = 256 + 8 * 528;
    cb->dataOffset = cb->statusOffset + 24;
    cb->flags = RAMBO_FLAG_VALID;
    RamboHandle *agent = nullptr;
    EXPECT_EQ(RAMBO_ERR_NOT_VALID, ko_attachToShm(name_.c_str(), &agent));
    EXPECT_EQ(0, ko_stopFlushingShm(&agent));
    RamboHandle forged{cb, seg, 0, nullptr};
    Records got;
    EXPECT_EQ(RAMBO_ERR_NOT_VALID, ossRamboFlushToFunc(&forged, collect, &got));
    EXPECT_EQ(0, ossIPCMemDestroy(seg));
}

TEST_F(ShmRambo, autoFlusherStartOnlyChecksItsArguments) {
    create(0x20000);
    EXPECT_EQ(0, ossRamboAutoFlusherStart(&h_, 0, "a", "b"));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboAutoFlusherStart(&h_, 0, "", "b"));
    EXPECT_EQ(OSS_ERR_INVALID, ossRamboAutoFlusherStart(&h_, 0, "a", nullptr));
    EXPECT_EQ(RAMBO_ERR_NOT_VALID, ossRamboAutoFlusherStart(nullptr, 0, "a", "b"));
    EXPECT_EQ(0, flags() & RAMBO_FLAG_DRAINING);
}

// A stopped drain ends in the middle of a chunk; the records written after
// it, in the rest of that chunk, belong to the next drain.
TEST_F(ShmRambo, recordsWrittenAfterAStoppedDrainReachTheNextOne) {
    create(0x40000);
    for (uint32_t i = 0; i < 3; ++i) write(i, 40 + i);
    Records first;
    ASSERT_EQ(0, drainNow(first));
    ASSERT_EQ(3u, first.size());

    for (uint32_t i = 3; i < 6; ++i) write(i, 40 + i);
    Records second;
    ASSERT_EQ(0, drainNow(second));
    ASSERT_EQ(3u, second.size()) << "records written between two drains were lost";
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(makeRecord(1, i + 3, 43 + i), second[i]);

    // Enough to fill the rest of the ring and wrap: every record arrives
    // once, in order.
    const uint32_t count = 2 * 8192 / 2;  // two slots each
    Records third;
    {
        Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &third); });
        c.waitDraining();
        for (uint32_t i = 0; i < count; ++i) write(100 + i, 40);
        EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
        ASSERT_EQ(0, c.join());
    }
    ASSERT_EQ(count, third.size());
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(makeRecord(1, 100 + i, 40), third[i]) << i;
}

// Numbered 100-byte records (4 slots): the first 4 bytes are the number.
std::vector<uint8_t> numbered(uint32_t n) {
    std::vector<uint8_t> r = makeRecord(2, n, 100);
    std::memcpy(r.data(), &n, 4);
    return r;
}

void writeNumbered(RamboHandle *h, uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) {
        std::vector<uint8_t> r = numbered(n);
        ASSERT_EQ(0, ossRamboMultiSlotCopy(h, r.data(), 100));
    }
}

// A consumer process is killed in the middle of its drain (inside its
// callback, with the draining flag set). A new consumer takes the channel
// over and gets every record the dead one had not finished, once, in order.
TEST_F(ShmRambo, aConsumerKilledInItsDrainLeavesEverythingUndeliveredToTheNext) {
    create(0x40000);            // two chunks of 1024 records
    writeNumbered(&h_, 0, 1500);
    Helper consumer({"drain", name_, "1"});
    EXPECT_EQ("B 0 1023", consumer.readLine()) << "the full chunk first";
    EXPECT_EQ("BLOCKED", consumer.readLine()) << "then the partial one, never finished";
    consumer.killNow();
    consumer.wait();
    ko_setShmAttachCount(&h_, 1);  // it never detached
    EXPECT_EQ(RAMBO_FLAG_VALID | RAMBO_FLAG_DRAINING, flags());
    EXPECT_EQ(static_cast<uint32_t>(consumer.pid()), cb().ownerPid);
    writeNumbered(&h_, 1500, 2500);  // fits the room the dead consumer released

    Records got;
    ASSERT_EQ(0, drainNow(got));
    ASSERT_EQ(2500u - 1024u, got.size());
    for (uint32_t k = 0; k < got.size(); ++k) ASSERT_EQ(numbered(1024 + k), got[k]) << k;
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
    EXPECT_EQ(0u, cb().ownerPid);
}

class ShmRamboDeadConsumer : public ShmRambo, public ::testing::WithParamInterface<const char *> {};

// With the consumer killed in its drain, neither a stopper nor producers
// that need the room it would have released wait for it.
TEST_P(ShmRamboDeadConsumer, stoppersAndProducersDoNotWaitForIt) {
    create(0x20000);  // one chunk
    writeNumbered(&h_, 0, 1024);
    Helper consumer({"drain", name_, "0"});
    EXPECT_EQ("BLOCKED", consumer.readLine());
    consumer.killNow();
    consumer.wait();
    ko_setShmAttachCount(&h_, 1);  // it never detached
    const auto begin = std::chrono::steady_clock::now();
    if (std::string(GetParam()) == "stop") {
        EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
    } else {
        writeNumbered(&h_, 1024, 3000);  // laps the undrained chunk
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(RAMBO_FLAG_VALID, flags());
    EXPECT_EQ(0u, cb().ownerPid);
    Records got;
    ASSERT_EQ(0, drainNow(got));
    EXPECT_FALSE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(After, ShmRamboDeadConsumer, ::testing::Values("stop", "write"));

// A record that runs from a full chunk into the next is carried across the
// two ranges. When its delivery fails, the next drain delivers it again
// from its start, then the rest: nothing lost, nothing twice, no bytes of
// the record taken for a record of their own.
TEST_F(ShmRambo, aFailedDeliveryOfACarriedRecordIsRepeatedByTheNextDrain) {
    create(0x40000);
    FailAt f;
    f.failAt = 41;  // the carried record
    Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, failing, &f); });
    c.waitDraining();
    std::vector<std::string> args = {"write", name_, "detach"};
    std::vector<uint32_t> lengths(40, 3000);  // 94 slots each: 3760
    lengths.push_back(20000);                 // 626 slots, from slot 3760 into chunk 1
    for (uint32_t i = 0; i < 3; ++i) lengths.push_back(50);
    for (uint32_t length : lengths) args.push_back(std::to_string(length));
    Helper producer(args);
    EXPECT_EQ("written", producer.readLine());
    EXPECT_EQ(0, producer.wait());
    EXPECT_EQ(RAMBO_ERR_DELIVERY, c.join());
    ASSERT_EQ(40u, f.got.size());


    Records rest;
    ASSERT_EQ(0, drainNow(rest));
    ASSERT_EQ(4u, rest.size());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(makeRecord(1, 40 + i, lengths[40 + i]), rest[i]) << i;
}

// Segments are world-writable and their names host-wide: a segment of the
// channel's name that this process did not make is never used for the
// channel (nor changed), whoever made it.
TEST_F(ShmRambo, aSegmentOfTheNameMadeBySomeoneElseIsNotAdopted) {
    ossIPCMemSetResSize(name_.c_str(), 0x10000);
    ossIPCMemHandle *foreign = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&foreign, name_.c_str(), 7, 64, 0, nullptr));
    Helper user({"attach", name_, "7"});
    ASSERT_EQ("rc 0", user.readLine());
    user.readLine();
    EXPECT_EQ(OSS_ERR_KEY_EXISTS, ossRamboCreate(name_.c_str(), 0x20000, 0, 0, &h_, nullptr, nullptr));
    EXPECT_EQ(nullptr, h_.controlBlock);
    EXPECT_EQ(2u, attachCount(foreign));
    RamboHandle *agent = nullptr;
    EXPECT_EQ(OSS_ERR_NO_KEY, ko_attachToShm(name_.c_str(), &agent)) << "no channel block was made in it";
    EXPECT_EQ(0, ko_stopFlushingShm(&agent));
    user.closeInput();
    EXPECT_EQ(0, user.wait());
    EXPECT_EQ(0, ossIPCMemDestroy(foreign));
}

}  // namespace

// Identity tables under concurrency: many threads inserting, finding,
// removing and re-keying at once in shared buckets; a removed node stays
// readable for a thread still inside its bucket. Run under ThreadSanitizer
// and AddressSanitizer (scripts/test.sh) these show races and use after
// free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "events.h"
#include "tables.h"

using namespace jtracer;

namespace {

struct TablesConcurrency : ::testing::Test {
    void SetUp() override {
        tablesDestroy();
        tablesCreate();
    }
    void TearDown() override { tablesDestroy(); }
};

// The payload's own key, kept in size; read and written atomically because
// walkers of other threads read it while its owner re-keys.
uint32_t tagOf(IdNode *n) { return std::atomic_ref<uint32_t>(objectOf(n)->size).load(std::memory_order_relaxed); }
void setTag(IdNode *n, uintptr_t key) {
    std::atomic_ref<uint32_t>(objectOf(n)->size).store(static_cast<uint32_t>(key), std::memory_order_relaxed);
}

// Keys that crowd 16 buckets of the object table, unique per thread.
uintptr_t crowdedKey(uint32_t thread, uint32_t serial, uint32_t bucket) {
    return bucket + static_cast<uintptr_t>(kObjectBuckets) * (1 + thread * 10000000u + serial);
}

TEST_F(TablesConcurrency, EightThreadsInsertFindRemoveAndRekeyAtRandom) {
    constexpr int kThreads = 8;
    const auto duration = std::chrono::milliseconds(2500);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> operations{0}, badFinds{0};
    // Every payload holds its own key in size (low 32 bits), so a find that
    // returns a node of another key, or a freed one, shows.
    std::vector<std::thread> threads;
    std::vector<int64_t> liveAtEnd(kThreads, 0);
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 rng(1234u + static_cast<unsigned>(w));
            std::unordered_map<uintptr_t, IdNode *> mine; // this thread's live nodes by key
            std::vector<uintptr_t> keys;
            uint32_t serial = 0;
            uint64_t ops = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                unsigned op = rng() % 100;
                if (op < 30 || keys.empty()) { // insert
                    uintptr_t k = crowdedKey(static_cast<uint32_t>(w), ++serial, rng() % 16);
                    ObjectRecord *o = newObjectRecord();
                    o->size = static_cast<uint32_t>(k);
                    mine[k] = tableInsert(kObjectTable, k, o);
                    keys.push_back(k);
                } else if (op < 70) { // find any thread's key (own ones must be there)
                    uint32_t other = rng() % kThreads;
                    uintptr_t k = crowdedKey(other, 1 + rng() % (serial + 1), rng() % 16);
                    IdNode *n = tableFind(kObjectTable, k);
                    // Another thread's node may be freed as soon as the find
                    // has left its bucket: only this thread's own are read.
                    if (n && static_cast<int>(other) == w && tagOf(n) != static_cast<uint32_t>(k)) ++badFinds;
                    size_t i = rng() % keys.size();
                    IdNode *own = tableFind(kObjectTable, keys[i]);
                    if (own != mine[keys[i]] || tagOf(own) != static_cast<uint32_t>(keys[i])) ++badFinds;
                } else if (op < 85) { // remove one of its own
                    size_t i = rng() % keys.size();
                    uintptr_t k = keys[i];
                    if (!tableRemove(mine[k])) ++badFinds;
                    mine.erase(k);
                    keys[i] = keys.back();
                    keys.pop_back();
                } else { // re-key one of its own, to the same or another bucket
                    size_t i = rng() % keys.size();
                    uintptr_t k = keys[i];
                    uintptr_t nk = crowdedKey(static_cast<uint32_t>(w), ++serial, rng() % 16);
                    IdNode *n = mine[k];
                    tableRekey(n, nk);
                    setTag(n, nk);
                    mine.erase(k);
                    mine[nk] = n;
                    keys[i] = nk;
                    if (tableFind(kObjectTable, k) != nullptr) ++badFinds;
                }
                ++ops;
            }
            operations += ops;
            liveAtEnd[static_cast<size_t>(w)] = static_cast<int64_t>(keys.size());
        });
    // A walker over everything while they run, as the command thread is
    // (one walk of the whole table is slow under the thread sanitizer, so
    // it has a thread of its own rather than holding up the workers).
    std::atomic<uint64_t> walks{0};
    threads.emplace_back([&] {
        while (!stop.load()) {
            tableForEach(kObjectTable, [](IdNode *n, void *) { return tagOf(n) == 0 ? 1 : 0; }, nullptr);
            ++walks;
        }
    });
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_GT(walks.load(), 0u);
    EXPECT_EQ(badFinds.load(), 0u);
    int64_t live = 0;
    for (int64_t n : liveAtEnd) live += n;
    EXPECT_EQ(tableElementCount(kObjectTable), live);
    int counted = 0;
    tableForEach(kObjectTable, [](IdNode *, void *arg) {
        ++*static_cast<int *>(arg);
        return 0;
    }, &counted);
    EXPECT_EQ(counted, live);
    EXPECT_GT(operations.load(), 10000u);
}

TEST_F(TablesConcurrency, NodeRemovedWhileAnotherThreadWalksItsBucketStaysReadableUntilItLeaves) {
    const uintptr_t key = 4321;
    ClassRecord *c = newClassRecord();
    setRecordString(&c->name, "pkg/StillHere");
    IdNode *node = tableInsert(kClassTable, key, c);
    IdTable *t = table(kClassTable);
    Bucket *bucket = &t->buckets[bucketIndex(t, key)];

    // The walker: inside the bucket, holding the node it reached.
    bucketEnter(bucket);
    IdLink *link = bucket->head.load();
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->node, node);

    std::thread remover([&] { EXPECT_TRUE(tableRemove(node)); });
    remover.join();
    EXPECT_EQ(tableFind(kClassTable, key), nullptr) << "no longer found";
    // Still readable: neither the remover's leave nor the find's freed it.
    EXPECT_STREQ(classOf(link->node)->name, "pkg/StillHere");
    EXPECT_EQ(link->mark.load(), kLinkRemoved);
    EXPECT_NE(bucket->removed.load(), nullptr) << "waiting for the last leaver";

    // A thread that enters and leaves meanwhile is not the last one either.
    std::thread other([&] { EXPECT_EQ(tableFind(kClassTable, key + kClassBuckets), nullptr); });
    other.join();
    EXPECT_STREQ(classOf(link->node)->name, "pkg/StillHere");

    bucketLeave(bucket, kClassTable); // the last leaver frees it
    EXPECT_EQ(bucket->removed.load(), nullptr);
    EXPECT_EQ(bucket->inside.load(), 0);
    EXPECT_EQ(bucket->head.load(), nullptr) << "unlinked";
}

// A thread's record that a handler of another thread found (a monitor
// event naming its owner) stays readable when the thread ends meanwhile,
// until that handler has finished; then the next look frees it.
TEST_F(TablesConcurrency, ThreadRecordEndedUnderAnotherThreadsHandlerGoesOnlyAfterIt) {
    int envA = 0, envB = 0, envC = 0;
    ThreadRecord *ending = createThreadRecord(&envA);
    setRecordString(&ending->threadName, "ending-thread");
    std::atomic<int> phase{0};
    std::thread handler([&] {
        HandlerScope running;
        ThreadRecord *found = findThreadRecord(&envA);
        ASSERT_EQ(found, ending);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        EXPECT_STREQ(found->threadName, "ending-thread") << "still whole";
        EXPECT_EQ(found->env, &envA);
    });
    while (phase.load() != 1) std::this_thread::yield();
    EXPECT_TRUE(tableRemove(ending->node)); // its thread ended
    EXPECT_EQ(findThreadRecord(&envA), nullptr);
    // Another thread's end looks again: the handler is still running.
    EXPECT_TRUE(tableRemove(createThreadRecord(&envB)->node));
    EXPECT_EQ(tablesDeferredCount(), 2u);
    phase = 2;
    handler.join();
    // The next look ends the grace period and frees what waited for it.
    EXPECT_TRUE(tableRemove(createThreadRecord(&envC)->node));
    EXPECT_EQ(tablesDeferredCount(), 2u) << "the ended one went; the two since wait for the next look";
    tablesEmpty(); // looks as well
    EXPECT_EQ(tablesDeferredCount(), 0u) << "nothing holds them any more";
}

} // namespace

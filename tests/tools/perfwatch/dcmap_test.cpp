// The shared map: hash, bucket choice, growth (11 -> 23 at the 9th entry,
// then 47), the order of nodes after growth, values, clear.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dcmap.h"

namespace {

// The hash written out independently: h = c + h * i over signed chars.
int32_t expectedHash(const std::string &key) {
    uint32_t h = 0;
    for (size_t i = 0; i < key.size(); ++i)
        h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i]))) + h * static_cast<uint32_t>(i);
    return static_cast<int32_t>(h);
}

std::vector<std::string> chain(const DC_Map *map, int32_t bucket) {
    std::vector<std::string> keys;
    for (const DC_MapNode *node = map->buckets[bucket]; node; node = node->next) keys.push_back(node->key);
    return keys;
}

struct MapDeleter {
    void operator()(DC_Map *map) const { dcmap_destroy(map); }
};
using MapPtr = std::unique_ptr<DC_Map, MapDeleter>;

TEST(DcMapTest, hashFollowsTheFormulaWithSignedCharacters) {
    struct Case {
        std::string key;
        int32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 'a'},                        // i = 0: the previous h is multiplied by 0
        {"ab", 'b' + 'a'},                 // 98 + 97 * 1
        {"abc", 'c' + ('b' + 'a') * 2},
        {"\xff", -1},                      // signed characters
        {"DC_MONITORING", expectedHash("DC_MONITORING")},
    };
    for (const Case &c : cases) EXPECT_EQ(dcmap_hash(c.key.c_str()), c.hash) << c.key;
    // 32-bit wrap-around: a long key overflows without harm.
    const std::string longKey(200, 'z');
    EXPECT_EQ(dcmap_hash(longKey.c_str()), expectedHash(longKey));
    EXPECT_EQ(dcmap_bucketOf(-1, 11), 0x7FFFFFFF % 11);  // top bit cleared, then modulo
    EXPECT_EQ(dcmap_bucketOf(25, 11), 3);
}

TEST(DcMapTest, growsFrom11To23AtTheNinthEntryAndTo47AtThe18th) {
    MapPtr map(dcmap_create());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->bucketCount, 11);
    EXPECT_EQ(map->threshold, 8);
    for (int i = 0; i < 8; ++i) dcmap_put(map.get(), ("key" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(map->bucketCount, 11);
    EXPECT_EQ(map->entryCount, 8);
    dcmap_put(map.get(), "key0", 100);  // a replacement does not grow
    EXPECT_EQ(map->bucketCount, 11);
    dcmap_put(map.get(), "key8", 8);
    EXPECT_EQ(map->bucketCount, 23);
    EXPECT_EQ(map->threshold, 17);
    EXPECT_EQ(map->entryCount, 9);
    for (int i = 9; i < 17; ++i) dcmap_put(map.get(), ("key" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(map->bucketCount, 23);
    dcmap_put(map.get(), "key17", 17);
    EXPECT_EQ(map->bucketCount, 47);
    EXPECT_EQ(map->threshold, 35);
    EXPECT_EQ(dcmap_get(map.get(), "key0"), 100);
    for (int i = 1; i < 18; ++i) EXPECT_EQ(dcmap_get(map.get(), ("key" + std::to_string(i)).c_str()), i);
    // Every node sits in the bucket of its hash and carries its hash.
    int nodes = 0;
    for (int32_t b = 0; b < map->bucketCount; ++b)
        for (const DC_MapNode *node = map->buckets[b]; node; node = node->next, ++nodes) {
            EXPECT_EQ(node->hash, expectedHash(node->key));
            EXPECT_EQ(dcmap_bucketOf(node->hash, map->bucketCount), b);
        }
    EXPECT_EQ(nodes, 18);
}

TEST(DcMapTest, growthWalksOldBucketsFromLastToFirstAndPushesEachNodeAtTheHead) {
    // One-character keys: hash = the character, so buckets are easy to
    // predict. 'a' (97) and 'l' (108) share bucket 9 of 11; 'a' and 'x'
    // (120) share bucket 5 of 23.
    MapPtr map(dcmap_create());
    const char *keys[] = {"a", "l", "x", "b", "c", "d", "e", "f"};
    for (const char *key : keys) dcmap_put(map.get(), key, 1);
    EXPECT_EQ(chain(map.get(), 97 % 11), (std::vector<std::string>{"l", "a"}));  // newest at the head
    dcmap_put(map.get(), "g", 1);  // the 9th entry grows the map first
    ASSERT_EQ(map->bucketCount, 23);
    // Old bucket 10 holds 'x' (120 % 11 = 10) and is moved first; old bucket
    // 9 holds l, a (moved in that order); so 'a' ends at the head above 'x'.
    EXPECT_EQ(chain(map.get(), 120 % 23), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(chain(map.get(), 108 % 23), (std::vector<std::string>{"l"}));
}

TEST(DcMapTest, valuesAre64BitMissingKeysReadZeroAndPutReturnsTheOldValue) {
    MapPtr map(dcmap_create());
    EXPECT_EQ(dcmap_get(map.get(), "missing"), 0);
    EXPECT_EQ(dcmap_contains(map.get(), "missing"), 0);
    EXPECT_EQ(dcmap_put(map.get(), "big", 0x123456789ABCDEF0LL), 0);
    EXPECT_EQ(dcmap_put(map.get(), "big", -5), 0x123456789ABCDEF0LL);
    EXPECT_EQ(dcmap_get(map.get(), "big"), -5);
    const DC_MapNode *node = map->buckets[dcmap_bucketOf(dcmap_hash("big"), 11)];
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->valueLow, 0xFFFFFFFBu);
    EXPECT_EQ(node->valueHigh, 0xFFFFFFFFu);
    // Keys that share a hash are told apart by the whole key.
    ASSERT_EQ(dcmap_hash("ab"), dcmap_hash("ba"));
    dcmap_put(map.get(), "ab", 1);
    dcmap_put(map.get(), "ba", 2);
    EXPECT_EQ(dcmap_get(map.get(), "ab"), 1);
    EXPECT_EQ(dcmap_get(map.get(), "ba"), 2);
    dcmap_clear(map.get());
    EXPECT_EQ(map->entryCount, 0);
    EXPECT_EQ(map->bucketCount, 11);
    EXPECT_EQ(dcmap_get(map.get(), "ab"), 0);
    dcmap_put(map.get(), "after", 3);
    EXPECT_EQ(dcmap_get(map.get(), "after"), 3);
}

TEST(DcMapTest, concurrentPutsFromSeveralThreadsLoseNothing) {
    MapPtr map(dcmap_create());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) dcmap_put(map.get(), (std::to_string(t) + "/" + std::to_string(i)).c_str(), i);
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(map->entryCount, 2000);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 500; i += 97)
            EXPECT_EQ(dcmap_get(map.get(), (std::to_string(t) + "/" + std::to_string(i)).c_str()), i);
}

}  // namespace

// The layer's insert-only map: finds never block and never miss a published
// entry, while other threads insert and the table grows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "id_map.h"

using kojvmpi::IdMap;

namespace {

TEST(JvmpiIdMap, FindsWhatWasInsertedAndKeepsTheFirstValue) {
    IdMap<int> map;
    int a = 1, b = 2;
    EXPECT_EQ(map.find(7), nullptr);
    EXPECT_EQ(map.insert(7, &a), &a);
    EXPECT_EQ(map.insert(7, &b), &a) << "a second insert returns the stored value";
    EXPECT_EQ(map.find(7), &a);
    size_t n = 0;
    map.forEach([&](uintptr_t k, int *v) {
        EXPECT_EQ(k, 7u);
        EXPECT_EQ(v, &a);
        ++n;
    });
    EXPECT_EQ(n, 1u);
}

TEST(JvmpiIdMap, ConcurrentInsertsAndFindsAcrossGrowth) {
    IdMap<uintptr_t> map;
    constexpr uintptr_t kPerThread = 20000;
    constexpr int kWriters = 4;
    std::vector<std::vector<uintptr_t>> values(kWriters, std::vector<uintptr_t>(kPerThread));
    std::atomic<bool> done{false};
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (uintptr_t i = 0; i < kPerThread; ++i) {
                uintptr_t key = (i * kWriters + static_cast<uintptr_t>(w) + 1) * 8; // pointer-like keys
                values[static_cast<size_t>(w)][i] = key;
                map.insert(key, &values[static_cast<size_t>(w)][i]);
                // What this thread published is visible to it at once.
                uintptr_t *v = map.find(key);
                if (!v || *v != key) ++wrong;
            }
        });
    std::thread reader([&] {
        while (!done.load()) {
            for (uintptr_t key = 8; key < 8 * 4000; key += 8) {
                uintptr_t *v = map.find(key);
                if (v && *v != key) ++wrong; // a found entry is always complete
            }
        }
    });
    for (auto &t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    for (uintptr_t key = 8; key <= 8 * kPerThread * kWriters; key += 8) {
        uintptr_t *v = map.find(key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(*v, key);
    }
}

} // namespace

// Insert-only hash map from a non-zero word to a pointer, with lock-free
// finds (method and class lookups run on every event).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kojvmpi {

// Open-addressing table with linear probing, in which a zero key marks an empty slot. Writers take
// turns under a mutex, while find only follows atomics: it loads the current table, then probes
// from the key's hash until it meets the key or an empty slot. When an insert would fill more than
// half the slots, the entries are copied into a table twice the size, which is then published in
// one store. Entries are never removed or changed, so a probe chain never breaks under a reader.
template <typename V>
class IdMap {
public:
    IdMap() { publish(std::make_unique<Table>(1024)); }
    IdMap(const IdMap &) = delete;
    IdMap &operator=(const IdMap &) = delete;

    // Value for key, or null. Never blocks.
    V *find(uintptr_t key) const {
        // Loaded once per lookup: a reader that still holds an outgrown table can miss a key added
        // after the growth, which is why insert looks again under the lock.
        const Table *t = current_.load(std::memory_order_acquire);
        for (size_t i = hash(key) & t->mask;; i = (i + 1) & t->mask) {
            uintptr_t k = t->keys[i].load(std::memory_order_acquire);
            if (k == key) return t->values[i].load(std::memory_order_relaxed);
            if (k == 0) return nullptr;
        }
    }

    // Inserts value unless key is present; returns the value now stored.
    V *insert(uintptr_t key, V *value) {
        std::lock_guard<std::mutex> lock(writeLock_);
        if (V *old = find(key)) return old;
        Table *t = current_.load(std::memory_order_relaxed);
        // With 1024 slots the 513th entry triggers growth (513 * 2 > 1024). The empty half also
        // guarantees that every probe loop ends.
        if ((t->count + 1) * 2 > t->mask + 1) {
            auto bigger = std::make_unique<Table>((t->mask + 1) * 2);
            for (size_t i = 0; i <= t->mask; ++i) {
                uintptr_t k = t->keys[i].load(std::memory_order_relaxed);
                if (k) place(*bigger, k, t->values[i].load(std::memory_order_relaxed));
            }
            t = publish(std::move(bigger));
        }
        place(*t, key, value);
        return value;
    }

    // Calls f(key, value) for every entry (under the write lock).
    template <typename F>
    void forEach(F f) const {
        // The mutex is not recursive, so f must not call insert or forEach on this map; find is
        // fine.
        std::lock_guard<std::mutex> lock(writeLock_);
        const Table *t = current_.load(std::memory_order_relaxed);
        for (size_t i = 0; i <= t->mask; ++i) {
            uintptr_t k = t->keys[i].load(std::memory_order_relaxed);
            if (k) f(k, t->values[i].load(std::memory_order_relaxed));
        }
    }

private:
    struct Table {
        explicit Table(size_t capacity)
            : mask(capacity - 1), keys(new std::atomic<uintptr_t>[capacity]),
              values(new std::atomic<V *>[capacity]) {
            for (size_t i = 0; i < capacity; ++i) {
                keys[i].store(0, std::memory_order_relaxed);
                values[i].store(nullptr, std::memory_order_relaxed);
            }
        }
        // Capacity must be a power of two, so that & mask wraps an index.
        size_t mask;
        size_t count = 0;
        std::unique_ptr<std::atomic<uintptr_t>[]> keys;
        std::unique_ptr<std::atomic<V *>[]> values;
    };

    static size_t hash(uintptr_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return static_cast<size_t>(k);
    }
    static void place(Table &t, uintptr_t key, V *value) {
        size_t i = hash(key) & t.mask;
        while (t.keys[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & t.mask;
        t.values[i].store(value, std::memory_order_relaxed);
        // Stored after the value with release order: a reader that sees the key also sees its
        // value.
        t.keys[i].store(key, std::memory_order_release);
        ++t.count;
    }
    Table *publish(std::unique_ptr<Table> t) {
        Table *raw = t.get();
        tables_.push_back(std::move(t)); // old tables stay readable until destruction
        current_.store(raw, std::memory_order_release);
        return raw;
    }

    mutable std::mutex writeLock_;
    std::vector<std::unique_ptr<Table>> tables_;
    std::atomic<Table *> current_{nullptr};
};

} // namespace kojvmpi

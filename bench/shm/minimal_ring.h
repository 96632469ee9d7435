// minimal_ring.h: the simplest correct multi-producer slot ring between
// processes, the baseline of the ring-buffer benchmark. Records are a u32
// length and the payload over whole 32-byte slots, as in the data channel.
// A producer reserves its slots with one add on the tail, waits until the
// consumer has freed them, copies the payload and then publishes the length
// word with release order. The consumer reads records in slot order, zeroes
// the first word of every slot it consumed (so a stale word is never taken
// for a length) and publishes its head every 64 slots.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace bench {

class MinimalRing {
public:
    static constexpr uint32_t kSlot = 32;

    // Bytes of shared memory a ring of `slots` slots needs.
    static size_t bytesFor(uint32_t slots) { return sizeof(MinimalRing) + static_cast<size_t>(slots) * kSlot; }
    // Constructs the ring in zeroed shared memory.
    static MinimalRing *init(void *memory, uint32_t slots) {
        auto *r = new (memory) MinimalRing;
        r->slots_ = slots;
        return r;
    }

    void write(const void *data, uint32_t length) {
        const uint32_t n = (length + 4 + kSlot - 1) / kSlot;
        const uint64_t t = tail_.fetch_add(n, std::memory_order_relaxed);
        for (int spins = 0; t + n - head_.load(std::memory_order_acquire) > slots_; ++spins) pause(spins);
        const uint64_t first = t % slots_;
        // The payload, in two pieces when it wraps round the ring's end.
        const uint64_t at = first * kSlot + 4, end = static_cast<uint64_t>(slots_) * kSlot;
        const uint64_t before = at + length <= end ? length : end - at;
        std::memcpy(slotData() + at, data, before);
        std::memcpy(slotData(), static_cast<const uint8_t *>(data) + before, length - before);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(slotData() + first * kSlot))
            .store(length, std::memory_order_release);
    }

    // Hands `count` records to f(data, length), in slot order.
    template <typename F>
    void read(uint64_t count, F &&f) {
        uint8_t *copy = new uint8_t[static_cast<size_t>(slots_) * kSlot];
        uint64_t pos = head_.load(std::memory_order_relaxed), published = pos;
        int idle = 0;
        for (uint64_t done = 0; done < count;) {
            auto lengthWord = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(slotData() + (pos % slots_) * kSlot));
            const uint32_t length = lengthWord.load(std::memory_order_acquire);
            if (length == 0) {
                if (pos != published) head_.store(published = pos, std::memory_order_release);
                pause(idle++);
                continue;
            }
            idle = 0;
            const uint32_t n = (length + 4 + kSlot - 1) / kSlot;
            const uint64_t at = (pos % slots_) * kSlot + 4, end = static_cast<uint64_t>(slots_) * kSlot;
            if (at + length <= end) {
                f(slotData() + at, length);
            } else {  // wraps: gathered first
                std::memcpy(copy, slotData() + at, end - at);
                std::memcpy(copy + (end - at), slotData(), length - (end - at));
                f(copy, length);
            }
            for (uint32_t k = 0; k < n; ++k)
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(slotData() + ((pos + k) % slots_) * kSlot))
                    .store(0, std::memory_order_relaxed);
            pos += n;
            ++done;
            if (pos - published >= 64) head_.store(published = pos, std::memory_order_release);
        }
        head_.store(pos, std::memory_order_release);
        delete[] copy;
    }

private:
    // Spins a little, then gives up the processor.
    static void pause(int round) {
        if (round < 64) {
            for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
        } else {
            sched_yield();
        }
    }

    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) uint32_t slots_ = 0;
    // The slots follow the ring's header.
    uint8_t *slotData() { return reinterpret_cast<uint8_t *>(this + 1); }
};

}  // namespace bench

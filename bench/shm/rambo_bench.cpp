// rambo_bench.cpp: ring-buffer throughput, producer process -> consumer
// process, 100-byte records, against a minimal slot ring of the same size
// (minimal_ring.h) measured in the same run. Configurations: the minimal
// ring with 1 and 4 producers; the data channel with 1 and 4 producers,
// record by record and in batches of 32 (ossRamboBatchCopy). Records are
// made before the clock starts; a run ends when the consumer has taken the
// last record. Rounds interleave the configurations; each ratio is printed
// as min / median / max over the rounds. Then the partial-chunk latency:
// a producer writes a burst that ends inside a chunk and falls silent (it
// neither stops nor detaches); the time from its last write to the
// consumer's receipt of the last record, beside the same figure of the
// minimal ring.
//   usage: shm_rambo_bench [records per run, default 2000000] [rounds, default 5]
//                          [only: a configuration number 0-5, for profiling]
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "koshm.h"
#include "minimal_ring.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecord = 100;
constexpr uint32_t kRing = 1 << 20;  // the daemon's default channel size
constexpr uint32_t kBatch = 32;
constexpr uint32_t kPool = 1024;     // distinct records each producer cycles through

// Every run places its threads alike: the consumer on one processor, the
// producers on the following ones (KO_BENCH_CPU, default 0, names the
// first), so that configurations of a round meet the same cache topology.
uint32_t firstCpu() {
    const char *v = getenv("KO_BENCH_CPU");
    return v != nullptr ? static_cast<uint32_t>(atoi(v)) : 0;
}

void pinTo(uint32_t cpu) {
    const uint32_t n = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(n != 0 ? cpu % n : cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Producer t's records, made before timing: record i of the pool starts
// with its number, the rest a pattern.
// The pool starts KO_BENCH_POOL_OFFSET bytes (default 0) into a page.
size_t poolOffset() {
    static const size_t offset = [] {
        const char *v = getenv("KO_BENCH_POOL_OFFSET");
        return v != nullptr ? static_cast<size_t>(atoi(v)) % 4096 : 0;
    }();
    return offset;
}

const uint8_t *recordAt(const std::vector<uint8_t> &pool, uint64_t i) {
    const auto base = reinterpret_cast<uintptr_t>(pool.data());
    return reinterpret_cast<const uint8_t *>((base + 4095) / 4096 * 4096 + poolOffset()) + (i % kPool) * kRecord;
}

std::vector<uint8_t> makePool(uint32_t t) {
    std::vector<uint8_t> pool(static_cast<size_t>(kPool) * kRecord + 8192);
    for (uint32_t i = 0; i < kPool; ++i) {
        uint8_t *r = const_cast<uint8_t *>(recordAt(pool, i));
        for (uint32_t b = 0; b < kRecord; ++b) r[b] = static_cast<uint8_t>(t * 31 + i * 7 + b);
        std::memcpy(r, &i, 4);
    }
    return pool;
}

struct Tally {
    uint64_t want = 0, records = 0, bytes = 0;
    Clock::time_point last;
    void take(const void *data, uint32_t length) {
        ++records;
        bytes += length;
        (void)data;
        if (records == want) last = Clock::now();
    }
};

int32_t countRecord(const void *data, int32_t length, void *user) {
    static_cast<Tally *>(user)->take(data, static_cast<uint32_t>(length));
    return 0;
}

enum class Kind { minimal, ring, ringBatched };

// Runs `body(thread, pool)` in `threads` threads of a child process once
// the parent writes the go byte; the parent returns the child's pid.
template <typename Setup, typename Body, typename Teardown>
pid_t forkProducers(uint32_t threads, int go, Setup setup, Body body, Teardown teardown) {
    pid_t child = fork();
    if (child != 0) return child;
    setup();
    std::vector<std::vector<uint8_t>> pools;
    for (uint32_t t = 0; t < threads; ++t) pools.push_back(makePool(t));
    char c;
    if (read(go, &c, 1) != 1) _exit(3);
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            pinTo(firstCpu() + 1 + t);
            body(t, pools[t]);
        });
    for (auto &w : workers) w.join();
    teardown();
    _exit(0);
}

// Records per second of one run.
double run(Kind kind, uint32_t threads, uint64_t records) {
    int go[2];
    if (pipe(go) != 0) exit(1);
    const uint64_t perThread = records / threads;
    records = perThread * threads;
    Tally tally;
    tally.want = records;
    Clock::time_point t0;
    pid_t child;
    if (kind == Kind::minimal) {
        const uint32_t slots = kRing / bench::MinimalRing::kSlot;
        const size_t bytes = bench::MinimalRing::bytesFor(slots);
        void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) exit(1);
        bench::MinimalRing *ring = bench::MinimalRing::init(memory, slots);
        child = forkProducers(threads, go[0], [] {}, [&](uint32_t, const std::vector<uint8_t> &pool) {
            for (uint64_t i = 0; i < perThread; ++i)
                ring->write(recordAt(pool, i), kRecord);
        }, [] {});
        pinTo(firstCpu());
        t0 = Clock::now();
        if (write(go[1], "g", 1) != 1) exit(1);
        ring->read(records, [&](const void *d, uint32_t n) { tally.take(d, n); });
        munmap(memory, bytes);
    } else {
        const std::string name = "kobench" + std::to_string(getpid());
        RamboHandle h{};
        if (int32_t rc = ossRamboCreate(name.c_str(), kRing, 0, 0, &h, nullptr, nullptr); rc != 0) {
            fprintf(stderr, "cannot create the channel: %d\n", rc);
            exit(1);
        }
        const bool batched = kind == Kind::ringBatched;
        RamboHandle *shared = nullptr;  // the producer process's handle
        auto attach = [&] {
            if (ko_attachToShm(name.c_str(), &shared) != 0) _exit(2);
        };
        child = forkProducers(threads, go[0], attach, [&](uint32_t, const std::vector<uint8_t> &pool) {
            if (!batched) {
                for (uint64_t i = 0; i < perThread; ++i)
                    ossRamboMultiSlotCopy(shared, recordAt(pool, i), kRecord);
                return;
            }
            ossRamboRecord batch[kBatch];
            for (uint64_t i = 0; i < perThread;) {
                uint32_t n = 0;
                for (; n < kBatch && i < perThread; ++n, ++i) batch[n] = {recordAt(pool, i), kRecord};
                ossRamboBatchCopy(shared, batch, n);
            }
        }, [&] { ko_stopFlushingShm(&shared); });
        std::thread consumer([&] {
            pinTo(firstCpu());
            ossRamboFlushToFunc(&h, countRecord, &tally);
        });
        while ((__atomic_load_n(&h.controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0)
            std::this_thread::yield();
        t0 = Clock::now();
        if (write(go[1], "g", 1) != 1) exit(1);
        // The producer process stops the drain when it has written all.
        consumer.join();
        ossRamboDestroy(&h);
    }
    close(go[0]);
    close(go[1]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (tally.records != records || tally.bytes != records * kRecord) {
        fprintf(stderr, "delivered %llu of %llu records\n", (unsigned long long)tally.records,
                (unsigned long long)records);
        exit(1);
    }
    return static_cast<double>(records) / seconds(t0, tally.last);
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Seconds from the producer's last write of a burst (of records that end
// inside a chunk) to the consumer's receipt of its last record, while the
// producer stays attached and silent.
double burstLatency(Kind kind) {
    constexpr uint64_t kBurst = 10000;  // 40000 slots: the last chunk is partly filled
    auto *stamp = static_cast<std::atomic<int64_t> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (stamp == MAP_FAILED) exit(1);
    new (stamp) std::atomic<int64_t>(0);
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) exit(1);
    Tally tally;
    tally.want = kBurst;
    auto waitDone = [&] {
        char c;
        if (read(done[0], &c, 1) != 1) _exit(4);
    };
    auto waitAll = [&] {
        while (__atomic_load_n(&tally.records, __ATOMIC_ACQUIRE) < kBurst) std::this_thread::yield();
    };
    // The last record may arrive before the producer has taken the time.
    auto sinceStamp = [&](Clock::time_point received) {
        int64_t at;
        while ((at = stamp->load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch()).count();
        return ns > at ? static_cast<double>(ns - at) / 1e9 : 0.0;
    };
    pid_t child;
    double latency;
    if (kind == Kind::minimal) {
        const uint32_t slots = kRing / bench::MinimalRing::kSlot;
        const size_t bytes = bench::MinimalRing::bytesFor(slots);
        void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) exit(1);
        bench::MinimalRing *ring = bench::MinimalRing::init(memory, slots);
        child = forkProducers(1, go[0], [] {}, [&](uint32_t, const std::vector<uint8_t> &pool) {
            for (uint64_t i = 0; i < kBurst; ++i) ring->write(recordAt(pool, i), kRecord);
            stamp->store(nowNs(), std::memory_order_release);
            waitDone();
        }, [] {});
        if (write(go[1], "g", 1) != 1) exit(1);
        ring->read(kBurst, [&](const void *d, uint32_t n) { tally.take(d, n); });
        latency = sinceStamp(tally.last);
        if (write(done[1], "d", 1) != 1) exit(1);
        munmap(memory, bytes);
    } else {
        const std::string name = "kobenchl" + std::to_string(getpid());
        RamboHandle h{};
        if (ossRamboCreate(name.c_str(), kRing, 0, 0, &h, nullptr, nullptr) != 0) exit(1);
        RamboHandle *shared = nullptr;
        child = forkProducers(1, go[0], [&] {
            if (ko_attachToShm(name.c_str(), &shared) != 0) _exit(2);
        }, [&](uint32_t, const std::vector<uint8_t> &pool) {
            for (uint64_t i = 0; i < kBurst; ++i)
                ossRamboMultiSlotCopy(shared, recordAt(pool, i), kRecord);
            stamp->store(nowNs(), std::memory_order_release);
            waitDone();
        }, [&] { ko_stopFlushingShm(&shared); });
        std::thread consumer([&] {
            pinTo(firstCpu());
            ossRamboFlushToFunc(&h, [](const void *d, int32_t n, void *u) {
                Tally *t = static_cast<Tally *>(u);
                if (t->records + 1 == t->want) t->last = Clock::now();
                t->bytes += static_cast<uint32_t>(n);
                (void)d;
                __atomic_store_n(&t->records, t->records + 1, __ATOMIC_RELEASE);
                return 0;
            }, &tally);
        });
        while ((__atomic_load_n(&h.controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0)
            std::this_thread::yield();
        if (write(go[1], "g", 1) != 1) exit(1);
        waitAll();
        latency = sinceStamp(tally.last);
        if (write(done[1], "d", 1) != 1) exit(1);
        consumer.join();
        ossRamboDestroy(&h);
    }
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
    if (child > 0) waitpid(child, nullptr, 0);
    munmap(stamp, 4096);
    return latency;
}

struct Config {
    const char *label;
    Kind kind;
    uint32_t threads;
};

void printRatio(const char *label, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    printf("  %-52s min %.2f  median %.2f  max %.2f\n", label, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const Config configs[] = {{"minimal ring, 1 producer", Kind::minimal, 1},
                              {"minimal ring, 4 producers", Kind::minimal, 4},
                              {"data channel, 1 producer", Kind::ring, 1},
                              {"data channel, 4 producers", Kind::ring, 4},
                              {"data channel, 1 producer, batches of 32", Kind::ringBatched, 1},
                              {"data channel, 4 producers, batches of 32", Kind::ringBatched, 4}};
    constexpr size_t kConfigs = sizeof configs / sizeof configs[0];
    printf("ring buffers between two processes: %u-byte records, %u KiB rings, %llu records per run, %d rounds, "
           "%u cores\n",
           kRecord, kRing / 1024, (unsigned long long)records, rounds, std::thread::hardware_concurrency());
    std::vector<std::vector<double>> rate(kConfigs);
    if (argc > 3) {
        const Config &only = configs[atoi(argv[3]) % kConfigs];
        for (int r = 0; r < rounds; ++r)
            printf("  %-52s %6.2f M records/s\n", only.label, run(only.kind, only.threads, records) / 1e6);
        return 0;
    }
    for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < kConfigs; ++c) rate[c].push_back(run(configs[c].kind, configs[c].threads, records));
    for (size_t c = 0; c < kConfigs; ++c) {
        std::vector<double> v = rate[c];
        std::sort(v.begin(), v.end());
        printf("  %-52s median %6.2f M records/s\n", configs[c].label, v[v.size() / 2] / 1e6);
    }
    auto ratio = [&](size_t a, size_t b) {
        std::vector<double> v;
        for (int r = 0; r < rounds; ++r) v.push_back(rate[a][r] / rate[b][r]);
        return v;
    };
    printf("same-round ratios:\n");
    printRatio("data channel 1 producer / minimal ring 1 producer", ratio(2, 0));
    printRatio("data channel 4 producers / its 1 producer", ratio(3, 2));
    printRatio("batched 4 producers / data channel 1 producer", ratio(5, 2));
    printRatio("batched 4 producers / batched 1 producer", ratio(5, 4));
    printRatio("batched 1 producer / minimal ring 1 producer", ratio(4, 0));
    printRatio("minimal ring 4 producers / its 1 producer", ratio(1, 0));
    std::vector<double> ring, minimal;
    for (int r = 0; r < rounds; ++r) {
        minimal.push_back(burstLatency(Kind::minimal) * 1e3);
        ring.push_back(burstLatency(Kind::ring) * 1e3);
    }
    printf("partial chunk: last record of a burst after which the producer falls silent, ms after its write:\n");
    printRatio("data channel, ms (goal <= 10)", ring);
    printRatio("minimal ring, ms", minimal);
    return 0;
}

// rambo_bench.cpp: ring-buffer throughput, producer process -> consumer
// process, 100-byte records, 1 and 4 producer threads; beside it memcpy of
// the same bytes and a mutex-protected queue carrying the same records
// between threads. Prints records/s, GB/s and the ratios.
//   usage: shm_rambo_bench [records per run, default 8000000] [producer threads...]
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "koshm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecord = 100;
constexpr uint32_t kRing = 1 << 20;  // the daemon's default channel size

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Tally {
    uint64_t records = 0, bytes = 0, check = 0;
};

int32_t count(const void *data, int32_t length, void *user) {
    auto *t = static_cast<Tally *>(user);
    ++t->records;
    t->bytes += static_cast<uint32_t>(length);
    t->check += static_cast<const uint8_t *>(data)[length - 1];
    return 0;
}

// Producer process: attaches, waits for the go byte, writes, stops.
[[noreturn]] void produce(const std::string &name, uint32_t threads, uint64_t records, int go) {
    RamboHandle *h = nullptr;
    if (ko_attachToShm(name.c_str(), &h) != 0) _exit(2);
    char c;
    if (read(go, &c, 1) != 1) _exit(3);
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            std::array<uint8_t, kRecord> rec;
            rec.fill(static_cast<uint8_t>(t + 1));
            for (uint64_t i = t; i < records; i += threads) ossRamboMultiSlotCopy(h, rec.data(), kRecord);
        });
    }
    for (auto &w : workers) w.join();
    ko_stopFlushingShm(&h);
    _exit(0);
}

double ringRun(uint32_t threads, uint64_t records) {
    const std::string name = "kobench" + std::to_string(getpid()) + "t" + std::to_string(threads);
    RamboHandle h{};
    if (ossRamboCreate(name.c_str(), kRing, 0, 0, &h, nullptr, nullptr) != 0) {
        fprintf(stderr, "cannot create the channel\n");
        exit(1);
    }
    int go[2];
    if (pipe(go) != 0) exit(1);
    pid_t child = fork();  // before any thread of ours exists
    if (child == 0) {
        close(go[1]);
        produce(name, threads, records, go[0]);
    }
    close(go[0]);
    Tally tally;
    std::thread consumer([&] { ossRamboFlushToFunc(&h, count, &tally); });
    while ((__atomic_load_n(&h.controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0)
        std::this_thread::yield();
    const auto t0 = Clock::now();
    if (write(go[1], "g", 1) != 1) exit(1);
    consumer.join();
    const auto t1 = Clock::now();
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ossRamboDestroy(&h);
    if (tally.records != records || tally.bytes != records * kRecord) {
        fprintf(stderr, "ring delivered %llu of %llu records\n", (unsigned long long)tally.records,
                (unsigned long long)records);
        exit(1);
    }
    return static_cast<double>(records) / seconds(t0, t1);
}

double memcpyRun(uint64_t records) {
    const size_t block = 128 * 1024, span = kRing;
    void *src = nullptr, *dst = nullptr;
    if (posix_memalign(&src, 4096, span) != 0 || posix_memalign(&dst, 4096, span) != 0) exit(1);
    std::memset(src, 1, span);
    std::memset(dst, 0, span);
    const uint64_t total = records * kRecord;
    const auto t0 = Clock::now();
    size_t off = 0;
    for (uint64_t done = 0; done < total; done += block) {
        std::memcpy(static_cast<char *>(dst) + off, static_cast<char *>(src) + off, block);
        off = (off + block) % span;
        asm volatile("" ::: "memory");
    }
    const auto t1 = Clock::now();
    free(src);
    free(dst);
    return static_cast<double>(total) / seconds(t0, t1);  // bytes/s
}

// A bounded queue under one mutex: producers push a record each, the
// consumer takes whatever is queued in one go.
double mutexRun(uint32_t threads, uint64_t records) {
    using Rec = std::array<uint8_t, kRecord>;
    std::mutex m;
    std::condition_variable notEmpty, notFull;
    std::deque<Rec> q;
    const size_t limit = kRing / kRecord;
    const auto t0 = Clock::now();
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < threads; ++t) {
        producers.emplace_back([&, t] {
            Rec rec;
            rec.fill(static_cast<uint8_t>(t + 1));
            for (uint64_t i = t; i < records; i += threads) {
                std::unique_lock<std::mutex> lock(m);
                notFull.wait(lock, [&] { return q.size() < limit; });
                q.push_back(rec);
                lock.unlock();
                notEmpty.notify_one();
            }
        });
    }
    Tally tally;
    std::deque<Rec> batch;
    while (tally.records < records) {
        {
            std::unique_lock<std::mutex> lock(m);
            notEmpty.wait(lock, [&] { return !q.empty(); });
            batch.swap(q);
        }
        notFull.notify_all();
        for (const Rec &r : batch) count(r.data(), kRecord, &tally);
        batch.clear();
    }
    const auto t1 = Clock::now();
    for (auto &p : producers) p.join();
    return static_cast<double>(records) / seconds(t0, t1);
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 10) : 8000000;
    printf("koshm ring buffer: %u-byte records, %u KiB ring, %llu records per run, %u cores\n", kRecord,
           kRing / 1024, (unsigned long long)records, std::thread::hardware_concurrency());
    const double copyBytes = std::max(memcpyRun(records), memcpyRun(records));
    printf("memcpy baseline: %.2f GB/s\n", copyBytes / 1e9);
    // Shared machines are noisy: each figure is the median of three runs.
    auto median = [](double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
    std::vector<uint32_t> threadCounts;
    for (int i = 2; i < argc; ++i) threadCounts.push_back(static_cast<uint32_t>(atoi(argv[i])));
    if (threadCounts.empty()) threadCounts = {1, 4};
    for (uint32_t threads : threadCounts) {
        const double ring = median(ringRun(threads, records), ringRun(threads, records), ringRun(threads, records));
        const double queue =
            median(mutexRun(threads, records), mutexRun(threads, records), mutexRun(threads, records));
        const double ringBytes = ring * kRecord;
        printf("%u producer thread%s: ring %.2f M records/s (%.2f GB/s payload); mutex queue %.2f M records/s\n",
               threads, threads == 1 ? "" : "s", ring / 1e6, ringBytes / 1e9, queue / 1e6);
        printf("  ring / memcpy = %.3f   ring / mutex queue = %.2fx\n", ringBytes / copyBytes, ring / queue);
    }
    return 0;
}

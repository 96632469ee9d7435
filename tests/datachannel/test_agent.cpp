// A real agent process for the data-channel tests and benchmark: registers
// through kobind, attaches to the data channel the daemon names, and writes
// records through kotransport when told to on standard input.
//
//   datachannel_agent <agent name>
//   datachannel_agent --hold-channel <channel>   creates a channel, prints
//       "HELD <rc>", and removes it again at the end of its input
//
// Standard output, one event per line: "REGISTERED", "MONITOR <channel>
// <data bytes>" ("MONITOR - 0" when the daemon names no channel),
// "ATTACHFAILED <channel> <rc>", "CUSTOM <data>", "STOP", "DETACH",
// "COMMAND <tag>", "WROTE <producer> <records>", "WRITTEN <records>",
// "BENCH <nanoseconds> <bytes>", "RELEASED", "BYE".
// Standard input, one command per line:
//   write <producers> <milliseconds> <cap> [<burst>]
//             numbered records (records.h); with a burst, each producer
//             pauses 1 ms after every <burst> records
//   bench <producers> <records> <size> [<batch>]  fixed-size records, timed;
//             in batches of units (kotransport_writeUnits) when batch > 1
//   release   stop writing into the channel and detach from it
//   releaseonstop   from now on let go of the channel on every stop, as
//             agents of the logging binding do
//   crash     end at once, attached and registered
//   quit      (or end of input) release, deregister and exit
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kobind.h"
#include "koshm.h"
#include "kotransport.h"
#include "records.h"

namespace {

std::mutex g_outputMutex;
std::atomic<RamboHandle *> g_ring{nullptr};
std::atomic<bool> g_releaseOnStop{false};
unsigned char g_block[32];

void emit(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string textOf(const KOSTRING &s) { return s.data != nullptr ? std::string(s.data, s.length) : std::string(); }

void attach(const std::string &name) {
    if (name.empty()) {
        emit("MONITOR - 0");
        return;
    }
    RamboHandle *ring = nullptr;
    int32_t rc = ko_attachToShm(name.c_str(), &ring);
    if (rc != 0) {
        ko_stopFlushingShm(&ring);
        emit("ATTACHFAILED " + name + " " + std::to_string(rc));
        return;
    }
    RamboHandle *previous = g_ring.exchange(ring);
    if (previous != nullptr) ko_stopFlushingShm(&previous);
    emit("MONITOR " + name + " " + std::to_string(ossRamboGetDataSize(ring)));
}

void release();

int onCommand(Command *command) {
    switch (command->tag) {
    case CMD_CONTROLLER_AVAILABLE:
        emit("REGISTERED");
        break;
    case CMD_START_MONITOR_LOCAL:
        attach(textOf(command->info.start_monitor_local.bufferName));
        break;
    case CMD_CUSTOM:
        emit("CUSTOM " + textOf(command->info.custom.data));
        break;
    case CMD_STOP_MONITOR:
        emit("STOP");
        if (g_releaseOnStop.load()) release();
        break;
    case CMD_DETACH_FROM_AGENT:
        emit("DETACH");
        break;
    default:
        emit("COMMAND " + std::to_string(command->tag));
        break;
    }
    return 0;
}

void release() {
    RamboHandle *ring = g_ring.exchange(nullptr);
    if (ring != nullptr) ko_stopFlushingShm(&ring);
    emit("RELEASED");
}

// Each producer writes its numbered records in order until the time is up
// or it has written cap records.
void writeNumbered(uint32_t producers, uint32_t milliseconds, uint32_t cap, uint32_t burst) {
    RamboHandle *ring = g_ring.load();
    KOTransportChannel channel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    std::vector<uint32_t> written(producers, 0);
    std::vector<std::thread> threads;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            char buffer[dctest::kMaxRecordLength];
            for (uint32_t n = 0; n < cap; ++n) {
                if ((n & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
                uint32_t length = dctest::fillRecord(p, n, buffer);
                if (kotransport_write(&channel, KOTRANSPORT_BYTES, buffer, static_cast<uint16_t>(length)) != 0) {
                    emit("WRITEFAILED " + std::to_string(p) + " " + std::to_string(n));
                    break;
                }
                written[p] = n + 1;
                if (burst != 0 && (n + 1) % burst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    uint64_t total = 0;
    for (uint32_t p = 0; p < producers; ++p) {
        threads[p].join();
        total += written[p];
    }
    for (uint32_t p = 0; p < producers; ++p) emit("WROTE " + std::to_string(p) + " " + std::to_string(written[p]));
    emit("WRITTEN " + std::to_string(total));
}

// Fixed-size records from a pool made before the clock starts (so that the
// figure is the data path's, not the record generator's); with batch > 1
// each producer hands kotransport batches of that many units.
void bench(uint32_t producers, uint64_t records, uint32_t size, uint32_t batch) {
    RamboHandle *ring = g_ring.load();
    KOTransportChannel channel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    constexpr uint32_t kPool = 1024;
    if (batch == 0) batch = 1;
    std::vector<std::vector<char>> pools(producers, std::vector<char>(static_cast<size_t>(kPool) * size));
    for (uint32_t p = 0; p < producers; ++p)
        for (uint32_t i = 0; i < kPool; ++i) dctest::fillFixedRecord(p * kPool + i, pools[p].data() + i * size, size);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const char *pool = pools[p].data();
            std::vector<KOTransportUnit> units(batch);
            uint64_t k = 0;
            for (uint64_t n = p; n < records;) {
                uint32_t count = 0;
                for (; count < batch && n < records; ++count, n += producers, ++k)
                    units[count] = {pool + (k % kPool) * size, static_cast<uint16_t>(size)};
                if (count == 1)
                    kotransport_write(&channel, KOTRANSPORT_BYTES, units[0].data, units[0].length);
                else
                    kotransport_writeUnits(&channel, KOTRANSPORT_BYTES, units.data(), count);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    emit("BENCH " + std::to_string(elapsed.count()) + " " +
         std::to_string(records * (size + KOTRANSPORT_UNIT_HEADER_SIZE)));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <agent name>\n", argv[0]);
        return 2;
    }
    if (argc == 3 && std::string(argv[1]) == "--hold-channel") {
        RamboHandle ring{};
        int32_t rc = ossRamboCreate(argv[2], 0x20000, 0, 0, &ring, nullptr, nullptr);
        emit("HELD " + std::to_string(rc));
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        if (rc == 0) ossRamboDestroy(&ring);
        return rc == 0 ? 0 : 1;
    }
    kobind_init(g_block);
    KOBindHandle *handle = kobind_register(argv[1], "datachannelTest", onCommand, 0);
    kobind_startListener(handle, 0);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "write") {
            uint32_t producers = 1, milliseconds = 1000, cap = 1000, burst = 0;
            in >> producers >> milliseconds >> cap >> burst;
            writeNumbered(producers, milliseconds, cap, burst);
        } else if (verb == "bench") {
            uint32_t producers = 1, size = 100, batch = 1;
            uint64_t records = 0;
            in >> producers >> records >> size >> batch;
            bench(producers, records, size, batch);
        } else if (verb == "release") {
            release();
        } else if (verb == "releaseonstop") {
            g_releaseOnStop.store(true);
            emit("RELEASEONSTOP");
        } else if (verb == "crash") {
            std::fflush(stdout);
            ::_exit(3);
        } else if (verb == "quit") {
            break;
        }
    }
    release();
    kobind_deregister(handle);
    emit("BYE");
    return 0;
}

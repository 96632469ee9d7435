// kotransport on a shared-memory channel: another process attaches to a
// ring buffer made here and writes units from several threads; a consumer
// drains the ring as the daemon's flusher does and checks every unit.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "koshm.h"
#include "kotransport.h"
#include "transport_units.h"

namespace kotest {
namespace {

constexpr int kWriters = 4;
constexpr uint32_t kUnits = 2000;

// The agent side, in the child process: attach, write, stop.
int produce(const std::string &name, bool batched) {
    RamboHandle *ring = nullptr;
    if (ko_attachToShm(name.c_str(), &ring) != 0) return 3;
    KOTransportChannel channel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            failures += writeUnitsOf(channel, KOTRANSPORT_UTF8, static_cast<uint8_t>(w), kUnits, batched,
                                     [w](uint32_t seq) { return unitLength(seq * 5 + static_cast<uint32_t>(w)); });
        });
    for (std::thread &t : writers) t.join();
    ko_stopFlushingShm(&ring);
    return failures.load() == 0 && ring == nullptr ? 0 : 4;
}

struct Consumer {
    UnitChecker checker{kWriters};
    bool ok = true;
    uint32_t records = 0;
    std::string error;
};

int32_t consume(const void *data, int32_t length, void *userData) {
    auto &c = *static_cast<Consumer *>(userData);
    ++c.records;
    if (!c.ok) return 0;
    uint32_t kind = 0, unitLength = 0;
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (kotransport_decodeUnitHeader(bytes, static_cast<uint32_t>(length), &kind, &unitLength) != 1 ||
        kind != KOTRANSPORT_UTF8 || unitLength + KOTRANSPORT_UNIT_HEADER_SIZE != static_cast<uint32_t>(length)) {
        c.ok = false;
        c.error = "record " + std::to_string(c.records) + " does not hold one unit";
        return 0;
    }
    // What the daemon's file sink keeps: the record without its unit header.
    if (!c.checker.check(bytes + KOTRANSPORT_UNIT_HEADER_SIZE, unitLength)) {
        c.ok = false;
        c.error = c.checker.error();
    }
    return 0;
}

class BindingTransportShmWriters : public testing::TestWithParam<bool> {};

// One unit per call, or batches of units (kotransport_writeUnits).
TEST_P(BindingTransportShmWriters, UnitsWrittenByAnotherProcessAreDrainedIntactAndInOrder) {
    std::string name = "kobufT" + std::to_string(getpid());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte;
        _exit(::read(go[0], &byte, 1) == 1 ? produce(name, GetParam()) : 2);
    }
    ::close(go[0]);

    RamboHandle ring{};
    int32_t created = ossRamboCreate(name.c_str(), 0x40000, 0, 0, &ring, nullptr, nullptr);
    Consumer consumer;
    int32_t drained = -1;
    std::thread drain;
    if (created == 0) drain = std::thread([&] { drained = ossRamboFlushToFunc(&ring, consume, &consumer); });
    // Let the producer go once the consumer drains (a ring nobody drains
    // overwrites its oldest data), or, when creating failed, let it end.
    if (created == 0) {
        for (int i = 0; i < 10000 && (__atomic_load_n(&ring.controlBlock->flags, __ATOMIC_ACQUIRE) &
                                      RAMBO_FLAG_DRAINING) == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(::write(go[1], "x", 1), 1);
    }
    ::close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (drain.joinable()) drain.join();
    ASSERT_EQ(created, 0);
    if (ring.controlBlock != nullptr) {
        EXPECT_EQ(ossRamboDestroy(&ring), 0);
    }

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(drained, 0);
    EXPECT_TRUE(consumer.ok) << consumer.error;
    EXPECT_TRUE(consumer.checker.complete(kUnits)) << consumer.checker.error();
    EXPECT_EQ(consumer.records, kWriters * kUnits);
}

INSTANTIATE_TEST_SUITE_P(Calls, BindingTransportShmWriters, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "batched" : "single"; });

TEST(BindingTransportShm, AHandleFromAFailedAttachIsRefused) {
    RamboHandle *ring = nullptr;
    EXPECT_NE(ko_attachToShm("kobufNone", &ring), 0);
    KOTransportChannel channel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    const char unit[] = "never stored";
    EXPECT_EQ(kotransport_write(&channel, KOTRANSPORT_BYTES, unit, sizeof(unit)), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), ring != nullptr ? KOTRANSPORT_ERR_SHM : KOTRANSPORT_ERR_ARGUMENT);
    ko_stopFlushingShm(&ring);
}

}  // namespace
}  // namespace kotest

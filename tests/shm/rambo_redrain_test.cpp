// rambo_redrain_test.cpp: ring-buffer drains that follow one another on a channel
// whose producers keep writing in between.
#include <gtest/gtest.h>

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

class ShmRamboRedrain : public ::testing::Test {
protected:
    void SetUp() override { name_ = uniqueName("rv"); }
    void TearDown() override {
        if (h_.controlBlock != nullptr) {
            EXPECT_EQ(0, ossRamboDestroy(&h_));
        }
        EXPECT_FALSE(shmObjectExists(name_)) << "channel left behind";
    }

    void write(uint32_t index, uint32_t length) {
        std::vector<uint8_t> r = makeRecord(1, index, length);
        ASSERT_EQ(0, ossRamboMultiSlotCopy(&h_, r.data(), length));
    }

    int32_t drainNow(Records &out) {
        Consumer c(&h_, [&] { return ossRamboFlushToFunc(&h_, collect, &out); });
        c.waitDraining();
        EXPECT_EQ(0, ossRamboAutoFlusherStop(&h_));
        return c.join();
    }

    std::string name_;
    RamboHandle h_{};
};

// A stopped drain ends in the middle of a chunk; the records written after
// it, in the rest of that chunk, belong to the next drain.
TEST_F(ShmRamboRedrain, recordsWrittenAfterAStoppedDrainReachTheNextOne) {
    ASSERT_EQ(0, ossRamboCreate(name_.c_str(), 0x40000, 0, 0, &h_, nullptr, nullptr));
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

}  // namespace

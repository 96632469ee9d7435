// segment_test.cpp: named segments between two processes: attach counts,
// key errors, offsets across different mappings, sub-blocks and removal.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>

#include "shm_test_util.h"

using namespace shmtest;

namespace {

// Exercises the ossIPCMem calls on a segment whose name is new for each test, checking return
// codes as well as the header words behind them. A size of 64 KiB is registered before the first
// create, and teardown expects the object to be gone, so each test has to give back the handles it
// opened. Where a second process matters, a Helper attaches by name and key, reports over its
// stdout and holds on until its stdin closes. The pointer probes at the end need no segment.
class ShmSegment : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = uniqueName("seg");
        ossIPCMemSetResSize(res_.c_str(), 64 * 1024);
    }
    // Runs after a failed ASSERT too, so a test that returned early with a handle still open
    // reports the leftover segment here as well.
    void TearDown() override { EXPECT_FALSE(shmObjectExists(res_)) << "segment left behind"; }
    std::string res_;
};

TEST_F(ShmSegment, attachCountsFollowHandlesInBothProcesses) {
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 42, 128, 0, nullptr));
    EXPECT_EQ(1u, attachCount(h));
    // Creating does not count as attaching here: the pid stays 0 until someone calls attach.
    EXPECT_EQ(0u, headerOf(h)->lastAttachPid);
    EXPECT_EQ(64u * 1024, headerOf(h)->size);

    Helper child({"attach", res_, "42"});
    ASSERT_EQ("rc 0", child.readLine());
    // Once this line arrives the helper is attached and blocked on its stdin, so the count of 2
    // cannot change under the checks below.
    EXPECT_EQ("count 2 pid " + std::to_string(child.pid()), child.readLine());
    EXPECT_EQ(2u, attachCount(h));
    EXPECT_EQ(static_cast<uint32_t>(child.pid()), headerOf(h)->lastAttachPid);
    child.closeInput();
    // The helper reports its detach before it exits, so the drop back to 1 comes from the call and
    // not from the process ending.
    EXPECT_EQ("detach 0", child.readLine());
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(1u, attachCount(h));

    EXPECT_EQ(0, ossIPCMemDestroy(h));
    EXPECT_FALSE(shmObjectExists(res_));
    ossIPCMemHandle *again = nullptr;
    EXPECT_EQ(OSS_ERR_NO_SEGMENT, ossIPCMemAttach(&again, res_.c_str(), 42, nullptr));
    EXPECT_EQ(nullptr, again);
}

TEST_F(ShmSegment, aLateDetachOfAnOldSegmentLeavesANewOneOfTheSameName) {
    ossIPCMemHandle *creator = nullptr, *late = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&creator, res_.c_str(), 4, 16, 0, nullptr));
    ASSERT_EQ(0, ossIPCMemAttach(&late, res_.c_str(), 4, nullptr));
    // As when a gone attacher's count is reset: the creator's destroy
    // removes the segment although `late` still maps it.
    headerOf(creator)->attachCount = 1;
    // Two handles are open but the count was forced to 1, so this destroy takes it to 0 and the
    // name goes while the old memory stays mapped.
    EXPECT_EQ(0, ossIPCMemDestroy(creator));
    EXPECT_FALSE(shmObjectExists(res_));

    ossIPCMemHandle *fresh = nullptr, *check = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&fresh, res_.c_str(), 4, 16, 0, nullptr));
    // The old mapping and the new object share only their name. A detach that removed the object
    // by name alone would take the new one away, and the attach below would fail.
    EXPECT_EQ(0, ossIPCMemDetach(late));
    ASSERT_EQ(0, ossIPCMemAttach(&check, res_.c_str(), 4, nullptr)) << "the new segment is still there";
    EXPECT_EQ(0, ossIPCMemDetach(check));
    EXPECT_EQ(0, ossIPCMemDestroy(fresh));
}

TEST_F(ShmSegment, keyErrorsLeaveTheAttachCountAlone) {
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 7, 64, 0, nullptr));

    // Starts as a non-null junk value, so the null check below proves that a failed create clears
    // the caller's pointer.
    ossIPCMemHandle *dup = reinterpret_cast<ossIPCMemHandle *>(1);
    EXPECT_EQ(OSS_ERR_KEY_EXISTS, ossIPCMemCreate(&dup, res_.c_str(), 7, 64, 0, nullptr));
    EXPECT_EQ(nullptr, dup);
    EXPECT_EQ(1u, attachCount(h));

    // Only key 7 exists. The helper prints the error as its single line and ends with status 0
    // without waiting for its stdin.
    Helper child({"attach", res_, "8"});
    EXPECT_EQ("rc -519", child.readLine());
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(1u, attachCount(h));
    EXPECT_EQ(0u, headerOf(h)->lastAttachPid) << "a failed attach is not a producer";

    ossIPCMemHandle *none = nullptr;
    EXPECT_EQ(OSS_ERR_NO_SEGMENT, ossIPCMemAttach(&none, (res_ + "absent").c_str(), 7, nullptr));
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST_F(ShmSegment, blocksInOneBucketAreFoundByKey) {
    // 0x0102 and 0x0201 have the same byte sum, so they share a bucket.
    ossIPCMemHandle *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&a, res_.c_str(), 0x0102, 16, 0, nullptr));
    ASSERT_EQ(0, ossIPCMemCreate(&b, res_.c_str(), 0x0201, 16, 0, nullptr));
    // 0x0003 sums to 3 as well (0 + 3), so all three blocks share the bucket, and b, made second,
    // is the middle one whichever end new blocks are linked at.
    ASSERT_EQ(0, ossIPCMemCreate(&c, res_.c_str(), 0x0003, 16, 0, nullptr));
    // The count is per segment, not per key or process: three creates under one name give 3.
    EXPECT_EQ(3u, attachCount(a));
    std::memcpy(ossIPCMemGetFixed(a), "first", 6);
    std::memcpy(ossIPCMemGetFixed(b), "second", 7);

    // Destroying the middle of the bucket's list keeps the others reachable.
    EXPECT_EQ(0, ossIPCMemDestroy(b));
    ossIPCMemHandle *again = nullptr;
    // Looks the key up afresh instead of reading through a, which would work even if the bucket's
    // list were broken.
    ASSERT_EQ(0, ossIPCMemAttach(&again, res_.c_str(), 0x0102, nullptr));
    EXPECT_STREQ("first", static_cast<char *>(ossIPCMemGetFixed(again)));
    EXPECT_EQ(OSS_ERR_NO_KEY, ossIPCMemAttach(&b, res_.c_str(), 0x0201, nullptr));
    EXPECT_EQ(0, ossIPCMemDetach(again));
    EXPECT_EQ(0, ossIPCMemDestroy(c));
    EXPECT_EQ(0, ossIPCMemDestroy(a));
}

TEST_F(ShmSegment, offsetsAddressTheSameBytesInAnotherProcess) {
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 5, 16, 1024, nullptr));
    void *sub = nullptr;
    ASSERT_EQ(0, ossIPCMemAllocBlk(h, 32, &sub));
    std::strcpy(static_cast<char *>(sub), "across processes");
    // Another process may map the segment elsewhere, so an offset is what can be passed on, not
    // the pointer. Offset 0 stands for null in both directions, as the next checks show.
    const uint32_t offset = ossIPCMemBlk2Offset(h, sub);
    EXPECT_EQ(sub, ossIPCMemOffset2Blk(h, offset));
    EXPECT_EQ(nullptr, ossIPCMemOffset2Blk(h, 0));
    EXPECT_EQ(0u, ossIPCMemBlk2Offset(h, nullptr));
    // The helper's peek takes the first four bytes of the fixed area as the offset of the text, so
    // they must be in place before it starts.
    std::memcpy(ossIPCMemGetFixed(h), &offset, 4);

    Helper child({"peek", res_, "5"});
    EXPECT_EQ("text across processes", child.readLine());
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST_F(ShmSegment, segmentIsMappedAtTheBaseAddressAskedFor) {
    // Find a free range, give it back, and ask for the segment there.
    void *probe = mmap(nullptr, 64 * 1024, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, probe);
    munmap(probe, 64 * 1024);
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 3, 16, 0, probe));
    // The header is the first thing in the mapping, so its address is the base address.
    EXPECT_EQ(probe, headerOf(h));
    // That range is taken now: attaching there too must fail, not replace it.
    ossIPCMemHandle *second = nullptr;
    EXPECT_EQ(OSS_ERR_MAP_VIEW, ossIPCMemAttach(&second, res_.c_str(), 3, probe));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1u, attachCount(h));
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST_F(ShmSegment, subBlocksRespectTheLimitAndReturnTheirSpace) {
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 9, 0, 100, nullptr));
    // Without a fixed area headerOf has no pointer to start from, so attachCount cannot be used in
    // this test.
    EXPECT_EQ(nullptr, ossIPCMemGetFixed(h));
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(0, ossIPCMemAllocBlk(h, 60, &a));
    // The limit counts requested bytes: 60 + 41 = 101 is over 100, while 60 + 40 below fills it
    // exactly.
    EXPECT_EQ(OSS_ERR_NO_SPACE, ossIPCMemAllocBlk(h, 41, &b));
    ASSERT_EQ(0, ossIPCMemAllocBlk(h, 40, &b));
    EXPECT_EQ(0, ossIPCMemFreeBlk(h, a));
    EXPECT_EQ(OSS_ERR_INVALID, ossIPCMemFreeBlk(h, a)) << "double free";
    // With a freed, 40 bytes are in use, so 60 more reach the limit of 100 again. This fits only
    // if the free gave its 60 back.
    ASSERT_EQ(0, ossIPCMemAllocBlk(h, 60, &c));
    EXPECT_EQ(0, ossIPCMemFreeBlk(h, b));
    EXPECT_EQ(0, ossIPCMemFreeBlk(h, c));
    EXPECT_EQ(OSS_ERR_INVALID, ossIPCMemAllocBlk(nullptr, 1, &a));
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST_F(ShmSegment, concurrentProcessesShareTheAllocator) {
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 11, 4, 60000, nullptr));
    auto *region = reinterpret_cast<ossMemRegion *>(reinterpret_cast<uint8_t *>(headerOf(h)) +
                                                    OSSMEM_REGION_OFFSET);
    // firstFree is an offset from the start of the region. The size is taken before the helpers
    // run, while no sub-block has been allocated.
    const uint32_t freeBefore = reinterpret_cast<ossMemFreeChunk *>(
                                    reinterpret_cast<uint8_t *>(region) + region->firstFree)->size;
    {
        // Both helpers are started before either is read, so their rounds can overlap. Each fills
        // its blocks with the low byte of its own pid and prints "bad" if one changed. At most 16
        // blocks of 300 bytes are held per process, 9600 in all, well under the limit of 60000.
        Helper one({"alloc", res_, "11", "3000"});
        Helper two({"alloc", res_, "11", "3000"});
        EXPECT_EQ("ok", one.readLine());
        EXPECT_EQ("ok", two.readLine());
        EXPECT_EQ(0, one.wait());
        EXPECT_EQ(0, two.wait());
    }
    // Everything merged back into the one chunk it came from.
    auto *first = reinterpret_cast<ossMemFreeChunk *>(reinterpret_cast<uint8_t *>(region) + region->firstFree);
    EXPECT_EQ(freeBefore, first->size);
    // The size alone would not show a stray chunk further on; next being 0 means the list ends
    // here.
    EXPECT_EQ(0u, first->next);
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST_F(ShmSegment, objectIsOpenToEveryAccountAndSizedInPages) {
    ossIPCMemSetResSize(nullptr, 5000);
    ossIPCMemSetResSize(res_.c_str(), 1);  // first registration wins
    EXPECT_EQ(64u * 1024, ossIPCMemGetResSize(res_.c_str()));
    EXPECT_EQ(OSSMEM_DEFAULT_SIZE, ossIPCMemGetResSize((res_ + "unregistered").c_str()));

    // This mask would cut a plain 0666 down to 0600, so finding 0666 below shows that the create
    // does not leave the mode to the umask.
    const mode_t old = umask(077);
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 1, 8, 0, nullptr));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, fstat(ossIPCMemGetRealHandle(h), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_EQ(64 * 1024, st.st_size);
    EXPECT_EQ(0, ossIPCMemDestroy(h));
    EXPECT_EQ(-1, ossIPCMemGetRealHandle(nullptr));
    EXPECT_EQ(OSS_ERR_INVALID, ossIPCMemDetach(nullptr));
}

TEST_F(ShmSegment, namesThatCannotNameAnObjectAreRefused) {
    ossIPCMemHandle *h = nullptr;
    EXPECT_EQ(OSS_ERR_CREATE_MAPPING, ossIPCMemCreate(&h, "a/b", 1, 8, 0, nullptr));
    // 300 characters exceed the 255 that Linux allows in a file name; the other two names fail for
    // their slash.
    EXPECT_EQ(OSS_ERR_CREATE_MAPPING, ossIPCMemCreate(&h, std::string(300, 'n').c_str(), 1, 8, 0, nullptr));
    EXPECT_EQ(OSS_ERR_OPEN_MAPPING, ossIPCMemAttach(&h, "../x", 1, nullptr));
    EXPECT_EQ(nullptr, h);
}

// Segments are world-writable: another process may take one of their spin
// locks and keep it, or die holding it. A lock whose holder has ended is
// taken over; one a live (or unnamed) holder keeps is given up after its
// bound, and the operation fails with -521 instead of hanging.
TEST_F(ShmSegment, aLockHolderThatDiedIsTakenOverALiveOneIsWaitedForWithinABound) {
    // lock picks one of the header's two locks and value what the helper stores in it: its own
    // pid, or 1, which does not identify it. Takeover is expected only in the rows where a pid was
    // stored and that process is gone.
    const struct {
        const char *lock, *value;
        bool killHolder;
        int32_t rc;
    } cases[] = {{"attach", "pid", true, 0}, {"table", "pid", true, 0},
                 {"attach", "one", false, OSS_ERR_BUSY}, {"table", "pid", false, OSS_ERR_BUSY}};
    ossIPCMemHandle *h = nullptr;
    ASSERT_EQ(0, ossIPCMemCreate(&h, res_.c_str(), 9, 64, 0, nullptr));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.lock) + " lock held by " + c.value + (c.killHolder ? ", killed" : ", alive"));
        Helper holder({"hold", res_, "9", c.lock, c.value});
        // Printed after the helper has swapped its value into the lock word, so the attach below
        // is certain to find the lock taken.
        ASSERT_EQ("held", holder.readLine());
        ASSERT_EQ(2u, attachCount(h));
        if (c.killHolder) {
            holder.killNow();
            // Reaping is part of the setup: a killed child stays a zombie until it is waited for,
            // and its pid still exists until then.
            holder.wait();
        }
        ossIPCMemHandle *second = nullptr;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.rc, ossIPCMemAttach(&second, res_.c_str(), 9, nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << "bounded";
        if (c.rc == 0) {
            EXPECT_EQ(3u, attachCount(h)) << "the holder never detached";
            EXPECT_EQ(0, ossIPCMemDetach(second));
            // Creator, dead holder and second made 3, and the detach left 2. The dead holder's
            // share is removed by hand so that the next row starts from 1 and the final destroy
            // removes the segment.
            __atomic_store_n(&headerOf(h)->attachCount, 1u, __ATOMIC_RELEASE);
        } else {
            EXPECT_EQ(nullptr, second);
            EXPECT_EQ(2u, attachCount(h)) << "a failed attach leaves the count alone";
            holder.closeInput();  // lets go of the lock and detaches
            EXPECT_EQ(0, holder.wait());
            // The same attach succeeds once the holder lets go, so the timeout has not left the
            // lock or the segment unusable.
            EXPECT_EQ(0, ossIPCMemAttach(&second, res_.c_str(), 9, nullptr));
            EXPECT_EQ(0, ossIPCMemDetach(second));
        }
        EXPECT_EQ(1u, attachCount(h));
    }
    EXPECT_EQ(0, ossIPCMemDestroy(h));
}

TEST(ShmProbe, pointerProbesTellGoodFromBad) {
    char buffer[16] = "text";
    EXPECT_EQ(0, ossIsBadReadPtr(buffer, sizeof buffer));
    EXPECT_EQ(0, ossIsBadWritePtr(buffer, sizeof buffer));
    // The bound of 100 is larger than the array, but the text ends after four characters.
    EXPECT_EQ(0, ossIsBadStringPtr(buffer, 100));
    // Address 16 lies in the lowest page, which Linux normally keeps unmapped.
    EXPECT_NE(0, ossIsBadReadPtr(reinterpret_cast<void *>(16), 4));
    EXPECT_NE(0, ossIsBadWritePtr(reinterpret_cast<void *>(16), 4));
    // A string literal sits in read-only memory: it can be read, so only a probe that tests for
    // writing turns it down.
    EXPECT_NE(0, ossIsBadWritePtr(const_cast<char *>("literal"), 4));
    EXPECT_NE(0, ossIsBadStringPtr(nullptr, 4));
}

}  // namespace

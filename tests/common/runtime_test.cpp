// Counted strings, the last-error pair, UUIDs, the allocator, atomics, the
// recursive mutex, environment lookups and object access rights.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kocommon.h"

namespace {

// Exercises the runtime helpers by calling them directly and checking both the result and the
// state left behind. A string that owns a block is released with ko_destroyKOSTRING before its
// variable is filled again, because the create and copy calls also take uninitialized structs and
// so cannot free an old block. The last-error pair outlives a test, so checks on it store known
// values first. Threads are joined before their totals are read.
TEST(CommonStrings, createFromTextNullAndEmpty) {
    KOSTRING s;
    ko_createKOSTRING(&s, "hello");
    EXPECT_EQ(s.length, 5u);
    EXPECT_STREQ(s.data, "hello");
    ko_destroyKOSTRING(&s);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.data, nullptr);

    ko_createKOSTRING(&s, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.data, nullptr);

    ko_createKOSTRING(&s, "");
    EXPECT_EQ(s.length, 0u);
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(s.data[0], '\0');
    ko_destroyKOSTRING(&s);  // the one-byte block is released too (leak-checked)
    EXPECT_EQ(s.data, nullptr);
}

TEST(CommonStrings, createFromBytesKeepsNulsAndTerminates) {
    const char bytes[4] = {'a', '\0', '\0', 'b'};
    KOSTRING s;
    ko_createKOSTRING3(&s, bytes, 4);
    EXPECT_EQ(s.length, 4u);
    EXPECT_EQ(std::memcmp(s.data, bytes, 4), 0);
    // Index 4 lies past the counted bytes, so the create call must reserve a fifth byte for the
    // terminator.
    EXPECT_EQ(s.data[4], '\0');
    ko_destroyKOSTRING(&s);

    // A null source wins over the nonzero length: the result is empty instead of a read through
    // null.
    ko_createKOSTRING3(&s, nullptr, 4);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.data, nullptr);
    // Zero bytes leave data null, unlike the text form, which turns "" into a one-byte block.
    // Nothing needs destroying here.
    ko_createKOSTRING3(&s, bytes, 0);
    EXPECT_EQ(s.data, nullptr);
}

TEST(CommonStrings, allocatedForms) {
    KOSTRING *a = ko_createKOSTRING2("abc");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->length, 3u);
    EXPECT_STREQ(a->data, "abc");
    // The explicit length carries the copy past the inner NUL; measuring the text would give 1
    // instead of 3.
    KOSTRING *b = ko_createKOSTRING4("x\0y", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 3u);
    EXPECT_EQ(b->data[1], '\0');
    EXPECT_EQ(b->data[3], '\0');
    for (KOSTRING *s : {a, b}) {
        // Destroying releases the characters and ko_free then releases the struct. The order
        // matters because the first call still uses the struct.
        ko_destroyKOSTRING(s);
        ko_free(s);
    }
}

TEST(CommonStrings, copy) {
    KOSTRING source;
    ko_createKOSTRING(&source, "copy me");
    KOSTRING target;
    ko_copyKOSTRING(&target, &source);
    EXPECT_EQ(target.length, 7u);
    // Separate blocks let both strings be destroyed; a shared pointer would be freed twice.
    EXPECT_NE(target.data, source.data);
    EXPECT_STREQ(target.data, "copy me");
    ko_destroyKOSTRING(&target);
    ko_destroyKOSTRING(&source);

    // An empty source with null data gives a one-byte block holding NUL.
    KOSTRING empty{0, nullptr};
    ko_copyKOSTRING(&target, &empty);
    EXPECT_EQ(target.length, 0u);
    ASSERT_NE(target.data, nullptr);
    EXPECT_EQ(target.data[0], '\0');
    ko_destroyKOSTRING(&target);
}

TEST(CommonLastError, isOneProcessWidePair) {
    EXPECT_EQ(ko_setLastError(112, 98), 112u);
    EXPECT_EQ(ko_getLastErrorMajor(), 112u);
    EXPECT_EQ(ko_getLastErrorMinor(), 98u);
    // With a pair per thread, the main thread would still read 112 and 98 after the join.
    std::thread([] { ko_setLastError(0xFFFFFFFF, 7); }).join();
    EXPECT_EQ(ko_getLastErrorMajor(), 0xFFFFFFFFu);
    EXPECT_EQ(ko_getLastErrorMinor(), 7u);
}

TEST(CommonUuid, isLowerCaseCanonicalTextAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        KOSTRING id;
        ko_generateUUID(&id);
        ASSERT_EQ(id.length, 36u);
        std::string text(id.data, id.length);
        for (size_t p = 0; p < text.size(); ++p) {
            // These dash positions split the 36 characters into groups of 8, 4, 4, 4 and 12.
            if (p == 8 || p == 13 || p == 18 || p == 23)
                EXPECT_EQ(text[p], '-') << text;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[p])) &&
                            !std::isupper(static_cast<unsigned char>(text[p])))
                    << text;
        }
        seen.insert(text);
        ko_destroyKOSTRING(&id);
    }
    // A repeated UUID would collapse in the set and leave fewer than 100 entries.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(CommonMemory, mallocAndFree) {
    // Standard malloc may return null for size 0; callers of this one get a block they can free.
    void *block = ko_malloc(0);
    EXPECT_NE(block, nullptr);
    ko_free(block);
    ko_free(nullptr);
}

TEST(CommonAtomics, casRefreshesAStaleExpectedValue) {
    volatile int32_t value = 10;
    int32_t expected = 3;
    EXPECT_EQ(ko_atomicCAS(&value, &expected, 20), 0);
    // The failed exchange stored the current 10 here, so the identical second call succeeds
    // without a separate read.
    EXPECT_EQ(expected, 10);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(ko_atomicCAS(&value, &expected, 20), 1);
    EXPECT_EQ(value, 20);
}

TEST(CommonAtomics, incrementsAreNotLostUnderContention) {
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ko_atomicInc(&counter);
                ko_atomicIncVal(&counter, 2);
            }
        });
    for (auto &t : threads) t.join();
    // A pass adds 1 and then 2, so the total is 240000; a lost update would make it smaller.
    EXPECT_EQ(counter, 4 * 20000 * 3);
    volatile int32_t v = 5;
    EXPECT_EQ(ko_atomicIncVal(&v, -7), -2);
    volatile int32_t top = INT32_MAX;
    // The increment wraps to the lowest value, and the call returns the value after the change.
    EXPECT_EQ(ko_atomicInc(&top), INT32_MIN);
}

TEST(CommonMutex, isRecursiveAndExcludesOtherThreads) {
    ko_mutex_t mutex;
    ko_mutexCreate(&mutex);
    ko_mutexEnter(&mutex);
    ko_mutexEnter(&mutex);  // the owner may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ko_mutexEnter(&mutex);
        entered = true;
        ko_mutexExit(&mutex);
    });
    ko_mutexExit(&mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives the other thread time to get in if one exit had wrongly undone both enters.
    EXPECT_FALSE(entered.load());  // still held once
    ko_mutexExit(&mutex);
    other.join();
    EXPECT_TRUE(entered.load());

    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ko_mutexEnter(&mutex);
                // A plain int, so the mutex alone keeps these increments from being lost.
                ++shared;
                ko_mutexExit(&mutex);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(shared, 40000);
    ko_mutexDestroy(&mutex);
}

TEST(CommonEnvironment, valueSizeNeededAndMissing) {
    ASSERT_EQ(setenv("KO_TEST_VARIABLE", "value123", 1), 0);
    char buffer[64];
    EXPECT_EQ(ko_getEnvironmentVariable("KO_TEST_VARIABLE", buffer, sizeof(buffer)), 8u);
    EXPECT_STREQ(buffer, "value123");
    char small[8];
    // Eight characters and the NUL need 9 bytes. A buffer that is too small returns that needed
    // size, while success returns the length without the NUL, so a result below the buffer size
    // means the value fitted.
    EXPECT_EQ(ko_getEnvironmentVariable("KO_TEST_VARIABLE", small, sizeof(small)), 9u);
    EXPECT_EQ(ko_getEnvironmentVariable("KO_TEST_VARIABLE", nullptr, 0), 9u);
    unsetenv("KO_TEST_VARIABLE");
    EXPECT_EQ(ko_getEnvironmentVariable("KO_TEST_VARIABLE", buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(ko_getEnvironmentVariable(nullptr, buffer, sizeof(buffer)), 0u);
}

TEST(CommonSecurity, opensAFileToEveryAccount) {
    char path[] = "/tmp/kocommon-security-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0600), 0);
    EXPECT_EQ(disableAllSecurityOfKernalObject(fd), 1);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // Read and write for owner, group and others, with no execute bits added.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    close(fd);
    unlink(path);

    // Known values go in first, so the 32 and EBADF below must come from the failing call.
    ko_setLastError(1, 1);
    EXPECT_EQ(disableAllSecurityOfKernalObject(-1), 0);
    EXPECT_EQ(ko_getLastErrorMajor(), 32u);
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(EBADF));
}

}  // namespace

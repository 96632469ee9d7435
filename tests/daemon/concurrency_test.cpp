// The registry lock's modes and the outbox's per-peer order, driven by many
// threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon.h"

using namespace std::chrono_literals;

namespace {

// Waits until predicate holds or a second has passed.
template <typename Predicate>
bool eventually(Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(RegistryLockModes, sharedHoldersRunSideBySideAndExclusiveOnesAlone) {
    std::atomic<int> sharedInside{0}, mostShared{0};
    int guarded = 0;  // changed only exclusively, read shared
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                SharedRegistryLock shared;
                int now = ++sharedInside;
                int seen = mostShared.load();
                while (now > seen && !mostShared.compare_exchange_weak(seen, now)) {
                }
                volatile int read = guarded;
                (void)read;
                std::this_thread::sleep_for(100us);
                --sharedInside;
            }
        });
    for (int i = 0; i < 200; ++i) {
        RegistryLock exclusive;
        EXPECT_EQ(0, sharedInside.load());
        {
            RegistryLock again;  // recursive
            ++guarded;
        }
        SharedRegistryLock readAlso;  // a read inside a change takes nothing
        EXPECT_EQ(0, sharedInside.load());
    }
    EXPECT_TRUE(eventually([&] { return mostShared.load() >= 2; })) << "shared holders never overlapped";
    stop.store(true);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(200, guarded);
    EXPECT_EQ(0, t_registryHolds);
    EXPECT_EQ(0, t_registrySharedHolds);
}

// A waiting exclusive holder goes before shared holders that come after it,
// so a stream of reads cannot keep a change out.
TEST(RegistryLockModes, aWaitingChangeGoesBeforeLaterReads) {
    std::atomic<bool> reading{false}, release{false}, changed{false}, laterReadIn{false};
    std::thread reader([&] {
        SharedRegistryLock shared;
        reading.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    std::thread writer([&] {
        RegistryLock exclusive;
        changed.store(true);
        std::this_thread::sleep_for(20ms);
    });
    std::this_thread::sleep_for(100ms);  // the writer waits for the reader now
    std::thread laterReader([&] {
        SharedRegistryLock shared;
        laterReadIn.store(true);
        EXPECT_TRUE(changed.load()) << "a later read went before the waiting change";
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(laterReadIn.load());
    release.store(true);
    reader.join();
    writer.join();
    laterReader.join();
    EXPECT_TRUE(laterReadIn.load());
}

// Exclusive holds given up for a wait come back at its end, as many as
// there were.
TEST(RegistryLockModes, unlockGivesUpEveryExclusiveHoldAndRestoresThem) {
    RegistryLock outer;
    RegistryLock inner;
    {
        RegistryUnlock unlocked;
        EXPECT_EQ(0, t_registryHolds);
        std::thread other([] { RegistryLock taken; });  // would wait for ever if still held
        other.join();
    }
    EXPECT_EQ(2, t_registryHolds);
}

// Threads sending to one peer at once, through a socket whose buffer is
// small, so that many sends are taken only in part and queued: every
// message arrives whole and each thread's messages in the order sent.
TEST(OutboxOrder, concurrentSendersToOnePeerNeverInterleaveMessages) {
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // Lost bytes would leave the reader waiting: it gives up instead.
    timeval patience{10, 0};
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    constexpr int kThreads = 4, kMessages = 300;

    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int m = 0; m < kMessages; ++m) {
                // [length u32][thread u32][sequence u32][payload of thread's byte]
                uint32_t length = 12 + static_cast<uint32_t>((m * 131 + t * 17) % 3000);
                std::vector<char> message(length, static_cast<char>('a' + t));
                uint32_t header[3] = {length, static_cast<uint32_t>(t), static_cast<uint32_t>(m)};
                std::memcpy(message.data(), header, sizeof(header));
                if (outboxSend(pair[0], message.data(), length, OutboxPeer::client, nullptr) !=
                    static_cast<int>(length))
                    ++failures;
            }
        });

    std::vector<int> next(kThreads, 0);
    std::vector<char> stream;
    int received = 0;
    bool whole = true;
    char chunk[8192];
    while (received < kThreads * kMessages && whole) {
        ssize_t got = ::recv(pair[1], chunk, sizeof(chunk), 0);
        if (got <= 0) break;
        stream.insert(stream.end(), chunk, chunk + got);
        std::size_t at = 0;
        while (stream.size() - at >= 12) {
            uint32_t header[3];
            std::memcpy(header, stream.data() + at, sizeof(header));
            if (header[0] < 12 || header[0] > 3012 || header[1] >= kThreads) {
                whole = false;
                break;
            }
            if (stream.size() - at < header[0]) break;
            for (uint32_t i = 12; i < header[0]; ++i)
                if (stream[at + i] != static_cast<char>('a' + header[1])) whole = false;
            EXPECT_EQ(next[header[1]], static_cast<int>(header[2])) << "thread " << header[1];
            next[header[1]] = static_cast<int>(header[2]) + 1;
            at += header[0];
            ++received;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (std::thread &sender : senders) sender.join();
    EXPECT_TRUE(whole) << "a message was cut by another";
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(kThreads * kMessages, received);
    outboxForget(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
}

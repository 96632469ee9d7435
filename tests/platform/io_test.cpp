// Whole-buffer writes: every byte arrives even when the reader drains slowly,
// and a vanished reader is a failure, not a SIGPIPE.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "ko_platform_pipe.h"

namespace {

using namespace ko::platform;

TEST(PlatformWriteAll, sendsEveryByteThroughPartialWrites) {
    for (bool socket : {false, true}) {
        int fds[2];
        if (socket)
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        else
            ASSERT_TRUE(anonymousPipeCreate(&fds[0], &fds[1]).ok());
        const size_t total = 3 * 1024 * 1024;  // far more than a pipe or socket buffer
        std::vector<char> data(total);
        for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i % 251);
        std::vector<char> received;
        std::thread reader([&] {
            char buffer[7000];
            size_t got = 0;
            while (readSome(fds[0], buffer, sizeof(buffer), &got).ok() && got > 0)
                received.insert(received.end(), buffer, buffer + got);
        });
        size_t put = 0;
        EXPECT_TRUE(writeAll(fds[1], data.data(), total, &put).ok());
        EXPECT_EQ(put, total);
        close(fds[1]);
        reader.join();
        close(fds[0]);
        EXPECT_EQ(received, data) << (socket ? "socket" : "pipe");
    }
}

TEST(PlatformWriteAll, vanishedReaderIsEpipeWithoutASignal) {
    for (bool socket : {false, true}) {
        int fds[2];
        if (socket)
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        else
            ASSERT_TRUE(anonymousPipeCreate(&fds[0], &fds[1]).ok());
        close(fds[0]);
        size_t put = 0;
        EXPECT_EQ(writeAll(fds[1], "x", 1, &put).error, EPIPE);  // still running: no SIGPIPE
        close(fds[1]);
    }
}

}  // namespace

// isProcessAlive for a running child, a zombie, a reaped child and pids that
// do not exist.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kocommon.h"

namespace {

pid_t startSleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

TEST(CommonProcessAlive, runningChildZombieAndReaped) {
    pid_t pid = startSleeper();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(isProcessAlive(static_cast<uint32_t>(pid)), 1);

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Wait for the end without reaping: the child stays a zombie.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(kill(pid, 0), 0);  // a zombie still answers kill(pid, 0) ...
    EXPECT_EQ(isProcessAlive(static_cast<uint32_t>(pid)), 0);  // ... but is not alive

    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(isProcessAlive(static_cast<uint32_t>(pid)), 0);
}

TEST(CommonProcessAlive, selfIsAlive) { EXPECT_EQ(isProcessAlive(static_cast<uint32_t>(getpid())), 1); }

TEST(CommonProcessAlive, pidsThatDoNotExist) {
    long pidMax = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    EXPECT_EQ(isProcessAlive(static_cast<uint32_t>(pidMax) + 1), 0);
    EXPECT_EQ(isProcessAlive(0), 0);
    EXPECT_EQ(isProcessAlive(0xFFFFFFFFu), 0);
    EXPECT_EQ(isProcessAlive(0x80000000u), 0);
}

}  // namespace

// shm_test_util.h: helpers for the koshm tests: unique resource names, the
// helper process, record patterns and direct access to segment layouts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "koshm.h"

namespace shmtest {

// A resource name no other test (or concurrent test run) uses.
inline std::string uniqueName(const char *tag) {
    static std::atomic<int> counter{0};
    return std::string("kt") + tag + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

inline bool shmObjectExists(const std::string &resource) {
    struct stat st;
    return stat(("/dev/shm/" OSSMEM_NAME_PREFIX + resource).c_str(), &st) == 0;
}

inline ossSegmentHeader *headerOf(ossIPCMemHandle *h) {
    auto *fixed = static_cast<uint8_t *>(ossIPCMemGetFixed(h));
    return reinterpret_cast<ossSegmentHeader *>(fixed - ossIPCMemBlk2Offset(h, fixed));
}

inline uint32_t attachCount(ossIPCMemHandle *h) {
    return __atomic_load_n(&headerOf(h)->attachCount, __ATOMIC_ACQUIRE);
}

// Byte i of the payload of record `index` of stream `stream`.
inline uint8_t patternByte(uint32_t stream, uint32_t index, uint32_t i) {
    return static_cast<uint8_t>(stream * 31u + index * 7u + i * 131u + (i >> 8));
}

inline std::vector<uint8_t> makeRecord(uint32_t stream, uint32_t index, uint32_t length) {
    std::vector<uint8_t> r(length);
    for (uint32_t i = 0; i < length; ++i) r[i] = patternByte(stream, index, i);
    return r;
}

#ifdef SHM_HELPER
// A child process running the koshm test helper, with pipes to its stdin
// and from its stdout.
class Helper {
public:
    explicit Helper(const std::vector<std::string> &args) {
        // Everything the child needs is built before fork: other threads of
        // this process may hold the allocator's lock at that moment.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(SHM_HELPER));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char **e = environ; *e != nullptr; ++e) {
#if defined(__SANITIZE_THREAD__)
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0) continue;  // replaced below
#endif
            envStore.emplace_back(*e);
        }
#if defined(__SANITIZE_THREAD__)
        // The helper's threads synchronise through this process (the ring's
        // release position), which the sanitizer cannot follow.
        envStore.emplace_back("TSAN_OPTIONS=report_bugs=0");
#endif
        std::vector<char *> envp;
        for (auto &e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(SHM_HELPER, argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Helper() {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    pid_t pid() const { return pid_; }

    // One line of the helper's output without its newline; "" at its end.
    std::string readLine() {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The exit status (or 128 + signal).
    int wait() {
        int status = 0;
        if (reaped_ || pid_ <= 0) return exit_;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }
    void killNow() {
        if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    int exit_ = -1;
};
#endif

// Runs a drain on its own thread.
class Consumer {
public:
    template <typename F>
    explicit Consumer(RamboHandle *h, F body) : h_(h), thread_([this, body] { rc_ = body(); }) {}
    ~Consumer() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the drain has claimed the channel.
    void waitDraining() const {
        while ((__atomic_load_n(&h_->controlBlock->flags, __ATOMIC_ACQUIRE) & RAMBO_FLAG_DRAINING) == 0)
            std::this_thread::yield();
    }
    int32_t join() {
        thread_.join();
        return rc_;
    }

private:
    RamboHandle *h_;
    int32_t rc_ = 0;
    std::thread thread_;
};

}  // namespace shmtest

namespace shmtest {

// Length (1 to 1000) of record k of producer thread t in the stress stream.
inline uint32_t stressLength(uint32_t t, uint32_t k) {
    uint64_t x = (static_cast<uint64_t>(t) << 32 | k) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<uint32_t>(x % 1000) + 1;
}

// Record k of stress thread t: its first byte names the thread.
inline std::vector<uint8_t> stressRecord(uint32_t t, uint32_t k) {
    std::vector<uint8_t> r = makeRecord(t, k, stressLength(t, k));
    r[0] = static_cast<uint8_t>(t);
    return r;
}

// Writes stress thread t's records from k on as one batch of 1 to 32
// records; the next k (k itself when the copy failed).
inline uint32_t writeStressBatch(RamboHandle *h, uint32_t t, uint32_t k) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<ossRamboRecord> batch;
    const uint32_t n = 1 + k % 32;
    for (uint32_t i = 0; i < n; ++i) records.push_back(stressRecord(t, k + i));
    for (const auto &r : records) batch.push_back({r.data(), static_cast<uint32_t>(r.size())});
    return ossRamboBatchCopy(h, batch.data(), n) == 0 ? k + n : k;
}

}  // namespace shmtest

// The data-channel test agent (test_agent.cpp) as a child process of a test
// or benchmark: commands go to its standard input, its events are read from
// its standard output. Header-only; needs the e2e harness (ko_e2e.h).
#ifndef KO_DATACHANNEL_AGENT_PROCESS_H
#define KO_DATACHANNEL_AGENT_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ko_e2e.h"

extern char **environ;

namespace dctest {

using namespace std::chrono_literals;

// The agent program, <build>/tests/datachannel/datachannel_agent, found
// from the running program: <build>/tests/e2e/<test> or
// <build>/bench/datachannel/<benchmark>.
inline std::string findAgentProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    const std::filesystem::path here = std::filesystem::path(self).parent_path();
    const std::filesystem::path build = here.parent_path().parent_path();
    return (build / "tests" / "datachannel" / "datachannel_agent").string();
}

class AgentProcess {
public:
    AgentProcess(const koe2e::Daemon &daemon, const std::string &name)
        : AgentProcess(daemon.pipeDirectory(), {name}) {}

    // The program with these arguments, its pipes under pipeDirectory.
    AgentProcess(const std::string &pipeDirectory, std::vector<std::string> arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "KO_PIPE_DIR=", 12) != 0) environment.emplace_back(*entry);
        environment.push_back("KO_PIPE_DIR=" + pipeDirectory);
        std::vector<char *> envp;
        for (std::string &e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = findAgentProgram();
        std::vector<char *> argv = {program.data()};
        for (std::string &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        input_ = in[1];
        output_ = out[0];
        reader_ = std::thread([this] { readLoop(); });
    }

    ~AgentProcess() {
        if (input_ >= 0) ::close(input_);  // end of input: the agent quits
        input_ = -1;
        if (!waitExit(5s)) {
            ::kill(pid_, SIGKILL);
            waitExit(5s);
        }
        reader_.join();
        ::close(output_);
    }

    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

    bool send(const std::string &command) {
        std::string line = command + "\n";
        return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The first line not yet taken that starts with prefix.
    std::optional<std::string> waitFor(const std::string &prefix, koe2e::Millis timeout = koe2e::kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (Line &line : lines_) {
                if (line.taken || line.text.rfind(prefix, 0) != 0) continue;
                line.taken = true;
                found = line.text;
                return true;
            }
            return false;
        });
        return found;
    }

    // Every line so far, taken or not, in order.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> texts;
        for (const Line &line : lines_) texts.push_back(line.text);
        return texts;
    }

    // The per-producer counts ("WROTE <producer> <records>") of a write
    // command; nothing when a producer did not report in time.
    std::optional<std::vector<uint32_t>> written(uint32_t producers, koe2e::Millis timeout = 60s) {
        std::vector<uint32_t> counts(producers, 0);
        for (uint32_t p = 0; p < producers; ++p) {
            auto line = waitFor("WROTE " + std::to_string(p) + " ", timeout);
            if (!line) return std::nullopt;
            counts[p] = static_cast<uint32_t>(std::stoul(line->substr(line->rfind(' ') + 1)));
        }
        return counts;
    }

    // Reaps the process once it has ended; false when it still runs.
    bool waitExit(koe2e::Millis timeout) {
        if (reaped_) return true;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped_ = true;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    struct Line {
        std::string text;
        bool taken = false;
    };

    void readLoop() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(output_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({pending.substr(0, end)});
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1;
    int output_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::thread reader_;
};

}  // namespace dctest

#endif

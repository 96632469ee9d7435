// line_process.cpp: see line_process.h.
#include "line_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs a child program with pipes on its standard input and output, while a background thread cuts
// the output into lines. The constructor spawns the child and starts that thread last; the
// destructor ends the input, waits, kills if it must, and then joins. The collected lines are
// shared under mutex_, and changed_ wakes waitFor(). The process state and the input descriptor
// have no lock, so sending, signalling, closing and waiting for the exit belong on one thread.
extern char **environ;

namespace kotest {

LineProcess::LineProcess(std::vector<std::string> argv, const std::vector<std::string> &environment) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the test's ends. A child holding a copy of
    // in[1] would never see its own input end. The dup2 actions below produce descriptors 0 and 1
    // without the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string &e : environment) {
            // The compared part includes the '=', so an entry for PATH= replaces PATH but not
            // PATHEXT. Entries must contain '=': without one, npos + 1 wraps to 0 and the empty
            // comparison matches every inherited variable.
            const std::size_t name = e.find('=') + 1;
            replaced = replaced || text.compare(0, name, e, 0, name) == 0;
        }
        if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // These arrays point into env and argv, which must not change until the spawn is done. Both
    // end with a null pointer, as the spawn call requires.
    std::vector<char *> envp, args;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends are already closed here, whatever the outcome: an out[1] left open in
    // the test would keep readLoop() from ever seeing end of file. posix_spawnp() returns its
    // error code, so errno is not consulted.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    input_ = in[1];
    output_ = out[0];
    // Started after the last throw and once output_ is set: destroying a joinable thread while an
    // exception leaves the constructor would terminate the test program.
    reader_ = std::thread([this] { readLoop(); });
}

LineProcess::~LineProcess() {
    closeInput();
    if (!waitExit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(10));
    }
    // The reader ends at end of file on the pipe. output_ is closed only after the join, so the
    // thread never reads a descriptor number that has been given away.
    reader_.join();
    ::close(output_);
}

void LineProcess::signal(int number) {
    // Once the child is reaped, the system may give its pid to another process.
    if (!reaped_) ::kill(pid_, number);
}

bool LineProcess::send(const std::string &command) {
    const std::string line = command + "\n";
    // A partial write counts as failure, so true means the whole line went into the pipe.
    return input_ >= 0 && ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void LineProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::optional<std::string> LineProcess::waitFor(const std::string &prefix, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    // The condition is checked before the first wait, so lines that arrived earlier count too.
    // With "ready 1" and "ready 2" collected, two calls for "ready" return them in turn; lines
    // that don't match stay available to other calls.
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

std::vector<std::string> LineProcess::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Line &line : lines_) texts.push_back(line.text);
    return texts;
}

std::string LineProcess::transcript() {
    std::string text;
    // lines() takes the mutex itself, so it must not be held here.
    for (const std::string &line : lines()) text += "  " + line + "\n";
    return text;
}

bool LineProcess::waitExit(std::chrono::milliseconds timeout, int *status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A child can be reaped only once, so later calls skip the loop and return the stored status.
    while (!reaped_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        // ECHILD means there is no such child left to wait for; status_ then keeps the value it
        // had.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reaped_ = true;
            break;
        }
        // Checked after waitpid(), so even a timeout of zero notices a child that has already
        // ended.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status != nullptr) *status = status_;
    return true;
}

void LineProcess::readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
        // the next read. Text without a final line feed is not stored.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({pending.substr(0, end)});
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
}

}  // namespace kotest

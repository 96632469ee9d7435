// A relay agent in a process of its own, started and ended by the benchmark.
#include "relay_agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <vector>

#include "relay_agent.h"

// Runs an agent in a child process and controls it through two pipes tied to the child's standard
// input and output. The constructor spawns the program, and runRelayAgent is the child's side of
// the exchange. The child writes a ready line once it is configured, then blocks on its input;
// finish closes that input and reads the line of counts sent in reply. waitRegistered has to come
// before finish, since both consume the next line of the same stream.
extern char **environ;

namespace kobench {

RelayAgentProcess::RelayAgentProcess(const std::string &program, const std::string &pipeDirectory,
                                     std::string name, bool keepConnection)
    : name_(std::move(name)) {
    int in[2], out[2];
    // On this return pid_ and both descriptors are still -1, so waitRegistered and finish report
    // false.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps these two ends and loses the
    // originals. If it kept in[1], it would never see its own input end.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> arguments = {program, keepConnection ? "--relay-agent-kept" : "--relay-agent",
                                          pipeDirectory, name_};
    // These pointers refer into the strings of arguments, which must stay unchanged until the
    // spawn.
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // With the parent's copy of out[1] closed below, the child's exit shows up in readLine as end
    // of file instead of a time-out.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toAgent_ = in[1];
    fromAgent_ = out[0];
}

RelayAgentProcess::~RelayAgentProcess() {
    if (toAgent_ >= 0) ::close(toAgent_);
    if (fromAgent_ >= 0) ::close(fromAgent_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool RelayAgentProcess::readLine(std::string *line, std::chrono::milliseconds timeout) {
    // A fixed deadline bounds the whole call, however many pieces the line arrives in.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is searched before the time is checked, and whatever follows the newline
        // is kept for the next call.
        std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            *line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fromAgent_ < 0 || left.count() <= 0) return false;
        pollfd readable{fromAgent_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline test above decides
        // whether to stop.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[256];
        ssize_t got = ::read(fromAgent_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool RelayAgentProcess::waitRegistered(std::chrono::milliseconds timeout) {
    std::string line;
    return pid_ > 0 && readLine(&line, timeout) && line == "ready";
}

bool RelayAgentProcess::finish(uint64_t *answered, uint64_t *waited) {
    // This must precede the read: the child prints its counts only after its input ends.
    if (toAgent_ >= 0) ::close(toAgent_);
    toAgent_ = -1;
    std::string line;
    bool reported = readLine(&line, std::chrono::seconds(10)) &&
                    std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64, answered, waited) == 2;
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The process is reaped and its number may be reused, so the destructor must not signal
        // it.
        pid_ = -1;
    }
    return reported;
}

int runRelayAgent(const std::string &pipeDirectory, const std::string &name, bool keepConnection) {
    // The agent opens the daemon's master pipe by name.
    ::setenv("KO_PIPE_DIR", pipeDirectory.c_str(), 1);
    try {
        RelayAgent agent(pipeDirectory, name, static_cast<uint32_t>(::getpid()), keepConnection);
        if (!agent.registerWithDaemon(std::chrono::seconds(10))) return 1;
        std::printf("ready\n");
        // Standard output is a pipe here and thus fully buffered; without the flush the parent
        // would wait in vain for this line.
        std::fflush(stdout);
        char drain[64];
        for (;;) {
            ssize_t got = ::read(STDIN_FILENO, drain, sizeof(drain));
            // The content of the input is ignored; only its end or a read error stops the agent.
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            break;
        }
        // The agent is still serving at this point, so answers sent after these reads are not in
        // the counts.
        std::printf("%" PRIu64 " %" PRIu64 "\n", agent.answered(), agent.waitedForMasterPipe());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "relay agent %s: %s\n", name.c_str(), error.what());
        return 1;
    }
}

}  // namespace kobench

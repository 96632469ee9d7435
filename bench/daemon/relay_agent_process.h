// A relay agent in a process of its own, as agents are: the benchmark runs
// itself again in agent mode, one process per agent, so that the daemon
// sees the agents as the independent processes they are in use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kobench {

class RelayAgentProcess {
public:
    // Starts program (this benchmark) in agent mode; the agent registers
    // under name with the daemon whose pipes are in pipeDirectory.
    RelayAgentProcess(const std::string &program, const std::string &pipeDirectory, std::string name,
                      bool keepConnection = false);
    ~RelayAgentProcess();
    RelayAgentProcess(const RelayAgentProcess &) = delete;
    RelayAgentProcess &operator=(const RelayAgentProcess &) = delete;

    const std::string &name() const { return name_; }
    uint32_t processId() const { return static_cast<uint32_t>(pid_); }

    // Waits for the agent to report that the daemon has configured it.
    bool waitRegistered(std::chrono::milliseconds timeout);
    // Ends the agent and collects its counts (RelayAgent::answered and
    // waitedForMasterPipe); false when it did not report them.
    bool finish(uint64_t *answered, uint64_t *waited);

private:
    bool readLine(std::string *line, std::chrono::milliseconds timeout);

    std::string name_;
    pid_t pid_ = -1;
    int toAgent_ = -1;    // its standard input: closing it ends the agent
    int fromAgent_ = -1;  // its standard output: "ready", then the counts
    std::string buffered_;
};

// The agent mode's body: registers, prints "ready", serves until standard
// input ends, prints "<answered> <waited>". The process's exit status.
int runRelayAgent(const std::string &pipeDirectory, const std::string &name, bool keepConnection);

}  // namespace kobench

// The data-channel test agent (test_agent.cpp) as a child process of a test
// or benchmark: commands go to its standard input, its events are read from
// its standard output. Header-only over kotest::LineProcess; needs the e2e
// harness (ko_e2e.h).
#ifndef KO_DATACHANNEL_AGENT_PROCESS_H
#define KO_DATACHANNEL_AGENT_PROCESS_H

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ko_e2e.h"
#include "line_process.h"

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

inline std::vector<std::string> agentCommandLine(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), findAgentProgram());
    return arguments;
}

class AgentProcess : public kotest::LineProcess {
public:
    AgentProcess(const koe2e::Daemon &daemon, const std::string &name)
        : AgentProcess(daemon.pipeDirectory(), {name}) {}

    // The program with these arguments, its pipes under pipeDirectory.
    AgentProcess(const std::string &pipeDirectory, std::vector<std::string> arguments)
        : LineProcess(agentCommandLine(std::move(arguments)), {"KO_PIPE_DIR=" + pipeDirectory}) {}

    // The first line not yet taken that starts with prefix.
    std::optional<std::string> waitFor(const std::string &prefix, koe2e::Millis timeout = koe2e::kWait) {
        return LineProcess::waitFor(prefix, timeout);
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
};

}  // namespace dctest

#endif

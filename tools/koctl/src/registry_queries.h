// Queries about the daemon's registry shared by several commands: the
// agents of a process, and the details and state of one agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace koctl {

// "process 42" and "agent \"probe\" of process 42".
std::string processText(uint32_t processId);
std::string agentText(uint32_t processId, const std::string &agent);
bool isListed(const std::vector<uint32_t> &processes, uint32_t processId);
// The exit-4 failure for a process the daemon does not know.
Status noSuchProcess(uint32_t processId);

// The names of the agents registered in a process; fails when the daemon
// does not know the process.
Status agentNames(Session &session, uint32_t processId, std::vector<std::string> *names);

struct AgentFacts {
    CommandPtr details;  // CMD_AGENT_DETAILS
    bool attached = false;
};

// Details and state of a registered agent; fails naming the process or the
// agent that the daemon does not know.
Status agentFacts(Session &session, uint32_t processId, const std::string &agent, AgentFacts *facts);

}  // namespace koctl

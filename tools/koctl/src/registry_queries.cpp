// Registry queries shared by the commands: agent lists, agent details and
// agent state, each told apart from an unknown process or agent.
#include "registry_queries.h"

#include <algorithm>

namespace koctl {

// Answers questions about the daemon's registry through Session::ask and tells an unknown process
// from an unknown agent. Each ask also brings back the daemon's process ids, and isListed checks
// them, because an empty or absent answer alone does not show which of the two is missing. Nothing
// is stored here: the queries take fresh contexts from the session, and agentFacts also clears its
// leftover answer out of the session's pending commands.
std::string processText(uint32_t processId) { return "process " + std::to_string(processId); }

std::string agentText(uint32_t processId, const std::string &agent) {
    return "agent \"" + agent + "\" of " + processText(processId);
}

bool isListed(const std::vector<uint32_t> &processes, uint32_t processId) {
    return std::find(processes.begin(), processes.end(), processId) != processes.end();
}

Status noSuchProcess(uint32_t processId) {
    return Status::failure(kExitDaemonError, "no such process: " + std::to_string(processId) +
                                                 " (the daemon does not know it)");
}

// *names is cleared only once the process is known to be listed, so a failure leaves it untouched.
// An empty *names on success means a known process with no agent names to report.
Status agentNames(Session &session, uint32_t processId, std::vector<std::string> *names) {
    const uint32_t context = session.newContext();
    CommandPtr list;
    std::vector<uint32_t> processes;
    Status status = session.ask(koclient::queryAgentList(context, processId), context, CMD_AGENT_LIST, &list,
                                &processes);
    if (!status.ok()) return status;
    // The daemon answers with an empty list for a process it does not know.
    if (!list || !isListed(processes, processId)) return noSuchProcess(processId);
    names->clear();
    const KOStringList &agents = list->info.agent_list.agentNames;
    for (uint32_t i = 0; i < agents.count; ++i)
        if (agents.data[i] != nullptr) names->push_back(koclient::text(*agents.data[i]));
    return Status::success();
}

// Asks for the details first and the state second, so the agent can disappear in between.
// facts->details may already be filled when the state query fails; use *facts only on success.
Status agentFacts(Session &session, uint32_t processId, const std::string &agent, AgentFacts *facts) {
    const uint32_t detailsContext = session.newContext();
    std::vector<uint32_t> processes;
    Status status = session.ask(koclient::queryAgentDetails(detailsContext, processId, agent), detailsContext,
                                CMD_AGENT_DETAILS, &facts->details, &processes);
    if (!status.ok()) return status;
    if (!facts->details) {
        if (!isListed(processes, processId)) return noSuchProcess(processId);
        return Status::failure(kExitDaemonError,
                               "no agent \"" + agent + "\" is registered in " + processText(processId));
    }
    const uint32_t stateContext = session.newContext();
    CommandPtr attached;
    status = session.ask(koclient::queryAgentState(stateContext, processId, agent), stateContext,
                         CMD_AGENT_ATTACHED, &attached);
    if (!status.ok()) return status;
    facts->attached = attached != nullptr;
    // The state answer is one of two tags; the other one stays pending.
    if (!attached) {
        // The barrier inside ask has passed, so a detached answer is already here and needs no
        // waiting. It is erased so that a later next() or drain() does not hand it to an unrelated
        // caller.
        auto &pending = session.pending();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if ((*it)->tag == CMD_AGENT_DETACHED && koclient::contextOf(**it) == stateContext) {
                pending.erase(it);
                return Status::success();
            }
        }
        return Status::failure(kExitDaemonError,
                               "agent \"" + agent + "\" of " + processText(processId) + " ended meanwhile");
    }
    return Status::success();
}

}  // namespace koctl

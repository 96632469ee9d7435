// The commands about one agent: agent (its details), state, and detach.
#include <cstdio>

#include "commands.h"
#include "registry_queries.h"

namespace koctl {
namespace {

const option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

Status noOptions(int, const char *) { return Status::success(); }

// Parses "PID AGENT" (no options but --help) and opens the session. *done is
// set when the usage was printed instead; the status is then its result.
Status prepare(Session &session, int argc, char **argv, uint32_t *processId, std::string *agent, bool *done) {
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "", kHelpOnly, noOptions, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    *done = arguments.help;
    if (arguments.help) return printUsage(argv[0]);
    if (status = takeProcessAndAgent(argv[0], arguments, processId, agent); !status.ok()) return status;
    return ensureOpen(session);
}

// prepare, then the agent's details and whether it is attached.
Status lookUp(Session &session, int argc, char **argv, AgentFacts *facts, bool *done) {
    uint32_t processId = 0;
    std::string agent;
    Status status = prepare(session, argc, argv, &processId, &agent, done);
    if (!status.ok() || *done) return status;
    return agentFacts(session, processId, agent, facts);
}

}  // namespace

Status runAgent(Session &session, int argc, char **argv) {
    AgentFacts facts;
    bool done = false;
    Status status = lookUp(session, argc, argv, &facts, &done);
    if (!status.ok() || done) return status;
    printAgentInfo(facts.details->info.agent_details, facts.attached);
    return Status::success();
}

Status runState(Session &session, int argc, char **argv) {
    AgentFacts facts;
    bool done = false;
    Status status = lookUp(session, argc, argv, &facts, &done);
    if (!status.ok() || done) return status;
    std::printf("%s\n", facts.attached ? "attached" : "detached");
    return Status::success();
}

Status runDetach(Session &session, int argc, char **argv) {
    uint32_t processId = 0;
    std::string agent;
    bool done = false;
    Status status = prepare(session, argc, argv, &processId, &agent, &done);
    if (!status.ok() || done) return status;
    if (session.attachedContext(processId, agent)) {
        if (status = session.detach(processId, agent); !status.ok()) return status;
        std::printf("detached\n");
        return Status::success();
    }
    // Not attached on this connection: the daemon lets only the client that
    // attached detach, so all that can be done is to report the state.
    AgentFacts facts;
    if (status = agentFacts(session, processId, agent, &facts); !status.ok()) return status;
    if (facts.attached)
        return Status::failure(kExitDaemonError, "agent \"" + agent + "\" of " + processText(processId) +
                                                     " is attached to another client; only that client can "
                                                     "detach it");
    std::printf("detached\n");
    return Status::success();
}

}  // namespace koctl

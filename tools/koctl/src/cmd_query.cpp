// The query commands: processes, agents, agent, state and properties.
#include <algorithm>
#include <cstdio>

#include "commands.h"

namespace koctl {
namespace {

// Answers questions about processes, agents and properties by querying the daemon and printing the
// result to standard output, and also ends an attachment held by this session. Each command checks
// its arguments before it opens the connection, so help and usage errors need no daemon. A query
// goes out under a fresh context, which ties the answer to the question. agentNames and agentFacts
// do the shared work and turn a missing answer into kExitDaemonError; the listing commands take
// that code as a sign that something ended meanwhile and go on, while the commands about one agent
// report it.
const option kLongOnly[] = {{"long", no_argument, nullptr, 'l'}, {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
const option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

std::string processText(uint32_t processId) { return "process " + std::to_string(processId); }

bool listed(const std::vector<uint32_t> &processes, uint32_t processId) {
    return std::find(processes.begin(), processes.end(), processId) != processes.end();
}

Status noSuchProcess(uint32_t processId) {
    return Status::failure(kExitDaemonError, "no such process: " + std::to_string(processId) +
                                                 " (the daemon does not know it)");
}

// The names of the agents registered in a process; fails when the daemon
// does not know the process.
Status agentNames(Session &session, uint32_t processId, std::vector<std::string> *names) {
    const uint32_t context = session.newContext();
    CommandPtr list;
    std::vector<uint32_t> processes;
    // Besides the agent list, ask() fills in the processes, which serve below to tell a known
    // process without agents from an unknown one.
    Status status = session.ask(koclient::queryAgentList(context, processId), context, CMD_AGENT_LIST, &list,
                                &processes);
    if (!status.ok()) return status;
    // The daemon answers with an empty list for a process it does not know.
    if (!list || !listed(processes, processId)) return noSuchProcess(processId);
    // Cleared only now, so a failed call leaves the caller's vector as it was.
    names->clear();
    const KOStringList &agents = list->info.agent_list.agentNames;
    for (uint32_t i = 0; i < agents.count; ++i)
        if (agents.data[i] != nullptr) names->push_back(koclient::text(*agents.data[i]));
    return Status::success();
}

// What agentFacts gathers about one agent. After it has succeeded details is not null, and the
// callers rely on that when they dereference it.
struct AgentFacts {
    CommandPtr details;  // CMD_AGENT_DETAILS
    bool attached = false;
};

// Details and state of a registered agent; fails naming the process or the
// agent that the daemon does not know.
Status agentFacts(Session &session, uint32_t processId, const std::string &agent, AgentFacts *facts) {
    const uint32_t detailsContext = session.newContext();
    std::vector<uint32_t> processes;
    Status status = session.ask(koclient::queryAgentDetails(detailsContext, processId, agent), detailsContext,
                                CMD_AGENT_DETAILS, &facts->details, &processes);
    if (!status.ok()) return status;
    // No details can mean two things; the process list that came with the answer decides which of
    // them the message names.
    if (!facts->details) {
        if (!listed(processes, processId)) return noSuchProcess(processId);
        return Status::failure(kExitDaemonError,
                               "no agent \"" + agent + "\" is registered in " + processText(processId));
    }
    // A context of its own lets the search below pick out the answer to this question among other
    // pending commands.
    const uint32_t stateContext = session.newContext();
    CommandPtr attached;
    status = session.ask(koclient::queryAgentState(stateContext, processId, agent), stateContext,
                         CMD_AGENT_ATTACHED, &attached);
    if (!status.ok()) return status;
    // ask() is told to look for the attached tag only, so null here means either detached or no
    // answer at all; the search below separates the two.
    facts->attached = attached != nullptr;
    // The state answer is one of two tags; the other one stays pending.
    if (!attached) {
        auto &pending = session.pending();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if ((*it)->tag == CMD_AGENT_DETACHED && koclient::contextOf(**it) == stateContext) {
                // Taking the answer out keeps it from lingering among the pending commands. The
                // erase invalidates the iterator, so the function returns at once.
                pending.erase(it);
                return Status::success();
            }
        }
        // Neither tag came for this context although the details were found just before.
        return Status::failure(kExitDaemonError,
                               "agent \"" + agent + "\" of " + processText(processId) + " ended meanwhile");
    }
    return Status::success();
}

// Reads the PID and AGENT that several commands share. Both a wrong count and a bad process id
// come back as usage errors under the given command name, before anything is sent.
Status takeProcessAndAgent(const char *name, const Arguments &arguments, uint32_t *processId,
                           std::string *agent) {
    if (arguments.positional.size() != 2) return usageError(name, "expects PID AGENT");
    Status status = parseProcessId(arguments.positional[0], processId);
    if (!status.ok()) return usageError(name, status.message);
    *agent = arguments.positional[1];
    return Status::success();
}

// Handler for commands whose option table holds nothing but help, which is reported through
// Arguments instead.
Status noOptions(int, const char *) { return Status::success(); }

}  // namespace

// Opens the connection only if the session has none yet. An open one is reused, which matters
// because attachments belong to the connection that made them.
Status ensureOpen(Session &session) { return session.isOpen() ? Status::success() : session.open(); }

// Prints one process per line. The long format asks for the agents of each process in a further
// query and appends them after tabs, so process 123 with agents A and B gives 123, A and B in
// three columns.
Status runProcesses(Session &session, int argc, char **argv) {
    bool longFormat = false;
    Arguments arguments;
    // The handler need not look at the option: besides help, the table offers only the long
    // format.
    Status status = parseSubcommand(argc, argv, "l", kLongOnly, [&](int, const char *) {
        longFormat = true;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (!arguments.positional.empty()) return usageError(argv[0], "takes no arguments");
    if (status = ensureOpen(session); !status.ok()) return status;
    std::vector<uint32_t> processes;
    if (status = session.processes(&processes); !status.ok()) return status;
    for (uint32_t processId : processes) {
        // The line is built whole before it is printed, so a process that is skipped below leaves
        // no partial output.
        std::string line = std::to_string(processId);
        if (longFormat) {
            std::vector<std::string> names;
            status = agentNames(session, processId, &names);
            // A process may end between the two queries; it is then left out.
            if (status.code == kExitDaemonError) continue;
            if (!status.ok()) return status;
            for (const std::string &agent : names) line += "\t" + agent;
        }
        std::printf("%s\n", line.c_str());
    }
    return Status::success();
}

// Prints the agents of one process. The short format needs a single query for the names; the long
// one adds the two queries of agentFacts for each agent.
Status runAgents(Session &session, int argc, char **argv) {
    bool longFormat = false;
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "l", kLongOnly, [&](int, const char *) {
        longFormat = true;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (arguments.positional.size() != 1) return usageError(argv[0], "expects PID");
    uint32_t processId = 0;
    if (status = parseProcessId(arguments.positional[0], &processId); !status.ok())
        return usageError(argv[0], status.message);
    if (status = ensureOpen(session); !status.ok()) return status;
    std::vector<std::string> names;
    // An unknown process fails here, whereas a known process without agents prints nothing and
    // succeeds.
    if (status = agentNames(session, processId, &names); !status.ok()) return status;
    for (const std::string &agent : names) {
        if (!longFormat) {
            std::printf("%s\n", agent.c_str());
            continue;
        }
        AgentFacts facts;
        status = agentFacts(session, processId, agent, &facts);
        // The same code also comes when the whole process has ended; the remaining agents are then
        // skipped one after another and the command still succeeds.
        if (status.code == kExitDaemonError) continue;  // deregistered meanwhile
        if (!status.ok()) return status;
        const KOCmdAgentInfo &info = facts.details->info.agent_details;
        std::printf("%s\t%s\t%s\t%s\n", agent.c_str(), koclient::text(info.agentUUID).c_str(),
                    koclient::text(info.agentType).c_str(), facts.attached ? "attached" : "detached");
    }
    return Status::success();
}

// Prints the details of one agent. Unlike the listing, it reports an agent that is unknown or has
// just ended as an error, since that agent was asked for by name.
Status runAgent(Session &session, int argc, char **argv) {
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "", kHelpOnly, noOptions, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    std::string agent;
    if (status = takeProcessAndAgent(argv[0], arguments, &processId, &agent); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    AgentFacts facts;
    if (status = agentFacts(session, processId, agent, &facts); !status.ok()) return status;
    printAgentInfo(facts.details->info.agent_details, facts.attached);
    return Status::success();
}

// Makes the same two queries as runAgent but prints a single word. Both states count as success,
// so a script must read the output, not the exit code.
Status runState(Session &session, int argc, char **argv) {
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "", kHelpOnly, noOptions, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    std::string agent;
    if (status = takeProcessAndAgent(argv[0], arguments, &processId, &agent); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    AgentFacts facts;
    if (status = agentFacts(session, processId, agent, &facts); !status.ok()) return status;
    std::printf("%s\n", facts.attached ? "attached" : "detached");
    return Status::success();
}

// Ends an attachment made earlier on this same session. For other agents it changes nothing and
// only reports how things stand.
Status runDetach(Session &session, int argc, char **argv) {
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "", kHelpOnly, noOptions, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    std::string agent;
    if (status = takeProcessAndAgent(argv[0], arguments, &processId, &agent); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    if (session.attachedContext(processId, agent)) {
        if (status = session.detach(processId, agent); !status.ok()) return status;
        std::printf("detached\n");
        return Status::success();
    }
    // Not attached on this connection: the daemon lets only the client that
    // attached detach, so all that can be done is to report the state.
    AgentFacts facts;
    // An unknown process or agent fails here, so the word printed at the end is given only for an
    // agent the daemon knows.
    if (status = agentFacts(session, processId, agent, &facts); !status.ok()) return status;
    if (facts.attached)
        return Status::failure(kExitDaemonError, "agent \"" + agent + "\" of " + processText(processId) +
                                                     " is attached to another client; only that client can "
                                                     "detach it");
    // The agent was not attached to begin with. That counts as success, so detaching twice gives
    // the same output both times.
    std::printf("detached\n");
    return Status::success();
}

// Lists properties by name and type, both optional and both "*" when left out: one argument
// restricts the name only, and to restrict the type alone the name must be given as "*".
Status runProperties(Session &session, int argc, char **argv) {
    bool longFormat = false;
    std::string agentUUID;
    const option longOptions[] = {{"long", no_argument, nullptr, 'l'},
                                  {"agent-uuid", required_argument, nullptr, 'U'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "l", longOptions, [&](int option, const char *value) {
        if (option == 'l') longFormat = true;
        if (option == 'U') agentUUID = value;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (arguments.positional.size() > 2) return usageError(argv[0], "expects at most NAME and TYPE");
    const std::string name = arguments.positional.size() > 0 ? arguments.positional[0] : "*";
    const std::string type = arguments.positional.size() > 1 ? arguments.positional[1] : "*";
    if (status = ensureOpen(session); !status.ok()) return status;
    const uint32_t context = session.newContext();
    CommandPtr list;
    status = session.ask(koclient::queryPropertyList(context, name, type, agentUUID), context, CMD_PROPERTY_LIST,
                         &list);
    if (!status.ok()) return status;
    // A missing answer is an error, while an answer with no entries prints nothing and succeeds.
    if (!list) return Status::failure(kExitDaemonError, "the daemon did not answer the property query");
    const KOEntryList &entries = list->info.property_list.entries;
    for (uint32_t i = 0; i < entries.count; ++i) {
        // The list may hold null entries; they are passed over, as in agentNames.
        if (entries.data[i] == nullptr) continue;
        const KOEntry &entry = *entries.data[i];
        // The long format separates name, type and value by tabs; the short one leaves out the
        // type and prints name=value.
        if (longFormat)
            std::printf("%s\t%s\t%s\n", koclient::text(entry.name).c_str(), koclient::text(entry.type).c_str(),
                        koclient::text(entry.value).c_str());
        else
            std::printf("%s=%s\n", koclient::text(entry.name).c_str(), koclient::text(entry.value).c_str());
    }
    return Status::success();
}

}  // namespace koctl

// The listing commands: processes, agents and properties.
#include <cstdio>

#include "commands.h"
#include "registry_queries.h"

namespace koctl {
namespace {

// Each listing command checks its arguments before it connects, so usage errors need no daemon,
// then queries and prints one line per item, with tabs between the fields of the long form.
// Processes and agents share this option table; properties needs its own for --agent-uuid. The
// long forms of the first two send further queries for each item, so an item may vanish in between
// and is then skipped, while other failures end the command.
const option kLongOnly[] = {{"long", no_argument, nullptr, 'l'}, {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};

// The arguments of a command whose one option is -l/--long.
Status parseLongOnly(int argc, char **argv, bool *longFormat, Arguments *arguments) {
    // The callback can ignore which option it gets, as --help is reported through arguments. It
    // copies the pointer, not the flag, so the caller's variable is set.
    return parseSubcommand(argc, argv, "l", kLongOnly, [=](int, const char *) {
        *longFormat = true;
        return Status::success();
    }, arguments);
}

}  // namespace

// Harmless to call repeatedly: commands run in one session share its connection, and only the
// first call opens it.
Status ensureOpen(Session &session) { return session.isOpen() ? Status::success() : session.open(); }

Status runProcesses(Session &session, int argc, char **argv) {
    bool longFormat = false;
    Arguments arguments;
    Status status = parseLongOnly(argc, argv, &longFormat, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (!arguments.positional.empty()) return usageError(argv[0], "takes no arguments");
    if (status = ensureOpen(session); !status.ok()) return status;
    std::vector<uint32_t> processes;
    if (status = session.processes(&processes); !status.ok()) return status;
    for (uint32_t processId : processes) {
        std::string line = std::to_string(processId);
        // The short form needs just the one query above. The long form asks once more per process:
        // 42 with agents a and b gives "42", "a" and "b" separated by tabs, and a process without
        // agents gives its number alone.
        if (longFormat) {
            std::vector<std::string> names;
            status = agentNames(session, processId, &names);
            // A process may end between the two queries; it is then left out.
            if (status.code == kExitDaemonError) continue;
            // Lines printed for earlier processes stay in the output, so a caller must look at the
            // exit status to know whether the list is whole.
            if (!status.ok()) return status;
            for (const std::string &agent : names) line += "\t" + agent;
        }
        std::printf("%s\n", line.c_str());
    }
    return Status::success();
}

Status runAgents(Session &session, int argc, char **argv) {
    bool longFormat = false;
    Arguments arguments;
    Status status = parseLongOnly(argc, argv, &longFormat, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    if (status = takeProcess(argv[0], arguments, &processId); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    std::vector<std::string> names;
    if (status = agentNames(session, processId, &names); !status.ok()) return status;
    for (const std::string &agent : names) {
        if (!longFormat) {
            std::printf("%s\n", agent.c_str());
            continue;
        }
        // Declared anew for each agent, so nothing of the previous one carries over. info below
        // refers into facts.details and is valid only as long as facts is.
        AgentFacts facts;
        status = agentFacts(session, processId, agent, &facts);
        if (status.code == kExitDaemonError) continue;  // deregistered meanwhile
        if (!status.ok()) return status;
        const KOCmdAgentInfo &info = facts.details->info.agent_details;
        std::printf("%s\t%s\t%s\t%s\n", agent.c_str(), koclient::text(info.agentUUID).c_str(),
                    koclient::text(info.agentType).c_str(), facts.attached ? "attached" : "detached");
    }
    return Status::success();
}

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
    // A word left out is sent as "*": with NAME alone only the type is "*", with no words both
    // are.
    const std::string name = arguments.positional.size() > 0 ? arguments.positional[0] : "*";
    const std::string type = arguments.positional.size() > 1 ? arguments.positional[1] : "*";
    if (status = ensureOpen(session); !status.ok()) return status;
    const uint32_t context = session.newContext();
    CommandPtr list;
    status = session.ask(koclient::queryPropertyList(context, name, type, agentUUID), context, CMD_PROPERTY_LIST,
                         &list);
    if (!status.ok()) return status;
    // ask can succeed without having filled list, so this test must come before the entries are
    // read.
    if (!list) return Status::failure(kExitDaemonError, "the daemon did not answer the property query");
    const KOEntryList &entries = list->info.property_list.entries;
    for (uint32_t i = 0; i < entries.count; ++i) {
        // The array may hold null pointers within its count; they are passed over.
        if (entries.data[i] == nullptr) continue;
        const KOEntry &entry = *entries.data[i];
        // Only the long form shows the type, so entries that differ in type alone look the same in
        // the short one.
        if (longFormat)
            std::printf("%s\t%s\t%s\n", koclient::text(entry.name).c_str(), koclient::text(entry.type).c_str(),
                        koclient::text(entry.value).c_str());
        else
            std::printf("%s=%s\n", koclient::text(entry.name).c_str(), koclient::text(entry.value).c_str());
    }
    return Status::success();
}

}  // namespace koctl

// koctl: the command-line client of the agent controller daemon. Parses the
// global options, runs one subcommand and turns its status into the exit
// code.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "commands.h"

namespace koctl {

const Subcommand *findSubcommand(const std::string &name) {
    // The table is static because callers keep pointers to its entries, and runSession compares
    // their run members. Names must match in full; abbreviations are not accepted.
    static const Subcommand kCommands[] = {
        {"processes", "ps", runProcesses},   {"agents", nullptr, runAgents},  {"agent", nullptr, runAgent},
        {"state", nullptr, runState},        {"properties", "props", runProperties},
        {"attach", nullptr, runAttach},      {"detach", nullptr, runDetach},  {"custom", nullptr, runCustom},
        {"binary", nullptr, runBinary},      {"set", "nv", runNVPair},        {"launch", nullptr, runLaunch},
        {"kill", nullptr, runKill},          {"monitor", nullptr, runMonitor}, {"session", nullptr, runSession},
        {"top", nullptr, runTop},          {"profile", nullptr, runProfile},
    };
    // The null check must precede the alias comparison, as a std::string cannot be compared with a
    // null pointer.
    for (const Subcommand &command : kCommands)
        if (name == command.name || (command.alias != nullptr && name == command.alias)) return &command;
    return nullptr;
}

}  // namespace koctl

int main(int argc, char **argv) {
    using namespace koctl;
    // A closed pipe on standard output must end with an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);

    GlobalOptions options;
    int first = argc;
    bool help = false;
    Status status = parseGlobalOptions(argc, argv, &options, &first, &help);
    if (!status.ok()) {
        std::fprintf(stderr, "koctl: %s (see 'koctl --help')\n", status.message.c_str());
        return status.code;
    }
    // "koctl help top" prints the usage of top, and an unknown name after help falls back to the
    // main usage. "koctl --help top" prints the main usage too, because the option takes
    // precedence.
    if (help || (first < argc && std::strcmp(argv[first], "help") == 0)) {
        if (first + 1 < argc && !help && findSubcommand(argv[first + 1]) != nullptr) {
            std::fputs(subcommandUsage(argv[first + 1]).c_str(), stdout);
        } else {
            std::fputs(mainUsage().c_str(), stdout);
        }
        return kExitOk;
    }
    // Usage that was not asked for goes to standard error with a failing code, unlike the help
    // above.
    if (first >= argc) {
        std::fputs(mainUsage().c_str(), stderr);
        return kExitUsage;
    }
    const Subcommand *command = findSubcommand(argv[first]);
    if (command == nullptr) {
        std::fprintf(stderr, "koctl: unknown command \"%s\" (see 'koctl --help')\n", argv[first]);
        return kExitUsage;
    }
    Session session(options);
    // Must come before the runner starts: its parseSubcommand writes late options straight into
    // the session's options, which ensureOpen then finds in place. The session outlives the run,
    // so the stored pointer stays valid.
    acceptGlobalOptionsAfterCommand(&session.options());
    // Shifts the arguments so that the runner finds its own name in argv[0].
    status = command->run(session, argc - first, argv + first);
    std::fflush(stdout);
    if (!status.ok()) std::fprintf(stderr, "koctl: %s\n", status.message.c_str());
    return status.code;
}

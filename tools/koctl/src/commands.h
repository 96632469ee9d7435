// The subcommands of koctl: one entry per command, its runner and its
// usage text.
#pragma once

#include <string>

#include "session.h"
#include "status.h"

namespace koctl {

// A runner parses its own arguments (argv[0] is the command's name), opens
// the session when it is not open yet, does its work and returns the status.
// It prints its results on standard output; main prints the failure.
using Runner = Status (*)(Session &session, int argc, char **argv);

struct Subcommand {
    const char *name;
    const char *alias;  // or nullptr
    Runner run;
};

const Subcommand *findSubcommand(const std::string &name);

// Usage texts (usage.cpp).
std::string mainUsage();
std::string subcommandUsage(const std::string &name);
// Prints the command's usage on standard output (for --help).
Status printUsage(const char *name);
// A usage error that points to the command's --help.
Status usageError(const char *name, const std::string &message);

// Opens the session when a runner needs the daemon.
Status ensureOpen(Session &session);

// Takes exactly PID, or exactly PID AGENT, from a command's positional
// arguments; anything else is a usage error of the command.
Status takeProcess(const char *name, const Arguments &arguments, uint32_t *processId);
Status takeProcessAndAgent(const char *name, const Arguments &arguments, uint32_t *processId,
                           std::string *agent);

// Prints an agent's details (CMD_AGENT_DETAILS or CMD_AGENT_ACTIVE), one
// "key: value" per line, ending with its state.
void printAgentInfo(const KOCmdAgentInfo &info, bool attached);
// Prints what an agent sent (custom data, binary data, a name/value pair)
// on standard output; an agent's error report is returned as a failure.
Status printAgentAnswer(const Command &answer);

// The runners.
Status runProcesses(Session &session, int argc, char **argv);
Status runAgents(Session &session, int argc, char **argv);
Status runAgent(Session &session, int argc, char **argv);
Status runState(Session &session, int argc, char **argv);
Status runProperties(Session &session, int argc, char **argv);
Status runAttach(Session &session, int argc, char **argv);
Status runDetach(Session &session, int argc, char **argv);
Status runCustom(Session &session, int argc, char **argv);
Status runBinary(Session &session, int argc, char **argv);
Status runNVPair(Session &session, int argc, char **argv);
Status runLaunch(Session &session, int argc, char **argv);
Status runKill(Session &session, int argc, char **argv);
Status runMonitor(Session &session, int argc, char **argv);
Status runProfile(Session &session, int argc, char **argv);
Status runSession(Session &session, int argc, char **argv);
Status runTop(Session &session, int argc, char **argv);

}  // namespace koctl

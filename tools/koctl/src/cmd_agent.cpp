// The agent commands: sending an agent custom commands, binary custom data
// or a name/value pair, and printing what an agent answers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "registry_queries.h"
#include "io.h"
#include "signals.h"

namespace koctl {
namespace {

// The most binary data one command may carry: the daemon refuses larger
// messages, and the command's other members need some room.
constexpr size_t kMaxBinaryBytes = KO_MESSAGE_MAX_LENGTH - 4096;

// An answer is recognised by who sent it, not by the context it carries: the tag must be one of
// the four below, and agentOf must give the same process and agent name. CMD_ERROR_STRING counts,
// so an agent that reports an error ends the wait in sendToAgent.
bool isAnswerOf(const Command &command, uint32_t processId, const std::string &agent) {
    if (command.tag != CMD_CUSTOM && command.tag != CMD_BINARY_CUSTOM && command.tag != CMD_SET_NV_PAIR &&
        command.tag != CMD_ERROR_STRING)
        return false;
    auto about = agentOf(command);
    return about && about->first == processId && about->second == agent;
}

// Common arguments of custom, binary and set: options -r and -w, then PID
// AGENT and the command's own words.
struct AgentRequest {
    uint32_t processId = 0;
    std::string agent;
    // What follows PID and AGENT. The limits given to parseAgentRequest fix how many entries there
    // are, so the callers index it without a check of their own.
    std::vector<std::string> rest;
    bool reply = false;
    // Handed to session.attach by sendToAgent; it has no part in waiting for an answer, which is
    // what reply asks for.
    bool wait = false;
    bool help = false;
};

// minimum and maximum count PID and AGENT too, so minimum must be at least 2: the first two words
// are read without a further check. With 2 and 3, as runBinary passes, rest ends up with no entry
// or one.
Status parseAgentRequest(int argc, char **argv, size_t minimum, size_t maximum, const char *expected,
                         AgentRequest *request) {
    const option longOptions[] = {{"reply", no_argument, nullptr, 'r'},
                                  {"wait", no_argument, nullptr, 'w'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "rw", longOptions, [&](int option, const char *) {
        if (option == 'r') request->reply = true;
        if (option == 'w') request->wait = true;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    request->help = arguments.help;
    // Leaves before the words are counted, so --help works without PID and AGENT. The result is a
    // success with agent and rest still empty, which is why callers must test help before they use
    // either.
    if (request->help) return Status::success();
    const size_t count = arguments.positional.size();
    if (count < minimum || count > maximum) return usageError(argv[0], std::string("expects ") + expected);
    if (status = parseProcessId(arguments.positional[0], &request->processId); !status.ok())
        return usageError(argv[0], status.message);
    request->agent = arguments.positional[1];
    request->rest.assign(arguments.positional.begin() + 2, arguments.positional.end());
    return Status::success();
}

// Attaches (unless this session already is), sends the command built for
// the attach context, waits for the answer when asked, and detaches again
// unless the session keeps attachments.
Status sendToAgent(Session &session, const AgentRequest &request,
                   const std::function<CommandPtr(uint32_t context)> &build) {
    Status status = ensureOpen(session);
    if (!status.ok()) return status;
    // Has to be asked before attaching, since afterwards there is a context in both cases. It
    // decides below whether the attachment is this call's to undo.
    const bool wasAttached = session.attachedContext(request.processId, request.agent).has_value();
    if (status = session.attach(request.processId, request.agent, request.wait); !status.ok()) return status;
    // The command is built with the context of the attachment, not a new one, so it can only be
    // built once attach has succeeded.
    const uint32_t context = *session.attachedContext(request.processId, request.agent);
    status = session.send(build(context));
    if (status.ok() && request.reply) {
        CommandPtr answer;
        // The exit of the process ends the wait as well: its agent can no longer answer, and the
        // user would otherwise sit out the whole timeout.
        status = session.waitFor(
            [&](const Command &c) {
                return isAnswerOf(c, request.processId, request.agent) ||
                       (c.tag == CMD_PROCESS_EXITED && c.info.process_exited.processId == request.processId);
            },
            session.deadline(), "an answer of " + agentText(request.processId, request.agent), &answer);
        // answer is looked at only after a successful wait. This return also skips the detach
        // below, as the agent went with its process.
        if (status.ok() && answer->tag == CMD_PROCESS_EXITED)
            return Status::failure(kExitDaemonError, "process " + std::to_string(request.processId) +
                                                         " exited before the agent answered");
        if (status.ok()) status = printAgentAnswer(*answer);
    }
    // A failed send or wait still gets here, so an attachment made for this one command does not
    // outlive it. An attachment from an earlier command is left alone, and after kExitConnect no
    // detach is tried.
    if (!wasAttached && !session.keepAttachments() && status.code != kExitConnect) {
        Status detached = session.detach(request.processId, request.agent);
        // The first failure is the one reported; a detach error shows only when all before it went
        // well.
        if (status.ok()) status = detached;
    }
    return status;
}

}  // namespace

// The state line comes from the caller's attached flag, not from info. The strings made by
// koclient::text last until the printf call is over, so their c_str pointers hold that long.
void printAgentInfo(const KOCmdAgentInfo &info, bool attached) {
    std::printf("processId: %u\nprocessUUID: %s\nagentName: %s\nagentUUID: %s\nagentType: %s\nstate: %s\n",
                info.processId, koclient::text(info.processUUID).c_str(), koclient::text(info.agentName).c_str(),
                koclient::text(info.agentUUID).c_str(), koclient::text(info.agentType).c_str(),
                attached ? "attached" : "detached");
}

Status printAgentAnswer(const Command &answer) {
    // The binary case writes to the descriptor directly, past the stdio buffer. Text printed
    // earlier must leave that buffer first or it would come out after the bytes.
    std::fflush(stdout);
    switch (answer.tag) {
    case CMD_CUSTOM:
        std::printf("%s\n", koclient::text(answer.info.custom.data).c_str());
        break;
    case CMD_BINARY_CUSTOM: {
        // The length travels with the string, so zero bytes inside the data are written too, where
        // a %s would stop at the first. No newline is added, which keeps redirected output
        // identical to the data.
        const std::string bytes = koclient::text(answer.info.binary_custom.data);
        if (!writeAll(STDOUT_FILENO, bytes))
            return Status::failure(kExitLocal, "cannot write the answer to standard output");
        break;
    }
    case CMD_SET_NV_PAIR:
        std::printf("%s\t%s\t%s\n", koclient::text(answer.info.set_nv_pair.type).c_str(),
                    koclient::text(answer.info.set_nv_pair.name).c_str(),
                    koclient::text(answer.info.set_nv_pair.value).c_str());
        break;
    case CMD_ERROR_STRING:
        // An agent's error goes into the returned status and not to standard output, so a script
        // reading the output does not take it for data.
        return Status::failure(kExitDaemonError,
                               "agent \"" + koclient::text(answer.info.error_string.agentName) + "\" reported " +
                                   Session::errorText(answer) + " (severity " +
                                   std::to_string(answer.info.error_string.severity) + ")");
    default:
        std::printf("%s\n", koclient::describe(answer).c_str());
        break;
    }
    std::fflush(stdout);
    return Status::success();
}

Status runCustom(Session &session, int argc, char **argv) {
    AgentRequest request;
    // DATA is a single word to the parser: text with spaces must be quoted in the shell, or the
    // count exceeds 3 and the usage error is returned.
    Status status = parseAgentRequest(argc, argv, 3, 3, "PID AGENT DATA", &request);
    if (!status.ok()) return status;
    if (request.help) return printUsage(argv[0]);
    return sendToAgent(session, request, [&](uint32_t context) {
        return koclient::custom(context, request.processId, request.agent, request.rest[0]);
    });
}

Status runBinary(Session &session, int argc, char **argv) {
    AgentRequest request;
    Status status = parseAgentRequest(argc, argv, 2, 3, "PID AGENT [FILE|-]", &request);
    if (!status.ok()) return status;
    if (request.help) return printUsage(argv[0]);
    // Leaving out FILE means the same as "-", so both take the standard input path below.
    const std::string path = request.rest.empty() ? "-" : request.rest[0];
    std::string bytes;
    // A file is read before connecting (its errors need no daemon); standard
    // input after, since the password may come first on it.
    if (path == "-" && session.inputTaken())
        return usageError(argv[0], "standard input holds the session's commands; name a FILE");
    if (path != "-") {
        if (status = readInput(path, kMaxBinaryBytes, &bytes); !status.ok()) return status;
    } else {
        // sendToAgent calls ensureOpen again, which then finds the session open and does nothing.
        if (status = ensureOpen(session); !status.ok()) return status;
        if (status = readInput(path, kMaxBinaryBytes, &bytes); !status.ok()) return status;
    }
    return sendToAgent(session, request, [&](uint32_t context) {
        return koclient::binaryCustom(context, request.processId, request.agent, bytes);
    });
}

Status runNVPair(Session &session, int argc, char **argv) {
    AgentRequest request;
    // Of the five words the last three land in rest: "42 probe string color red" gives type
    // "string", name "color" and value "red".
    Status status = parseAgentRequest(argc, argv, 5, 5, "PID AGENT TYPE NAME VALUE", &request);
    if (!status.ok()) return status;
    if (request.help) return printUsage(argv[0]);
    return sendToAgent(session, request, [&](uint32_t context) {
        return koclient::setNVPair(context, request.processId, request.agent, request.rest[0], request.rest[1],
                                   request.rest[2]);
    });
}

}  // namespace koctl

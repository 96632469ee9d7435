// Daemon helpers: configuration-directory lookup, start-up diagnostics,
// registry lookups, message building and error reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon.h"

// Gives the rest of the daemon its common helpers: finding the configuration directory, explaining
// a failed start, looking up processes and agents, and building and sending messages. The senders
// share one path: create a message, add a zeroed command, fill its fields, send it and destroy it.
// sendBorrowedCommand departs from this because its command belongs to the caller. The lookups go
// from process ID to process entry to agent, and may scrub the registry on the way. The last two
// functions read a command's target and a client's address without changing either.
#define KO_MODULE "util"

namespace {

// Seven characters, so eight bytes with the NUL; the length check on KOSERVER_HOME below counts on
// that 8.
constexpr const char *kConfigSuffix = "/config";

}  // namespace

// The buffer is both input and output. On entry it must hold the program's path, which is used
// when KOSERVER_HOME is unset or empty; on success it holds the configuration directory. The
// capacity includes the NUL. On -1 the reason is in the last error, and the path in the buffer may
// already have been cut short.
int findConfigurationDirectory(char *buffer, uint32_t capacity) {
    const size_t suffix = std::strlen(kConfigSuffix);
    char home[1025];
    // The length leaves out the NUL. For /opt/q it is 6, and 6 + 8 = 14 bytes hold "/opt/q/config"
    // with its NUL.
    uint32_t homeLength = ko_getEnvironmentVariable("KOSERVER_HOME", home, sizeof(home));
    if (homeLength > 0) {
        // A value too long for home[] comes back as the size it needs, which
        // fails the same test.
        if (homeLength + 8 > capacity || homeLength >= sizeof(home)) {
            ko_setLastError(KO_ERR_RESULT_TOO_LONG, 0);
            return -1;
        }
        std::memcpy(buffer, home, homeLength + 1);
        // Starts on the NUL copied by the line above and brings its own.
        std::memcpy(buffer + homeLength, kConfigSuffix, suffix + 1);
        return 0;
    }

    // Cutting the program name off leaves its directory with the trailing slash:
    // "/opt/q/bin/koserver" becomes "/opt/q/bin/", and the result is "/opt/q/bin/../config".
    char *cut = std::strstr(buffer, "koserver");
    if (cut == nullptr) {
        ko_setLastError(KO_ERR_NO_INSTALL_DIR, 0);
        return -1;
    }
    *cut = '\0';
    std::string remainder(buffer);
    if (remainder.size() > 1015) {
        ko_setLastError(KO_ERR_RESULT_TOO_LONG, 0);
        return -1;
    }
    std::string result;
    // A relative path is joined to the working directory. "bin/koserver" run from /opt/q gives
    // "/opt/q/bin/../config", and so does a bare "koserver" run from /opt/q/bin, where the
    // remainder is empty.
    if (!remainder.empty() && remainder[0] == '/') {
        result = remainder + "..";
    } else {
        char cwd[1024];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
            // The major code is shared with the length errors; a nonzero minor, the errno, tells
            // this case apart.
            ko_setLastError(KO_ERR_RESULT_TOO_LONG, static_cast<uint32_t>(errno));
            return -1;
        }
        result = std::string(cwd) + "/" + remainder + "..";
    }
    // The whole result, suffix and NUL included, must fit the caller's buffer
    // (also for absolute paths, whose remainder alone may be 1015 bytes).
    if (result.size() + suffix + 1 > capacity) {
        ko_setLastError(KO_ERR_RESULT_TOO_LONG, 0);
        return -1;
    }
    result += kConfigSuffix;
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return 0;
}

void printStartupDiagnostics(FILE *stream, uint32_t major, uint32_t minor) {
    // These lines finish the sentence that the caller has just begun with "must be set", so they
    // make sense only straight after such a line.
    static const char *const kHomeResolution[] = {
        "             to the install directory of the server. This",
        "             environment variable is used by the server to",
        "             locate the configuration files and other elements included",
        "             in the install.",
    };
    // Text goes through "%s", so a percent sign in a message is printed as it is.
    auto line = [stream](const char *text) { std::fprintf(stream, "%s\n", text); };
    auto homeLines = [&line]() {
        for (const char *text : kHomeResolution) line(text);
    };
    line("Couldn't start Quillet Data Server");
    switch (major) {
    case KO_ERR_NO_INSTALL_DIR:
        line("Reason:  KOSERVER_HOME not set.");
        line("Resolution:  The KOSERVER_HOME environment variable must be set");
        homeLines();
        break;
    case KO_ERR_CONFIG_OPEN:
        line("Reason:  Cannot locate configuration file.");
        line("Resolution:  1.  The KOSERVER_HOME environment variable must be set");
        homeLines();
        line("");
        line("             2.  The file KOSERVER_HOME/config/serviceconfig.xml must both");
        line("             exist and be readable by the user launching the server.");
        break;
    case KO_ERR_LOG_OPEN:
        line("Reason:  Cannot open log file.");
        line("Resolution:  1.  The KOSERVER_HOME environment variable must be set");
        homeLines();
        line("");
        line("             2.  If the logging directory has not been overridden in the");
        line("             configuration file then the user launching the server");
        line("             must have write access to the directory KOSERVER_HOME/config");
        line("             or the file KOSERVER_HOME/config/servicelog.log.");
        line("             3. If the configuration file is corrupt or invalid the server");
        line("             will attempt to log to servicelog.log");
        break;
    case KO_ERR_CONFIG_PARSE:
        line("Reason:  Configuration file parsing failed");
        line("Resolution:  1. Examine the messages in servicelog.log to determine");
        line("             where parsing failed.");
        line("             2. Make sure you have created a valid configuration file");
        line("             KOSERVER_HOME/config/serviceconfig.xml");
        line("             by running the SetConfig script.");
        break;
    default:
        std::fprintf(stream, "Reason:  An internal error occured. Major=%d.  Minor=%d\n",
                     static_cast<int>(major), static_cast<int>(minor));
        break;
    }
    std::fflush(stream);
}

// Calls scrubProcesses before searching, unless the polling thread is active or the registry is
// held shared. In those two cases the answer comes from the registry as it stands. Null means that
// the process is not found.
ProcessEntry *lookupProcess(uint32_t processId) {
    if (!g_pollingActive.load() && !registryHeldShared()) scrubProcesses();
    return ko_processFind(g_registry, processId);
}

// Null covers both an unknown process and an unknown agent in a known process; a caller that must
// tell them apart has to call lookupProcess itself.
AgentEntry *lookupAgent(uint32_t processId, const KOSTRING *agentName, int active) {
    ProcessEntry *process = lookupProcess(processId);
    if (process == nullptr) return nullptr;
    return ko_agentFindByProcess(process, agentName, active);
}

Message *newMessage() { return ko_createMessage(KO_MESSAGE_CONTROL, 0); }

Command *addCommand(Message *message, uint32_t tag) {
    // Null asks for a new command, whereas sendBorrowedCommand passes one that exists.
    Command *command = ko_addCommandToMessage(message, nullptr);
    // Zeroing lets the senders set only the fields they have. It must come before the tag is
    // stored, or it would wipe the tag.
    std::memset(command, 0, sizeof(*command));
    command->tag = tag;
    return command;
}

void setString(KOSTRING *target, const char *value) { ko_createKOSTRING(target, value); }

// Passes the stored length along, so the source needs no terminating NUL.
void setString(KOSTRING *target, const KOSTRING &source) {
    ko_createKOSTRING3(target, source.data, source.length);
}

bool equals(const KOSTRING &s, const char *value) {
    size_t length = std::strlen(value);
    // Lengths are compared first, so "true" does not match "trueish". For two empty strings memcmp
    // is skipped, as the data pointer may then be null. Case counts: "True" is not "true".
    return s.length == length && (length == 0 || std::memcmp(s.data, value, length) == 0);
}

namespace {

// Destroys the message whether or not the send worked, so callers have nothing to release and just
// pass the result on.
int sendAndDestroy(Message *message, Connection *to) {
    int result = sendMessage(message, to);
    ko_destroyMessage(message, 1);
    return result;
}

}  // namespace

// Fills the agent_active body whatever the tag is, so the tag must be one that uses this body,
// such as CMD_AGENT_ACTIVE or CMD_AGENT_DETAILS.
int sendAgentInfo(Connection *to, uint32_t tag, uint32_t context, const AgentEntry *agent) {
    Message *message = newMessage();
    Command *command = addCommand(message, tag);
    KOCmdAgentInfo &info = command->info.agent_active;
    info.context = context;
    // An agent without a process is reported with process ID 0, and its processUUID keeps the
    // zeros from addCommand.
    info.processId = agent->process != nullptr ? agent->process->processId : 0;
    if (agent->process != nullptr) setString(&info.processUUID, agent->process->processUUID);
    setString(&info.agentName, agent->agentName);
    setString(&info.agentUUID, agent->agentUUID);
    setString(&info.agentType, agent->agentType);
    return sendAndDestroy(message, to);
}

// Fills only context, processId and agentName, the head that commandTarget lists many tags for.
// Fields a tag has beyond these are sent as zeros.
int sendAgentCommand(Connection *to, uint32_t tag, uint32_t context, uint32_t processId,
                     const KOSTRING &agentName) {
    Message *message = newMessage();
    Command *command = addCommand(message, tag);
    command->info.detach.context = context;
    command->info.detach.processId = processId;
    setString(&command->info.detach.agentName, agentName);
    return sendAndDestroy(message, to);
}

// The data is passed without a length, so it must be NUL-terminated text.
int sendCustom(Connection *to, uint32_t context, uint32_t processId, const KOSTRING &agentName,
               const char *data) {
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_CUSTOM);
    command->info.custom.context = context;
    command->info.custom.processId = processId;
    setString(&command->info.custom.agentName, agentName);
    setString(&command->info.custom.data, data);
    return sendAndDestroy(message, to);
}

int sendBorrowedCommand(Connection *to, Command *command) {
    Message *message = newMessage();
    ko_addCommandToMessage(message, command);
    int result = sendMessage(message, to);
    // The 0, where sendAndDestroy passes 1, keeps the command out of the destruction: the caller
    // still owns it and may use it after this returns.
    ko_destroyMessage(message, 0);
    return result;
}

// With no client or no connection the report is dropped silently, and the result of the send is
// ignored too, so the caller cannot learn whether it arrived.
void sendErrorReport(const char *messageId, const char *messageText, uint32_t context,
                     ClientEntry *client) {
    if (client == nullptr || client->connection == nullptr) return;
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_ERROR_STRING);
    KOCmdErrorString &error = command->info.error_string;
    error.context = context;
    // Process ID 0 together with the controller's own agent name shows that the report comes from
    // the daemon and not from an agent.
    error.processId = 0;
    setString(&error.agentName, kControllerAgentName);
    error.severity = KO_LOG_SEVERE;
    setString(&error.messageId, messageId);
    setString(&error.message, messageText);
    sendAndDestroy(message, client->connection);
}

// On true, agentName points into the command itself, so it must not be used after the command is
// released. On false, both outputs keep their former values, so check the result before reading
// them.
bool commandTarget(const Command *command, uint32_t *processId, const KOSTRING **agentName) {
    switch (command->tag) {
    case CMD_REGISTER_AGENT_INTEREST:
    case CMD_ATTACH_TO_AGENT:
    case CMD_DETACH_FROM_AGENT:
    case CMD_START_MONITOR_REMOTE:
    case CMD_START_MONITOR_LOCAL:
    case CMD_STOP_MONITOR:
    case CMD_SET_NV_PAIR:
    case CMD_CUSTOM:
    case CMD_QUERY_AGENT_DETAILS:
    case CMD_BINARY_CUSTOM:
    case CMD_ERROR_STRING:
    case CMD_QUERY_AGENT_STATE:
    case CMD_AGENT_ATTACHED:
    case CMD_AGENT_DETACHED:
    case CMD_PEER_MONITOR_REQUEST:
    case CMD_PEER_MONITOR_FORWARD:
    case CMD_PEER_UNREACHABLE:
        // All of these begin with context, processId, agentName.
        *processId = command->info.detach.processId;
        *agentName = &command->info.detach.agentName;
        return true;
    // These two carry the body that sendAgentInfo fills, so the target is read through that member
    // instead of the shared head.
    case CMD_AGENT_ACTIVE:
    case CMD_AGENT_DETAILS:
        *processId = command->info.agent_active.processId;
        *agentName = &command->info.agent_active.agentName;
        return true;
    default:
        return false;
    }
}

// Returns 0 when no IPv4 address can be had: no connection, a medium without one, a peer that has
// already gone, or a socket of another family. Callers must treat 0 as unknown.
uint32_t clientAddress(const Connection *connection) {
    if (connection == nullptr) return 0;
    if (connection->medium == KO_MEDIUM_JAVA_SOCKET)
        return javaSocketAddress(const_cast<Connection *>(connection));
    if (connection->medium != KO_MEDIUM_SOCKET) return 0;
    sockaddr_in peer{};
    // getpeername reads this as the room available and overwrites it with the size used, so it
    // must be set before the call.
    socklen_t length = sizeof(peer);
    if (::getpeername(static_cast<int>(connection->handle), reinterpret_cast<sockaddr *>(&peer),
                      &length) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    // Still in network byte order, like the result of listenAddress.
    return peer.sin_addr.s_addr;
}

// The native interface (logAgent_ functions) and the command handler of its
// agents, which answers only the monitoring commands.
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "agent_table.h"

namespace skelbind {

namespace {

// Offers registration, logging and state queries to agents written in C or C++, as thin calls into
// the agent table. Registered agents get nativeCommandHandler, which finds the agent by the name
// inside the command and opens or closes its log channel. That channel is where
// logAgent_logMessage then sends its data through writeUnits.
std::string textOf(const KOSTRING &s) { return s.data != nullptr ? std::string(s.data, s.length) : std::string(); }

}  // namespace

int nativeCommandHandler(Command *command) {
    if (command == nullptr) return 0;
    const KOSTRING *name = commandAgentName(*command);
    LogAgent *agent = name != nullptr ? findAgent(*name) : nullptr;
    // A command without an agent name, or for an unknown agent, is ignored with the same result 0.
    if (agent == nullptr) return 0;
    switch (command->tag) {
    case CMD_START_MONITOR_REMOTE: {
        const KOCmdStartMonitorRemote &start = command->info.start_monitor_remote;
        (void)attachSocket(*agent, start.ipAddress, static_cast<uint16_t>(start.port));
        break;
    }
    case CMD_START_MONITOR_LOCAL:
        (void)attachRing(*agent, textOf(command->info.start_monitor_local.bufferName));
        break;
    case CMD_STOP_MONITOR:
        closeChannel(*agent);
        break;
    default:
        break;  // custom data, name/value pairs and notices mean nothing to a logging agent
    }
    return 0;
}

}  // namespace skelbind

using namespace skelbind;

extern "C" {

KO_EXPORT LogAgent *logAgent_registerAgent(const char *name, const char *type) {
    return registerAgent(name, type, false, JavaRefs{}, nativeCommandHandler).agent;
}

KO_EXPORT int32_t logAgent_logMessage(LogAgent *agent, const void *data, uint32_t length, uint32_t dataKind) {
    // Null data is accepted only with length 0.
    if (agent == nullptr || (data == nullptr && length > 0)) return 1;
    return writeUnits(*agent, dataKind, static_cast<const unsigned char *>(data), length);
}

KO_EXPORT void logAgent_deregisterAgent(LogAgent *agent) { deregisterAgent(agent); }

KO_EXPORT KOSTRING *logAgent_getCurrentProcessId(void) {
    // Makes a new string on each call; the caller releases its bytes and then the record.
    return ko_createKOSTRING2(std::to_string(kobind_getProcessId()).c_str());
}

// This is the kernel's thread id, not the pthread_t value.
KO_EXPORT uint32_t logAgent_getCurrentThreadId(void) { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

KO_EXPORT int32_t logAgent_isLogging(LogAgent *agent) {
    // inUse is tested as well, so a record no longer in use reports 0 whatever its logging flag
    // holds.
    return agent != nullptr && agent->inUse.load() && agent->logging.load() ? 1 : 0;
}

KO_EXPORT KOBindHandle *logAgent_getBinding(LogAgent *agent) {
    return agent != nullptr && agent->inUse.load() ? agent->binding.load() : nullptr;
}

}  // extern "C"

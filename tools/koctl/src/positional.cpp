// The positional arguments most subcommands take: a process id, or a
// process id and an agent name.
#include "commands.h"

namespace koctl {

Status takeProcess(const char *name, const Arguments &arguments, uint32_t *processId) {
    if (arguments.positional.size() != 1) return usageError(name, "expects PID");
    Status status = parseProcessId(arguments.positional[0], processId);
    return status.ok() ? status : usageError(name, status.message);
}

Status takeProcessAndAgent(const char *name, const Arguments &arguments, uint32_t *processId,
                           std::string *agent) {
    if (arguments.positional.size() != 2) return usageError(name, "expects PID AGENT");
    Status status = parseProcessId(arguments.positional[0], processId);
    if (!status.ok()) return usageError(name, status.message);
    *agent = arguments.positional[1];
    return Status::success();
}

}  // namespace koctl

// commands.cpp: the controller's commands, as the binding library hands
// them over on its listener thread. The extension's hook sees every command
// first.
#include <cstring>

#include "agent.h"
#include "commands.h"
#include "extension.h"
#include "filters.h"
#include "lifecycle.h"
#include "options.h"

namespace jtracer {

namespace {
const char *text(const KOSTRING &s) { return s.data ? s.data : ""; }

void onSetNvPair(const KOCmdSetNVPair &p) {
    const char *type = text(p.type);
    if (!std::strcmp(type, "SETOPTION"))
        setOptionByKey(agentOptionsMutable(), text(p.name), text(p.value), OptionSource::Controller);
    else if (!std::strcmp(type, "SETFILTER"))
        setFilterCommand(text(p.name), text(p.value));
    else if (!std::strcmp(type, "SETMETHODFILTER"))
        setMethodFilterCommand(text(p.name), text(p.value));
}

void onCustom(const KOCmdCustom &c) {
    const char *data = text(c.data);
    AgentState &a = agentState();
    if (!std::strcmp(data, "RESUME")) {
        kobind_releaseWait();
    } else if (!std::strcmp(data, "APPLYFILTERS")) {
        applyFilters();
    } else if (!std::strcmp(data, "TERMINATE")) {
        if (a.jvmpi)
            a.jvmpi->ProfilerExit(0);
    }
}
} // namespace

int handleCommand(Command *command) {
    if (!command)
        return 0;
    if (JtracerCommandHook hook = extensionCommandHook())
        hook(command);
    switch (command->tag) {
    case CMD_SET_NV_PAIR:
        onSetNvPair(command->info.set_nv_pair);
        break;
    case CMD_CUSTOM:
        onCustom(command->info.custom);
        break;
    default:
        break; // the rest: ignored
    }
    return 0;
}

} // namespace jtracer

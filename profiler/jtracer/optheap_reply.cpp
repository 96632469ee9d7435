// optheap_reply.cpp: the reply that tells the controller an optimized heap
// dump has been written (or why not), as a CMD_CUSTOM control message.
#include "agent.h"
#include "commands.h"

namespace jtracer {

const char *optHeapReplyText(uint32_t errorCode) {
    switch (errorCode) {
    case kOptHeapOk:
        return "KO_OPT_HEAP_DUMP_DONE";
    case kOptHeapDiskFull:
        return "KO_OPT_HEAP_DISK_FULL";
    default:
        return "KO_OPT_HEAP_COULD_NOT_CREATE_FILE";
    }
}

void sendOptHeapReply(uint32_t context) {
    AgentState &a = agentState();
    if (!a.binding)
        return;
    Message *m = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (!m)
        return;
    Command *c = ko_addCommandToMessage(m, nullptr);
    if (!c) {
        ko_destroyMessage(m, 1);
        return;
    }
    *c = Command{};
    c->tag = CMD_CUSTOM;
    c->info.custom.context = context;
    c->info.custom.processId = kobind_getProcessId();
    ko_copyKOSTRING(&c->info.custom.agentName, &a.binding->agentName);
    ko_createKOSTRING(&c->info.custom.data, optHeapReplyText(a.optHeapError.load()));
    kobind_sendMessage(a.binding, m);
    ko_destroyMessage(m, 1);
}

} // namespace jtracer

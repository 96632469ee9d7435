// Attaching this connection to agents and detaching it again.
#include <algorithm>

#include "session.h"

namespace koctl {

// Keeps attached_, the record of this connection's agents and their contexts, in step with the
// requests sent to the daemon. attach() adds an entry once its request has been handled, detach()
// removes it and reuses its context, and detachAll() repeats detach() until the record is empty or
// the connection is lost.
std::optional<uint32_t> Session::attachedContext(uint32_t processId, const std::string &agent) const {
    for (const auto &entry : attached_)
        if (entry.first.first == processId && entry.first.second == agent) return entry.second;
    return std::nullopt;
}

Status Session::attach(uint32_t processId, const std::string &agent, bool wait, CommandPtr *details) {
    // An agent already attached succeeds without a request, and *details is left as it was.
    if (attachedContext(processId, agent)) return Status::success();
    const uint32_t context = newContext();
    const std::string which = "agent \"" + agent + "\" of process " + std::to_string(processId);
    CommandPtr active;
    Status status = ask(koclient::attachToAgent(context, processId, agent), context, CMD_AGENT_ACTIVE, &active);
    if (!status.ok()) {
        if (status.code == kExitDaemonError) status.message = "cannot attach to " + which + ": " + status.message;
        return status;
    }
    // Active or not, the daemon now holds an attachment (or an interest
    // that becomes one when the agent registers) for this connection.
    attached_.push_back({{processId, agent}, context});
    if (!active && wait) {
        // ask() has already forgotten the context, so it is awaited again to let an error report
        // end this longer wait.
        expect(context);
        status = waitFor([context](const Command &c) {
            return c.tag == CMD_AGENT_ACTIVE && c.info.agent_active.context == context;
        }, deadline(), which + " to register", &active);
        forget(context);
        if (!status.ok()) {
            // Withdraws the recorded attachment unless the connection is gone; the result is
            // dropped so that the caller sees the first failure.
            if (status.code != kExitConnect) (void)detach(processId, agent);
            return status;
        }
    }
    if (!active) {
        (void)detach(processId, agent);
        return Status::failure(kExitDaemonError, "no " + which + " is registered (use --wait to wait for it)");
    }
    if (details != nullptr) *details = std::move(active);
    return Status::success();
}

Status Session::detach(uint32_t processId, const std::string &agent) {
    std::optional<uint32_t> context = attachedContext(processId, agent);
    // The entry goes before the request is sent, so it is gone even if that fails; detachAll()
    // needs this for its loop to end.
    attached_.erase(std::remove_if(attached_.begin(), attached_.end(),
                                   [&](const auto &entry) {
                                       return entry.first.first == processId && entry.first.second == agent;
                                   }),
                    attached_.end());
    const uint32_t used = context ? *context : newContext();
    return ask(koclient::detachFromAgent(used, processId, agent), used, 0, nullptr);
}

Status Session::detachAll() {
    Status result;
    while (!attached_.empty()) {
        // A copy, not a reference: detach() erases the entry holding this name while it still uses
        // its argument.
        auto [processId, agent] = attached_.back().first;
        Status status = detach(processId, agent);
        if (!status.ok() && result.ok()) result = status;
        if (status.code == kExitConnect) break;
    }
    return result;
}

}  // namespace koctl

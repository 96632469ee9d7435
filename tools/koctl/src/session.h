// One connection to the daemon: connecting, authenticating, sending
// requests and waiting for their answers with the daemon's failure modes
// (error reports, requests to authenticate, closed connections, silence)
// turned into statuses with exit codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "koclient.h"
#include "options.h"
#include "status.h"

namespace koctl {

using Clock = std::chrono::steady_clock;
using koclient::CommandPtr;

class Session {
public:
    explicit Session(GlobalOptions options) : options_(std::move(options)) {}

    const GlobalOptions &options() const { return options_; }
    // Global options given after the command change these before it connects.
    GlobalOptions &options() { return options_; }
    bool isOpen() const { return client_ != nullptr; }
    // Connects and, when a user is given, authenticates.
    Status open();
    koclient::Client &client() { return *client_; }

    uint32_t newContext() { return nextContext_++; }
    Clock::time_point deadline() const { return Clock::now() + options_.timeout; }

    Status send(CommandPtr command);

    // The next command from the daemon (already received ones first), or a
    // failure: Timeout at the deadline, Connect when the connection ended,
    // Authentication when the daemon asks to authenticate. Error reports
    // whose context is one of the awaited ones (see expect) are failures too.
    Status next(Clock::time_point deadline, CommandPtr *command);
    // Waits for the first command that matches; the others are kept, in
    // order, for later calls. what names the awaited answer in a timeout.
    Status waitFor(const std::function<bool(const Command &)> &match, Clock::time_point deadline,
                   const std::string &what, CommandPtr *command);
    // Commands received but not yet taken, in arrival order.
    std::deque<CommandPtr> &pending() { return pending_; }

    // Error reports (CMD_ERROR_STRING) with this context end every wait as a
    // daemon error, until forgotten.
    void expect(uint32_t context) { awaited_.insert(context); }
    void forget(uint32_t context) { awaited_.erase(context); }

    // Sends request (unless null) followed by a process-list query, and
    // waits for the list. The daemon handles one connection's commands in
    // order and answers each at once, so every answer to request has
    // arrived when the list does; a missing one means the daemon had none.
    // The answer of tag answerTag with the given context (if any) is stored
    // in *answer, the listed process ids in *processes.
    Status ask(CommandPtr request, uint32_t context, uint32_t answerTag, CommandPtr *answer,
               std::vector<uint32_t> *processes = nullptr);
    // The ids of the processes the daemon knows.
    Status processes(std::vector<uint32_t> *ids);

    // Attaches to an agent. With wait, an agent that has not registered yet
    // is waited for until the deadline. *details gets CMD_AGENT_ACTIVE.
    Status attach(uint32_t processId, const std::string &agent, bool wait, CommandPtr *details = nullptr);
    // Detaches (when attached on this connection) and waits until the daemon
    // has handled it.
    Status detach(uint32_t processId, const std::string &agent);
    // The context under which this connection is attached to the agent.
    std::optional<uint32_t> attachedContext(uint32_t processId, const std::string &agent) const;
    // Detaches every agent still attached (at the end of a session).
    Status detachAll();

    // Moves what has arrived (and what was kept) into *commands without
    // waiting. Fails like next() once the connection has ended and nothing
    // is left.
    Status drain(std::vector<CommandPtr> *commands);

    // While an agent's data streams: reads what has arrived on the
    // connection without waiting, prints its error reports, and on the
    // first CMD_PROCESS_EXITED of processId says so, sets *exited and sets
    // *exitDeadline to one timeout from now.
    Status watchWhileStreaming(uint32_t processId, bool *exited, Clock::time_point *exitDeadline);

    // A listener for an agent's data connection on the local address of this
    // connection, which is where the daemon connects it; *addressValue gets
    // that address as the daemon's start-monitoring command carries it.
    Status listenForData(std::unique_ptr<koclient::Listener> *listener, uint32_t *addressValue);

    // True while a session reads its commands from standard input: then no
    // command may read standard input itself.
    bool inputTaken() const { return inputTaken_; }
    void setInputTaken(bool taken) { inputTaken_ = taken; }

    // Inside 'koctl session' attachments stay until detach or the end.
    bool keepAttachments() const { return keepAttachments_; }
    void setKeepAttachments(bool keep) { keepAttachments_ = keep; }

    // A one-line text of an error report: "QMX007 No such agent".
    static std::string errorText(const Command &error);

private:
    Status connectionLost();
    Status classify(CommandPtr &command);
    Status authenticate();

    GlobalOptions options_;
    std::unique_ptr<koclient::Client> client_;
    std::deque<CommandPtr> pending_;
    std::set<uint32_t> awaited_;
    std::vector<std::pair<std::pair<uint32_t, std::string>, uint32_t>> attached_;
    uint32_t nextContext_ = 1;
    bool receivedAny_ = false;
    bool authenticated_ = false;
    bool keepAttachments_ = false;
    bool inputTaken_ = false;
};

// The agent a relayed or reported command is about (tags 25, 26, 29, 35,
// 36, 37, 40, 44, 45), or nothing.
std::optional<std::pair<uint32_t, std::string>> agentOf(const Command &command);

}  // namespace koctl

// The connection to the daemon and the waiting rules shared by every
// subcommand.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "io.h"
#include "password.h"

namespace koctl {
namespace {

// Carries commands between the subcommands and the daemon over one connection and turns what goes
// wrong into a Status with an exit code. open() must succeed before anything is sent or awaited,
// because the other methods use client_ unchecked. Incoming commands pass through classify once,
// which may end the wait with a failure or swallow the command. Those that do not match a wait go
// to pending_ in arrival order, where waitFor and drain look first. When the connection ends,
// connectionLost searches the last queued commands for the reason.
std::string seconds(std::chrono::milliseconds timeout) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

// Clamped at zero, so an expired deadline gives a zero wait and not a negative one. The cast cuts
// fractions: with 0.4 ms left the result is 0 although the deadline is still ahead, so waitFor
// must check the clock itself before it reports a timeout.
std::chrono::milliseconds left(Clock::time_point deadline) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return remaining.count() > 0 ? remaining : std::chrono::milliseconds(0);
}

}  // namespace

// Which member of info holds the process id and agent name depends on the tag; CMD_AGENT_DETAILS,
// for one, is read through agent_active. A new tag must be grouped with the member it fills, and a
// tag not listed yields nothing.
std::optional<std::pair<uint32_t, std::string>> agentOf(const Command &command) {
    switch (command.tag) {
    case CMD_SET_NV_PAIR:
        return std::make_pair(command.info.set_nv_pair.processId, koclient::text(command.info.set_nv_pair.agentName));
    case CMD_CUSTOM:
    case CMD_BINARY_CUSTOM:
        return std::make_pair(command.info.custom.processId, koclient::text(command.info.custom.agentName));
    case CMD_AGENT_ACTIVE:
    case CMD_AGENT_INACTIVE:
    case CMD_AGENT_DETAILS:
        return std::make_pair(command.info.agent_active.processId, koclient::text(command.info.agent_active.agentName));
    case CMD_ERROR_STRING:
        return std::make_pair(command.info.error_string.processId, koclient::text(command.info.error_string.agentName));
    case CMD_AGENT_ATTACHED:
    case CMD_AGENT_DETACHED:
        return std::make_pair(command.info.agent_attached.processId,
                              koclient::text(command.info.agent_attached.agentName));
    default:
        return std::nullopt;
    }
}

std::string Session::errorText(const Command &error) {
    return koclient::text(error.info.error_string.messageId) + " " + koclient::text(error.info.error_string.message);
}

Status Session::open() {
    std::string error;
    if (options_.tls) {
        koclient::TlsOptions tls{options_.caFile, options_.certificateFile, options_.keyFile};
        client_ = koclient::Client::connectTls(options_.host, options_.port, options_.timeout, tls, &error);
    } else {
        client_ = koclient::Client::connect(options_.host, options_.port, options_.timeout, &error);
    }
    if (!client_) return Status::failure(kExitConnect, error);
    if (options_.verbose)
        client_->setTrace([](const std::string &line) { std::fprintf(stderr, "koctl: %s\n", line.c_str()); });
    if (!options_.user.empty()) return authenticate();
    return Status::success();
}

Status Session::authenticate() {
    std::string password;
    Status status = readPassword(options_.user, &password);
    if (!status.ok()) return status;
    koclient::AuthResult result = client_->authenticate(options_.user, password, options_.timeout);
    std::fill(password.begin(), password.end(), '\0');
    switch (result) {
    case koclient::AuthResult::Succeeded:
        authenticated_ = true;
        // The client handled the authentication answer itself, past waitFor and drain, so the flag
        // is set here; otherwise a later close could be reported as a host that is not allowed to
        // connect.
        receivedAny_ = true;
        return Status::success();
    case koclient::AuthResult::Failed:
        return Status::failure(kExitAuthentication, "authentication failed for user " + options_.user);
    case koclient::AuthResult::TimedOut:
        return Status::failure(kExitTimeout,
                               "no answer to the authentication within " + seconds(options_.timeout));
    case koclient::AuthResult::Closed:
        break;
    }
    return connectionLost();
}

Status Session::send(CommandPtr command) {
    if (client_->send(std::move(command))) return Status::success();
    // The daemon may have said why before it closed the connection.
    return connectionLost();
}

// Success with command still set means it is meant for the caller; success with command reset
// means it was swallowed, so callers must test the pointer before using it. An error report fails
// only while its context is awaited and otherwise passes through like an ordinary command.
Status Session::classify(CommandPtr &command) {
    switch (command->tag) {
    case CMD_AUTHENTICATION_FAILED:
        // A request to authenticate. The one sent at connection time stays
        // queued after a successful authentication; it is stale then.
        if (authenticated_ && command->info.authentication_failed.context == 0) {
            // Context 0 belongs to none of the session's own requests, as newContext() counts up
            // from 1. A refusal carrying any other context still fails below.
            command.reset();
            return Status::success();
        }
        if (options_.user.empty())
            return Status::failure(kExitAuthentication,
                                   "the daemon requires authentication: give a user with -u USER (the password "
                                   "is read from KOCTL_PASSWORD, the terminal or standard input)");
        return Status::failure(kExitAuthentication, "the daemon refused the request: not authenticated");
    case CMD_SECURITY_REQUIRED:
        return Status::failure(kExitConnect,
                               "the daemon accepts only secure connections (security mode " +
                                   std::to_string(command->info.security_required.mode) + ", secure port " +
                                   std::to_string(command->info.security_required.securePort) +
                                   "): connect with --tls -p " +
                                   std::to_string(command->info.security_required.securePort));
    case CMD_ERROR_STRING:
        if (awaited_.count(command->info.error_string.context) != 0)
            return Status::failure(kExitDaemonError, "the daemon reported " + errorText(*command));
        return Status::success();
    default:
        return Status::success();
    }
}

// Every path returns a failure. A queued refusal or awaited error report takes precedence over the
// plain message; commands that explain nothing go to pending_, where drain() or waitFor() can
// still take them after the close.
Status Session::connectionLost() {
    // What arrived before the end may explain it.
    std::vector<CommandPtr> last = client_->takeQueued();
    for (CommandPtr &command : last) {
        receivedAny_ = true;
        Status status = classify(command);
        if (!status.ok()) return status;
        if (command) pending_.push_back(std::move(command));
    }
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    if (!receivedAny_)
        return Status::failure(kExitConnect, "the daemon at " + where +
                                                 " closed the connection at once without a message: this host "
                                                 "is not allowed to connect (see the daemon's Hosts configuration)");
    return Status::failure(kExitConnect, "the daemon at " + where + " closed the connection");
}

Status Session::waitFor(const std::function<bool(const Command &)> &match, Clock::time_point deadline,
                        const std::string &what, CommandPtr *command) {
    // Kept commands were classified on arrival, so they are only matched here. This pass ignores
    // the deadline: a match already kept is returned even when the time is up.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!match(**it)) continue;
        *command = std::move(*it);
        pending_.erase(it);
        return Status::success();
    }
    for (;;) {
        CommandPtr received = client_->next(left(deadline));
        if (!received) {
            // The close is tested before the clock so that it is not reported as a timeout. With
            // time left and the connection open, the loop simply waits again.
            if (client_->closed()) return connectionLost();
            if (Clock::now() < deadline) continue;
            return Status::failure(kExitTimeout,
                                   "no answer from the daemon within " + seconds(options_.timeout) +
                                       (what.empty() ? std::string() : " (waiting for " + what + ")"));
        }
        receivedAny_ = true;
        Status status = classify(received);
        if (!status.ok()) return status;
        if (!received) continue;
        if (match(*received)) {
            *command = std::move(received);
            return Status::success();
        }
        pending_.push_back(std::move(received));
    }
}

Status Session::listenForData(std::unique_ptr<koclient::Listener> *listener, uint32_t *addressValue) {
    std::string address, error;
    if (!localAddress(client().socket(), &address, addressValue))
        return Status::failure(kExitLocal, "cannot tell the local address of the connection");
    *listener = koclient::Listener::open(address, 0, &error);
    if (!*listener) return Status::failure(kExitLocal, "cannot listen for the data connection: " + error);
    return Status::success();
}

// drain() empties pending_ too, so commands with tags not handled here are dropped. Its status is
// returned only after the loop, so that what came before a failure is still printed.
Status Session::watchWhileStreaming(uint32_t processId, bool *exited, Clock::time_point *exitDeadline) {
    std::vector<CommandPtr> arrived;
    Status status = drain(&arrived);
    for (const CommandPtr &command : arrived) {
        // Testing *exited keeps a repeated exit report from moving *exitDeadline further away.
        if (command->tag == CMD_PROCESS_EXITED && command->info.process_exited.processId == processId && !*exited) {
            std::fprintf(stderr, "koctl: process %u exited\n", processId);
            *exited = true;
            *exitDeadline = deadline();
        } else if (command->tag == CMD_ERROR_STRING) {
            std::fprintf(stderr, "koctl: %s\n", errorText(*command).c_str());
        } else if (command->tag == CMD_CUSTOM) {
            std::fprintf(stderr, "koctl: the agent answered: %s\n", koclient::text(command->info.custom.data).c_str());
        }
    }
    return status;
}

Status Session::drain(std::vector<CommandPtr> *commands) {
    commands->clear();
    for (CommandPtr &command : pending_) commands->push_back(std::move(command));
    pending_.clear();
    std::vector<CommandPtr> arrived = client_->takeQueued();
    for (CommandPtr &command : arrived) {
        receivedAny_ = true;
        Status status = classify(command);
        if (!status.ok()) return status;
        if (command) commands->push_back(std::move(command));
    }
    // A close is reported only when nothing is left to hand over: if two ordinary commands were
    // queued when it happened, this call returns both and succeeds, and the next one fails.
    if (commands->empty() && client_->closed()) return connectionLost();
    return Status::success();
}

Status Session::next(Clock::time_point deadline, CommandPtr *command) {
    return waitFor([](const Command &) { return true; }, deadline, "", command);
}

Status Session::ask(CommandPtr request, uint32_t context, uint32_t answerTag, CommandPtr *answer,
                    std::vector<uint32_t> *processes) {
    if (request) {
        expect(context);
        Status status = send(std::move(request));
        if (!status.ok()) {
            forget(context);
            return status;
        }
    }
    // In a new session the first query has context 1 and this barrier 2. The wait accepts only a
    // list with context 2, so a process list left from an earlier query cannot end it too soon.
    const uint32_t barrier = newContext();
    Status status = send(koclient::queryProcessList(barrier));
    CommandPtr list;
    if (status.ok())
        status = waitFor([barrier](const Command &c) {
            return c.tag == CMD_PROCESS_LIST && c.info.process_list.context == barrier;
        }, deadline(), "the answer to a process-list query", &list);
    // Done on success and failure alike; a context left in awaited_ would let a late error report
    // fail an unrelated wait.
    forget(context);
    if (!status.ok()) return status;
    if (processes != nullptr) {
        processes->clear();
        const KONumberList &ids = list->info.process_list.processIds;
        for (uint32_t i = 0; i < ids.count; ++i)
            if (ids.data[i] != nullptr) processes->push_back(*ids.data[i]);
    }
    // waitFor kept whatever arrived ahead of the list, so the answer is looked up in pending_
    // without more waiting. A null *answer after success means that none came.
    if (answer != nullptr && answerTag != 0) {
        answer->reset();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)->tag == answerTag && koclient::contextOf(**it) == context) {
                *answer = std::move(*it);
                pending_.erase(it);
                break;
            }
        }
    }
    return Status::success();
}

// Sends the barrier query alone: the null request skips the first send, and tag 0 with a null
// answer skips the search.
Status Session::processes(std::vector<uint32_t> *ids) { return ask(nullptr, 0, 0, nullptr, ids); }

}  // namespace koctl

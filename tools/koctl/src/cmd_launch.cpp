// launch: starts a configured application through the daemon and relays
// its console.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands.h"
#include "io.h"
#include "signals.h"

namespace koctl {
namespace {

struct Console {
    int fd = -1;
    ~Console() {
        if (fd >= 0) ::close(fd);
    }
};

// Prints what the daemon says during a launch that concerns the user.
void reportNotices(const std::vector<CommandPtr> &commands, uint32_t processId) {
    for (const CommandPtr &command : commands) {
        if (command->tag == CMD_AGENT_ACTIVE) {
            const KOCmdAgentInfo &info = command->info.agent_active;
            std::fprintf(stderr, "koctl: agent \"%s\" (%s) registered in process %u\n",
                         koclient::text(info.agentName).c_str(), koclient::text(info.agentUUID).c_str(),
                         info.processId);
        } else if (command->tag == CMD_PROCESS_EXITED && command->info.process_exited.processId == processId) {
            std::fprintf(stderr, "koctl: process %u exited\n", processId);
        } else if (command->tag == CMD_ERROR_STRING) {
            std::fprintf(stderr, "koctl: %s\n", Session::errorText(*command).c_str());
        }
    }
}

// Relays the console until the daemon closes it: what arrives goes to
// standard output, standard input goes to the application (its end closes
// the application's input). Returns early on SIGINT or SIGTERM.
Status relayConsole(Session &session, int console, uint32_t processId) {
    // A session reading its commands from standard input keeps it.
    bool inputOpen = !session.inputTaken();
    if (!inputOpen) ::shutdown(console, SHUT_WR);
    char buffer[64 * 1024];
    for (;;) {
        pollfd fds[3] = {{console, POLLIN, 0},
                         {session.client().socket(), POLLIN, 0},
                         {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        int ready = waitForEvents(fds, 3, -1);
        if (interrupted())
            return Status::failure(kExitInterrupted,
                                   "interrupted; process " + std::to_string(processId) + " keeps running");
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Status::failure(kExitLocal, std::string("cannot wait for the console: ") + std::strerror(errno));
        }
        if (fds[0].revents != 0) {
            ssize_t got = ::recv(console, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Status::success();  // the application's output has ended
            if (!writeAll(STDOUT_FILENO, buffer, static_cast<size_t>(got)))
                return Status::failure(kExitLocal, "cannot write the console to standard output");
        }
        if (fds[1].revents != 0) {
            std::vector<CommandPtr> arrived;
            Status status = session.drain(&arrived);
            reportNotices(arrived, processId);
            if (!status.ok()) return status;
        }
        if (inputOpen && fds[2].revents != 0) {
            ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0 && writeAll(console, buffer, static_cast<size_t>(got))) continue;
            // End of input (or the console no longer takes it): close the
            // application's standard input, keep reading its output.
            inputOpen = false;
            ::shutdown(console, SHUT_WR);
        }
    }
}

// Without a console koctl ends at once, and with it the interest in the
// agents named with -a: wait until each has registered (or the timeout).
Status awaitAgents(Session &session, uint32_t context, uint32_t processId, std::vector<std::string> agents) {
    const Clock::time_point deadline = session.deadline();
    while (!agents.empty()) {
        CommandPtr active;
        Status status = session.waitFor([context](const Command &c) {
            return c.tag == CMD_AGENT_ACTIVE && c.info.agent_active.context == context;
        }, deadline, "agent \"" + agents.front() + "\" to register in process " + std::to_string(processId), &active);
        if (!status.ok()) return status;
        std::vector<CommandPtr> notice;
        notice.push_back(std::move(active));
        reportNotices(notice, processId);
        const std::string name = koclient::text(notice.front()->info.agent_active.agentName);
        agents.erase(std::remove(agents.begin(), agents.end(), name), agents.end());
    }
    return Status::success();
}

}  // namespace

Status runLaunch(Session &session, int argc, char **argv) {
    koclient::LaunchRequest request;
    bool console = true;
    const option longOptions[] = {{"location", required_argument, nullptr, 'C'},
                                  {"env", required_argument, nullptr, 'e'},
                                  {"agent", required_argument, nullptr, 'a'},
                                  {"no-console", no_argument, nullptr, 'n'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "C:e:a:n", longOptions, [&](int option, const char *value) {
        switch (option) {
        case 'C': request.location = value; break;
        case 'e':
            if (std::strchr(value, '=') == nullptr || value[0] == '=')
                return Status::failure(kExitUsage, std::string("not NAME=VALUE: \"") + value + "\"");
            request.environment.emplace_back(value);
            break;
        case 'a': request.agents.emplace_back(value); break;
        case 'n': console = false; break;
        }
        return Status::success();
    }, &arguments, /*optionsFirst=*/true);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (arguments.positional.empty()) return usageError(argv[0], "expects EXECUTABLE");
    request.executable = arguments.positional[0];
    for (size_t i = 1; i < arguments.positional.size(); ++i) {
        if (i > 1) request.arguments += ' ';
        request.arguments += quoteArgument(arguments.positional[i]);
    }
    if (status = ensureOpen(session); !status.ok()) return status;

    // The daemon connects the console to the address this connection comes
    // from, so listen on the local address the daemon sees.
    std::unique_ptr<koclient::Listener> listener;
    if (console) {
        std::string address, error;
        uint32_t value = 0;
        if (!localAddress(session.client().socket(), &address, &value))
            return Status::failure(kExitLocal, "cannot tell the local address of the connection");
        listener = koclient::Listener::open(address, 0, &error);
        if (!listener) return Status::failure(kExitLocal, "cannot listen for the console: " + error);
        request.consoleAddress = value;
        request.consolePort = listener->port();
    }
    request.context = session.newContext();
    const uint32_t context = request.context;
    session.expect(context);
    status = session.send(koclient::launchProcess(request));
    CommandPtr launched;
    if (status.ok())
        status = session.waitFor([context](const Command &c) {
            return c.tag == CMD_PROCESS_LAUNCHED && c.info.process_launched.context == context;
        }, session.deadline(), "the launch of " + request.executable, &launched);
    session.forget(context);
    if (!status.ok()) {
        if (status.code == kExitDaemonError)
            status.message = "cannot launch \"" + request.executable + "\": " + status.message +
                             (request.location.empty()
                                  ? " (is it an application of the daemon's configuration?)"
                                  : " (is it an application of the daemon's configuration, and is " +
                                        request.location + " a directory on the daemon's machine?)");
        return status;
    }
    const uint32_t processId = launched->info.process_launched.processId;
    if (!console) {
        std::printf("%u\n", processId);
        std::fflush(stdout);
        return awaitAgents(session, context, processId, request.agents);
    }
    std::fprintf(stderr, "koctl: launched process %u\n", processId);
    // The daemon connected the console before it started the application,
    // so the connection is waiting already when it works at all.
    Console relay;
    relay.fd = listener->accept(std::chrono::milliseconds(0));
    if (relay.fd < 0) relay.fd = listener->accept(session.options().timeout);
    listener.reset();
    if (relay.fd < 0)
        return Status::failure(kExitConnect, "process " + std::to_string(processId) +
                                                 " was launched, but the daemon did not connect its console");
    catchInterrupts();
    return relayConsole(session, relay.fd, processId);
}

}  // namespace koctl

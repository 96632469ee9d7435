// attach: attaches to an agent, prints its details and, with --follow,
// what the agent and the daemon send until interrupted.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "registry_queries.h"
#include "signals.h"

namespace koctl {

// Runs in three stages: attach, follow if asked, detach. An agent this session already holds is
// not attached again and its details are not printed, but it can still be followed. Following
// prints what has arrived, then blocks on the daemon's socket until more comes, and stops on an
// interrupt, a failure or the exit of the agent's process. A session that keeps attachments skips
// the detach only without --follow.
Status runAttach(Session &session, int argc, char **argv) {
    bool wait = false, follow = false;
    const option longOptions[] = {{"wait", no_argument, nullptr, 'w'},
                                  {"follow", no_argument, nullptr, 'f'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status = parseSubcommand(argc, argv, "wf", longOptions, [&](int option, const char *) {
        if (option == 'w') wait = true;
        if (option == 'f') follow = true;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    std::string agent;
    if (status = takeProcessAndAgent(argv[0], arguments, &processId, &agent); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    if (session.attachedContext(processId, agent)) {
        std::fprintf(stderr, "koctl: already attached to %s\n", agentText(processId, agent).c_str());
    } else {
        CommandPtr details;
        if (status = session.attach(processId, agent, wait, &details); !status.ok()) return status;
        printAgentInfo(details->info.agent_active, true);
        // Following may block for long, so the details are pushed out first.
        std::fflush(stdout);
    }
    if (follow) {
        catchInterrupts();
        while (status.ok() && !interrupted()) {
            std::vector<CommandPtr> arrived;
            // Drained before the first poll, so what has already arrived is shown without waiting
            // for new traffic. Commands received ahead of a failure are still printed, since
            // status is tested after the loop.
            status = session.drain(&arrived);
            bool ended = false;
            for (const CommandPtr &command : arrived) {
                std::printf("%s\n", koclient::describe(*command).c_str());
                if (command->tag == CMD_PROCESS_EXITED && command->info.process_exited.processId == processId)
                    ended = true;
            }
            std::fflush(stdout);
            if (!status.ok() || ended) break;
            pollfd wait{session.client().socket(), POLLIN, 0};
            // There is no timeout. EINTR is no failure: the loop condition then checks whether the
            // signal was an interrupt.
            if (waitForEvents(&wait, 1, -1) < 0 && errno != EINTR)
                status = Status::failure(kExitLocal, std::string("cannot wait for the daemon: ") + std::strerror(errno));
        }
    }
    if (session.keepAttachments() && !follow) return status;
    if (status.code != kExitConnect) {
        Status detached = session.detach(processId, agent);
        if (status.ok()) status = detached;
    }
    return status;
}

}  // namespace koctl

// kill: ends a process that the daemon knows and waits until it is gone.
#include <algorithm>
#include <thread>

#include "commands.h"

namespace koctl {

// Checks the daemon's process list for the PID, sends the kill request, then polls that list until
// the PID is gone. The daemon's silence is why success is judged by the list alone. All three
// steps share the processes vector, which each later query refills.
Status runKill(Session &session, int argc, char **argv) {
    const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    Status status =
        parseSubcommand(argc, argv, "", longOptions, [](int, const char *) { return Status::success(); }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    uint32_t processId = 0;
    if (status = takeProcess(argv[0], arguments, &processId); !status.ok()) return status;
    if (status = ensureOpen(session); !status.ok()) return status;
    std::vector<uint32_t> processes;
    if (status = session.processes(&processes); !status.ok()) return status;
    // Captures the vector by reference, so each call tests the latest list.
    auto listed = [&] { return std::find(processes.begin(), processes.end(), processId) != processes.end(); };
    // The daemon ends only processes it knows, and says nothing either way.
    if (!listed())
        return Status::failure(kExitDaemonError, "no such process: " + std::to_string(processId) +
                                                     " (the daemon ends only processes it knows)");
    const uint32_t context = session.newContext();
    status = session.ask(koclient::killProcess(context, processId), context, 0, nullptr, &processes);
    // Fixed once before the loop, so further polls cannot extend it. It is checked only while the
    // process is still listed: one that vanishes in the last poll counts as ended.
    const Clock::time_point deadline = session.deadline();
    while (status.ok() && listed()) {
        if (Clock::now() >= deadline)
            return Status::failure(kExitTimeout, "process " + std::to_string(processId) +
                                                     " is still listed by the daemon after the timeout");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A failed query ends the loop, and its status is returned in place of a timeout.
        status = session.processes(&processes);
    }
    return status;
}

}  // namespace koctl

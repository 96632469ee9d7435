// Reaping of launched children. A watcher per child waits for its end
// without reaping it; then, under the registry lock, the ended processes are
// scrubbed (the child's clients learn of the end and its entry goes) and
// only then the child is reaped. While the registry still names the pid the
// child is at least a zombie, so the pid cannot belong to another process;
// once the entry is gone nothing refers to the pid any more.
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "daemon.h"
#include "launcher.h"

#define KO_MODULE "launcher"

namespace {

void logEnd(pid_t pid, int status) {
    if (WIFEXITED(status))
        KO_LOG(KO_LOG_INFORMATION, "Process %d exited with code %d", static_cast<int>(pid), WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        KO_LOG(KO_LOG_INFORMATION, "Process %d exited on signal %d", static_cast<int>(pid), WTERMSIG(status));
}

void watchChild(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // rc != 0 (ECHILD) means someone else reaped it already, or children are
    // reaped automatically; the scrub then finds the pid gone all the same.

    RegistryLock lock;
    markRegistryProcessEnded(static_cast<uint32_t>(pid));
    scrubProcesses();
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) logEnd(pid, status);
}

}  // namespace

int watchLaunchedChild(pid_t pid) {
    if (startDetachedThread(watchChild, pid) != 0) {
        KO_LOG(KO_LOG_SEVERE, "Cannot watch process %d for its end: %s", static_cast<int>(pid),
               std::strerror(static_cast<int>(ko_getLastErrorMinor())));
        return -1;
    }
    return 0;
}

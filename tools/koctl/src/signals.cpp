// Interrupt handling: the handler only records the signal; the waiting loops
// see it through ppoll, which unblocks the signals only while it waits.
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace koctl {
namespace {

volatile sig_atomic_t g_interrupted = 0;
bool g_installed = false;
sigset_t g_waitMask;  // the mask while waiting: the old one, interrupts allowed

void onInterrupt(int) { g_interrupted = 1; }

}  // namespace

void catchInterrupts() {
    if (g_installed) return;
    g_installed = true;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &interrupts, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
}

bool interrupted() { return g_interrupted != 0; }

int waitForEvents(pollfd *fds, nfds_t count, int timeoutMs) {
    if (!g_installed) return ::poll(fds, count, timeoutMs);
    if (g_interrupted != 0) {
        errno = EINTR;
        return -1;
    }
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    return ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &limit, &g_waitMask);
}

}  // namespace koctl

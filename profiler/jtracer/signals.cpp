// signals.cpp: the abort handler. Interrupt and termination stay with the
// JVM, whose orderly shut-down delivers the shut-down event that closes the
// trace; an abort gets a chained handler that only writes the closing tag
// (async-signal-safe) and then runs the previous handler.
#include <csignal>
#include <cstring>

#include "lifecycle.h"
#include "output.h"

namespace jtracer {

namespace {
struct sigaction g_previous;
bool g_installed = false;

void onAbort(int sig, siginfo_t *info, void *context) {
    outputAbortClose();
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction)
            g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN)
        return;
    if (g_previous.sa_handler == SIG_DFL) {
        // Run the default action (terminate with a core) for this abort.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_previous.sa_handler(sig);
}
} // namespace

void installAbortHandler() {
    if (g_installed)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onAbort;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGABRT, &sa, &g_previous) == 0)
        g_installed = true;
}

void removeAbortHandler() {
    if (!g_installed)
        return;
    sigaction(SIGABRT, &g_previous, nullptr);
    g_installed = false;
}

} // namespace jtracer

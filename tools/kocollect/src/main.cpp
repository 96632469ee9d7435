// kocollect: gathers the agent data daemons export to NATS JetStream into
// one file per host, process and agent, or onto standard output.
#include <nats/nats.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "collector.h"
#include "options.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char **argv) {
    using namespace kocollect;
    CollectorSettings settings;
    std::string error;
    switch (parseOptions(argc, argv, &settings, &error)) {
    case ParseResult::Help:
        std::fputs(kUsage, stdout);
        return kExitOk;
    case ParseResult::Usage:
        std::fprintf(stderr, "kocollect: %s (see 'kocollect --help')\n", error.c_str());
        return kExitUsage;
    case ParseResult::Run:
        break;
    }
    if (!settings.consumer.credentials.empty() && ::access(settings.consumer.credentials.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "kocollect: cannot read the credentials file %s\n", settings.consumer.credentials.c_str());
        return kExitUsage;
    }
    // A reader of standard output that goes away is a write error, not a
    // signal that ends the program before it can say so.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    int status = runCollector(settings, &g_stop);
    nats_Close();
    return status;
}

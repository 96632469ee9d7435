// perfwatch: turns the machine's performance counters into an XML stream
// for the controller. The counters come from a resource library, the
// controller is reached through a communications library; both are loaded
// by name and steered through shared maps of control variables.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "libraries.h"
#include "monitor_loop.h"

namespace {

using namespace perfwatch;

struct CommandLine {
    bool verbose = false;
    bool help = false;
    std::string resource = kDefaultResourceLibrary;
    std::string communications = kDefaultCommunicationsLibrary;
};

CommandLine parseCommandLine(int argc, char **argv) {
    CommandLine line;
    int names = 0;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (argument[0] == '\0') continue;
        if (std::strcmp(argument, "-v") == 0) {
            line.verbose = true;
        } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "/?") == 0 ||
                   std::strcmp(argument, "-h") == 0) {
            line.help = true;
            return line;
        } else if (names == 0) {
            line.resource = argument;
            ++names;
        } else if (names == 1) {
            line.communications = argument;
            ++names;
        }
    }
    return line;
}

void printUsage() {
    std::printf("perfwatch\n\n");
    std::printf("Usage:   perfwatch [-v] [Resource DLL] [Communications DLL]\n");
    std::printf("Default: perfwatch %s %s\n", kDefaultResourceLibrary, kDefaultCommunicationsLibrary);
    std::printf("\n-v\t: Enable verbose output\n");
}

// A dialog box of the windowed original: one line on standard error.
void showDialog(const char *text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
}

// SIGINT, SIGTERM and SIGHUP end perfwatch in order, as DC_FINISHED does: a
// thread of its own waits for them (every other thread has them blocked)
// and sets the control variable. A second signal, or one before the maps
// exist, ends the process at once.
std::atomic<DC_Map *> g_controlForSignals{nullptr};
DC_Map *g_keptMaps[4];
sigset_t g_stopSignals;

void *waitForStopSignals(void *) {
    bool asked = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&g_stopSignals, &signal) != 0) continue;
        DC_Map *control = g_controlForSignals.load();
        if (control == nullptr || asked) _exit(128 + signal);
        asked = true;
        dcmap_put(control, DC_FINISHED, 1);
    }
    return nullptr;
}

void startSignalThread() {
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, waitForStopSignals, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

int main(int argc, char **argv) {
    // Line by line, so that a reader of a pipe sees each message at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.help) {
        printUsage();
        return 0;
    }
    startSignalThread();
    std::printf("Using Resource DLL \"%s\", Communications DLL \"%s\"\n", line.resource.c_str(),
                line.communications.c_str());

    std::string error;
    void *resourceLibrary = openLibrary(line.resource, &error);
    if (resourceLibrary == nullptr) {
        std::printf("Error encountered: %s is not a valid DLL\n", line.resource.c_str());
        std::fprintf(stderr, "perfwatch: %s\n", error.c_str());
        showDialog("Error Loading resourceDLL");
        return -1;
    }
    ResourceLibrary resource;
    if (!resolveResourceLibrary(resourceLibrary, &resource)) {
        closeLibrary(resourceLibrary);
        std::printf("Unable to load function(s) from Resource DLL.\n");
        showDialog("Error Loading Functions (RESOURCEDLL)");
        return -1;
    }
    void *communicationsLibrary = openLibrary(line.communications, &error);
    if (communicationsLibrary == nullptr) {
        closeLibrary(resourceLibrary);
        std::printf("Error encountered: %s is not a valid DLL\n", line.communications.c_str());
        std::fprintf(stderr, "perfwatch: %s\n", error.c_str());
        showDialog("Error Loading commDLL");
        return -1;
    }
    CommunicationsLibrary communications;
    if (!resolveCommunicationsLibrary(communicationsLibrary, &communications)) {
        closeLibrary(communicationsLibrary);
        closeLibrary(resourceLibrary);
        std::printf("Unable to load function(s) from Communications DLL.\n");
        showDialog("Error Loading Functions (COMDLL)");
        return -1;
    }

    const char *agentName = resource.getAgentName(communications.sendMessage);
    if (agentName == nullptr) agentName = "";
    std::printf("perfwatch received agentname of %s\n", agentName);
    communications.setAgentName(agentName);

    DC_Map *control = dcmap_create();
    DC_Map *second = dcmap_create();
    DC_Map *expanded = dcmap_create();
    DC_Map *sent = dcmap_create();
    // Frees the maps and unloads the libraries once nothing uses them; the
    // exit code passes through. After a failed shut-down the libraries'
    // threads may still use the maps: they are kept (and stay reachable
    // through g_keptMaps) until the process ends.
    auto finish = [&](int code, bool release = true) {
        if (!release) {
            g_keptMaps[0] = control;
            g_keptMaps[1] = second;
            g_keptMaps[2] = expanded;
            g_keptMaps[3] = sent;
            return code;
        }
        g_controlForSignals.store(nullptr);
        dcmap_destroy(sent);
        dcmap_destroy(expanded);
        dcmap_destroy(second);
        dcmap_destroy(control);
        closeLibrary(communicationsLibrary);
        closeLibrary(resourceLibrary);
        return code;
    };
    if (control == nullptr || second == nullptr || expanded == nullptr || sent == nullptr) {
        std::fprintf(stderr, "perfwatch: out of memory\n");
        return finish(-1);
    }
    dcmap_put(control, DC_MONITORING, 0);
    dcmap_put(control, DC_FINISHED, 0);
    dcmap_put(control, DC_WAITTIME, 3000);
    dcmap_put(control, DC_TREE_REQUESTED, 0);
    g_controlForSignals.store(control);
    if (communications.startup(control, second, expanded) != 0) {
        std::printf("Failed to start up Communications\n");
        return finish(-1);
    }
    resource.startup(control, second, expanded);
    std::printf("Allocating buffer\n");
    OutputBuffer output;
    if (!output.valid()) {
        std::fprintf(stderr, "perfwatch: out of memory\n");
        resource.shutdown();
        (void)communications.shutdown();
        return finish(-1);
    }

    LoopState state;
    state.resource = &resource;
    state.communications = &communications;
    state.control = control;
    state.second = second;
    state.expanded = expanded;
    state.sent = sent;
    state.output = &output;
    state.verbose = line.verbose;
    state.firstTree = true;
    runLoop(state);

    resource.shutdown();
    // The libraries' threads end with their shut-down: nothing uses the
    // maps afterwards.
    if (communications.shutdown() != 0) {
        std::printf("Failed to shut down Communications agent\n");
        return finish(-1, false);
    }
    return finish(0);
}

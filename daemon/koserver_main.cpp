// koserver: the console agent controller daemon. Takes no options; finds
// its configuration directory from KOSERVER_HOME or its own path.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon.h"

int main(int /*argc*/, char **argv) {
    // Every thread inherits the blocked stop signals; the main thread
    // alone takes them, below.
    blockStopSignals();
    g_registry = ko_processListCreate();
    g_config = ko_newAgentControllerConfiguration();
    if (g_registry == nullptr || g_config == nullptr) {
        printStartupDiagnostics(stderr, ko_getLastErrorMajor(), ko_getLastErrorMinor());
        return -1;
    }
    ko_mutexCreate(&g_registry->lock);

    char directory[1024] = {};
    const char *program = argv[0] != nullptr ? argv[0] : "";
    if (std::strlen(program) >= sizeof(directory)) {
        ko_setLastError(KO_ERR_RESULT_TOO_LONG, 0);
        printStartupDiagnostics(stderr, ko_getLastErrorMajor(), ko_getLastErrorMinor());
        return -1;
    }
    std::strcpy(directory, program);
    if (findConfigurationDirectory(directory, sizeof(directory)) != 0) {
        printStartupDiagnostics(stderr, ko_getLastErrorMajor(), ko_getLastErrorMinor());
        return -1;
    }
    g_configurationDirectory = directory;

    if (ko_processServiceStartConfiguration(g_config, g_config->hosts, directory) < 0) {
        printStartupDiagnostics(stderr, ko_getLastErrorMajor(), ko_getLastErrorMinor());
        return -1;
    }
    // The start-up filled the process-wide root.
    g_config = ko_getAgentControllerConfiguration();

    startServers();

    // SIGTERM, Ctrl-C or a hang-up stop the daemon in order: agents are
    // told, the pipes removed, the log closed.
    waitForStopSignal();
    orderlyShutdown();
    ko_processServiceStopConfiguration();
    std::fflush(nullptr);
    ::_exit(0);
}

// koserver: the console agent controller daemon. Takes no options but
// --help and --version; finds its configuration directory from
// KOSERVER_HOME or its own path.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"

#ifndef KO_VERSION
#define KO_VERSION "1.0"
#endif

namespace {

constexpr const char *kUsage =
    "Usage: koserver [--help | --version]\n"
    "Runs the Quillet agent controller daemon in the foreground until it is\n"
    "ended. The configuration is $KOSERVER_HOME/config/serviceconfig.xml, or\n"
    "without KOSERVER_HOME the config directory next to the program's bin\n"
    "directory. KO_PIPE_DIR sets the directory of the agent pipes (default\n"
    "/tmp), KO_LISTEN_ADDRESS the address of the client listener, and\n"
    "KO_PAM_SERVICE the PAM service that checks users (default login).\n"
    "Exit status 255 when the daemon cannot start.\n";

// Handles --help and --version; true when the program is done.
bool handleOptions(int argc, char **argv, int *status) {
    if (argc < 2) return false;
    const char *option = argv[1];
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        std::fputs(kUsage, stdout);
        *status = 0;
    } else if (std::strcmp(option, "--version") == 0) {
        std::printf("koserver %s\n", KO_VERSION);
        *status = 0;
    } else {
        std::fprintf(stderr, "koserver: unknown option %s\n%s", option, kUsage);
        *status = 1;
    }
    return true;
}

// Without KOSERVER_HOME the configuration was found next to the program:
// its install directory stands in for the variable, so that %KOSERVER_HOME%
// in the configuration means what it means with the variable set.
void defineInstallDirectory(const char *configurationDirectory) {
    const char *home = std::getenv("KOSERVER_HOME");
    if (home != nullptr && home[0] != '\0') return;
    std::string install = std::string(configurationDirectory) + "/..";
    char resolved[PATH_MAX];
    if (::realpath(install.c_str(), resolved) != nullptr) install = resolved;
    ::setenv("KOSERVER_HOME", install.c_str(), 1);
}

}  // namespace

int main(int argc, char **argv) {
    int optionStatus = 0;
    if (handleOptions(argc, argv, &optionStatus)) return optionStatus;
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
    defineInstallDirectory(directory);

    if (ko_processServiceStartConfiguration(g_config, g_config->hosts, directory) < 0) {
        printStartupDiagnostics(stderr, ko_getLastErrorMajor(), ko_getLastErrorMinor());
        return -1;
    }
    // The start-up filled the process-wide root.
    g_config = ko_getAgentControllerConfiguration();

    if (startServers() == 0) {
        // A daemon without its client listener or its agent pipe serves no
        // one (and another daemon may own them): say why and end.
        printServerStartFailure(stderr);
        std::fflush(stdout);
        std::_Exit(255);
    }

    // SIGTERM, Ctrl-C or a hang-up stop the daemon in order: agents are
    // told, the pipes removed, the log closed.
    waitForStopSignal();
    orderlyShutdown();
    ko_processServiceStopConfiguration();
    std::fflush(nullptr);
    ::_exit(0);
}

// koservice: the daemon run as a systemd service. It finds its service name
// by looking its own program path up among the install directories that
// svcadmin recorded, reports its states to the service manager, and stops
// in order on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "ko_platform_registry.h"
#include "service_status.h"

#define KO_MODULE "service"

namespace {

namespace platform = ko::platform;

constexpr const char *kProgramSuffix = "/bin/koservice";
// Value names and data longer than this are not looked at.
constexpr std::size_t kValueLimit = 1024;

std::string withoutQuotes(std::string text) {
    std::size_t start = text.find_first_not_of('"');
    if (start == std::string::npos) return "";
    std::size_t end = text.find_last_not_of('"');
    return text.substr(start, end - start + 1);
}

// The service whose install directory holds this program: the first value
// (in index order) whose data followed by "/bin/koservice" equals the
// command line, double quotes around either removed. Empty when none.
std::string findServiceName(int argc, char **argv) {
    std::string commandLine;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) commandLine += ' ';
        commandLine += argv[i] != nullptr ? argv[i] : "";
    }
    commandLine = withoutQuotes(commandLine);
    std::vector<std::pair<std::string, std::string>> values;
    if (!platform::registryEnumerateValues(platform::kServiceRegistryKey, &values).ok()) return "";
    for (const auto &[name, data] : values) {
        if (name.size() > kValueLimit || data.size() > kValueLimit) continue;
        // Quotes around the recorded directory are removed too, so that
        // "/opt/q" matches /opt/q/bin/koservice.
        if (withoutQuotes(withoutQuotes(data) + kProgramSuffix) == commandLine) return name;
    }
    return "";
}

class ServiceRunner {
public:
    explicit ServiceRunner(std::string name) : name_(std::move(name)) {}

    // The service main; returns the process's exit status.
    int run() {
        status_.currentState = ServiceState::startPending;
        status_.controlsAccepted = 0;
        status_.checkPoint = 1;
        status_.waitHint = 1000;
        report();

        g_registry = ko_processListCreate();
        g_config = ko_newAgentControllerConfiguration();
        if (g_registry == nullptr || g_config == nullptr) return failed();
        ko_mutexCreate(&g_registry->lock);

        std::string install;
        if (!platform::registryReadValue(platform::kServiceRegistryKey, name_, &install).ok() ||
            install.size() > kValueLimit) {
            ko_setLastError(KO_ERR_NO_INSTALL_DIR, 0);
            return failed();
        }
        std::string directory = withoutQuotes(install) + "/config";
        g_configurationDirectory = directory;
        if (ko_processServiceStartConfiguration(g_config, g_config->hosts, directory.c_str()) < 0) return failed();
        g_config = ko_getAgentControllerConfiguration();
        if (startServers() == 0) return failed();

        status_.currentState = ServiceState::running;
        status_.controlsAccepted = kAcceptStop;
        status_.checkPoint = 0;
        status_.waitHint = 0;
        report();

        for (;;) {
            int signal = waitForStopSignal();
            if (signal == SIGTERM || signal == SIGINT) break;
            report();  // a hang-up asks only for the current status
        }

        status_.currentState = ServiceState::stopPending;
        status_.waitHint = 1000;
        report();
        orderlyShutdown();
        ko_processServiceStopConfiguration();
        status_.currentState = ServiceState::stopped;
        status_.exitCode = 0;
        status_.serviceSpecificExitCode = 0;
        status_.waitHint = 0;
        report();
        return 0;
    }

private:
    int failed() {
        uint32_t major = ko_getLastErrorMajor();
        std::fprintf(stderr, "koservice: service %s could not start (error %u.%u); see servicelog.log\n",
                     name_.c_str(), major, ko_getLastErrorMinor());
        status_.currentState = ServiceState::stopped;
        status_.controlsAccepted = 0;
        status_.exitCode = kServiceSpecificError;
        status_.serviceSpecificExitCode = major;
        status_.checkPoint = 0;
        status_.waitHint = 0;
        report();
        return 1;
    }

    void report() { reportServiceStatus(name_, status_); }

    std::string name_;
    ServiceStatus status_;
};

}  // namespace

int main(int argc, char **argv) {
    blockStopSignals();
    std::string name = findServiceName(argc, argv);
    if (name.empty()) {
        std::fprintf(stderr, "koservice: no service is registered for %s under %s/%s\n",
                     argc > 0 && argv[0] != nullptr ? argv[0] : "", platform::registryRoot().c_str(),
                     platform::kServiceRegistryKey);
        return -1;
    }
    int status = ServiceRunner(name).run();
    std::fflush(nullptr);
    ::_exit(status);
}

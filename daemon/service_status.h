// The state koservice reports to the service manager: through sd_notify
// (when NOTIFY_SOCKET is set) and into a status file for tests and tools
// ($KO_SERVICE_STATUS_DIR/<service name>.status, default /run/quillet).
#ifndef KO_SERVICE_STATUS_H
#define KO_SERVICE_STATUS_H

#include <cstdint>
#include <string>

enum class ServiceState : uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };

constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kAcceptStop = 1;
/* Exit code of a service that failed with a code of its own. */
constexpr uint32_t kServiceSpecificError = 1066;

struct ServiceStatus {
    uint32_t serviceType = kServiceOwnProcess;
    ServiceState currentState = ServiceState::startPending;
    uint32_t controlsAccepted = 0;
    uint32_t exitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

/* Reports the status of the named service. 0, or the errno of a failed
 * notification. */
int reportServiceStatus(const std::string &serviceName, const ServiceStatus &status);

#endif

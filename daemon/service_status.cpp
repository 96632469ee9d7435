// Reporting koservice's state: READY, STOPPING, STATUS and ERRNO through
// sd_notify, and the whole status record into the status file.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "service_status.h"

namespace {

// Spells a state for the state= line of the status file. Tools that read the file compare these
// words, so changing one changes the file's format.
const char *stateName(ServiceState state) {
    switch (state) {
    case ServiceState::stopped: return "STOPPED";
    case ServiceState::startPending: return "START_PENDING";
    case ServiceState::stopPending: return "STOP_PENDING";
    case ServiceState::running: return "RUNNING";
    }
    // Reached only by a value outside the four enumerators, which a cast from uint32_t can
    // produce.
    return "UNKNOWN";
}

// Builds the newline-separated assignments for sd_notify. READY=1 is sent for running alone, so a
// unit that waits for readiness stays in its starting phase through startPending, which changes
// just the status text.
std::string notification(const std::string &name, const ServiceStatus &status) {
    switch (status.currentState) {
    case ServiceState::startPending:
        return "STATUS=Service " + name + " starting";
    case ServiceState::running:
        return "READY=1\nSTATUS=Service " + name + " running";
    case ServiceState::stopPending:
        return "STOPPING=1\nSTATUS=Service " + name + " stopping";
    case ServiceState::stopped:
        // A failed start with major error 5 has exitCode 1066 and gives "could not start (error
        // 5)" with ERRNO=5. An ordinary stop has exitCode 0 and gets the plain text below.
        if (status.exitCode == kServiceSpecificError)
            return "STATUS=Service " + name + " could not start (error " +
                   std::to_string(status.serviceSpecificExitCode) + ")\nERRNO=" +
                   std::to_string(status.serviceSpecificExitCode);
        return "STATUS=Service " + name + " stopped";
    }
    return "";
}

// Best effort: a status file that cannot be written does not stop the
// service (the notification is what the manager relies on).
void writeStatusFile(const std::string &name, const ServiceStatus &status) {
    // An empty variable counts as unset. The result of mkdir is ignored because the directory
    // usually exists; if it is really missing, the open below fails.
    const char *configured = std::getenv("KO_SERVICE_STATUS_DIR");
    std::string directory = configured != nullptr && configured[0] != '\0' ? configured : "/run/quillet";
    ::mkdir(directory.c_str(), 0755);
    std::string path = directory + "/" + name + ".status";
    // The temporary file lies beside the target, so the rename stays within one file system and a
    // reader sees the old record or the new one, not half of it.
    std::string temporary = path + ".tmp";
    std::string content = "name=" + name + "\nstate=" + stateName(status.currentState) +
                          "\nserviceType=" + std::to_string(status.serviceType) +
                          "\ncontrolsAccepted=" + std::to_string(status.controlsAccepted) +
                          "\nexitCode=" + std::to_string(status.exitCode) +
                          "\nserviceSpecificExitCode=" + std::to_string(status.serviceSpecificExitCode) +
                          "\ncheckPoint=" + std::to_string(status.checkPoint) +
                          "\nwaitHint=" + std::to_string(status.waitHint) + "\npid=" + std::to_string(::getpid()) +
                          "\n";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, and O_TRUNC
    // clears what an interrupted run left there.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The close comes first in the condition so that the descriptor is released even after a short
    // write. If a step fails, the temporary file goes and the previous status file stays.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

int reportServiceStatus(const std::string &serviceName, const ServiceStatus &status) {
    writeStatusFile(serviceName, status);
    // The first argument 0 keeps NOTIFY_SOCKET in the environment, which the reports of later
    // states still need.
    int result = ::sd_notify(0, notification(serviceName, status).c_str());
    // sd_notify gives 0 without a socket and a positive number after sending; both become 0 here.
    return result < 0 ? -result : 0;
}

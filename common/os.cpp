// Environment, process liveness and object access helpers.
#include <cstdlib>
#include <cstring>

#include "ko_platform_pipe.h"
#include "ko_platform_process.h"
#include "kocommon.h"

extern "C" {

// Small C wrappers that copy out an environment variable, test whether a process is alive, and
// open a handle to other accounts. Only the last records an error on failure; the variable lookup
// returns 0 for a missing name, and also for an empty value that was copied.
KO_EXPORT uint32_t ko_getEnvironmentVariable(const char *name, char *buffer, uint32_t size) {
    if (name == nullptr) return 0;
    const char *value = std::getenv(name);
    if (value == nullptr) return 0;
    size_t length = std::strlen(value);
    if (length >= UINT32_MAX) return 0;
    // Value "abc" with size 3 returns 4, the room needed with the NUL; with size 4 it is copied
    // and returns 3.
    if (buffer == nullptr || size <= length) return static_cast<uint32_t>(length + 1);
    std::memcpy(buffer, value, length + 1);
    return static_cast<uint32_t>(length);
}

KO_EXPORT int32_t isProcessAlive(uint32_t processId) {
    return ko::platform::processIsAlive(processId) ? 1 : 0;
}

KO_EXPORT int32_t disableAllSecurityOfKernalObject(int handle) {
    ko::platform::Status status = ko::platform::makeAccessibleToAll(handle);
    if (!status.ok()) {
        ko_setLastError(KO_ERR_SECURITY, static_cast<uint32_t>(status.error));
        return 0;
    }
    return 1;
}

}  // extern "C"

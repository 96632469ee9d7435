// Internal result type: a must-check status converted once, at the exported
// function, into the 0 / -1 + last-error convention.
#pragma once

#include <cstdint>

#include "kocommon.h"

namespace kosock {

struct [[nodiscard]] Status {
    bool ok = true;
    uint32_t major = 0;
    uint32_t minor = 0;

    static Status success() { return {}; }
    static Status failure(uint32_t major, uint32_t minor) { return {false, major, minor}; }
};

// 0 on success; otherwise sets the last error from the status and returns -1.
inline int32_t toResult(const Status &status) {
    if (status.ok) return 0;
    ko_setLastError(status.major, status.minor);
    return -1;
}

}  // namespace kosock

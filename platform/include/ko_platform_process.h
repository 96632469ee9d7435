/* koplatform: process liveness. */
#ifndef KO_PLATFORM_PROCESS_H
#define KO_PLATFORM_PROCESS_H

#include <cstdint>

namespace ko::platform {

/* True when the process exists and has not ended. A zombie has ended; a pid
 * that does not exist (or is out of range) is not alive. Thread-safe. */
bool processIsAlive(std::uint32_t processId);

}  // namespace ko::platform

#endif

// The process-wide last-error pair, stored as one atomic word so a reader
// never sees the major of one failure with the minor of another.
#include <atomic>

#include "kocommon.h"

namespace {

std::atomic<uint64_t> lastError{0};

}  // namespace

extern "C" {

KO_EXPORT uint32_t ko_setLastError(uint32_t major, uint32_t minor) {
    lastError.store((static_cast<uint64_t>(major) << 32) | minor, std::memory_order_seq_cst);
    return major;
}

KO_EXPORT uint32_t ko_getLastErrorMajor(void) {
    return static_cast<uint32_t>(lastError.load(std::memory_order_seq_cst) >> 32);
}

KO_EXPORT uint32_t ko_getLastErrorMinor(void) {
    return static_cast<uint32_t>(lastError.load(std::memory_order_seq_cst));
}

}  // extern "C"

// Shared-memory channels in a build without the shared-memory library:
// every unit is refused.
#include <cerrno>

#include "transport_internal.h"

namespace ko::transport {

Status writeShmUnit(uintptr_t, const unsigned char *, std::size_t) {
    return Status::failure(KOTRANSPORT_ERR_UNSUPPORTED, ENOSYS);
}

Status writeShmUnits(uintptr_t, const unsigned char *, const uint32_t *, uint32_t) {
    return Status::failure(KOTRANSPORT_ERR_UNSUPPORTED, ENOSYS);
}

}  // namespace ko::transport

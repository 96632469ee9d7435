// kotransport internals: the per-kind unit writers behind kotransport_write.
#ifndef KOTRANSPORT_TRANSPORT_INTERNAL_H
#define KOTRANSPORT_TRANSPORT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "kotransport.h"

namespace ko::transport {

// Result of an internal step: success, or the last-error pair to report.
struct [[nodiscard]] Status {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool failed = false;
    bool ok() const { return !failed; }
    static Status success() { return Status{}; }
    static Status failure(uint32_t major, uint32_t minor) { return Status{major, minor, true}; }
};

// Sends one whole unit (header and payload, contiguous) on a connected
// socket; units written to the same socket from several threads never
// interleave.
Status writeSocketUnit(int socket, const unsigned char *unit, std::size_t size);

// Appends one whole unit as one record to the ring buffer behind handle.
Status writeShmUnit(uintptr_t handle, const unsigned char *unit, std::size_t size);
// Appends count whole units, laid out one after another at units with the
// given sizes, as one record each, reserved together.
Status writeShmUnits(uintptr_t handle, const unsigned char *units, const uint32_t *sizes, uint32_t count);

}  // namespace ko::transport

#endif

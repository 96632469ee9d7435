// kotransport_write: one call, one unit, to a socket or shared-memory
// channel.
#include <cerrno>
#include <cstring>
#include <vector>

#include "transport_internal.h"

namespace ko::transport {

namespace {

// Each thread assembles its units in a buffer of its own that grows to the
// largest unit it has written (most are small; an agent may run thousands
// of threads).
unsigned char *unitBuffer(std::size_t size) {
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < size) buffer.resize(size < 1024 ? 1024 : size);
    return buffer.data();
}

Status writeUnit(const KOTransportChannel *channel, uint32_t dataKind, const void *data, uint16_t length) {
    if (channel == nullptr || (data == nullptr && length > 0) || dataKind > KOTRANSPORT_UTF16)
        return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    if (channel->kind != KOTRANSPORT_SOCKET && channel->kind != KOTRANSPORT_SHM)
        return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    std::size_t size = KOTRANSPORT_UNIT_HEADER_SIZE + length;
    unsigned char *unit = unitBuffer(size);
    kotransport_encodeUnitHeader(unit, dataKind, length);
    if (length > 0) std::memcpy(unit + KOTRANSPORT_UNIT_HEADER_SIZE, data, length);
    if (channel->kind == KOTRANSPORT_SOCKET) {
        if (channel->handle > static_cast<uintptr_t>(INT32_MAX))
            return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EBADF);
        return writeSocketUnit(static_cast<int>(channel->handle), unit, size);
    }
    if (channel->handle == 0) return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    return writeShmUnit(channel->handle, unit, size);
}

}  // namespace

}  // namespace ko::transport

extern "C" {

KO_EXPORT int32_t kotransport_write(const KOTransportChannel *channel, uint32_t dataKind, const void *buffer,
                                    uint16_t length) {
    ko::transport::Status status;
    try {
        status = ko::transport::writeUnit(channel, dataKind, buffer, length);
    } catch (...) {
        status = ko::transport::Status::failure(KOTRANSPORT_ERR_WRITE, ENOMEM);  // no unit buffer
    }
    if (!status.ok()) {
        ko_setLastError(status.major, status.minor);
        return -1;
    }
    return 0;
}

}  // extern "C"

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

Status checkChannel(const KOTransportChannel *channel, uint32_t dataKind) {
    if (channel == nullptr || dataKind > KOTRANSPORT_UTF16) return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    if (channel->kind == KOTRANSPORT_SOCKET) {
        if (channel->handle > static_cast<uintptr_t>(INT32_MAX))
            return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EBADF);
        return Status::success();
    }
    if (channel->kind != KOTRANSPORT_SHM || channel->handle == 0)
        return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    return Status::success();
}

// The units are assembled one after another in the thread's buffer; on a
// socket they then go out in one send, into shared memory under one
// reservation (each still a record of its own).
Status writeUnits(const KOTransportChannel *channel, uint32_t dataKind, const KOTransportUnit *units,
                  uint32_t count) {
    if (Status s = checkChannel(channel, dataKind); !s.ok()) return s;
    if (units == nullptr && count > 0) return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
    std::size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (units[i].data == nullptr && units[i].length > 0) return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EINVAL);
        total += KOTRANSPORT_UNIT_HEADER_SIZE + units[i].length;
    }
    if (count == 0) return Status::success();
    thread_local std::vector<uint32_t> sizes;
    sizes.resize(count);
    unsigned char *out = unitBuffer(total);
    unsigned char *at = out;
    for (uint32_t i = 0; i < count; ++i) {
        kotransport_encodeUnitHeader(at, dataKind, units[i].length);
        if (units[i].length > 0) std::memcpy(at + KOTRANSPORT_UNIT_HEADER_SIZE, units[i].data, units[i].length);
        sizes[i] = KOTRANSPORT_UNIT_HEADER_SIZE + units[i].length;
        at += sizes[i];
    }
    if (channel->kind == KOTRANSPORT_SOCKET) return writeSocketUnit(static_cast<int>(channel->handle), out, total);
    return writeShmUnits(channel->handle, out, sizes.data(), count);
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

KO_EXPORT int32_t kotransport_writeUnits(const KOTransportChannel *channel, uint32_t dataKind,
                                         const KOTransportUnit *units, uint32_t count) {
    ko::transport::Status status;
    try {
        status = ko::transport::writeUnits(channel, dataKind, units, count);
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

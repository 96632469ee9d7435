// Writing perfwatch's messages to the controller's data channel.
#include "data_channel.h"

#include <algorithm>
#include <cstdio>

#include "kosock.h"

namespace qmx {

namespace {
// The controller listens on its data socket before it asks; a connect that
// takes longer than this will not succeed.
constexpr int32_t kConnectTimeoutMs = 5000;
}  // namespace

bool DataChannel::attachRing(const std::string &name) {
    RamboHandle *ring = nullptr;
    if (ko_attachToShm(name.c_str(), &ring) != 0) {
        ko_stopFlushingShm(&ring);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
    ring_ = ring;
    channel_ = {KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    attached_ = true;
    return true;
}

bool DataChannel::connectSocket(uint32_t address, uint16_t port) {
    int socket = -1;
    if (ko_connectToTCPServerWithin(address, port, kConnectTimeoutMs, &socket) != 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
    socket_ = socket;
    channel_ = {KOTRANSPORT_SOCKET, static_cast<uintptr_t>(socket)};
    attached_ = true;
    return true;
}

void DataChannel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

bool DataChannel::attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}

void DataChannel::closeLocked() {
    if (ring_ != nullptr) ko_stopFlushingShm(&ring_);
    if (socket_ >= 0) ko_closeSocket(socket_);
    ring_ = nullptr;
    socket_ = -1;
    attached_ = false;
}

void DataChannel::write(const char *bytes, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (attached_ && length > 0) {
        const uint16_t unit = static_cast<uint16_t>(std::min<size_t>(length, 65535));
        if (kotransport_write(&channel_, KOTRANSPORT_UTF8, bytes, unit) != 0) {
            // A socket whose reader has gone stays gone; a full ring only
            // loses this message.
            if (channel_.kind == KOTRANSPORT_SOCKET) closeLocked();
            return;
        }
        bytes += unit;
        length -= unit;
    }
}

}  // namespace qmx

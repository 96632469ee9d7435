// The data channel the controller opened for perfwatch: a shared-memory
// ring (CMD_START_MONITOR_LOCAL) or a socket (CMD_START_MONITOR_REMOTE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kotransport.h"
#include "koshm.h"

namespace qmx {

class DataChannel {
public:
    // Attaches to the named ring; false (and nothing attached) on failure.
    bool attachRing(const std::string &name);
    // Connects to the controller's data socket; false on failure.
    bool connectSocket(uint32_t address, uint16_t port);
    // Detaches; nothing when no channel is attached.
    void close();
    bool attached();
    // Writes the bytes as UTF-8 units of at most 65535 bytes each. Nothing
    // when no channel is attached; a socket whose reader has gone is closed.
    void write(const char *bytes, size_t length);

private:
    void closeLocked();
    std::mutex mutex_;
    KOTransportChannel channel_{};
    bool attached_ = false;
    RamboHandle *ring_ = nullptr;
    int socket_ = -1;
};

}  // namespace qmx

// An agent's data channel: attaching to the socket or shared-memory channel
// the controller names, letting go of it, and writing units while logging.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent_table.h"
#include "kosock.h"

namespace skelbind {

namespace {

// Under the exclusive lock.
void releaseLocked(LogAgent &agent) {
    agent.logging.store(false);
    if (agent.ring != nullptr) ko_stopFlushingShm(&agent.ring);
    if (agent.socket >= 0) ko_closeSocket(agent.socket);
    agent.ring = nullptr;
    agent.socket = -1;
    agent.ringName.clear();
    agent.channel = KOTransportChannel{KOTRANSPORT_SOCKET, 0};
}

// Where a unit of kind may end so that a text character is not cut: at most
// limit bytes of the remaining count.
std::size_t pieceLength(uint32_t dataKind, const unsigned char *data, std::size_t count) {
    if (count <= kMaxUnit) return count;
    std::size_t end = kMaxUnit;
    if (dataKind == KOTRANSPORT_UTF16) {
        end &= ~static_cast<std::size_t>(1);
        // Do not separate a surrogate pair (code units in this machine's order).
        uint16_t last;
        std::memcpy(&last, data + end - 2, 2);
        if (last >= 0xD800 && last <= 0xDBFF) end -= 2;
    } else if (dataKind == KOTRANSPORT_UTF8) {
        std::size_t back = end;
        while (back > end - 4 && (data[back] & 0xC0) == 0x80) --back;
        if (back > end - 4) end = back;
    }
    return end;
}

}  // namespace

bool attachSocket(LogAgent &agent, uint32_t address, uint16_t port) {
    std::unique_lock<std::shared_mutex> lock(agent.channelLock);
    if (agent.logging.load()) return true;
    int socket = -1;
    if (ko_connectToTCPServer(address, port, &socket) != 0) return false;
    agent.socket = socket;
    agent.channel = KOTransportChannel{KOTRANSPORT_SOCKET, static_cast<uintptr_t>(socket)};
    agent.logging.store(true);
    return true;
}

bool attachRing(LogAgent &agent, const std::string &bufferName) {
    std::unique_lock<std::shared_mutex> lock(agent.channelLock);
    if (agent.logging.load() &&
        (bufferName.empty() || agent.ring == nullptr || bufferName == agent.ringName))
        return true;  // keeps the channel it has
    RamboHandle *ring = nullptr;
    if (ko_attachToShm(bufferName.c_str(), &ring) != 0) {
        ko_stopFlushingShm(&ring);
        std::fputs("Error attaching to shared memory\n", stdout);
        std::fflush(stdout);
        return false;
    }
    releaseLocked(agent);  // the previous channel, when there is one
    agent.ring = ring;
    agent.ringName = bufferName;
    agent.channel = KOTransportChannel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(ring)};
    agent.logging.store(true);
    return true;
}

void closeChannel(LogAgent &agent) {
    std::unique_lock<std::shared_mutex> lock(agent.channelLock);
    releaseLocked(agent);
}

void closeChannelAtExit(LogAgent &agent) {
    // A writer may be stuck where the process ended it; do not hang the exit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!agent.channelLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (agent.ring != nullptr) ko_stopFlushingShm(&agent.ring);
    agent.logging.store(false);
    agent.channelLock.unlock();
}

int32_t writeUnits(LogAgent &agent, uint32_t dataKind, const unsigned char *data, std::size_t length) {
    if (!agent.logging.load(std::memory_order_relaxed)) return 1;
    std::shared_lock<std::shared_mutex> lock(agent.channelLock);
    if (!agent.inUse.load(std::memory_order_relaxed) || !agent.logging.load(std::memory_order_relaxed)) return 1;
    std::size_t offset = 0;
    do {
        std::size_t piece = pieceLength(dataKind, data + offset, length - offset);
        if (kotransport_write(&agent.channel, dataKind, data + offset, static_cast<uint16_t>(piece)) != 0)
            return -1;
        offset += piece;
    } while (offset < length);
    return 0;
}

}  // namespace skelbind

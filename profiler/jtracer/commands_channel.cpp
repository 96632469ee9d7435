// commands_channel.cpp: the data channel the controller names for the
// trace: a shared-memory ring buffer of the daemon (kind 2) or a socket
// (kind 0). The channel is filled in before the open flag is raised, and
// the flag is taken down (by exactly one thread) before the channel is
// closed, so the trace output only ever writes to an open channel.
#include <cstdio>
#include <mutex>
#include <string>

#include "agent.h"
#include "commands.h"
#include "koshm.h"
#include "kosock.h"

namespace jtracer {

namespace {
// Serialises openings and closings (the command thread, the shut-down
// event, the Java natives).
std::mutex g_channelLock;
std::string g_bufferName; // name of the open shared-memory channel
constexpr int32_t kConnectTimeoutMs = 10000;

void closeLocked() {
    AgentState &a = agentState();
    if (!a.channelOpen.exchange(false, std::memory_order_acq_rel))
        return;
    if (a.channel.kind == KOTRANSPORT_SHM) {
        auto *h = reinterpret_cast<RamboHandle *>(a.channel.handle);
        ko_stopFlushingShm(&h);
    } else {
        ko_closeSocket(static_cast<int>(a.channel.handle));
    }
    // The channel words stay as they are: a writer that saw the flag just
    // before it fell may still read them.
    g_bufferName.clear();
}
} // namespace

bool openShmChannel(const char *bufferName) {
    std::lock_guard<std::mutex> guard(g_channelLock);
    AgentState &a = agentState();
    if (a.channelOpen.load() && g_bufferName == bufferName)
        return true;
    closeLocked(); // the daemon made a new channel: the old one is gone
    RamboHandle *h = nullptr;
    if (ko_attachToShm(bufferName, &h) != 0) {
        ko_stopFlushingShm(&h); // the handle is allocated even on failure
        return false;
    }
    a.channel = KOTransportChannel{KOTRANSPORT_SHM, reinterpret_cast<uintptr_t>(h)};
    g_bufferName = bufferName;
    a.channelOpen.store(true, std::memory_order_release);
    return true;
}

bool openSocketChannel(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> guard(g_channelLock);
    AgentState &a = agentState();
    closeLocked();
    int socket = -1;
    // Bounded: the command thread must not hang on a peer that never answers.
    if (ko_connectToTCPServerWithin(address, port, kConnectTimeoutMs, &socket) != 0 || socket < 0)
        return false;
    a.channel = KOTransportChannel{KOTRANSPORT_SOCKET, static_cast<uintptr_t>(socket)};
    a.channelOpen.store(true, std::memory_order_release);
    return true;
}

void closeDataChannel() {
    std::lock_guard<std::mutex> guard(g_channelLock);
    closeLocked();
}

void reportChannelFailure() {
    static const char kText[] = "Profiler unable to establish connection with QMX. Possible fix: Add more memory "
                                "or reduce dataChannelSize in serviceconfig.xml.";
    AgentState &a = agentState();
    if (agentOptions().standalone || !a.binding)
        std::fprintf(stderr, "%s: %s\n", "0", kText);
    else
        kobind_logMessage(a.binding, 3, "0", kText);
}

} // namespace jtracer

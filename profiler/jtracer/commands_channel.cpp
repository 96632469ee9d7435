// commands_channel.cpp: the data channel the controller names for the
// trace: a shared-memory ring buffer of the daemon (kind 2) or a socket
// (kind 0). The channel is filled in before the open flag is raised, and
// the flag is taken down (by exactly one thread) before the channel is
// closed.
//
// A writer that saw the flag up may still be using the channel when a
// close takes it down, so writers announce themselves: each thread counts
// itself in one of a few padded counters (its own, as long as there are no
// more writing threads than counters) for the length of one write, and
// looks at the flag only after that. A close takes the flag down, releases
// writers that wait on the channel (a ring's stop request, a socket's
// shutdown), waits until every counter is back at zero and only then frees
// the channel. A write costs two uncontended atomic updates; no lock.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

constexpr unsigned kWriterSlots = 64;
struct alignas(64) WriterSlot {
    std::atomic<uint32_t> writers{0};
};
WriterSlot g_writerSlots[kWriterSlots];
std::atomic<unsigned> g_nextWriterSlot{0};

WriterSlot &mySlot() {
    thread_local WriterSlot *slot =
        &g_writerSlots[g_nextWriterSlot.fetch_add(1, std::memory_order_relaxed) % kWriterSlots];
    return *slot;
}

// Once the flag is down: returns when no writer is inside a write any more.
// Every write ends: ring producers give up once the ring is asked to stop,
// socket sends fail once the socket is shut down.
void waitForWriters() {
    for (WriterSlot &slot : g_writerSlots) {
        for (unsigned spins = 0; slot.writers.load(std::memory_order_seq_cst) != 0; ++spins) {
            if (spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

void closeLocked() {
    AgentState &a = agentState();
    if (!a.channelOpen.exchange(false, std::memory_order_seq_cst))
        return;
    if (a.channel.kind == KOTRANSPORT_SHM) {
        auto *h = reinterpret_cast<RamboHandle *>(a.channel.handle);
        ossRamboRequestStop(h); // writers waiting for room give up
        waitForWriters();
        ko_stopFlushingShm(&h);
    } else {
        const int socket = static_cast<int>(a.channel.handle);
        ::shutdown(socket, SHUT_RDWR); // a send blocked on a peer that reads nothing fails
        waitForWriters();
        ko_closeSocket(socket);
    }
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

bool channelWrite(uint32_t dataKind, const void *data, uint16_t length) {
    AgentState &a = agentState();
    if (!a.channelOpen.load(std::memory_order_acquire))
        return false;
    WriterSlot &slot = mySlot();
    // Counted before the flag is looked at again: a close that takes the
    // flag down after this look sees the count and waits (both sides are
    // sequentially consistent, so one of them sees the other).
    slot.writers.fetch_add(1, std::memory_order_seq_cst);
    bool written = false;
    if (a.channelOpen.load(std::memory_order_seq_cst))
        written = kotransport_write(&a.channel, dataKind, data, length) == 0;
    slot.writers.fetch_sub(1, std::memory_order_release);
    return written;
}

bool shmChannelOpen() {
    std::lock_guard<std::mutex> guard(g_channelLock);
    AgentState &a = agentState();
    return a.channelOpen.load() && a.channel.kind == KOTRANSPORT_SHM;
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

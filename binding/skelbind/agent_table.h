// skelbind internals: the agent records, the process-wide table that holds
// them, and the data channel each one writes to while it is monitored.
#ifndef SKELBIND_AGENT_TABLE_H
#define SKELBIND_AGENT_TABLE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kobind.h"
#include "koshm.h"
#include "kotransport.h"
#include "skelbind.h"

namespace skelbind {

// The Java objects behind an agent of the Java face: the skeleton, and the
// classes its commands and configuration entries must be instances of
// (resolved through the skeleton's class loader).
struct JavaRefs {
    void *skeleton = nullptr;
    void *commandClass = nullptr;
    void *entryClass = nullptr;
};

}  // namespace skelbind

// One registered agent name. Records are never freed (handler threads and
// stale Java handles may still point at one); a record that is not in use
// is taken again by the next registration.
struct LogAgent {
    std::atomic<bool> inUse{false};
    std::atomic<bool> logging{false};     // a data channel is attached
    std::atomic<KOBindHandle *> binding{nullptr};
    bool javaFace = false;                // registered through RemoteComponentSkeleton
    std::string name;                     // guarded by the table mutex

    // The data channel. Writers hold the lock shared; attaching and closing
    // hold it exclusively, so a channel is never closed under a writer.
    std::shared_mutex channelLock;
    KOTransportChannel channel{KOTRANSPORT_SOCKET, 0};
    RamboHandle *ring = nullptr;          // kind shared memory
    int socket = -1;                      // kind socket
    std::string ringName;                 // the shared-memory channel's name

    // The Java side (JNI global references, stored as void * so this header
    // needs no jni.h); guarded by javaLock.
    std::mutex javaLock;
    skelbind::JavaRefs java;
};

namespace skelbind {

// The largest unit kotransport writes.
inline constexpr uint32_t kMaxUnit = 65535;

// ---- the table (agent_table.cpp)

struct Registration {
    LogAgent *agent = nullptr;
    int64_t index = -1;
    JavaRefs replaced;  // the references the record held before (Java face)
};

// Takes the in-use record named name, else the first free slot, else a new
// slot; registers it with kobind (handler, not standalone) and starts its
// listener. A binding the record had before is deregistered after the new
// one is in place. java is stored for the Java face.
Registration registerAgent(const char *name, const char *type, bool javaFace, const JavaRefs &java,
                           KOBindCommandHandler handler);
// Closes the channel, deregisters the binding and frees the record.
void deregisterAgent(LogAgent *agent);
// The record at index when it is in use, else null. Lock-free.
LogAgent *agentAt(int64_t index);
// The in-use record named by the KOSTRING, else null.
LogAgent *findAgent(const KOSTRING &name);

// ---- data channels (channel.cpp)

// Connects the socket channel (address in network order, as the command
// carries it). Nothing when logging already. True when it is now attached.
bool attachSocket(LogAgent &agent, uint32_t address, uint16_t port);
// Attaches the shared-memory channel bufferName. When logging on another
// shared-memory channel already, moves to the named one (the daemon names a
// new channel after a client detached and monitoring starts again). Prints
// "Error attaching to shared memory" on standard output when it fails.
// True when the agent logs to bufferName afterwards.
bool attachRing(LogAgent &agent, const std::string &bufferName);
// Lets go of the channel and clears logging; nothing when none is attached.
void closeChannel(LogAgent &agent);
// Closes the channel without waiting more than about a second for writers
// (process exit).
void closeChannelAtExit(LogAgent &agent);
// Writes data as units while logging: 0 written, 1 not logging, -1 failed.
int32_t writeUnits(LogAgent &agent, uint32_t dataKind, const unsigned char *data, std::size_t length);

// ---- handlers (native_face.cpp, java_handler.cpp)

int nativeCommandHandler(Command *command);
int javaCommandHandler(Command *command);

// The agent name a command addresses, or null for tags without one.
const KOSTRING *commandAgentName(const Command &command);

}  // namespace skelbind

#endif

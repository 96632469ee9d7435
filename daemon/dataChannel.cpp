// Start of monitoring: creating an agent's shared-memory data channel,
// choosing where its data go (the agent's log file or a socket back to the
// client), starting its flusher and telling the agent the channel's name.
#include "dataChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "daemon.h"
#include "exporter.h"
#include "flushJob.h"
#include "koshm.h"

#define KO_MODULE "dataChannel"

namespace {

constexpr const char *kChannelPrefix = "kobuffer";
constexpr uint32_t kDefaultChannelSize = 1048576;
constexpr uint32_t kMinimumChannelSize = 131072;
// How many names in use start monitoring skips before it gives up.
constexpr int kNameAttempts = 64;
// How long a start after a stop waits for the agent to let go of its
// channel, and how often it looks. An agent handles a stop within
// milliseconds; one that keeps its channel across a stop has its restart
// answered this much later.
constexpr int kStoppedChannelWaitMs = 1000;
constexpr int kStoppedChannelPollMs = 5;

// Guarded by the registry lock, like every caller of nextDataChannelName.
uint32_t g_channelCounter = 0;

// The members of CMD_START_MONITOR_REMOTE and _LOCAL that start monitoring
// uses (both tags begin with context, processId, agentName).
struct MonitorRequest {
    uint32_t context = 0;
    uint32_t processId = 0;
    const KOSTRING *agentName = nullptr;
    bool remote = false;
    uint32_t address = 0;
    uint32_t port = 0;
};

MonitorRequest requestOf(const Command *command) {
    MonitorRequest request;
    if (command->tag == CMD_START_MONITOR_REMOTE) {
        const KOCmdStartMonitorRemote &remote = command->info.start_monitor_remote;
        request.context = remote.context;
        request.processId = remote.processId;
        request.agentName = &remote.agentName;
        request.remote = true;
        request.address = remote.ipAddress;
        request.port = remote.port;
    } else {
        const KOCmdStartMonitorLocal &local = command->info.start_monitor_local;
        request.context = local.context;
        request.processId = local.processId;
        request.agentName = &local.agentName;
    }
    return request;
}

void reportMemoryFailure(const char *messageId, uint32_t context, ClientEntry *client) {
    KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
    sendErrorReport(messageId, "Memory allocation error", context, client);
}

// Destroys a channel that never got a flusher.
void destroyChannel(RamboHandle *ring) {
    ossRamboDestroy(ring);
    delete ring;
}

// Opens the job's log file. On failure the reason is logged, the client is
// told, and false is returned; the caller releases the job and channel.
bool openLogFile(FlushJob *job, const char *logFile, uint32_t context, ClientEntry *client) {
    int fd = openAgentLogFile(logFile);
    if (fd < 0) {
        int error = errno;
        KO_LOG(KO_LOG_SEVERE, "Could not direct logging information from %s to %s.  Platform specific error is %d",
               text(job->agentName), logFile, error);
        sendErrorReport("QMX010", "Start Monitoring failed due to file open failure.", context, client);
        return false;
    }
    job->destination = kFlushToFile;
    job->descriptor = fd;
    KO_LOG(KO_LOG_INFORMATION, "Logging data for agent %s to file %s.", text(job->agentName), logFile);
    return true;
}

// Connects the job's socket back to the client. The connect may take up to
// its bound against a host that does not answer, so the registry lock is
// given up meanwhile: registry records looked up before are not to be used
// afterwards. The job and channel are the caller's alone until they are
// handed to a flusher, so they stay valid. On failure the reason is logged,
// the client is told, and false is returned.
bool connectDataSocket(FlushJob *job, uint32_t context, ClientEntry *client) {
    KO_LOG(KO_LOG_DEBUG, "Connecting to the client data channel socket on port %u", static_cast<unsigned>(job->port));
    int socket = -1;
    bool connected = false;
    if (job->port == 0) {
        ko_setLastError(KO_ERR_CONNECT, EINVAL);
    } else {
        RegistryUnlock unlocked;
        connected = ko_connectToTCPServerWithin(job->address, job->port, kDataSocketConnectTimeoutMs, &socket) == 0;
    }
    if (!connected) {
        KO_LOG(KO_LOG_SEVERE, "Connecting to the client data channel socket on port %u failed with error major=%d minor=%d",
               static_cast<unsigned>(job->port), static_cast<int>(ko_getLastErrorMajor()),
               static_cast<int>(ko_getLastErrorMinor()));
        sendErrorReport("QMX009", "Start Monitoring failed due to data channel socket connection failure.", context,
                        client);
        return false;
    }
    job->destination = kFlushToSocket;
    job->descriptor = socket;
    KO_LOG(KO_LOG_INFORMATION, "Connected to client data channel socket on port %u with descriptor %d",
           static_cast<unsigned>(job->port), socket);
    return true;
}

void closeDestination(const FlushJob *job) {
    if (job->descriptor < 0) return;
    if (job->destination == kFlushToSocket)
        ko_closeSocket(job->descriptor);
    else
        ::close(job->descriptor);
}

// A client may not take over the data of an agent another client has.
// False (the client told) when this one may not monitor the agent.
bool mayMonitor(const AgentEntry *agent, const MonitorRequest &request, ClientEntry *client) {
    if (client == nullptr || agent->client == nullptr || agent->client == client) return true;
    KO_LOG(KO_LOG_WARNING, "Refusing to start monitoring agent %s in process %d for a client it is not attached to",
           text(agent->agentName), static_cast<int>(request.processId));
    sendErrorReport("QMX008", "Agent already attached to another client", request.context, client);
    return false;
}

// The agent of the request, looked up again after the registry lock was
// given up: null (the client told) when it is gone or another client has
// it now.
AgentEntry *findAgainAfterWait(const MonitorRequest &request, ClientEntry *client) {
    AgentEntry *agent = lookupAgent(request.processId, request.agentName, 1);
    if (agent == nullptr) {
        sendErrorReport("QMX001", "No such agent", request.context, client);
        return nullptr;
    }
    return mayMonitor(agent, request, client) ? agent : nullptr;
}

// True when the agent's channel is on its way out: the agent has let go of
// it (which asks the flusher to stop) or the flusher has stopped draining.
// The channel stays valid while the registry lock is held and the agent
// entry records it: its flusher forgets it under that lock before it
// destroys it.
bool channelLetGo(const AgentEntry *agent) {
    const auto *ring = static_cast<const RamboHandle *>(agent->dataChannel);
    if (ring == nullptr || ring->controlBlock == nullptr) return true;
    const uint32_t flags =
        std::atomic_ref<uint32_t>(ring->controlBlock->flags).load(std::memory_order_acquire);
    return (flags & RAMBO_FLAG_STOP) != 0 || (flags & RAMBO_FLAG_DRAINING) == 0;
}

// A start after a stop: agents of the logging binding let go of their
// channel on every stop, others keep it. The agent may not have handled the
// stop yet, so this waits (without the registry lock, a bounded time) for
// it to let go; a channel let go of no longer counts as the agent's and the
// caller makes a new one. When the wait ends the agent keeps its channel.
// Returns the agent looked up again, or null (the client told) when it is
// gone or another client has it now.
AgentEntry *awaitStoppedChannel(AgentEntry *agent, const MonitorRequest &request, ClientEntry *client) {
    const void *ring = agent->dataChannel;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStoppedChannelWaitMs);
    for (;;) {
        if (channelLetGo(agent)) {
            KO_LOG(KO_LOG_INFORMATION, "The data channel of agent %s is being released; making a new one.",
                   text(agent->agentName));
            agent->dataChannelOpen = 0;  // its flusher ends on its own and forgets it
            return agent;
        }
        if (std::chrono::steady_clock::now() >= deadline) return agent;
        {
            RegistryUnlock unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(kStoppedChannelPollMs));
        }
        agent = findAgainAfterWait(request, client);
        // Gone, or changed meanwhile (detached, released, started again):
        // the caller decides from what the entry says now.
        if (agent == nullptr || agent->dataChannelOpen == 0 || agent->dataChannel != ring || agent->monitoring != 0)
            return agent;
    }
}

// Creates the channel and its flusher for the agent. On success the agent
// records the channel and the message carries its name, and the agent
// (looked up again: the data socket is connected without the registry
// lock) is returned; on failure nothing is left behind, the client has been
// told why and null is returned. When another start gave the agent a
// channel meanwhile, the new one is dropped and the message names none.
AgentEntry *createChannel(AgentEntry *agent, const MonitorRequest &request, uint32_t tag, const char *logFile,
                          bool exportOnly, ClientEntry *client, KOCmdStartMonitorLocal &toAgent) {
    auto *ring = new (std::nothrow) RamboHandle{};
    if (ring == nullptr) {
        reportMemoryFailure("QMX004", request.context, client);
        return nullptr;
    }
    const uint32_t size = dataChannelSizeFor(agent->dataChannelSize);
    std::string name;
    int32_t created = OSS_ERR_KEY_EXISTS;
    // Shared-memory names are host-wide and outlive a daemon that was
    // killed: a name whose channel exists already belongs to someone else
    // and is skipped.
    for (int attempt = 0; created == OSS_ERR_KEY_EXISTS && attempt < kNameAttempts; ++attempt) {
        try {
            name = nextDataChannelName();
        } catch (const std::bad_alloc &) {
            delete ring;
            reportMemoryFailure("QMX003", request.context, client);
            return nullptr;
        }
        KO_LOG(KO_LOG_DEBUG, "About to create shared memory with name %s and size=%d", name.c_str(),
               static_cast<int>(size));
        created = ossRamboCreate(name.c_str(), size, 0, 0, ring, nullptr, nullptr);
        if (created == OSS_ERR_KEY_EXISTS)
            KO_LOG(KO_LOG_WARNING, "Shared memory with name %s exists already; trying the next name", name.c_str());
    }
    if (created != 0) {
        delete ring;
        KO_LOG(KO_LOG_SEVERE, "Shared memory allocation failure: %d", static_cast<int>(created));
        sendErrorReport("QMX005", "Shared Memory allocation error", request.context, client);
        return nullptr;
    }
    setString(&toAgent.bufferName, name.c_str());
    // Agents of any account must be able to open the channel.
    if (::fchmod(ossIPCMemGetRealHandle(ring->segment), 0666) != 0)
        KO_LOG(KO_LOG_SEVERE, "Shared memory access changes failed, platform specific error is %d", errno);
    KO_LOG(KO_LOG_INFORMATION,
           "Created data channel with name %s and CB addr %p buffer addr %p size in=%d size out=%d", name.c_str(),
           static_cast<void *>(ring->controlBlock), ossRamboGetData(ring), static_cast<int>(size),
           static_cast<int>(ossRamboGetDataSize(ring)));

    FlushJob *job = newFlushJob();
    if (job == nullptr) {
        destroyChannel(ring);
        reportMemoryFailure("QMX006", request.context, client);
        return nullptr;
    }
    job->tag = tag;
    job->processId = request.processId;
    setString(&job->agentName, agent->agentName);
    job->address = request.address;
    // A port the 16-bit field cannot hold is no port: it is refused below.
    job->port = request.port <= 0xFFFF ? static_cast<uint16_t>(request.port) : 0;
    job->ringBuffer = ring;
    auto dropAll = [&] {
        closeDestination(job);
        destroyChannel(ring);
        freeFlushJob(job);
    };

    if (logFile != nullptr) {
        if (!openLogFile(job, logFile, request.context, client)) {
            dropAll();
            return nullptr;
        }
    } else if (exportOnly) {
        job->destination = kFlushToExporterOnly;
        KO_LOG(KO_LOG_INFORMATION, "Exporting data for agent %s only: the start names no data port and no logFile.",
               text(job->agentName));
    } else {
        if (!connectDataSocket(job, request.context, client)) {
            dropAll();
            return nullptr;
        }
        agent = findAgainAfterWait(request, client);
        if (agent == nullptr) {
            dropAll();
            return nullptr;
        }
        if (agent->dataChannelOpen != 0) {
            // Another start gave the agent a channel while this one
            // connected: that one is kept, as for any second start.
            dropAll();
            KO_LOG(KO_LOG_INFORMATION, "Restarting monitoring using the same data channel.");
            setString(&toAgent.bufferName, "");
            return agent;
        }
    }
    if (startFlusher(job) != 0) {
        KO_LOG(KO_LOG_SEVERE, "Could not start the flusher thread of data channel %s", name.c_str());
        dropAll();
        reportMemoryFailure("QMX006", request.context, client);
        return nullptr;
    }
    KO_LOG(KO_LOG_INFORMATION, "Created flusher thread and about to send message to agent");
    // Only now, with a flusher draining it, is the channel the agent's.
    agent->dataChannelOpen = 1;
    agent->dataChannel = ring;
    return agent;
}

}  // namespace

uint32_t dataChannelSizeFor(uint32_t configuredSize) {
    uint32_t size = kDefaultChannelSize;
    if (configuredSize != 0) size = configuredSize < kMinimumChannelSize ? kMinimumChannelSize : configuredSize;
    return ko_validateSystemShmMax(size);
}

std::string nextDataChannelName() { return kChannelPrefix + std::to_string(g_channelCounter++); }

void startMonitoring(Command *command, ClientEntry *client, Connection *connection) {
    MonitorRequest request = requestOf(command);
    AgentEntry *agent = lookupAgent(request.processId, request.agentName, 1);
    if (agent == nullptr) {
        sendErrorReport("QMX001", "No such agent", request.context, client);
        return;
    }
    if (!mayMonitor(agent, request, client)) return;
    // The data always go back to the host the client connects from.
    if (client != nullptr && request.remote)
        request.address = clientAddress(connection != nullptr ? connection : client->connection);

    Message *message = newMessage();
    KOCmdStartMonitorLocal &toAgent = addCommand(message, CMD_START_MONITOR_LOCAL)->info.start_monitor_local;
    toAgent.context = request.context;
    toAgent.processId = request.processId;
    setString(&toAgent.agentName, agent->agentName);

    // Monitoring was stopped since the channel was handed out: the agent may
    // be letting go of it.
    if (agent->dataChannelOpen != 0 && agent->monitoring == 0) agent = awaitStoppedChannel(agent, request, client);
    if (agent == nullptr) {
        ko_destroyMessage(message, 1);
        return;
    }

    if (agent->dataChannelOpen != 0) {
        // The agent keeps writing into the channel it has: no name.
        KO_LOG(KO_LOG_INFORMATION, "Restarting monitoring using the same data channel.");
        setString(&toAgent.bufferName, "");
    } else {
        AgentEntry *configured = ko_getActiveAgentConfiguration(g_config, &agent->agentName);
        const char *logFile =
            configured != nullptr && configured->logFile.length > 0 ? text(configured->logFile) : nullptr;
        // With an exporter, a start that names no data port (a local start,
        // or a remote one with port 0) for an agent without a logFile sends
        // the data to the exporter only.
        const bool exportOnly = logFile == nullptr && exporterEnabled() && (!request.remote || request.port == 0);
        if (logFile == nullptr && !request.remote && !exportOnly) {
            // A local start names no data port, so without a log file the
            // data would have nowhere to go.
            KO_LOG(KO_LOG_SEVERE,
                   "Cannot start monitoring agent %s in process %d: it has no logFile and the request names no data port",
                   text(agent->agentName), static_cast<int>(request.processId));
            sendErrorReport("QMX009", "Start Monitoring failed due to data channel socket connection failure.",
                            request.context, client);
            ko_destroyMessage(message, 1);
            return;
        }
        agent = createChannel(agent, request, command->tag, logFile, exportOnly, client, toAgent);
        if (agent == nullptr) {
            ko_destroyMessage(message, 1);
            return;
        }
    }
    agent->monitoring = 1;
    sendMessage(message, agent->connection);
    ko_destroyMessage(message, 1);
}

// The "komaster" pipe: its thread, agent registration and deregistration,
// and the routing of the other agent messages to the dispatcher.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon.h"

// Creates the agent pipe and serves it from several threads that share one accept lock, one
// failure count and one watcher. Each thread accepts a connection, has its messages processed and
// closes it before taking the next. A message's first command decides its path: registration,
// deregistration and property queries are dealt with here, and others go to the handler given to
// startMasterPipe once their process is found. Registration opens the agent's own pipe before it
// changes the registry, then stores that pipe, writes the configuration to it and finally
// reconnects a client or starts headless monitoring.
#define KO_MODULE "masterPipe"

namespace {

constexpr const char *kMasterPipeName = "komaster";
// This limit counts failures in a row across all serving threads, not per thread; one successful
// accept sets the count back to zero.
constexpr int kMaxConnectFailures = 64;

// Copies the configured agent's options into the configuration command.
void fillOptions(KOEntryList *entries, const AgentEntry *configured) {
    // The list is made empty first, so every early return leaves a valid list. The count then
    // grows only with finished entries: if the third allocation of five fails, the agent gets two
    // options.
    entries->count = 0;
    entries->data = nullptr;
    if (configured == nullptr || configured->optionCount == 0) return;
    uint32_t count = ko_getOptionCount(&configured->options);
    if (count == 0) return;
    entries->data = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *) * count));
    if (entries->data == nullptr) return;
    // Both bounds matter: the array has room for exactly count pointers, and the list may end
    // sooner.
    for (OptionListNode *node = configured->options.first; node != nullptr && entries->count < count;
         node = node->next) {
        auto *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
        if (entry == nullptr) break;
        setString(&entry->type, node->option->type);
        setString(&entry->name, node->option->name);
        setString(&entry->value, node->option->value);
        entries->data[entries->count++] = entry;
    }
}

// Opens the agent's own pipe. While the agent's process lives but the pipe
// is not there yet, retries every 100 ms, for a bounded time. The registry
// lock is given up meanwhile: the wait must not hold up other clients.
KO_PIPE openAgentPipe(const char *agentUUID, uint32_t processId) {
    // Callers must hold the registry lock on entry. Since others can change the registry during
    // the wait, entry pointers obtained before this call must not be used after it; registerAgent
    // looks its process up only afterwards.
    RegistryUnlock unlocked;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentPipeRetryLimitMs);
    for (;;) {
        // The open is tried before the process and the deadline are checked, so a pipe that is
        // already there is found at once, without a sleep.
        KO_PIPE pipe = ko_openNamedPipe(agentUUID);
        if (pipe >= 0) return pipe;
        if (isProcessAlive(processId) == 0) return KO_INVALID_PIPE;
        if (std::chrono::steady_clock::now() >= deadline) {
            KO_LOG(KO_LOG_SEVERE,
                   "Agent %s in process %d did not open its pipe within %d ms; continuing without it",
                   agentUUID, static_cast<int>(processId), kAgentPipeRetryLimitMs);
            // An invalid pipe does not stop the registration: the agent is still entered, but
            // writeConfiguration then has nothing to write to.
            return KO_INVALID_PIPE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kAgentPipeRetryIntervalMs));
    }
}

// Needs the agent's name, UUID, type and connection handle already set, because the configuration
// is looked up by name and sent through that handle. It also sets the agent's headless flag, which
// registerAgent reads afterwards.
void writeConfiguration(AgentEntry *agent) {
    ProcessEntry *process = agent->process;
    AgentEntry *configured = ko_getActiveAgentConfiguration(g_config, &agent->agentName);

    Message *message = newMessage();
    Command *command = addCommand(message, CMD_AGENT_CONFIGURATION);
    KOCmdAgentConfiguration &info = command->info.agent_configuration;
    info.context = 0;
    info.processId = process->processId;
    setString(&info.processUUID, process->processUUID);
    setString(&info.agentName, agent->agentName);
    setString(&info.agentUUID, agent->agentUUID);
    setString(&info.agentType, agent->agentType);
    setString(&info.nodeUUID, g_config->nodeUUID);
    fillOptions(&info.entries, configured);
    // An agent without an active configuration gets zero for both values, so it is never started
    // headless. They are set whether or not the write below succeeds.
    agent->dataChannelSize = configured != nullptr ? configured->dataChannelSize : 0;
    agent->headless = configured != nullptr ? configured->headless : 0;

    uint32_t length = ko_determineMessageLength(message);
    // The buffer has at least 1025 bytes: a length of 300 gives 1025, a length of 5000 gives 5001.
    // A failed allocation yields null instead of an exception and ends in the failure record
    // below.
    uint32_t size = (length > 1024 ? length : 1024) + 1;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
    int32_t encoded = buffer ? ko_writeMessageToBuffer(buffer.get(), size, message) : -1;
    // The encoded bytes lie in the separate buffer, so the message can be released before they are
    // sent.
    ko_destroyMessage(message, 1);

    KO_PIPE pipe = static_cast<KO_PIPE>(agent->connection->handle);
    int written = -1;
    if (encoded > 0 && pipe >= 0)
        written = outboxSend(pipe, buffer.get(), static_cast<uint32_t>(encoded), OutboxPeer::agent,
                             text(agent->agentUUID));
    if (written >= 0) {
        KO_LOG(KO_LOG_DEBUG, "Wrote configuration of length %d to agent %s", written, text(agent->agentUUID));
    } else {
        KO_LOG(KO_LOG_SEVERE, "Failed writing configuration of length %d to agent %s.  Platform error=%d",
               static_cast<int>(length), text(agent->agentUUID), static_cast<int>(ko_getLastErrorMinor()));
    }
}

// The registered agent of that name in the process, null when it is gone.
AgentEntry *findRegistered(uint32_t processId, const KOSTRING &agentName) {
    return ko_agentFindByProcess(ko_processFind(g_registry, processId), &agentName, 1);
}

// Does for a headless agent what a client would otherwise ask for: attach, start monitoring, then
// send RESUME and HEADLESS. The null connection arguments stand for the absent client.
void startHeadless(AgentEntry *agent) {
    // The attach and the start of monitoring look the process up, which
    // scrubs ended processes: when the agent's process has ended, the agent
    // goes with it. So the steps use copies and find the agent again.
    const uint32_t processId = agent->process->processId;
    KOSTRING agentName{};
    setString(&agentName, agent->agentName);

    Command attach{};
    attach.tag = CMD_ATTACH_TO_AGENT;
    attach.info.attach.processId = processId;
    attach.info.attach.agentName = agentName;  // borrowed, not freed
    handleAttach(&attach, nullptr);

    if (findRegistered(processId, agentName) != nullptr) {
        Command monitor{};
        monitor.tag = CMD_START_MONITOR_LOCAL;
        monitor.info.start_monitor_local.processId = processId;
        monitor.info.start_monitor_local.agentName = agentName;  // borrowed
        startMonitoring(&monitor, nullptr, nullptr);
    }

    // The pointer passed in may be stale after the two steps above, so it is replaced by a fresh
    // lookup, and nothing is sent when the agent has gone.
    agent = findRegistered(processId, agentName);
    if (agent != nullptr) {
        sendCustom(agent->connection, 0, processId, agent->agentName, "RESUME");
        sendCustom(agent->connection, 0, processId, agent->agentName, "HEADLESS");
    }
    // This copy is the one that both commands borrowed, so it is released only after the last use
    // and only once.
    ko_destroyKOSTRING(&agentName);
}

// Until the pipe is stored in the agent's connection it belongs to this function, which is why
// each early return after the open closes it.
void registerAgent(const KOCmdRegisterAgent &request) {
    KO_LOG(KO_LOG_INFORMATION, "Incoming connection request from agent %s in process %d with uuid %s",
           text(request.agentName), static_cast<int>(request.processId), text(request.agentUUID));
    if (request.agentUUID.length == 0) {
        // Without a UUID there is no pipe to open and no way to find the
        // agent again.
        KO_LOG(KO_LOG_WARNING, "Registration of agent %s in process %d has no agent UUID; ignored",
               text(request.agentName), static_cast<int>(request.processId));
        return;
    }

    // The pipe is opened first, without the registry lock: the registry is
    // only changed once the wait is over.
    std::string agentUUID(text(request.agentUUID), request.agentUUID.length);
    // The UUID doubles as the name of the agent's pipe; the local string supplies it with a
    // terminating null.
    KO_PIPE pipe = openAgentPipe(agentUUID.c_str(), request.processId);

    AgentEntry *agent = nullptr;
    ProcessEntry *process = lookupProcess(request.processId);
    if (process == nullptr) {
        KO_LOG(KO_LOG_INFORMATION, "Registering process %d", static_cast<int>(request.processId));
        process = ko_processCreate(g_registry);
        if (process == nullptr) {
            if (pipe >= 0) ko_closeNamedPipe(pipe);
            return;
        }
        process->processId = request.processId;
        watchRegistryProcess(process);
        process->announcedByAgent = 1;
        // A request without a process UUID leaves the one the new entry already has. A process
        // that was known before keeps its UUID in either case.
        if (request.processUUID.length != 0) {
            ko_destroyKOSTRING(&process->processUUID);
            setString(&process->processUUID, request.processUUID);
        }
        agent = ko_agentCreate(process, 1);
    } else {
        // An agent that registers again while registered (its pipe dropped,
        // say) keeps its entry and its client; only then the waiting list.
        agent = ko_agentFindByProcess(process, &request.agentName, 1);
        if (agent == nullptr) {
            // The last argument selects the list: 1 searches the active agents, 0 the waiting
            // ones. A waiting entry is made active rather than duplicated, so what it holds about
            // an attached client survives.
            agent = ko_agentFindByProcess(process, &request.agentName, 0);
            if (agent != nullptr)
                ko_agentMakeActive(agent);
            else
                agent = ko_agentCreate(process, 1);
        }
    }
    if (agent == nullptr) {
        if (pipe >= 0) ko_closeNamedPipe(pipe);
        return;
    }

    // A reused entry still owns its old strings, so they are released before the new values are
    // set. The UUID in particular can differ when an agent registers again.
    ko_destroyKOSTRING(&agent->agentName);
    ko_destroyKOSTRING(&agent->agentUUID);
    ko_destroyKOSTRING(&agent->agentType);
    setString(&agent->agentName, request.agentName);
    setString(&agent->agentUUID, request.agentUUID);
    setString(&agent->agentType, request.agentType);
    KO_LOG(KO_LOG_WARNING, "Registered Agent %s.", text(agent->agentUUID));

    // Closes the pipe of an earlier registration before its handle is overwritten; afterwards the
    // old descriptor could no longer be reached.
    closeAgentPipe(agent->connection);
    agent->connection->medium = KO_MEDIUM_AGENT_PIPE;
    agent->connection->owner = agent;
    agent->connection->handle = pipe;

    writeConfiguration(agent);

    // A client that was attached before the agent came back is linked again and told that the
    // agent is active. The return keeps such an agent from also being started headless.
    if (agent->attached != 0 && agent->client != nullptr) {
        ko_connectAgentToClient(agent, agent->client);
        sendAgentInfo(agent->client->connection, CMD_AGENT_ACTIVE, agent->clientContext, agent);
        return;
    }
    // This comes last because startHeadless can remove the agent's entry, after which the pointer
    // here is no longer valid.
    if (agent->headless == 1) startHeadless(agent);
}

// An unknown or already inactive UUID is ignored. The client is notified while the agent still
// points to it, then the link is cut, and only then does the entry leave the active list.
void deregisterAgent(const KOSTRING &agentUUID) {
    AgentEntry *agent = ko_agentFindByUUID(g_registry, &agentUUID, 1);
    if (agent == nullptr) return;
    KO_LOG(KO_LOG_INFORMATION, "Deregistering agent %s. ", text(agent->agentUUID));
    if (agent->connection->medium == KO_MEDIUM_AGENT_PIPE) closeAgentPipe(agent->connection);
    if (agent->attached != 0 && agent->client != nullptr) {
        sendAgentInfo(agent->client->connection, CMD_AGENT_INACTIVE, agent->clientContext, agent);
        KO_LOG(KO_LOG_INFORMATION, "Removing agent %s. from client", text(agent->agentUUID));
        ko_disconnectAgentFromClient(agent, agent->client);
    }
    ko_agentMakeInactive(agent);
    if (agent->process != nullptr && agent->process->activeAgentCount == 0)
        KO_LOG(KO_LOG_DEBUG, "No more active agents in process %d so scrub it",
               static_cast<int>(agent->process->processId));
}

// What the master-pipe threads share.
struct MasterPipeServers {
    ServerContext *context;
    // Its constructor starts the watcher thread and its destructor joins it, so the watcher runs
    // as long as this structure exists.
    MasterPipeWatch watch;
    std::atomic<int> failures{0};  // consecutive failed accepts, over all threads
    // Set by the first thread to leave its loop, for whatever reason, so that the others stop as
    // well.
    std::atomic<bool> ending{false};
    std::atomic<bool> closed{false};
    std::mutex acceptMutex;  // an accept and the start of its watch are one step
};

// One of the kMasterPipeInstances threads: each takes the next agent
// connection and serves it, so the pipe serves that many at once.
void serveAgents(MasterPipeServers &servers) {
    ServerContext *context = servers.context;
    while (context->stopPipe.load() == 0 && !servers.ending.load()) {
        // The watcher knows a connection by the address of this local object, so connectionEnded
        // must run before the object goes out of scope.
        Connection connection{};
        int32_t accepted;
        {
            // Watched in the order accepted: that is the order in which
            // the connections' first messages are handled.
            std::lock_guard<std::mutex> acceptLock(servers.acceptMutex);
            KO_PIPE client = KO_INVALID_PIPE;
            accepted = ko_acceptNamedPipeClient(context->masterPipe, &client);
            connection.handle = client;
            if (accepted != 0) servers.watch.connectionStarted(&connection, client);
        }
        // The stop may have come while this thread was blocked in the accept, so both flags are
        // checked again and a connection that just arrived is closed unserved.
        if (context->stopPipe.load() != 0 || servers.ending.load()) {
            if (accepted != 0) {
                // The watch must forget the connection before the descriptor is closed; otherwise
                // the watcher could shut down a descriptor number that has since been reused.
                servers.watch.connectionEnded(&connection);
                ko_closeNamedPipe(static_cast<KO_PIPE>(connection.handle));
            }
            break;
        }
        if (accepted == 0) {
            int failures = ++servers.failures;
            // Only the first failure of a run is logged as a warning, so a lasting fault does not
            // fill the log.
            if (failures == 1)
                KO_LOG(KO_LOG_WARNING, "Connect to Agent Controller named pipe failed.  Platform specific error=%d",
                       static_cast<int>(ko_getLastErrorMinor()));
            // The increment is atomic, so within one run of failures a single thread sees exactly
            // 64, and the record and the closing of the listening socket happen once.
            if (failures == kMaxConnectFailures) {
                KO_LOG(KO_LOG_SEVERE,
                       "Connect to Agent Controller named pipe failed.  Server aborting.  Platform specific error=%d",
                       static_cast<int>(ko_getLastErrorMinor()));
                if (context->listenSocket > 0) ko_closeSocket(context->listenSocket);
                servers.ending.store(true);
                break;
            }
            continue;
        }
        servers.failures.store(0);
        // Its messages are handled in the order sent, on this thread.
        connection.medium = KO_MEDIUM_MASTER_PIPE;
        connection.server = context;
        connection.handler = context->pipeHandler;
        processMessages(&connection);
        servers.watch.connectionEnded(&connection);
        ko_closeNamedPipe(static_cast<KO_PIPE>(connection.handle));
    }
    // Closing the pipe (once) wakes the threads still waiting for a connection.
    servers.ending.store(true);
    // The exchange returns the previous value, so just one of the leaving threads finds false and
    // closes the pipe.
    if (!servers.closed.exchange(true)) ko_closeNamedPipe(context->masterPipe);
}

void masterPipeThread(ServerContext *context) {
    MasterPipeServers servers{context, {}, {}, {}, {}, {}};
    std::vector<std::thread> others;
    // Counting starts at 1 because this thread serves too. If creation fails at i = 3, two extra
    // threads exist and three connections are served at once, the number logged.
    for (int i = 1; i < kMasterPipeInstances; ++i) {
        try {
            others.emplace_back(serveAgents, std::ref(servers));
        } catch (const std::system_error &e) {
            KO_LOG(KO_LOG_WARNING, "Agent pipe serves %d connections at once: %s", i, e.what());
            break;
        }
    }
    serveAgents(servers);
    // The other threads hold references to the local servers object, so they must all have ended
    // before it is destroyed and before the pipe is removed.
    for (std::thread &thread : others) thread.join();
    ko_destroyNamedPipe(context->masterPipe);
}

}  // namespace

// The pipe and handler are stored before the thread starts, since it reads them at once. The
// thread is detached, so the context must outlive it. Returns 0, or -1 when the pipe or the thread
// cannot be created.
int startMasterPipe(ServerContext *context, KOMessageHandler handler) {
    KO_PIPE pipe = ko_createNamedPipe(kMasterPipeName);
    if (pipe < 0) {
        KO_LOG(KO_LOG_SEVERE, "Cannot create the agent pipe %s.  Platform specific error=%d", kMasterPipeName,
               static_cast<int>(ko_getLastErrorMinor()));
        return -1;
    }
    context->masterPipe = pipe;
    context->pipeHandler = handler;
    if (startDetachedThread(masterPipeThread, context) != 0) {
        ko_closeNamedPipe(pipe);
        return -1;
    }
    return 0;
}

// Returns 1 for a message without commands and 0 otherwise, even when the message is ignored. Only
// the first command is examined here; the handler receives the whole message.
int handleMasterPipeMessage(Message *message, Connection *connection) {
    if (message->commandCount == 0 || message->first == nullptr) return 1;
    Command *first = message->first->command;
    // One connection can carry messages about different agents, so an owner left by the previous
    // message must not apply to this one.
    connection->owner = nullptr;
    switch (first->tag) {
    case CMD_REGISTER_AGENT:
        registerAgent(first->info.register_agent);
        return 0;
    case CMD_AGENT_INACTIVE:
        deregisterAgent(first->info.agent_inactive.agentUUID);
        return 0;
    case CMD_QUERY_PROPERTY_LIST: {
        AgentEntry *agent = ko_agentFindByUUID(g_registry, &first->info.query_property_list.agentUUID, 1);
        if (agent != nullptr) {
            connection->owner = agent;
            handlePropertyQuery(first, connection);
        }
        return 0;
    }
    default:
        break;
    }
    uint32_t processId = 0;
    const KOSTRING *agentName = nullptr;
    if (!commandTarget(first, &processId, &agentName)) {
        KO_LOG(KO_LOG_WARNING, "Ignoring command with tag %u from an agent: it names no agent",
               first->tag);
        return 0;
    }
    ProcessEntry *process = lookupProcess(processId);
    if (process == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Could not find process %d.  The model may be missing information",
               static_cast<int>(processId));
        return 0;
    }
    AgentEntry *agent = ko_agentFindByProcess(process, agentName, 1);
    // A message can concern an agent that is not active, so the waiting list is searched next. If
    // neither list has it, the message is still passed on, with a null owner.
    if (agent == nullptr) agent = ko_agentFindByProcess(process, agentName, 0);
    connection->owner = agent;
    if (connection->server->pipeHandler != nullptr) connection->server->pipeHandler(message, connection);
    connection->owner = nullptr;
    return 0;
}

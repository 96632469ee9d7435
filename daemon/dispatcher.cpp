// The command dispatcher: the daemon's part of the protocol for every
// command a client, an agent or a peer daemon sends.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon.h"
#include "exporter.h"

// Carries out the commands of a received message against the registry and answers the sender or
// passes the command on. dispatchMessage walks the message in order and picks a handler by tag; a
// handler finds its process or agent entry, changes it, and then either builds a reply, sends it
// and destroys it, or forwards the received command with sendBorrowedCommand. Attach, interest and
// launch requests record the client and its context in the agent entry, and the relays later use
// both to route an agent's traffic back. Lookups can remove ended processes, so entry pointers
// must not be carried from one command to the next.
#define KO_MODULE "dispatcher"

namespace {

// An entry sits in either its process's active list or another one, and which one is read from the
// list its node points to, not from a flag. An entry without a process or node counts as not
// active.
bool isActive(const AgentEntry *agent) {
    return agent->process != nullptr && agent->node != nullptr &&
           agent->node->list == &agent->process->activeAgents;
}

// Interest registrations (waiting entries that no agent has taken up) the
// client holds.
uint32_t interestsOf(const ClientEntry *client) {
    uint32_t count = 0;
    for (const AgentListNode *node = client->attachedAgents.first; node != nullptr; node = node->next) {
        const AgentEntry *agent = node->entry;
        // A client's list also holds the registered agents it is attached to and waiting entries
        // that already carry a UUID. Neither is an open interest, so neither counts towards the
        // limit.
        if (agent != nullptr && !isActive(agent) && agent->agentUUID.length == 0) ++count;
    }
    return count;
}

// Creates a waiting entry of that name attached to the client, unless the
// client holds as many as it may (then logged and null).
AgentEntry *addInterest(ProcessEntry *process, const KOSTRING &agentName, ClientEntry *client, uint32_t context) {
    // The test runs before the entry is created, so a client one below the limit still gets its
    // last interest and a client exactly at it is refused. Without a client there is nothing to
    // count: the entry is created unattached.
    if (client != nullptr && interestsOf(client) >= kMaxInterestsPerClient) {
        KO_LOG(KO_LOG_WARNING, "Client %d holds %u agent interests, the most it may; ignoring the interest in %s",
               static_cast<int>(client->connection != nullptr ? client->connection->handle : -1),
               kMaxInterestsPerClient, text(agentName));
        return nullptr;
    }
    AgentEntry *agent = ko_agentCreate(process, 0);
    if (agent == nullptr) return nullptr;
    setString(&agent->agentName, agentName);
    if (client != nullptr) ko_connectAgentToClient(agent, client);
    // Kept in the entry because messages the agent sends later are relayed under this context,
    // long after the request that brought it is gone.
    agent->clientContext = context;
    return agent;
}

// Null stands for a count of 0 as well as for a failed allocation, so a caller must test the
// pointer before it fills slots. The list's own count should grow only as slots are filled.
KOSTRING **newStringArray(uint32_t count) {
    if (count == 0) return nullptr;
    return static_cast<KOSTRING **>(ko_malloc(sizeof(KOSTRING *) * count));
}

// Frees from the inside out: the contents of each string, the string itself, then the array that
// held the pointers. The reset at the end leaves an empty list instead of dangling pointers.
void freeStringList(KOStringList &list) {
    for (uint32_t i = 0; i < list.count; ++i) {
        ko_destroyKOSTRING(list.data[i]);
        ko_free(list.data[i]);
    }
    ko_free(list.data);
    list = KOStringList{};
}

// Starts the process, registers it, enters the client's agent interests and only then replies. The
// environment list returned by launchProcess has one owner on every path: the two failure exits
// free it here, while on success the reply holds the same pointers and ko_destroyMessage disposes
// of them. Any new early return must free the list as well.
void handleLaunch(Command *command, Connection *connection, ClientEntry *client) {
    KOCmdLaunchProcess &request = command->info.launch_process;
    uint32_t address = clientAddress(connection);
    KO_LOG(KO_LOG_DEBUG, "Console publish 0x%x, desired 0x%x  socket=%d", request.consoleAddress, address,
           static_cast<int>(connection->handle));
    LaunchResult launched = launchProcess(request, address);
    // Process id 0 means that nothing was started, so there is no process to end, only the list to
    // free and the failure to report under the request's context.
    if (launched.processId == 0) {
        sendErrorReport("QMX002", "Process Launch Failed", request.context, client);
        freeStringList(launched.environment);
        return;
    }
    ProcessEntry *process = ko_processCreate(g_registry);
    if (process == nullptr) {
        // A process the registry cannot hold could be neither watched nor
        // ended by a client: it is ended now and the launch reported failed.
        KO_LOG(KO_LOG_SEVERE, "The registry is full; ending launched process %d",
               static_cast<int>(launched.processId));
        ::kill(static_cast<pid_t>(launched.processId), SIGKILL);
        sendErrorReport("QMX002", "Process Launch Failed", request.context, client);
        freeStringList(launched.environment);
        return;
    }
    // The entry gets its process id before it is handed over for watching, so the watch does not
    // start on an entry that names no process.
    process->processId = launched.processId;
    watchRegistryProcess(process);
    process->consoleSocket = launched.consoleSocket;
    setString(&process->executable, request.executable);
    // The interests are entered before the reply goes out, so the waiting entries already exist
    // when the client learns the process id. A null result ends the loop, since a client at its
    // limit would be refused for each further name too. The launch still counts as successful with
    // the interests entered so far.
    for (uint32_t i = 0; i < request.agents.count; ++i) {
        AgentEntry *agent = addInterest(process, *request.agents.data[i], client, request.context);
        if (agent == nullptr) break;
        KO_LOG(KO_LOG_INFORMATION, "Adding agent interest: %s", text(agent->agentName));
    }
    Message *message = newMessage();
    Command *reply = addCommand(message, CMD_PROCESS_LAUNCHED);
    KOCmdProcessLaunched &info = reply->info.process_launched;
    info.context = request.context;
    info.processId = launched.processId;
    setString(&info.processUUID, process->processUUID);
    setString(&info.executable, request.executable);
    setString(&info.arguments, request.arguments);
    info.environment = launched.environment;  // the message takes it over
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

void handleProcessList(Command *command, Connection *connection) {
    // Ended processes are removed here only while polling is not active. The step is also skipped
    // when the registry is held shared, because scrubbing changes the registry and the list may
    // then include processes that have just ended.
    if (!g_pollingActive.load() && !registryHeldShared()) scrubProcesses();
    Message *message = newMessage();
    Command *reply = addCommand(message, CMD_PROCESS_LIST);
    reply->info.process_list.context = command->info.query_process_list.context;
    KONumberList &ids = reply->info.process_list.processIds;
    // Read after the scrub, so the array is sized for the entries that remain.
    uint32_t count = g_registry->processCount;
    ids.data = count > 0 ? static_cast<uint32_t **>(ko_malloc(sizeof(uint32_t *) * count)) : nullptr;
    for (ProcessListNode *node = g_registry->first; node != nullptr && ids.data != nullptr && ids.count < count;
         node = node->next) {
        auto *id = static_cast<uint32_t *>(ko_malloc(sizeof(uint32_t)));
        // The count rises only after a slot is filled, so a failed allocation shortens the list
        // but leaves it valid. With three processes and a failure on the third, the reply carries
        // a count of 2 and slots 0 and 1.
        if (id == nullptr) break;
        *id = node->entry->processId;
        ids.data[ids.count++] = id;
    }
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

// Replies in every case: an unknown process yields an empty list, not an error. Only registered
// agents are named; waiting entries are left out. The process name in the reply is "unknown"
// whether or not the process was found.
void handleAgentList(Command *command, Connection *connection) {
    const KOCmdProcess &request = command->info.query_agent_list;
    ProcessEntry *process = lookupProcess(request.processId);
    Message *message = newMessage();
    Command *reply = addCommand(message, CMD_AGENT_LIST);
    KOCmdAgentList &info = reply->info.agent_list;
    info.context = request.context;
    info.processId = request.processId;
    setString(&info.processName, "unknown");
    if (process != nullptr) {
        info.agentNames.data = newStringArray(process->activeAgentCount);
        for (AgentListNode *node = process->activeAgents.first;
             node != nullptr && info.agentNames.data != nullptr && info.agentNames.count < process->activeAgentCount;
             node = node->next) {
            info.agentNames.data[info.agentNames.count++] = ko_createKOSTRING4(node->entry->agentName.data,
                                                                               node->entry->agentName.length);
        }
    }
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

// Sends no reply. An unknown process or a refused interest ends the request without telling the
// client.
void handleInterest(Command *command, ClientEntry *client) {
    const KOCmdAgent &request = command->info.register_agent_interest;
    ProcessEntry *process = lookupProcess(request.processId);
    if (process == nullptr) return;
    AgentEntry *agent = addInterest(process, request.agentName, client, request.context);
    if (agent == nullptr) return;
    KO_LOG(KO_LOG_INFORMATION, "Adding agent interest: %s", text(agent->agentName));
}

void handleDetach(Command *command, ClientEntry *client) {
    const KOCmdAgent &request = command->info.detach;
    if (client == nullptr) return;
    ProcessEntry *process = lookupProcess(request.processId);
    if (process == nullptr) return;
    // A registered agent takes precedence over a waiting entry of the same name, so a client can
    // also withdraw from an agent that has not registered yet. Only the client the entry is
    // attached to may detach it; for others the request has no effect.
    AgentEntry *agent = ko_agentFindByProcess(process, &request.agentName, 1);
    if (agent == nullptr) agent = ko_agentFindByProcess(process, &request.agentName, 0);
    if (agent == nullptr || agent->client != client) return;
    bool active = isActive(agent);
    // The order matters: monitoring is stopped first, then the agent is told of the detach, and
    // the link to the client is cut last. A waiting entry gets its fields reset but no commands,
    // as no agent has registered behind it.
    if (agent->monitoring != 0) {
        if (active)
            sendAgentCommand(agent->connection, CMD_STOP_MONITOR, request.context, request.processId,
                             agent->agentName);
        agent->monitoring = 0;
        KO_LOG(KO_LOG_INFORMATION, "Stopping logging");
    }
    if (active) sendBorrowedCommand(agent->connection, command);
    agent->dataChannelOpen = 0;
    ko_disconnectAgentFromClient(agent, client);
    KO_LOG(KO_LOG_INFORMATION, "Detached client %d from agent %s",
           static_cast<int>(client->connection != nullptr ? client->connection->handle : -1),
           text(agent->agentUUID));
}

// Passes the request on to the registered agent and clears the flag, but leaves the attachment and
// dataChannelOpen alone, so the client stays attached. With the flag at 0, a later detach does not
// send a second stop command.
void handleStopMonitor(Command *command) {
    const KOCmdAgent &request = command->info.stop_monitor;
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    if (agent == nullptr) return;
    sendBorrowedCommand(agent->connection, command);
    agent->monitoring = 0;
}

// CMD_SET_NV_PAIR, CMD_CUSTOM, CMD_BINARY_CUSTOM and CMD_ERROR_STRING from an
// agent go to the agent's client.
void relayToClient(Command *command, Connection *connection) {
    auto *agent = static_cast<AgentEntry *>(connection->owner);
    if (agent == nullptr || agent->attached == 0 || agent->client == nullptr) return;
    uint32_t &context = command->info.custom.context;  // the first member of every relayed tag
    // Custom commands with a context of their own keep it; the rest get the one stored at
    // attachment. If the stored context is 12, a CMD_CUSTOM with context 7 goes out with 7, while
    // a CMD_CUSTOM with 0 or a CMD_SET_NV_PAIR with 7 goes out with 12. The reference writes into
    // the received command itself, so this must come before the send.
    bool keepContext = (command->tag == CMD_CUSTOM || command->tag == CMD_BINARY_CUSTOM) && context != 0;
    if (!keepContext) context = agent->clientContext;
    KO_LOG(KO_LOG_DEBUG, "Forwarding command to client: tag=%d", static_cast<int>(command->tag));
    sendBorrowedCommand(agent->client->connection, command);
}

// The medium gives the direction. From a client the command goes to the named registered agent,
// provided that this client is the one attached to it; from an agent pipe it goes to the agent's
// client. On other media it is dropped.
void handleRelay(Command *command, Connection *connection, ClientEntry *client) {
    if (isClientMedium(connection->medium)) {
        const KOCmdCustom &request = command->info.custom;
        AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
        if (agent == nullptr || client == nullptr || agent->client != client) return;
        KO_LOG(KO_LOG_DEBUG, "Forwarding command to agent: tag=%d agent=%s pid=%d", static_cast<int>(command->tag),
               text(agent->agentName), static_cast<int>(request.processId));
        sendBorrowedCommand(agent->connection, command);
        return;
    }
    if (connection->medium == KO_MEDIUM_AGENT_PIPE || connection->medium == KO_MEDIUM_MASTER_PIPE)
        relayToClient(command, connection);
}

// Writes the agent's message to the daemon's log at the severity the agent gave, then relays it.
// The log entry is therefore made even when no client is attached and the relay does nothing.
void handleExternalMessage(Command *command, Connection *connection) {
    if (connection->medium != KO_MEDIUM_AGENT_PIPE && connection->medium != KO_MEDIUM_MASTER_PIPE) return;
    const KOCmdErrorString &error = command->info.error_string;
    KO_LOG(static_cast<int32_t>(error.severity), "EXTERNAL: %s:%d  MESSAGE_ID=%s  MESSAGE= %s",
           text(error.agentName), static_cast<int>(error.processId), text(error.messageId), text(error.message));
    relayToClient(command, connection);
}

void handleKill(Command *command) {
    uint32_t processId = command->info.kill_process.processId;
    KO_LOG(KO_LOG_DEBUG, "User initiated termination of process %d", static_cast<int>(processId));
    // The walk does not stop at the first match, so each entry with this id is logged, but only
    // the first one is used below.
    ProcessEntry *found = nullptr;
    for (ProcessListNode *node = g_registry->first; node != nullptr; node = node->next) {
        if (node->entry->processId != processId) continue;
        KO_LOG(KO_LOG_DEBUG, "Process %d found", static_cast<int>(processId));
        if (found == nullptr) found = node->entry;
    }
    if (found == nullptr) {
        // Only processes this daemon launched or an agent announced may be
        // ended on a client's request.
        KO_LOG(KO_LOG_WARNING, "Refusing to terminate process %d: it is not known to this daemon",
               static_cast<int>(processId));
        return;
    }
    // The agents are notified before the signal is sent, because SIGKILL leaves a process no
    // chance to read anything afterwards.
    for (AgentListNode *node = found->activeAgents.first; node != nullptr; node = node->next) {
        AgentEntry *agent = node->entry;
        sendCustom(agent->connection, agent->clientContext, processId, agent->agentName, "KILLED");
    }
    // Ids that kill() reads as groups or "every process" (0, negative when
    // cast), init and the daemon itself are never terminated, whatever an
    // agent announced.
    bool terminable = processId > 1 && processId <= 0x7fffffffu &&
                      static_cast<pid_t>(processId) != ::getpid();
    // The chain stops at the first false term, so kill() is not reached for an id that failed the
    // range test. Id 4294967295, for example, exceeds 0x7fffffff and is turned away; cast to pid_t
    // it would be -1, which kill() takes as every process it may signal.
    bool terminated = terminable && isProcessAlive(processId) != 0 &&
                      ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
    if (!terminated) {
        KO_LOG(KO_LOG_WARNING, "Could not terminate process %d: %s", static_cast<int>(processId),
               std::strerror(errno));
        return;
    }
    // Without active polling the exit is handled right here. The process is looked up again
    // instead of reusing the earlier pointer, since the lookup can itself remove ended processes;
    // null then means there is nothing left to handle.
    if (!g_pollingActive.load()) {
        RegistryLock lock;
        ProcessEntry *process = lookupProcess(processId);
        if (process != nullptr) handleProcessExit(process);
    }
}

// Answers only for a registered agent; for a waiting or unknown one no reply is sent.
void handleAgentDetails(Command *command, Connection *connection) {
    const KOCmdAgent &request = command->info.query_agent_details;
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    if (agent == nullptr) return;
    sendAgentInfo(connection, CMD_AGENT_DETAILS, request.context, agent);
}

// The attached flag is reported through the choice of reply tag, sent to whoever asked. A missing
// or waiting agent gets no reply, which differs from the "detached" answer.
void handleAgentState(Command *command, Connection *connection) {
    const KOCmdAgent &request = command->info.query_agent_state;
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    if (agent == nullptr) return;
    sendAgentCommand(connection, agent->attached != 0 ? CMD_AGENT_ATTACHED : CMD_AGENT_DETACHED, request.context,
                     request.processId, agent->agentName);
}

// The registered agent of that process and name, else the waiting one; null
// when there is none (no scrub: the caller's lookups did that).
AgentEntry *findAgent(uint32_t processId, const std::string &name) {
    ProcessEntry *process = ko_processFind(g_registry, processId);
    if (process == nullptr) return nullptr;
    // A view onto the caller's string, made without copying. It must not outlive the name or be
    // freed; the const_cast is there only because KOSTRING holds a non-const pointer.
    KOSTRING agentName{static_cast<uint32_t>(name.size()), const_cast<char *>(name.data())};
    AgentEntry *agent = ko_agentFindByProcess(process, &agentName, 1);
    return agent != nullptr ? agent : ko_agentFindByProcess(process, &agentName, 0);
}

}  // namespace

// Four outcomes: an unknown process is reported as QMX007, an agent not yet registered leaves a
// waiting entry, a free registered agent is attached at once, and one already attached is reported
// as QMX008. Only the immediate attachment answers with CMD_AGENT_ACTIVE; in the waiting case the
// client hears nothing from here.
void handleAttach(Command *command, ClientEntry *client) {
    const KOCmdAgent &request = command->info.attach;
    ProcessEntry *process = lookupProcess(request.processId);
    if (process == nullptr) {
        sendErrorReport("QMX007", "No such agent", request.context, client);
        return;
    }
    AgentEntry *agent = ko_agentFindByProcess(process, &request.agentName, 1);
    if (agent == nullptr) {
        // Not registered yet: the attachment takes effect at registration.
        agent = ko_agentFindByProcess(process, &request.agentName, 0);
        // Without an entry of that name an interest is created, subject to the client's limit. An
        // existing waiting entry is reused instead, so repeated attach requests do not pile up
        // duplicates, and the latest request's context replaces the stored one.
        if (agent == nullptr) {
            agent = addInterest(process, request.agentName, client, request.context);
            return;
        }
        if (client != nullptr) ko_connectAgentToClient(agent, client);
        agent->clientContext = request.context;
        return;
    }
    if (agent->attached == 0) {
        if (client != nullptr) ko_connectAgentToClient(agent, client);
        agent->clientContext = request.context;
        KO_LOG(KO_LOG_INFORMATION, "Preparing Agent active");
        if (client != nullptr) sendAgentInfo(client->connection, CMD_AGENT_ACTIVE, request.context, agent);
        return;
    }
    sendErrorReport("QMX008", "Agent already attached to another client", request.context, client);
}

// A client's query that names an agent's UUID also gets the exporter's
// counters of that agent (type "exporter"), filtered like the options.
static void appendExporterProperties(const KOCmdQueryPropertyList &request, const Connection *connection,
                                     KOEntryList &entries) {
    // Returns without touching the list unless a client asked, named a UUID and the exporter is
    // enabled. The reply then carries just the options.
    if (!isClientMedium(connection->medium) || request.agentUUID.length == 0 || !exporterEnabled()) return;
    AgentEntry *agent = ko_agentFindByUUID(g_registry, &request.agentUUID, 1);
    if (agent == nullptr || agent->process == nullptr) return;
    if (!equals(request.type, "*") && !equals(request.type, "exporter")) return;
    auto properties = exporterAgentProperties(agent->process->processId,
                                              std::string(text(agent->agentName), agent->agentName.length));
    // The new array has room for the present entries plus every counter, as the name filter is
    // applied only later. With 3 option entries and 5 counters it gets 8 slots; if 2 counters
    // match, the count ends at 5.
    auto **grown = static_cast<KOEntry **>(
        ko_malloc(sizeof(KOEntry *) * (static_cast<size_t>(entries.count) + properties.size())));
    // The old array is given up only after this test, so on failure the option entries remain
    // intact and are still sent.
    if (grown == nullptr) return;
    // Only the pointers move. The entries now belong to the new array, which is why the old array
    // is freed without them.
    for (uint32_t i = 0; i < entries.count; ++i) grown[i] = entries.data[i];
    if (entries.data != nullptr) ko_free(entries.data);
    entries.data = grown;
    for (const auto &[name, value] : properties) {
        if (!equals(request.name, "*") && !equals(request.name, name.c_str())) continue;
        auto *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
        if (entry == nullptr) break;
        *entry = KOEntry{};
        setString(&entry->type, "exporter");
        setString(&entry->name, name.c_str());
        setString(&entry->value, value.c_str());
        entries.data[entries.count++] = entry;
    }
}

// Replies with the global options whose name and type both match, where "*" matches everything,
// and adds the exporter's counters where they apply. A query that matches nothing still gets a
// reply, with an empty list.
void handlePropertyQuery(Command *command, Connection *connection) {
    const KOCmdQueryPropertyList &request = command->info.query_property_list;
    bool anyName = equals(request.name, "*");
    bool anyType = equals(request.type, "*");
    Message *message = newMessage();
    Command *reply = addCommand(message, CMD_PROPERTY_LIST);
    reply->info.property_list.context = request.context;
    KOEntryList &entries = reply->info.property_list.entries;
    uint32_t count = ko_getOptionCount(&g_config->globalOptions);
    // Sized for all options although the filter may drop some; entries.count tells how many slots
    // are in use. With 10 options and 4 matches, 10 slots are allocated and 4 are sent.
    entries.data = count > 0 ? static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *) * count)) : nullptr;
    for (OptionListNode *node = g_config->globalOptions.first;
         node != nullptr && entries.data != nullptr && entries.count < count; node = node->next) {
        const Option *option = node->option;
        // Compares by length first, then by bytes. Two empty strings are equal without calling
        // memcmp, whose pointers must be valid even for a length of 0.
        auto same = [](const KOSTRING &a, const KOSTRING &b) {
            return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
        };
        if (!(anyName || same(option->name, request.name)) || !(anyType || same(option->type, request.type)))
            continue;
        auto *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
        if (entry == nullptr) break;
        setString(&entry->type, option->type);
        setString(&entry->name, option->name);
        setString(&entry->value, option->value);
        entries.data[entries.count++] = entry;
    }
    appendExporterProperties(request, connection, entries);
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

// Runs the commands strictly in the order of the message, each one seeing the changes made by
// those before it. On a medium that is not a client's, client stays null, and handlers must cope
// with that.
void dispatchMessage(Message *message, Connection *connection) {
    ClientEntry *client =
        isClientMedium(connection->medium) ? static_cast<ClientEntry *>(connection->owner) : nullptr;
    // A command of an agent's message may end the agent's process (a kill,
    // or the scrub of a lookup), which frees the agent the connection names:
    // every later command finds the agent again by process id and name.
    const bool agentMessage = connection->medium == KO_MEDIUM_MASTER_PIPE && connection->owner != nullptr;
    // Taken as copies before the first command runs, because afterwards the agent entry they come
    // from may no longer exist.
    uint32_t ownerProcessId = 0;
    std::string ownerName;
    if (agentMessage) {
        const auto *owner = static_cast<const AgentEntry *>(connection->owner);
        ownerProcessId = owner->process != nullptr ? owner->process->processId : 0;
        ownerName.assign(text(owner->agentName), owner->agentName.length);
    }
    for (KOCommandNode *node = message->first; node != nullptr; node = node->next) {
        // The first command can use the owner as it stands. For later ones it is looked up again,
        // and it becomes null when the process is gone; relayToClient then drops the command
        // instead of using a freed entry.
        if (agentMessage && node != message->first) connection->owner = findAgent(ownerProcessId, ownerName);
        Command *command = node->command;
        if (command == nullptr) continue;
        KO_LOG(KO_LOG_DEBUG, "Processing command: tag=%d", static_cast<int>(command->tag));
        switch (command->tag) {
        case CMD_AUTHENTICATE:
            if (client == nullptr) break;
            // A result of 0 abandons the whole message, so commands queued behind a failed
            // authentication are not carried out.
            if (handleAuthenticate(command, client) == 0) return;
            break;
        case CMD_LAUNCH_PROCESS:
            handleLaunch(command, connection, client);
            break;
        case CMD_QUERY_PROCESS_LIST:
            handleProcessList(command, connection);
            break;
        case CMD_QUERY_AGENT_LIST:
            handleAgentList(command, connection);
            break;
        case CMD_REGISTER_AGENT_INTEREST:
            handleInterest(command, client);
            break;
        case CMD_ATTACH_TO_AGENT:
            handleAttach(command, client);
            break;
        case CMD_DETACH_FROM_AGENT:
            handleDetach(command, client);
            break;
        case CMD_START_MONITOR_REMOTE:
        case CMD_START_MONITOR_LOCAL:
            startMonitoring(command, client, connection);
            break;
        case CMD_STOP_MONITOR:
            handleStopMonitor(command);
            break;
        case CMD_SET_NV_PAIR:
        case CMD_CUSTOM:
        case CMD_BINARY_CUSTOM:
            handleRelay(command, connection, client);
            break;
        case CMD_KILL_PROCESS:
            handleKill(command);
            break;
        case CMD_QUERY_AGENT_DETAILS:
            handleAgentDetails(command, connection);
            break;
        case CMD_QUERY_PROPERTY_LIST:
            handlePropertyQuery(command, connection);
            break;
        case CMD_MANAGE_FILE:
            handleManageFile(command, connection, client);
            break;
        case CMD_ERROR_STRING:
            handleExternalMessage(command, connection);
            break;
        case CMD_QUERY_AGENT_STATE:
            handleAgentState(command, connection);
            break;
        case CMD_PEER_MONITOR_REQUEST:
            // Only agents ask for peers to be monitored; from a client the
            // request would make the daemon connect wherever it names.
            if (connection->medium != KO_MEDIUM_AGENT_PIPE && connection->medium != KO_MEDIUM_MASTER_PIPE) {
                KO_LOG(KO_LOG_WARNING, "Ignoring a peer monitor request from client %d: only agents may send it",
                       static_cast<int>(connection->handle));
                break;
            }
            handlePeerRequest(command, connection);
            break;
        case CMD_PEER_MONITOR_FORWARD:
            handlePeerForward(command, connection);
            break;
        case CMD_PEER_UNREACHABLE:
            handlePeerUnreachable(command, connection);
            break;
        // An unknown tag is skipped and the rest of the message is still processed.
        default:
            break;
        }
    }
}

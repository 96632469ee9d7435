// Process polling and scrubbing (noticing ended processes and telling their
// clients), and client authentication.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "daemon.h"
#include "dataChannel.h"

#define KO_MODULE "polling"

namespace {

constexpr auto kPollingInterval = std::chrono::milliseconds(5000);

void sendProcessExited(ClientEntry *client, uint32_t context, uint32_t processId) {
    if (client == nullptr || client->connection == nullptr) return;
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_PROCESS_EXITED);
    command->info.process_exited.context = context;
    command->info.process_exited.processId = processId;
    sendMessage(message, client->connection);
    ko_destroyMessage(message, 1);
}

// True when client is still a connected client of an agent in the registry.
bool clientStillConnected(const ClientEntry *client) {
    // Clients that disconnect are cleared from every agent before they are
    // freed, so a non-null previous client is a connected one.
    return client != nullptr && client->connection != nullptr;
}

void pollingThread(std::promise<pid_t> *started) {
    started->set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    for (;;) {
        scrubProcesses();
        std::this_thread::sleep_for(kPollingInterval);
    }
}

}  // namespace

void scrubProcesses() {
    RegistryLock lock;
    collectEndedProcesses();
    ProcessListNode *node = g_registry->first;
    while (node != nullptr) {
        ProcessListNode *next = node->next;
        ProcessEntry *process = node->entry;
        if (registryProcessEnded(process)) {
            KO_LOG(KO_LOG_INFORMATION, "Process %d does not exist so scrub it", static_cast<int>(process->processId));
            handleProcessExit(process);
        }
        node = next;
    }
}

void handleProcessExit(ProcessEntry *process) {
    uint32_t processId = process->processId;
    KO_LOG(KO_LOG_INFORMATION, "Process %d exited", static_cast<int>(processId));
    AgentListNode *node = process->activeAgents.first;
    while (node != nullptr) {
        AgentListNode *next = node->next;
        AgentEntry *agent = node->entry;
        releaseDataChannelOfEndedAgent(agent, true);
        if (agent->client != nullptr) {
            sendProcessExited(agent->client, agent->clientContext, processId);
            ko_disconnectAgentFromClient(agent, agent->client);
        }
        node = next;
    }
    for (node = process->waitingAgents.first; node != nullptr; node = node->next) {
        AgentEntry *agent = node->entry;
        releaseDataChannelOfEndedAgent(agent, false);
        if (clientStillConnected(agent->previousClient))
            sendProcessExited(agent->previousClient, agent->clientContext, processId);
    }
    if (process->consoleSocket != -1) ko_closeSocket(process->consoleSocket);
    // Agents still holding their pipe lose it with the process.
    for (AgentList *list : {&process->activeAgents, &process->waitingAgents}) {
        for (node = list->first; node != nullptr; node = node->next) {
            Connection *connection = node->entry->connection;
            if (connection != nullptr && connection->medium == KO_MEDIUM_AGENT_PIPE) closeAgentPipe(connection);
        }
    }
    forgetRegistryProcess(process);
    ko_processDestroy(process);
}

int startPollingThread() {
    try {
        // The new thread tells its system thread id (the one ps and /proc
        // show) before it starts polling.
        std::promise<pid_t> started;
        std::future<pid_t> tid = started.get_future();
        std::thread thread(pollingThread, &started);
        KO_LOG(KO_LOG_DEBUG, "Process polling thread created, tid = %d", static_cast<int>(tid.get()));
        thread.detach();
    } catch (const std::system_error &e) {
        ko_setLastError(KO_ERR_THREAD, static_cast<uint32_t>(e.code().value()));
        return -1;
    }
    return 0;
}

int checkCredentials(const char *user, const char *password) {
    User *entry = ko_getUser(g_config, user);
    if (entry == nullptr) entry = ko_getUser(g_config, "ANY");
    if (entry == nullptr) return 0;
    if (entry->authenticationType == KO_AUTHENTICATION_DENY) return 0;
    return logonUser(user, password) ? 1 : 0;
}

int handleAuthenticate(Command *command, ClientEntry *client) {
    KOCmdAuthenticate &request = command->info.authenticate;
    int accepted = 0;
    {
        // PAM may take seconds (its delay after a failure): other clients
        // must not wait for it. The client entry is this connection's own.
        RegistryUnlock unlocked;
        accepted = checkCredentials(text(request.user), text(request.password));
    }
    // The password is not needed any more: do not leave it in memory.
    if (request.password.data != nullptr) ::explicit_bzero(request.password.data, request.password.length);

    Message *message = newMessage();
    if (accepted != 0) {
        client->authenticated = 1;
        KO_LOG(KO_LOG_WARNING, "User %s authenticated successfuly", text(request.user));
        Command *reply = addCommand(message, CMD_AUTHENTICATION_SUCCESSFUL);
        setString(&reply->info.authentication_successful.user, request.user);
    } else {
        client->authenticated = 0;
        KO_LOG(KO_LOG_WARNING, "User %s authentication failed", text(request.user));
        // The reply carries the byte length of the user name as its number.
        addCommand(message, CMD_AUTHENTICATION_FAILED)->info.authentication_failed.context = request.user.length;
    }
    sendMessage(message, client->connection);
    ko_destroyMessage(message, 1);
    return accepted;
}

// The orderly shutdown of the daemon (the service's stop control, and
// SIGTERM or Ctrl-C for the console daemon), and the stop signals both
// programs wait for.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon.h"
#include "exporter.h"

#define KO_MODULE "shutdown"

namespace {

constexpr const char *kMasterPipeName = "komaster";

// How long the shutdown waits for the master-pipe thread to remove the
// pipe after waking it (it may be serving an agent connection, which the
// pipe's idle watch ends within its limit).
constexpr auto kMasterPipeWait = std::chrono::milliseconds(kMasterPipeIdleLimitMs + 1000);

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Ends a client connection from outside its connection thread: the thread's
// read then ends, and the thread cleans up and closes the connection.
void endClientConnection(Connection *connection) {
    if (connection == nullptr) return;
    switch (connection->medium) {
    case KO_MEDIUM_SOCKET:
        if (connection->handle >= 0) ::shutdown(static_cast<int>(connection->handle), SHUT_RDWR);
        break;
    case KO_MEDIUM_JAVA_SOCKET:
        javaSocketShutdown(connection);
        break;
    default:
        break;
    }
}

// Tells every active agent that the controller goes away and closes its
// pipe and the connection of the client attached to it.
void informAgents() {
    RegistryLock lock;
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_CONTROLLER_UNAVAILABLE);
    setString(&command->info.controller_unavailable.agentName, "");
    for (ProcessListNode *process = g_registry->first; process != nullptr; process = process->next) {
        if (process->entry == nullptr) continue;
        for (AgentListNode *node = process->entry->activeAgents.first; node != nullptr; node = node->next) {
            AgentEntry *agent = node->entry;
            if (agent == nullptr) continue;
            KO_LOG(KO_LOG_WARNING, "Informing agent %s server exiting", text(agent->agentUUID));
            if (agent->connection != nullptr) {
                if (agent->connection->handle >= 0) {
                    sendMessage(message, agent->connection);
                    closeConnection(agent->connection);
                }
                agent->connection->handle = -1;
            }
            if (agent->client != nullptr) endClientConnection(agent->client->connection);
        }
    }
    ko_destroyMessage(message, 1);
}

// The master-pipe thread waits for an agent; a connection of our own wakes
// it so that it sees the stop flag and removes the pipe.
void stopMasterPipe() {
    // The connection stays open until the pipe is gone: one that is closed
    // already is skipped by the accept.
    KO_PIPE wake = ko_openNamedPipe(kMasterPipeName);
    auto deadline = std::chrono::steady_clock::now() + kMasterPipeWait;
    uint32_t owner = 0;
    while (ko_getNamedPipeOwner(kMasterPipeName, &owner) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (wake >= 0) ko_closeNamedPipe(wake);
}

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopSignal() {
    sigset_t set = stopSignals();
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        return signal;
    }
}

void orderlyShutdown() {
    ServerContext *context = g_serverContext;
    KO_LOG(KO_LOG_WARNING, "Server stopping");
    if (context != nullptr) context->stopPipe.store(1);
    KO_LOG(KO_LOG_WARNING, "Internal server closed");
    if (context != nullptr && context->listenSocket >= 0) {
        // Wakes the listener from its accept; it sees the stop flag and ends.
        int listener = context->listenSocket;
        context->listenSocket = -1;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
    }
    KO_LOG(KO_LOG_WARNING, "External server closed");

    if (g_config != nullptr && g_config->securityEnabled != 0) {
        if (!quitJavaServer(JavaServer::secure)) KO_LOG(KO_LOG_WARNING, "Failed to prepare for secure server shut down");
        if (!quitJavaServer(JavaServer::file)) KO_LOG(KO_LOG_WARNING, "Failed to prepare for file server shut down");
        KO_LOG(KO_LOG_WARNING, "JVM Destroyed");
    }

    informAgents();
    if (context != nullptr && context->masterPipe != KO_INVALID_PIPE) stopMasterPipe();
    // What the exporter has not published yet waits in its spool for the
    // next run.
    stopExporter();
}

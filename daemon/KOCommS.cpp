// Client listener, connection threads, client clean-up, closing by medium,
// and outgoing peer connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "daemon.h"

#define KO_MODULE "KOCommS"

namespace {

void logPeer(int severity, const char *format, int socket, const sockaddr_in &peer) {
    const auto *octets = reinterpret_cast<const unsigned char *>(&peer.sin_addr.s_addr);
    ko_logServiceMessage(KO_MODULE, __LINE__, severity, format, socket, octets[0], octets[1],
                         octets[2], octets[3]);
}

bool setCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

uint32_t securityMode() {
    bool acl = g_config->aclEnabled != 0;
    bool clientAuth = g_config->security != nullptr && g_config->security->clientAuthenticate != 0;
    if (acl && !clientAuth) return 1;
    if (acl && clientAuth) return 2;
    if (clientAuth) return 3;
    return 0;
}

void sendSecurityRequired(Connection *connection) {
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_SECURITY_REQUIRED);
    command->info.security_required.mode = securityMode();
    command->info.security_required.securePort = g_config->securedPort;
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

// Detaches every agent the client had attached, stopping monitoring first,
// and tells the agents that registered. Runs once, at the connection's end.
void cleanUpClient(ClientEntry *client) {
    RegistryLock lock;
    uint32_t interests = 0;
    AgentListNode *node = client->attachedAgents.first;
    while (node != nullptr) {
        AgentListNode *next = node->next;
        AgentEntry *agent = node->entry;
        if (agent != nullptr && agent->attached != 0 && agent->client == client) {
            // Only a registered agent has a pipe to tell; an interest that
            // is still waiting is simply dropped.
            bool active = agent->process != nullptr && agent->node != nullptr &&
                          agent->node->list == &agent->process->activeAgents;
            uint32_t processId = agent->process != nullptr ? agent->process->processId : 0;
            if (!active && agent->agentUUID.length == 0) {
                // An interest no agent took up is of use to no one else:
                // its entry goes with the client (its node too).
                ko_agentDestroy(agent);
                ++interests;
                node = next;
                continue;
            }
            if (agent->monitoring != 0) {
                if (active)
                    sendAgentCommand(agent->connection, CMD_STOP_MONITOR, 0, processId, agent->agentName);
                agent->monitoring = 0;
                KO_LOG(KO_LOG_INFORMATION, "Stopping logging due to client disconnect");
            }
            if (active)
                sendAgentCommand(agent->connection, CMD_DETACH_FROM_AGENT, 0, processId, agent->agentName);
            ko_disconnectAgentFromClient(agent, client);
        }
        node = next;
    }
    if (interests > 0) KO_LOG(KO_LOG_DEBUG, "Dropped %u agent interests of the departing client", interests);
    // Clears the references every other agent (waiting interests, previous
    // clients) still holds to this client, then frees it.
    ko_clientDestroy(g_registry, client);
}

void connectionThread(Connection *connection) {
    switch (connection->medium) {
    case KO_MEDIUM_SOCKET:
        KO_LOG(KO_LOG_DEBUG, "Entering processing thread for client on socket %d",
               static_cast<int>(connection->handle));
        break;
    case KO_MEDIUM_SSL_SOCKET:
        KO_LOG(KO_LOG_DEBUG, "Entering processing thread for client on SSL socket %d",
               static_cast<int>(connection->handle));
        break;
    case KO_MEDIUM_JAVA_SOCKET:
        KO_LOG(KO_LOG_DEBUG, "Entering processing thread for client on Java socket");
        break;
    default:
        KO_LOG(KO_LOG_SEVERE, "Unsupported connection medium, cannot allow connection for medium type %d",
               connection->medium);
        return;
    }

    auto *client = static_cast<ClientEntry *>(connection->owner);
    if (client != nullptr && client->authenticated == 0 && g_config->aclEnabled != 0) {
        KO_LOG(KO_LOG_WARNING, "Asking client %d to authenticate", static_cast<int>(connection->handle));
        Message *message = newMessage();
        addCommand(message, CMD_AUTHENTICATION_FAILED)->info.authentication_failed.context = 0;
        sendMessage(message, connection);
        ko_destroyMessage(message, 1);
    }

    processMessages(connection);

    if (client != nullptr) cleanUpClient(client);

    closeConnection(connection);
    switch (connection->medium) {
    case KO_MEDIUM_SOCKET:
        KO_LOG(KO_LOG_DEBUG, "Exiting processing thread for client on socket %d",
               static_cast<int>(connection->handle));
        break;
    case KO_MEDIUM_SSL_SOCKET:
        KO_LOG(KO_LOG_DEBUG, "Exiting processing thread for client on SSL socket %d",
               static_cast<int>(connection->handle));
        break;
    default:
        KO_LOG(KO_LOG_DEBUG, "Exiting processing thread for client connected via a Java socket");
        break;
    }
    delete connection;
}

// Steps 1-5 of the listener: the listening socket, or -1 (logged, last
// error set). Done before the listener thread starts, so that start-up can
// tell a port that cannot be bound.
int openListener(ServerContext *context) {
    char hostName[128] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *host = nullptr;
    if (::gethostname(hostName, sizeof(hostName) - 1) != 0 ||
        ::getaddrinfo(hostName, nullptr, &hints, &host) != 0) {
        KO_LOG(KO_LOG_SEVERE, "Cannot resolve the local host name %s; no clients can connect", hostName);
        ko_setLastError(KO_ERR_HOST_LOOKUP, 0);
        return -1;
    }
    int family = host->ai_family;
    ::freeaddrinfo(host);

    int listenSocket = ::socket(family, SOCK_STREAM, 0);
    if (listenSocket < 0) {
        std::printf("Cannot create client handling socket\n");
        std::fflush(stdout);
        KO_LOG(KO_LOG_SEVERE, "Cannot create client handling socket");
        ko_setLastError(KO_ERR_LISTENER_SOCKET, static_cast<uint32_t>(errno));
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = listenAddress();
    address.sin_port = htons(static_cast<uint16_t>(context->port));
    if (::bind(listenSocket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        int error = errno;
        std::printf("Cannot bind to client handling socket %d using port %d. Make sure the port is free "
                    "and no other QMX is using the same port.\n",
                    listenSocket, static_cast<int>(context->port));
        std::fflush(stdout);
        KO_LOG(KO_LOG_SEVERE,
               "Cannot bind to client handling socket %d using port %d. Make sure the port is free "
               "and no other QMX is using the same port.",
               listenSocket, static_cast<int>(context->port));
        ::close(listenSocket);
        ko_setLastError(KO_ERR_BIND, static_cast<uint32_t>(error));
        return -1;
    }
    if (!setCloseOnExec(listenSocket)) {
        ::close(listenSocket);
        ko_setLastError(KO_ERR_LISTEN, static_cast<uint32_t>(errno));
        return -1;
    }
    if (::listen(listenSocket, 100) != 0) {
        int error = errno;
        KO_LOG(KO_LOG_SEVERE, " Server failed to create a listener.  Platform specific error is %d.", error);
        ::close(listenSocket);
        ko_setLastError(KO_ERR_LISTEN, static_cast<uint32_t>(error));
        return -1;
    }
    return listenSocket;
}

void listenerThread(ServerContext *context, int listenSocket) {
    for (;;) {
        auto *connection = new (std::nothrow) Connection{};
        if (connection == nullptr) {
            // Out of memory for one record: wait a little instead of giving
            // up the listener for good.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        connection->medium = KO_MEDIUM_SOCKET;
        connection->server = context;
        connection->handler = context->clientHandler;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        int accepted = ::accept4(listenSocket, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (accepted < 0) {
            int error = errno;
            delete connection;
            // Transient conditions (a peer that reset before accept, running
            // out of descriptors for a moment) must not end the listener.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE ||
                error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                if (error != EINTR && error != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // Any other failure (the socket was closed when the daemon gave
            // up its agent pipe, say) ends the listener without a word.
            return;
        }
        connection->handle = accepted;
        logPeer(KO_LOG_INFORMATION, "Incoming connection request on socket %d from %d.%d.%d.%d", accepted, peer);

        int on = 1;
        ::setsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        // Every reply is one send of a whole message, which must not wait
        // for the acknowledgement of the one before (Nagle).
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        linger lingerOption{1, 10};
        ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));

        if (ko_checkHost(g_config->hosts, reinterpret_cast<const uint8_t *>(&peer.sin_addr.s_addr)) == 0) {
            logPeer(KO_LOG_SEVERE, " Connection refused on socket %d from host %d.%d.%d.%d", accepted, peer);
            closeConnection(connection);
            delete connection;
            continue;
        }
        if (g_config->securityEnabled != 0) {
            sendSecurityRequired(connection);
            KO_LOG(KO_LOG_WARNING, " Connection rejected on socket %d.  Client informed of security requirements.",
                   accepted);
            closeConnection(connection);
            delete connection;
            continue;
        }

        KO_LOG(KO_LOG_INFORMATION, "Connection accepted on socket %d", accepted);
        ClientEntry *client = ko_clientCreate();
        if (client == nullptr) {
            closeConnection(connection);
            delete connection;
            continue;
        }
        client->connection = connection;
        connection->owner = client;
        if (startConnectionThread(connection) != 0) {
            KO_LOG(KO_LOG_SEVERE, "Cannot start a thread for the client on socket %d", accepted);
            {
                RegistryLock lock;
                ko_clientDestroy(g_registry, client);
            }
            closeConnection(connection);
            delete connection;
        }
    }
}

}  // namespace

int startClientListener(ServerContext *context) {
    if (ko_win32InitializeSockets() != 0) return -1;
    int listenSocket = openListener(context);
    if (listenSocket < 0) return -1;
    context->listenSocket = listenSocket;
    if (startDetachedThread(listenerThread, context, listenSocket) != 0) {
        ::close(listenSocket);
        context->listenSocket = -1;
        return -1;
    }
    return 0;
}

int startConnectionThread(Connection *connection) {
    return startDetachedThread(connectionThread, connection);
}

void closeConnection(Connection *connection) {
    switch (connection->medium) {
    case KO_MEDIUM_SOCKET:
        outboxForget(static_cast<int>(connection->handle));
        ko_closeSocket(static_cast<int>(connection->handle));
        break;
    case KO_MEDIUM_AGENT_PIPE:
    case KO_MEDIUM_MASTER_PIPE:
        outboxForget(static_cast<int>(connection->handle));
        ko_closeNamedPipe(static_cast<KO_PIPE>(connection->handle));
        break;
    case KO_MEDIUM_SSL_SOCKET:
        break;
    case KO_MEDIUM_JAVA_SOCKET:
        javaSocketClose(connection);
        break;
    default:
        break;
    }
}

int startPeerConnection(int socket, Message *first) {
    auto *connection = new (std::nothrow) Connection{};
    if (connection == nullptr) {
        ko_closeSocket(socket);
        ko_setLastError(KO_ERR_THREAD, ENOMEM);
        return -1;
    }
    // The daemon's own context serves: a peer connection uses only its
    // registry and client handler, and it is never freed.
    connection->medium = KO_MEDIUM_SOCKET;
    connection->handle = socket;
    connection->server = g_serverContext;
    connection->handler = dispatchMessage;
    if (!setCloseOnExec(socket)) {
        ko_setLastError(KO_ERR_LISTEN, static_cast<uint32_t>(errno));
        ko_closeSocket(socket);
        delete connection;
        return -1;
    }
    // Send before the thread starts reading: once it runs, the thread owns
    // the record and frees it when the peer closes.
    sendMessage(first, connection);
    if (startConnectionThread(connection) != 0) {
        outboxForget(socket);
        ko_closeSocket(socket);
        delete connection;
        return -1;
    }
    return 0;
}

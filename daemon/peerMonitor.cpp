// Peer monitoring: an agent asks that a peer agent, on this machine or on
// another daemon's, be monitored too; daemons relay the request between
// them and tell the requester when the peer cannot be reached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon.h"

#define KO_MODULE "peerMonitor"

namespace {

// The peer agent a request names: by process id and name when the process
// id is non-zero, else by agent UUID.
AgentEntry *findPeerAgent(const KOCmdPeerMonitor &request) {
    if (request.peerProcessId != 0) return lookupAgent(request.peerProcessId, &request.peerAgent, 1);
    return ko_agentFindByUUID(g_registry, &request.peerAgent, 1);
}

// True when address (4 octets in network order) is one of this machine's.
bool isLocalAddress(const KOSTRING &address) {
    if (address.length != 4 || address.data == nullptr) return false;
    KOIPAddressList list{};
    if ((ko_getLocalIPAddresses(&list) & 0xFFFF) != KO_ADDRESSES_OK || list.data == nullptr) return false;
    bool found = false;
    uint16_t step = list.addressLength != 0 ? list.addressLength : 4;
    for (const unsigned char *p = list.data; p[0] != 0; p += step) {
        if (std::memcmp(p, address.data, 4) == 0) {
            found = true;
            break;
        }
    }
    ko_free(list.data);
    return found;
}

// Connects to a peer daemon with the socket options of every outgoing
// connection (keep-alive, linger 100 s, no delay), giving up after a bounded
// time: this runs under the registry lock, and a peer address that drops
// connection attempts must not stall the daemon for a TCP time-out.
int connectToPeer(uint32_t address, uint16_t port, int *out) {
    *out = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ko_setLastError(KO_ERR_CONNECT, static_cast<uint32_t>(errno));
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            pollfd wait{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&wait, 1, kPeerConnectTimeoutMs);
            } while (ready < 0 && errno == EINTR);
            socklen_t length = sizeof(error);
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        ko_setLastError(KO_ERR_CONNECT, static_cast<uint32_t>(error));
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    linger lingerOption{1, 100};
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    *out = fd;
    return 0;
}

void replaceString(KOSTRING *target, const KOSTRING &source) {
    KOSTRING copy{};
    setString(&copy, source);
    ko_destroyKOSTRING(target);
    *target = copy;
}

void replaceBytes(KOSTRING *target, const void *bytes, uint32_t count) {
    ko_destroyKOSTRING(target);
    ko_createKOSTRING3(target, bytes, count);
}

// Points the request at the peer agent and its client.
void addressToPeer(KOCmdPeerMonitor &request, const AgentEntry *peer) {
    request.context = peer->clientContext;
    request.peerProcessId = peer->process != nullptr ? peer->process->processId : 0;
    replaceString(&request.peerAgent, peer->agentName);
}

}  // namespace

void handlePeerRequest(Command *command, Connection *connection) {
    KOCmdPeerMonitor &request = command->info.peer_monitor;
    replaceString(&request.sourceAddress, request.peerAddress);
    std::string peerPid = std::to_string(request.peerProcessId);

    if (isLocalAddress(request.peerAddress)) {
        AgentEntry *peer = findPeerAgent(request);
        if (peer == nullptr) {
            command->tag = CMD_PEER_UNREACHABLE;
            KO_LOG(KO_LOG_DEBUG, "Cannot connect to local agent %s on pid %s", text(request.peerAgent),
                   peerPid.c_str());
            sendBorrowedCommand(connection, command);
            return;
        }
        if (peer->attached == 0 || peer->client == nullptr) return;
        command->tag = CMD_PEER_MONITOR_FORWARD;
        addressToPeer(request, peer);
        KO_LOG(KO_LOG_DEBUG, "Forwarding remote peer monitor request to client");
        sendBorrowedCommand(peer->client->connection, command);
        return;
    }

    unsigned char octets[4] = {};
    if (request.peerAddress.length == 4 && request.peerAddress.data != nullptr)
        std::memcpy(octets, request.peerAddress.data, 4);
    uint32_t address = 0;
    std::memcpy(&address, octets, 4);
    int socket = -1;
    if (request.peerAddress.length != 4 || address == 0 ||
        connectToPeer(address, static_cast<uint16_t>(g_config->port), &socket) != 0) {
        command->tag = CMD_PEER_UNREACHABLE;
        KO_LOG(KO_LOG_DEBUG, "Cannot connect to remote QMX %d.%d.%d.%d informing agent %s in process %d", octets[0],
               octets[1], octets[2], octets[3], text(request.agentName), static_cast<int>(request.processId));
        sendBorrowedCommand(connection, command);
        return;
    }
    command->tag = CMD_PEER_MONITOR_FORWARD;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
    replaceBytes(&request.peerAddress, &local.sin_addr.s_addr, 4);
    KO_LOG(KO_LOG_DEBUG, "Forwarding remote peer monitor request from agent %s to remote QMX 0x%x",
           text(request.agentName), static_cast<unsigned>(reinterpret_cast<unsigned char *>(&local.sin_addr.s_addr)[0]));
    Message *message = newMessage();
    ko_addCommandToMessage(message, command);
    startPeerConnection(socket, message);
    ko_destroyMessage(message, 0);
}

void handlePeerUnreachable(Command *command, Connection *) {
    KOCmdPeerMonitor &request = command->info.peer_monitor;
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    if (agent == nullptr) return;
    sendBorrowedCommand(agent->connection, command);
    KO_LOG(KO_LOG_DEBUG, "Sending peer unreachable to agent: agent=%s pid=%d", text(request.agentName),
           static_cast<int>(request.processId));
}

void handlePeerForward(Command *command, Connection *connection) {
    KOCmdPeerMonitor &request = command->info.peer_monitor;
    std::string peerPid = std::to_string(request.peerProcessId);
    AgentEntry *peer = findPeerAgent(request);
    if (peer == nullptr) {
        command->tag = CMD_PEER_UNREACHABLE;
        KO_LOG(KO_LOG_DEBUG, "Cannot connect to local agent %s on pid %s", text(request.peerAgent), peerPid.c_str());
        sendBorrowedCommand(connection, command);
        return;
    }
    if (peer->attached != 0 && peer->client != nullptr) {
        addressToPeer(request, peer);
        KO_LOG(KO_LOG_DEBUG, "Forwarding remote peer monitor request to client");
        sendBorrowedCommand(peer->client->connection, command);
        return;
    }
    command->tag = CMD_PEER_UNREACHABLE;
    KO_LOG(KO_LOG_DEBUG, "Local agent %s on pid %s is not attached and monitored", text(request.peerAgent),
           peerPid.c_str());
    sendBorrowedCommand(connection, command);
}

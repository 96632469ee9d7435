// Peer monitoring: an agent asks that a peer agent, on this machine or on
// another daemon's, be monitored too; daemons relay the request between
// them and tell the requester when the peer cannot be reached.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "daemon.h"

// Carries a monitoring request along its route as one command object, rewritten in place at each
// hop. handlePeerRequest chooses by the peer's address: for a local peer the registry gives the
// client to send to, for a remote one a TCP connection is opened and the command handed over with
// its socket. handlePeerForward does the registry lookup for a request that is already forwarded.
// A failed lookup or connect sends the same command back retagged CMD_PEER_UNREACHABLE, and
// handlePeerUnreachable finds the requester by processId and agentName, which these handlers leave
// as they came.
#define KO_MODULE "peerMonitor"

namespace {

// The peer agent a request names: by process id and name when the process
// id is non-zero, else by agent UUID.
AgentEntry *findPeerAgent(const KOCmdPeerMonitor &request) {
    if (request.peerProcessId != 0) return lookupAgent(request.peerProcessId, &request.peerAgent, 1);
    // With a process id of 0, peerAgent holds the UUID rather than a name.
    return ko_agentFindByUUID(g_registry, &request.peerAgent, 1);
}

// True when address (4 octets in network order) is one of this machine's.
bool isLocalAddress(const KOSTRING &address) {
    if (address.length != 4 || address.data == nullptr) return false;
    KOIPAddressList list{};
    // Only the low 16 bits of the result carry the status compared here.
    if ((ko_getLocalIPAddresses(&list) & 0xFFFF) != KO_ADDRESSES_OK || list.data == nullptr) return false;
    bool found = false;
    // A zero length would keep the loop below on the same entry for good, so it falls back to 4.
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

// Copies before it destroys, so source may be the target itself or share its data.
void replaceString(KOSTRING *target, const KOSTRING &source) {
    KOSTRING copy{};
    setString(&copy, source);
    ko_destroyKOSTRING(target);
    *target = copy;
}

// Destroys first, unlike replaceString: bytes must not point into the target's old data.
void replaceBytes(KOSTRING *target, const void *bytes, uint32_t count) {
    ko_destroyKOSTRING(target);
    ko_createKOSTRING3(target, bytes, count);
}

// Points the request at the peer agent and its client.
void addressToPeer(KOCmdPeerMonitor &request, const AgentEntry *peer) {
    // A request that came with process id 0 and a UUID leaves with the peer's own process id and
    // name, so the receiver no longer sees the UUID.
    request.context = peer->clientContext;
    request.peerProcessId = peer->process != nullptr ? peer->process->processId : 0;
    replaceString(&request.peerAgent, peer->agentName);
}

}  // namespace

void handlePeerRequest(Command *command, Connection *connection) {
    KOCmdPeerMonitor &request = command->info.peer_monitor;
    // Must come before peerAddress is overwritten for a remote peer further down, or the address
    // asked for would be lost.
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
    bool connected = false;
    if (request.peerAddress.length == 4 && address != 0) {
        if (connection->medium == KO_MEDIUM_MASTER_PIPE) {
            // The connect may take seconds against a peer that does not
            // answer: the registry lock is given up meanwhile, and the
            // requesting agent found again afterwards.
            const auto *owner = static_cast<const AgentEntry *>(connection->owner);
            // Process id and name are copied while the lock is held, since the entry may be freed
            // once it is given up. After that, owner is only compared with null.
            uint32_t ownerProcess = owner != nullptr && owner->process != nullptr ? owner->process->processId : 0;
            std::string ownerName = owner != nullptr ? std::string(text(owner->agentName), owner->agentName.length) : "";
            {
                // The inner block ends this object's life, which takes the lock again before the
                // registry is searched.
                RegistryUnlock unlocked;
                connected = ko_connectToTCPServerWithin(address, static_cast<uint16_t>(g_config->port),
                                                        kPeerConnectTimeoutMs, &socket) == 0;
            }
            // Cleared first, so that the connection keeps no stale pointer if the process or agent
            // went away during the connect.
            connection->owner = nullptr;
            if (owner != nullptr && ko_processFind(g_registry, ownerProcess) != nullptr) {
                // Borrows ownerName's buffer for the lookups, so it must not be destroyed as a
                // KOSTRING.
                KOSTRING name{static_cast<uint32_t>(ownerName.size()), ownerName.data()};
                ProcessEntry *process = ko_processFind(g_registry, ownerProcess);
                AgentEntry *agent = ko_agentFindByProcess(process, &name, 1);
                connection->owner = agent != nullptr ? agent : ko_agentFindByProcess(process, &name, 0);
            }
        } else {
            connected = ko_connectToTCPServerWithin(address, static_cast<uint16_t>(g_config->port),
                                                    kPeerConnectTimeoutMs, &socket) == 0;
        }
    }
    if (!connected) {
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
    // The command belongs to the caller, hence 0 here, where messages filled through addCommand
    // are destroyed with 1.
    ko_destroyMessage(message, 0);
}

void handlePeerUnreachable(Command *command, Connection *) {
    KOCmdPeerMonitor &request = command->info.peer_monitor;
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    // The requester may have ended while the request was under way; the answer is then dropped.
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
        // The tag stays as it arrived; only the failure paths change it.
        addressToPeer(request, peer);
        KO_LOG(KO_LOG_DEBUG, "Forwarding remote peer monitor request to client");
        sendBorrowedCommand(peer->client->connection, command);
        return;
    }
    // The peer exists but has no client to pass the request to, so the sender gets the same answer
    // as for an unknown peer.
    command->tag = CMD_PEER_UNREACHABLE;
    KO_LOG(KO_LOG_DEBUG, "Local agent %s on pid %s is not attached and monitored", text(request.peerAgent),
           peerPid.c_str());
    sendBorrowedCommand(connection, command);
}

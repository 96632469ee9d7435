// Message intake (framing, resynchronisation, large messages, the
// authentication gate) and the one routine that sends a message on any
// connection.
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "daemon.h"

#define KO_MODULE "messagePump"

namespace {

constexpr unsigned char kMagic[4] = {0x81, 0x77, 0x88, 0x80};

// After a message whose buffers cost this much, the freed memory is given
// back to the system.
constexpr std::size_t kLargeMessageBytes = 1024u * 1024u;

uint32_t readBigEndian(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads at most capacity - offset bytes into buffer + offset. Returns the
// bytes read; below 1 the connection has ended.
int readByMedium(Connection *connection, char *buffer, uint32_t offset, uint32_t capacity) {
    uint32_t want = capacity - offset;
    switch (connection->medium) {
    case KO_MEDIUM_SOCKET:
    case KO_MEDIUM_SSL_SOCKET: {
        for (;;) {
            ssize_t got = ::recv(static_cast<int>(connection->handle), buffer + offset, want, 0);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<int>(got) : 0;
        }
    }
    case KO_MEDIUM_AGENT_PIPE:
    case KO_MEDIUM_MASTER_PIPE: {
        // A master-pipe connection's handle is its own accepted connection.
        KO_PIPE pipe = static_cast<KO_PIPE>(connection->handle);
        uint32_t got = 0;
        int32_t result = ko_readFromNamedPipe(pipe, buffer, offset, capacity, &got);
        return result > 0 ? static_cast<int>(got) : result;
    }
    case KO_MEDIUM_JAVA_SOCKET:
        return javaSocketRead(connection, buffer, offset, capacity);
    default:
        return -1;
    }
}

// Waits until the connection has bytes to read, without taking them; false
// when it ended first.
bool bytesArrive(int fd) {
    for (;;) {
        char byte;
        ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK);
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

// Sends the client the request to authenticate (number 1: a command other
// than CMD_AUTHENTICATE came first).
void askToAuthenticate(Connection *connection, uint32_t number) {
    KO_LOG(KO_LOG_WARNING, "Asking client %d to authenticate", static_cast<int>(connection->handle));
    Message *message = newMessage();
    Command *command = addCommand(message, CMD_AUTHENTICATION_FAILED);
    command->info.authentication_failed.context = number;
    sendMessage(message, connection);
    ko_destroyMessage(message, 1);
}

// Handles one parsed message; the caller holds the registry lock. Returns
// false when the connection must end (the authentication gate refused the
// client).
bool handleLocked(Message *message, Connection *connection) {
    KO_LOG(KO_LOG_DEBUG, "Processing message of length %d bytes.", static_cast<int>(message->length));
    if (isClientMedium(connection->medium)) {
        // The gate covers every client medium, Java-socket clients included.
        auto *client = static_cast<ClientEntry *>(connection->owner);
        if (client != nullptr && client->authenticated == 0 && g_config->aclEnabled != 0 &&
            message->commandCount > 0 && message->first != nullptr &&
            message->first->command->tag != CMD_AUTHENTICATE) {
            askToAuthenticate(connection, 1);
            return false;
        }
        if (connection->handler != nullptr) connection->handler(message, connection);
        return true;
    }
    if (connection->medium == KO_MEDIUM_MASTER_PIPE) {
        handleMasterPipeMessage(message, connection);
    } else if (connection->handler != nullptr) {
        connection->handler(message, connection);
    }
    return true;
}

// Commands whose handling only reads the registry and sends: a query
// answered to a client, a relay from a client to its agent, or from an
// agent to its client.
bool readsOnly(uint32_t tag, bool fromClient) {
    switch (tag) {
    case CMD_SET_NV_PAIR:
    case CMD_CUSTOM:
    case CMD_BINARY_CUSTOM:
        return true;
    case CMD_QUERY_PROCESS_LIST:
    case CMD_QUERY_AGENT_LIST:
    case CMD_QUERY_AGENT_DETAILS:
    case CMD_QUERY_AGENT_STATE:
    case CMD_QUERY_PROPERTY_LIST:
        return fromClient;
    case CMD_ERROR_STRING:  // logged and relayed to the agent's client
        return !fromClient;
    default:
        return false;
    }
}

// True when the whole message may be handled under a shared hold of the
// registry lock.
bool messageReadsOnly(const Message *message, const Connection *connection) {
    if (connection->handler != dispatchMessage) return false;
    const bool fromClient = isClientMedium(connection->medium);
    if (!fromClient && connection->medium != KO_MEDIUM_MASTER_PIPE) return false;
    if (message->first == nullptr || message->first->command == nullptr) return false;
    // The master pipe handles a property query alone, whatever follows it.
    if (!fromClient && message->first->command->tag == CMD_QUERY_PROPERTY_LIST) return true;
    for (const KOCommandNode *node = message->first; node != nullptr; node = node->next)
        if (node->command == nullptr || !readsOnly(node->command->tag, fromClient)) return false;
    return true;
}

// Handles one parsed message under the registry lock: shared when it only
// reads the registry and no ended process waits to be scrubbed (a lookup
// would remove it), exclusive otherwise. Returns false when the connection
// must end.
bool handleMessage(Message *message, Connection *connection) {
    if (messageReadsOnly(message, connection)) {
        SharedRegistryLock shared;
        if (!scrubDue()) return handleLocked(message, connection);
    }
    RegistryLock lock;
    return handleLocked(message, connection);
}

// The command count a control frame announces, when the frame could hold
// that many (each command takes at least its 4-byte tag); 0 otherwise (the
// decoder refuses such a frame).
uint32_t announcedCommands(const unsigned char *frame, uint32_t length) {
    if (length < kFrameHeaderSize || readBigEndian(frame + 8) != KO_MESSAGE_CONTROL) return 0;
    uint64_t keyLength = readBigEndian(frame + 20);
    uint64_t at = 24 + keyLength + (4 - keyLength % 4) % 4;
    if (at + 4 > length) return 0;
    uint32_t count = readBigEndian(frame + at);
    return uint64_t{count} * 4 <= length - at - 4 ? count : 0;
}

// What the list members of a decoded message cost beyond its wire bytes
// (every list element is a record of its own).
std::size_t listCost(const Message *message) {
    constexpr std::size_t kElement = sizeof(void *) + sizeof(KOSTRING) + 16;
    constexpr std::size_t kEntry = sizeof(void *) + sizeof(KOEntry) + 16;
    std::size_t cost = 0;
    for (const KOCommandNode *node = message->first; node != nullptr; node = node->next) {
        const Command *command = node->command;
        if (command == nullptr) continue;
        switch (command->tag) {
        case CMD_LAUNCH_PROCESS:
            cost += kElement * (std::size_t{command->info.launch_process.environment.count} +
                                command->info.launch_process.agents.count);
            break;
        case CMD_PROCESS_LAUNCHED:
            cost += kElement * command->info.process_launched.environment.count;
            break;
        case CMD_PROCESS_LIST:
            cost += kElement * command->info.process_list.processIds.count;
            break;
        case CMD_AGENT_LIST:
            cost += kElement * command->info.agent_list.agentNames.count;
            break;
        case CMD_PROPERTY_LIST:
            cost += kEntry * command->info.property_list.entries.count;
            break;
        case CMD_AGENT_CONFIGURATION:
            cost += kEntry * command->info.agent_configuration.entries.count;
            break;
        default:
            break;
        }
    }
    return cost;
}

// Parses and handles the frame of length bytes at frame. Returns false when
// the connection must end.
bool handleFrame(const char *frame, uint32_t length, Connection *connection) {
    MasterPipeBusy busy(connection);
    uint32_t commands = announcedCommands(reinterpret_cast<const unsigned char *>(frame), length);
    if (commands > kMaxCommandsPerMessage) {
        KO_LOG(KO_LOG_SEVERE, "Message of %u commands exceeds the limit of %u commands; closing the connection",
               commands, kMaxCommandsPerMessage);
        return false;
    }
    Message *message = ko_readMessageFromBufferBounded(frame, length);
    if (message == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Message has invalid format,  Ignoring it.");
        return true;
    }
    std::size_t decoded = length + std::size_t{message->commandCount} * (sizeof(Command) + sizeof(KOCommandNode)) +
                          listCost(message);
    bool keep;
    if (decoded > kMaxDecodedBytesPerMessage) {
        KO_LOG(KO_LOG_SEVERE, "Message of length %u decodes to %zu bytes, above the limit of %zu; closing the connection",
               length, decoded, kMaxDecodedBytesPerMessage);
        keep = false;
    } else {
        keep = handleMessage(message, connection);
    }
    ko_destroyMessage(message, 1);
    if (decoded >= kLargeMessageBytes) releaseFreedMemory();
    return keep;
}

}  // namespace

int processMessages(Connection *connection) {
    char buffer[kIntakeBufferSize];
    uint32_t held = 0;
    // The order of the master pipe's connections counts from their first
    // bytes. A later connection of the same process waits for this one
    // while it has bytes waiting or has announced some: so the bytes are
    // announced while they still wait, never after they were taken.
    if (connection->medium == KO_MEDIUM_MASTER_PIPE && bytesArrive(static_cast<int>(connection->handle)))
        masterPipeBytesRead(connection);
    for (;;) {
        int got = readByMedium(connection, buffer, held, kIntakeBufferSize);
        if (got < 1) return 1;
        held += static_cast<uint32_t>(got);

        while (held > 0) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
            if (held < kFrameHeaderSize || std::memcmp(bytes, kMagic, 4) != 0) {
                // Resynchronise: drop everything in front of the first frame
                // start, or keep the last 3 bytes when there is none.
                if (held > 3) {
                    uint32_t start = held - 3;
                    for (uint32_t i = 0; i + 4 <= held; ++i) {
                        if (std::memcmp(bytes + i, kMagic, 4) == 0) {
                            start = i;
                            break;
                        }
                    }
                    std::memmove(buffer, buffer + start, held - start);
                    held -= start;
                }
                if (held < kFrameHeaderSize) break;
                continue;
            }

            uint32_t length = readBigEndian(bytes + 16);
            KO_LOG(KO_LOG_DEBUG, "Validated message of %d bytes", static_cast<int>(length));
            if (length < kFrameHeaderSize) {
                // Too short to be a control message: skip the frame start so
                // the scan moves on (a length of 0 would never advance).
                KO_LOG(KO_LOG_SEVERE, "Message has invalid format,  Ignoring it.");
                std::memmove(buffer, buffer + 4, held - 4);
                held -= 4;
                continue;
            }
            if (length > kMaxMessageLength) {
                KO_LOG(KO_LOG_SEVERE,
                       "Message of length %u exceeds the limit of %u bytes; closing the connection",
                       length, kMaxMessageLength);
                return 1;
            }

            if (length > held) {
                // Overflow: read exactly this message into a buffer of its own.
                std::unique_ptr<char[]> large(new (std::nothrow) char[length]);
                if (!large) {
                    KO_LOG(KO_LOG_SEVERE, "Memory allocation failure");
                    return 1;
                }
                KO_LOG(KO_LOG_DEBUG, "Overflow, resizing to %d", static_cast<int>(length));
                std::memcpy(large.get(), buffer, held);
                uint32_t have = held;
                while (have < length) {
                    int more = readByMedium(connection, large.get(), have, length);
                    if (more < 1) {
                        KO_LOG(KO_LOG_SEVERE, "Message of length %d truncated due to connection loss",
                               static_cast<int>(length));
                        return 1;
                    }
                    have += static_cast<uint32_t>(more);
                    KO_LOG(KO_LOG_DEBUG, "Overflow complete.  Now have length %d", static_cast<int>(have));
                }
                KO_LOG(KO_LOG_DEBUG, "Attempting to format meesage of length %d", static_cast<int>(length));
                bool keep = handleFrame(large.get(), length, connection);
                large.reset();
                if (length >= kLargeMessageBytes) releaseFreedMemory();
                held = 0;
                if (!keep) return 1;
                break;
            }

            bool keep = handleFrame(buffer, length, connection);
            if (!keep) return 1;
            std::memmove(buffer, buffer + length, held - length);
            held -= length;
        }
    }
}

void releaseFreedMemory() { ::malloc_trim(0); }

int sendMessage(Message *message, Connection *connection) {
    if (message == nullptr || connection == nullptr) return 0;
    uint32_t length = ko_determineMessageLength(message);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[length]());
    if (!buffer) return -1;
    int32_t size = ko_writeMessageToBuffer(buffer.get(), length, message);
    if (size < 0) return -1;

    switch (connection->medium) {
    case KO_MEDIUM_SOCKET: {
        int fd = static_cast<int>(connection->handle);
        int sent = outboxSend(fd, buffer.get(), static_cast<uint32_t>(size), OutboxPeer::client, nullptr);
        if (sent == -1) {
            KO_LOG(KO_LOG_WARNING, "Error %u sending Message", static_cast<unsigned>(errno));
            abandonClientSocket(fd);
        }
        return sent < 0 ? -1 : sent;
    }
    case KO_MEDIUM_AGENT_PIPE:
    case KO_MEDIUM_MASTER_PIPE: {
        auto *agent = static_cast<AgentEntry *>(connection->owner);
        const char *uuid = agent != nullptr ? text(agent->agentUUID) : "";
        KO_PIPE pipe = KO_INVALID_PIPE;
        Connection *holder = nullptr;  // the connection that keeps the pipe open
        if (connection->medium == KO_MEDIUM_AGENT_PIPE) {
            holder = connection;
        } else if (agent != nullptr && agent->connection != nullptr &&
                   agent->connection->handle >= 0) {
            // The agent's pipe has one instance, which the daemon keeps open
            // from registration on: write through that handle.
            holder = agent->connection;
        } else if (agent != nullptr) {
            // Opening a pipe may wait for it: that happens off this thread.
            int queued = outboxSendToPipe(uuid, buffer.get(), static_cast<uint32_t>(size));
            if (queued < 0)
                KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(errno), uuid);
            return queued;
        }
        if (holder != nullptr) pipe = static_cast<KO_PIPE>(holder->handle);
        if (pipe < 0) {
            KO_LOG(KO_LOG_SEVERE,
                   "Could not connect to agent %s to forward command.  Platform specific error is %d",
                   uuid, static_cast<int>(ko_getLastErrorMinor()));
            return -1;
        }
        int written = outboxSend(pipe, buffer.get(), static_cast<uint32_t>(size), OutboxPeer::agent, uuid);
        int error = errno;
        if (written == -2) return -1;  // the writer reports and handles it
        if (written < 0) {
            // An agent whose pipe failed is kept without it, as one whose
            // pipe never appeared, until it registers again. The pipe is
            // closed by the outbox's writer under an exclusive hold of the
            // registry lock: this send may run under a shared one.
            outboxFailAgentPipe(pipe, uuid, error);
            return -1;
        }
        KO_LOG(KO_LOG_DEBUG, "Sent %d bytes to agent %s", written, uuid);
        return written;
    }
    case KO_MEDIUM_SSL_SOCKET:
        return 0;
    case KO_MEDIUM_JAVA_SOCKET: {
        // Messages to one client may be sent from several threads at once
        // (relays of different agents): one whole message at a time.
        static std::mutex javaWrites;
        std::lock_guard<std::mutex> oneAtATime(javaWrites);
        int result = javaSocketWrite(connection, buffer.get(), static_cast<uint32_t>(size));
        if (result == -1) KO_LOG(KO_LOG_WARNING, "Error sending message to client via java socket");
        return result;
    }
    default:
        return 0;
    }
}

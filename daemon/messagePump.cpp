// Message intake (framing, resynchronisation, large messages, the
// authentication gate) and the one routine that sends a message on any
// connection.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "daemon.h"

#define KO_MODULE "messagePump"

namespace {

constexpr unsigned char kMagic[4] = {0x81, 0x77, 0x88, 0x80};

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
        KO_PIPE pipe = connection->medium == KO_MEDIUM_MASTER_PIPE
                           ? connection->server->masterPipe
                           : static_cast<KO_PIPE>(connection->handle);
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

// Handles one parsed message under the registry lock. Returns false when the
// connection must end (the authentication gate refused the client).
bool handleMessage(Message *message, Connection *connection) {
    RegistryLock lock;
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

// Parses and handles the frame of length bytes at frame. Returns false when
// the connection must end.
bool handleFrame(const char *frame, uint32_t length, Connection *connection) {
    MasterPipeBusy busy(connection);
    Message *message = ko_readMessageFromBufferBounded(frame, length);
    if (message == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Message has invalid format,  Ignoring it.");
        return true;
    }
    bool keep = handleMessage(message, connection);
    ko_destroyMessage(message, 1);
    return keep;
}

}  // namespace

int processMessages(Connection *connection) {
    char buffer[kIntakeBufferSize];
    uint32_t held = 0;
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

int sendWithin(int socket, const char *bytes, uint32_t length) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kClientSendTimeoutSeconds);
    uint32_t sent = 0;
    while (sent < length) {
        ssize_t result = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            sent += static_cast<uint32_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd wait{socket, POLLOUT, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
            continue;
        }
        if (result == 0) errno = EPIPE;
        return -1;
    }
    return static_cast<int>(sent);
}

int sendMessage(Message *message, Connection *connection) {
    if (message == nullptr || connection == nullptr) return 0;
    uint32_t length = ko_determineMessageLength(message);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[length]());
    if (!buffer) return -1;
    int32_t size = ko_writeMessageToBuffer(buffer.get(), length, message);
    if (size < 0) return -1;

    switch (connection->medium) {
    case KO_MEDIUM_SOCKET: {
        int sent = sendWithin(static_cast<int>(connection->handle), buffer.get(), static_cast<uint32_t>(size));
        if (sent < 0) {
            int error = errno;
            KO_LOG(KO_LOG_WARNING, "Error %u sending Message", static_cast<unsigned>(error));
            // A client that stopped reading (send timed out) or went away is
            // shut down, so its connection thread ends and cleans up. What is
            // still queued for it is discarded: with the linger option of
            // client sockets, closing would otherwise keep its thread and
            // descriptor for the linger time when the client does not read.
            linger abandon{1, 0};
            ::setsockopt(static_cast<int>(connection->handle), SOL_SOCKET, SO_LINGER, &abandon, sizeof(abandon));
            ::shutdown(static_cast<int>(connection->handle), SHUT_RDWR);
        }
        return sent;
    }
    case KO_MEDIUM_AGENT_PIPE:
    case KO_MEDIUM_MASTER_PIPE: {
        auto *agent = static_cast<AgentEntry *>(connection->owner);
        const char *uuid = agent != nullptr ? text(agent->agentUUID) : "";
        KO_PIPE pipe = KO_INVALID_PIPE;
        Connection *holder = nullptr;  // the connection that keeps the pipe open
        bool perWrite = false;
        if (connection->medium == KO_MEDIUM_AGENT_PIPE) {
            holder = connection;
        } else if (agent != nullptr && agent->connection != nullptr &&
                   agent->connection->handle >= 0) {
            // The agent's pipe has one instance, which the daemon keeps open
            // from registration on: write through that handle.
            holder = agent->connection;
        } else if (agent != nullptr) {
            pipe = ko_openNamedPipe(uuid);
            perWrite = true;
        }
        if (holder != nullptr) pipe = static_cast<KO_PIPE>(holder->handle);
        if (pipe < 0) {
            KO_LOG(KO_LOG_SEVERE,
                   "Could not connect to agent %s to forward command.  Platform specific error is %d",
                   uuid, static_cast<int>(ko_getLastErrorMinor()));
            return -1;
        }
        int written = sendWithin(pipe, buffer.get(), static_cast<uint32_t>(size));
        int error = errno;
        if (perWrite) ko_closeNamedPipe(pipe);
        if (written < 0) {
            KO_LOG(KO_LOG_WARNING, "Error %u sending message to agent %s", static_cast<unsigned>(error), uuid);
            if (holder != nullptr) {
                // An agent that does not take what is sent to it (or whose
                // pipe failed) is kept without its pipe, as one whose pipe
                // never appeared, until it registers again.
                ko_closeNamedPipe(pipe);
                holder->handle = -1;
                KO_LOG(KO_LOG_SEVERE, "Closed the pipe of agent %s; it is kept without one", uuid);
            }
            return -1;
        }
        KO_LOG(KO_LOG_DEBUG, "Sent %d bytes to agent %s", written, uuid);
        return written;
    }
    case KO_MEDIUM_SSL_SOCKET:
        return 0;
    case KO_MEDIUM_JAVA_SOCKET: {
        int result = javaSocketWrite(connection, buffer.get(), static_cast<uint32_t>(size));
        if (result == -1) KO_LOG(KO_LOG_WARNING, "Error sending message to client via java socket");
        return result;
    }
    default:
        return 0;
    }
}

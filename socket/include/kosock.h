/* kosock: the socket layer of the daemon, the shared-memory library and the
 * agent libraries.
 *
 * Socket start-up, connecting to a TCP server with the system's fixed socket
 * options, sending, closing, local host name and address queries, and the
 * two self-running receivers of the agent side of the controller protocol:
 * a TCP link that keeps a connection to the local daemon's client port open,
 * and a bound datagram receiver that acknowledges and dispatches messages.
 *
 * Sockets are int descriptors. Every socket this library creates is
 * close-on-exec, so launched processes never inherit it.
 *
 * Conventions: unless said otherwise a function returns 0 on success and -1
 * on failure after setting the last-error pair of kocommon (majors 48
 * start-up, 50 bind, 53 connect, 54 host lookup, 64 thread creation, 66
 * inheritance flag, 99 datagram receive; minor = errno or the resolver's
 * code). All functions are safe to call from any thread; the last-error pair
 * is process-wide, so read it right after the failing call.
 */
#ifndef KOSOCK_H
#define KOSOCK_H

#include <stdint.h>

#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KO_INVALID_SOCKET (-1)
/* ko_getLocalIPAddress's failure value. */
#define KO_INVALID_ADDRESS 0xFFFFFFFFu
/* The daemon's fixed client port that the agent-side TCP link connects to. */
#define KO_AGENT_LINK_PORT 10002
/* ko_getLocalIPAddresses's status values; callers test the low 16 bits. */
#define KO_ADDRESSES_OK 0x0000u
#define KO_ADDRESSES_FAILED 0xFFFFu

/* Receives one command. The command (and everything it holds) belongs to the
 * library and is valid only during the call: copy what must be kept. */
typedef void (*KOCommandHandler)(Command *command);
/* Receives the ticket of a received acknowledgement message. */
typedef void (*KOAckHandler)(uint32_t ticket);

/* The caller-owned record that ko_createTCPServer and ko_createBoundUDPServer
 * run on. The caller fills the handlers, processId and the identity strings
 * (made with kocommon's KOSTRING constructors); the library fills the rest.
 * The record must outlive the library's threads (they run for the life of
 * the process). A received CMD_REGISTER_AGENT releases processUUID and extra
 * (ko_destroyKOSTRING) and replaces them with copies of its processUUID and
 * fifth string, on the receiver's thread. */
typedef struct AgentLink {
    uint32_t connected;              /* 1 while the TCP link is connected; read with an atomic load */
    int socket;                      /* the link's or receiver's socket */
    uint32_t threadId;               /* kernel thread id of the library's thread */
    KOCommandHandler commandHandler; /* every received command but CMD_REGISTER_AGENT, and the link's availability notices */
    KOAckHandler ackHandler;         /* tickets of received acknowledgement messages */
    uint32_t processId;
    KOSTRING agentUUID;
    KOSTRING processUUID;
    KOSTRING extra;
    KOSTRING agentType;
    KOSTRING agentName;
} AgentLink;

/* The local host's IPv4 addresses, filled by ko_getLocalIPAddresses. */
typedef struct KOIPAddressList {
    uint16_t addressLength; /* bytes per address (4) */
    unsigned char *data;    /* ko_malloc block; release with ko_free */
} KOIPAddressList;

/* Prepares the process for socket use. Nothing needs starting on this host,
 * so it always succeeds (0); kept so that callers keep one start-up path.
 * Every function below that needs sockets calls it first. */
KO_EXPORT int32_t ko_win32InitializeSockets(void);

/* Creates an IPv4 stream socket with keep-alive on, linger on (100 seconds)
 * and no-delay on, and connects it to address (an in_addr value already in
 * network byte order: first octet in the least significant byte) and port
 * (host order). On success stores the socket in *socket and returns 0. On
 * failure the socket is closed, *socket is set to -1, last error 53 with
 * errno, -1. */
KO_EXPORT int32_t ko_connectToTCPServer(uint32_t address, uint16_t port, int *socket);

/* The same, giving up after timeoutMs milliseconds (last error 53 with
 * ETIMEDOUT). For callers that must not wait for the system's TCP time-out,
 * such as the daemon connecting back to a client while it holds a lock.
 * The returned socket is blocking. */
KO_EXPORT int32_t ko_connectToTCPServerWithin(uint32_t address, uint16_t port, int32_t timeoutMs,
                                              int *socket);

/* Sends all length bytes, retrying partial sends and interrupted calls (and
 * waiting while a non-blocking socket is full). Never raises SIGPIPE.
 * Returns length, or -1 when the connection fails before every byte is sent
 * (errno tells why; the last error is not set). length above INT32_MAX: -1
 * with errno EINVAL. */
KO_EXPORT int32_t ko_writeToSocket(int socket, const void *bytes, uint32_t length);

/* Shuts both directions down, then closes the socket. Returns the close
 * result (0, or -1 with errno). Does not set the last error. A lingering
 * socket (as ko_connectToTCPServer makes them) waits while the peer takes
 * the bytes still queued; a peer that takes none for 2 s gets the
 * connection reset, so the close never blocks for the whole linger time. */
KO_EXPORT int32_t ko_closeSocket(int socket);

/* Copies the machine's host name (NUL-terminated) into buffer. 0, or -1 with
 * last error 54 (also when the name does not fit in size bytes). */
KO_EXPORT int32_t ko_getLocalHostName(char *buffer, uint32_t size);

/* The first IPv4 address of the local host's name, in network order, or
 * KO_INVALID_ADDRESS ((uint32_t)-1) with last error 54. */
KO_EXPORT uint32_t ko_getLocalIPAddress(void);

/* Fills list with a new ko_malloc block holding every IPv4 address of the
 * local host's name (4 bytes each, network order, in resolver order, without
 * repeats), then 127.0.0.1, then a terminating address whose bytes are all 0.
 * Walk it in steps of addressLength until an address begins with a 0 byte;
 * free it with ko_free. Returns KO_ADDRESSES_OK, or KO_ADDRESSES_FAILED with
 * last error 54 (list->data is then NULL). */
KO_EXPORT uint16_t ko_getLocalIPAddresses(KOIPAddressList *list);

/* Starts the agent-side TCP link thread on link: it connects to the local
 * host's first address on port 10002 and keeps reconnecting once a second
 * while nothing listens. On the first failed attempt of a series it gives
 * commandHandler one CMD_CONTROLLER_UNAVAILABLE (agentName); once connected
 * it sets connected to 1, gives CMD_CONTROLLER_AVAILABLE (agentName) and
 * sends the daemon a message with one CMD_AGENT_ACTIVE (context 0,
 * processId, processUUID, agentName, agentUUID, agentType). Received
 * messages are handled as described at AgentLink. The thread runs for the
 * life of the process (it ends only when the local host cannot be resolved,
 * with last error 54). ignored is not used. Returns 0, or -1 with last error
 * 64 when the thread cannot be started. Sets connected to 0 first. */
KO_EXPORT int32_t ko_createTCPServer(uint32_t ignored, AgentLink *link);

/* Binds a close-on-exec datagram socket to the wildcard address and port
 * (0: an ephemeral port; read it from link->socket), enables linger (on, 3
 * seconds), stores it in link->socket and starts the datagram receiver
 * thread: each datagram is received whole (any size), decoded, a control
 * message is acknowledged to its sender (a 16-byte acknowledgement with the
 * same ticket) before its commands are handled; malformed datagrams are
 * dropped. The thread ends on a receive error (last error 99). Returns 0 or
 * -1 with last error 54 (host lookup), 50 (socket or bind; the socket is
 * closed) or 64 (thread). Sets connected to 0 first. */
KO_EXPORT int32_t ko_createBoundUDPServer(uint16_t port, AgentLink *link);

#ifdef __cplusplus
}
#endif

#endif /* KOSOCK_H */

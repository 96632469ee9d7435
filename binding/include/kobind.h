/* kobind: ties an agent to the local agent controller daemon.
 *
 * An agent registers with kobind_register. Unless it runs standalone, the
 * library then
 *   - creates the agent's own pipe, named by the agent UUID, on which the
 *     daemon writes the agent's configuration and later commands;
 *   - sends the daemon a CMD_REGISTER_AGENT over the master pipe "komaster"
 *     (each message to the daemon is one open, one write and one close of the
 *     master pipe, which serves one writer at a time);
 *   - keeps the configuration that arrives in CMD_AGENT_CONFIGURATION;
 *   - hands every other command to the agent's handler on the library's own
 *     listener thread, in the order the daemon sent them, once
 *     kobind_startListener has been called;
 *   - when no daemon is there, retries the registration once a second, so an
 *     agent started before the daemon registers as soon as it appears.
 *
 * The handler also receives two notices that the daemon never sends:
 * CMD_CONTROLLER_AVAILABLE (agentName) each time the daemon has accepted the
 * registration and its configuration has arrived (kobind_getConfiguration
 * then returns it), and CMD_CONTROLLER_UNAVAILABLE (agentName) on the first
 * failed registration attempt of a series and when the daemon goes away.
 *
 * Standalone mode (standalone flag non-zero): no pipe, no thread, no message; every
 * call below does nothing harmful and returns at once.
 *
 * Nothing here sets the last error unless said otherwise. All functions are
 * thread-safe. Strings are NUL-terminated.
 */
#ifndef KOBIND_H
#define KOBIND_H

#include <stdint.h>

#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one command addressed to the agent. The command and everything it
 * holds belong to the library and are valid only during the call. The
 * result is ignored. Runs on the library's listener thread, one command at
 * a time. */
typedef int (*KOBindCommandHandler)(Command *command);

/* What kobind_register returns. Callers may read the identity strings and
 * the names directly; they stay valid, unchanged, for the life of the
 * process (also after kobind_deregister). */
typedef struct KOBindHandle {
    KOSTRING agentUUID;   /* first identity string: the agent's UUID (36 characters) */
    KOSTRING processUUID; /* second identity string: the process's UUID, shared by all agents of the process */
    KOSTRING agentName;
    KOSTRING agentType;
    void *state;          /* private to the library */
} KOBindHandle;

/* One option of the agent's configuration, in the order the daemon sent
 * them. next is NULL at the end of the list. */
typedef struct KOBindConfigEntry {
    KOSTRING type;
    KOSTRING name;
    KOSTRING value;
    struct KOBindConfigEntry *next;
} KOBindConfigEntry;

/* A peer's network address: count bytes at bytes (IPv4: 4 bytes in network
 * order). */
typedef struct KOBindPeerAddress {
    uint8_t count;
    const unsigned char *bytes;
} KOBindPeerAddress;

/* Prepares the library. block is a caller-owned, zeroed 32-byte area that
 * lives as long as the process; the library keeps it for itself. May be
 * called more than once; NULL is accepted. */
KO_EXPORT void kobind_init(void *block);

/* Registers an agent (see the top of this file). agentName and agentType may
 * be NULL (empty). handler may be NULL (commands are then dropped).
 * standalone non-zero: no daemon is involved. Returns the handle, never NULL. The
 * first registration attempt is made before the call returns, so messages
 * sent right after it follow the registration when a daemon is there. */
KO_EXPORT KOBindHandle *kobind_register(const char *agentName, const char *agentType,
                                        KOBindCommandHandler handler, int standalone);

/* Starts delivering commands to the handler (commands that arrived before
 * are delivered first, in order). Calling it again starts nothing new. With
 * wait non-zero the calling thread then blocks until kobind_releaseWait is called
 * (not in standalone mode, and not when called from the handler itself). */
KO_EXPORT void kobind_startListener(KOBindHandle *handle, int wait);

/* Unblocks every thread waiting in kobind_startListener. Harmless when nobody
 * waits: a later wait is not affected. */
KO_EXPORT void kobind_releaseWait(void);

/* Tells the daemon that the agent has gone (CMD_AGENT_INACTIVE, when it is
 * registered), stops the library's threads and removes the agent's pipe.
 * Commands not yet delivered are dropped. Call once, at shutdown; a second
 * call does nothing. May be called from the handler. The handle's strings
 * stay valid; the configuration is released. */
KO_EXPORT void kobind_deregister(KOBindHandle *handle);

/* Delivers a control message to the daemon over the master pipe, in call
 * order with the library's own messages. The caller keeps the message and
 * destroys it afterwards. Dropped (nothing to undo) when the agent is
 * standalone, deregistered or not registered with a daemon: 0 when sent, -1
 * when dropped or failed (last error 114 when the master pipe cannot be
 * opened, 0 when the message cannot be encoded). */
KO_EXPORT int32_t kobind_sendMessage(KOBindHandle *handle, Message *message);

/* The id of this process, as the daemon knows it. */
KO_EXPORT uint32_t kobind_getProcessId(void);

/* The node UUID from the latest configuration ("" before one arrived), the
 * process UUID and the agent UUID. Owned by the library; a returned text
 * stays valid for the life of the process. NULL handle: "". */
KO_EXPORT const char *kobind_getNodeId(KOBindHandle *handle);
KO_EXPORT const char *kobind_getProcessUUID(KOBindHandle *handle);
KO_EXPORT const char *kobind_getAgentUUID(KOBindHandle *handle);

/* The head of the agent's configuration list (latest CMD_AGENT_CONFIGURATION),
 * or NULL when none arrived, it had no options, or the agent has
 * deregistered. Owned by the library; a list stays valid until
 * kobind_deregister, also when a newer configuration replaces it. */
KO_EXPORT KOBindConfigEntry *kobind_getConfiguration(KOBindHandle *handle);

/* Sends the daemon one log entry (CMD_ERROR_STRING: context 0, this process,
 * the agent's name, severity 0-4, messageId, text). NULL texts are sent
 * empty. */
KO_EXPORT void kobind_logMessage(KOBindHandle *handle, uint32_t severity, const char *messageId,
                                 const char *text);

/* Asks the daemon to have a peer agent monitored too
 * (CMD_PEER_MONITOR_REQUEST). kobind_requestPeerMonitor names the peer agent
 * by name in process peerProcessId on the host at address;
 * kobind_requestPeerMonitor2 names it by its agent UUID (peerProcessId 0).
 * Both take over agent (a KOSTRING from ko_createKOSTRING2) and release it,
 * also when nothing is sent. reserved: pass 0. */
KO_EXPORT void kobind_requestPeerMonitor(KOBindHandle *handle, const KOBindPeerAddress *address,
                                         uint32_t peerProcessId, KOSTRING *agent,
                                         int32_t reserved);
KO_EXPORT void kobind_requestPeerMonitor2(KOBindHandle *handle, const KOBindPeerAddress *address,
                                          KOSTRING *agent, int32_t reserved);

/* Marks the end of a standalone agent's start-up. Does nothing else. */
KO_EXPORT void kobind_standaloneDone(void);

/* 1 while the daemon has accepted this agent's registration (the
 * registration was delivered and the daemon has not gone since), else 0. */
KO_EXPORT int32_t kobind_isRegistered(KOBindHandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* KOBIND_H */

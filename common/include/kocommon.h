/* kocommon: the runtime shared by the daemon, its libraries and the agents.
 *
 * Counted strings, the process-wide last-error pair, UUIDs, the allocator,
 * atomics, a recursive mutex, environment and process helpers, the wire
 * message model with its encoder and decoder, and named pipes.
 *
 * Conventions: functions return 0 or a positive value on success and -1 (or
 * another negative value) on failure after setting the last-error pair.
 * Every block a kocommon function allocates is released with ko_free or the
 * kocommon destroy function for its type. Nothing throws.
 */
#ifndef KOCOMMON_H
#define KOCOMMON_H

#include <stddef.h>
#include <stdint.h>

#define KO_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- strings */

/* Counted string: data is null when the string is empty and was made from
 * nothing; otherwise a ko_malloc block of length + 1 bytes ending in NUL. */
typedef struct KOSTRING {
    uint32_t length;
    char *data;
} KOSTRING;

KO_EXPORT void ko_createKOSTRING(KOSTRING *target, const char *text);
KO_EXPORT KOSTRING *ko_createKOSTRING2(const char *text);
KO_EXPORT void ko_createKOSTRING3(KOSTRING *target, const void *bytes, uint32_t count);
KO_EXPORT KOSTRING *ko_createKOSTRING4(const void *bytes, uint32_t count);
/* The target's previous bytes are not released. */
KO_EXPORT void ko_copyKOSTRING(KOSTRING *target, const KOSTRING *source);
/* Frees the bytes of a non-empty string; the record itself is not freed. */
KO_EXPORT void ko_destroyKOSTRING(KOSTRING *string);

/* ------------------------------------------------------------- last error */

/* Major codes of the last-error pair. */
enum {
    KO_ERR_BUFFER_TOO_SMALL = 0,
    KO_ERR_SECURITY = 32,
    KO_ERR_SOCKET_STARTUP = 48,
    KO_ERR_LISTENER_SOCKET = 49,
    KO_ERR_BIND = 50,
    KO_ERR_CONNECT = 53,
    KO_ERR_HOST_LOOKUP = 54,
    KO_ERR_THREAD = 64,
    KO_ERR_LISTEN = 66,
    KO_ERR_RESULT_TOO_LONG = 80,
    KO_ERR_NOT_FOUND = 81,
    KO_ERR_DATAGRAM_RECEIVE = 99,
    KO_ERR_PIPE_CREATE = 112,
    KO_ERR_PIPE_CONNECT = 113,
    KO_ERR_PIPE_OPEN = 114,
    KO_ERR_NO_INSTALL_DIR = 512,
    KO_ERR_CONFIG_OPEN = 513,
    KO_ERR_LOG_OPEN = 514,
    KO_ERR_CONFIG_PARSE = 515
};

/* One process-wide pair (not per thread). Returns major. */
KO_EXPORT uint32_t ko_setLastError(uint32_t major, uint32_t minor);
KO_EXPORT uint32_t ko_getLastErrorMajor(void);
KO_EXPORT uint32_t ko_getLastErrorMinor(void);

/* ------------------------------------------------------------ UUID, memory */

/* Stores a new 36-character lower-case UUID text in target. */
KO_EXPORT void ko_generateUUID(KOSTRING *target);

KO_EXPORT void *ko_malloc(size_t size);
KO_EXPORT void ko_free(void *pointer);

/* ---------------------------------------------------------------- atomics */

/* If *target == *expected stores replacement and returns 1; otherwise
 * stores the current *target into *expected and returns 0. */
KO_EXPORT int32_t ko_atomicCAS(volatile int32_t *target, int32_t *expected, int32_t replacement);
/* Adds delta and returns the new value. */
KO_EXPORT int32_t ko_atomicIncVal(volatile int32_t *target, int32_t delta);
KO_EXPORT int32_t ko_atomicInc(volatile int32_t *target);

/* ------------------------------------------------------------------ mutex */

/* Caller-owned storage for a recursive mutex. */
typedef union ko_mutex_t {
    unsigned char opaque[64];
    uint64_t align;
} ko_mutex_t;

KO_EXPORT void ko_mutexCreate(ko_mutex_t *mutex);
KO_EXPORT void ko_mutexEnter(ko_mutex_t *mutex);
KO_EXPORT void ko_mutexExit(ko_mutex_t *mutex);
KO_EXPORT void ko_mutexDestroy(ko_mutex_t *mutex);

/* ------------------------------------------------------- operating system */

/* Copies the variable's value into buffer (NUL-terminated). Returns its
 * length, the size needed (length + 1) when buffer is too small, or 0 when
 * the variable does not exist. */
KO_EXPORT uint32_t ko_getEnvironmentVariable(const char *name, char *buffer, uint32_t size);

/* 1 when the process exists and has not ended (a zombie has ended), else 0. */
KO_EXPORT int32_t isProcessAlive(uint32_t processId);

/* Makes a kernel object (a named pipe's socket file or a shared-memory
 * object, given by descriptor) usable by every account. 1 on success; 0 with
 * last error major 32 on failure. */
KO_EXPORT int32_t disableAllSecurityOfKernalObject(int handle);

/* --------------------------------------------------------------- messages */

enum {
    KO_MESSAGE_ACKNOWLEDGEMENT = 0,
    KO_MESSAGE_CONTROL = 1
};

#define KO_MESSAGE_MAGIC 0x81778880u
#define KO_MESSAGE_VERSION 0x00000100u
/* The largest message any decoder here accepts; peers that claim more are
 * refused before anything is allocated. */
#define KO_MESSAGE_MAX_LENGTH (64u * 1024u * 1024u)

enum {
    CMD_AUTHENTICATE = 1,
    CMD_AUTHENTICATION_FAILED = 2,
    CMD_AUTHENTICATION_SUCCESSFUL = 3,
    CMD_SECURITY_REQUIRED = 4,
    CMD_LAUNCH_PROCESS = 16,
    CMD_QUERY_PROCESS_LIST = 17,
    CMD_QUERY_AGENT_LIST = 18,
    CMD_REGISTER_AGENT_INTEREST = 19,
    CMD_ATTACH_TO_AGENT = 20,
    CMD_DETACH_FROM_AGENT = 21,
    CMD_START_MONITOR_REMOTE = 22,
    CMD_START_MONITOR_LOCAL = 23,
    CMD_STOP_MONITOR = 24,
    CMD_SET_NV_PAIR = 25,
    CMD_CUSTOM = 26,
    CMD_KILL_PROCESS = 27,
    CMD_QUERY_AGENT_DETAILS = 28,
    CMD_BINARY_CUSTOM = 29,
    CMD_QUERY_PROPERTY_LIST = 30,
    CMD_MANAGE_FILE = 31,
    CMD_PROCESS_LAUNCHED = 32,
    CMD_PROCESS_LIST = 33,
    CMD_AGENT_LIST = 34,
    CMD_AGENT_ACTIVE = 35,
    CMD_AGENT_INACTIVE = 36,
    CMD_ERROR_STRING = 37,
    CMD_AGENT_DETAILS = 40,
    CMD_PROCESS_EXITED = 41,
    CMD_PROPERTY_LIST = 42,
    CMD_QUERY_AGENT_STATE = 43,
    CMD_AGENT_ATTACHED = 44,
    CMD_AGENT_DETACHED = 45,
    CMD_REGISTER_AGENT = 49,
    CMD_AGENT_CONFIGURATION = 50,
    CMD_CONTROLLER_AVAILABLE = 80,
    CMD_CONTROLLER_UNAVAILABLE = 81,
    CMD_PEER_MONITOR_REQUEST = 97,
    CMD_PEER_MONITOR_FORWARD = 98,
    CMD_PEER_UNREACHABLE = 99,
    CMD_FILE_LOCATION = 112
};

/* List members: a count and an array of that many pointers. */
typedef struct KOStringList {
    uint32_t count;
    KOSTRING **data;
} KOStringList;

typedef struct KONumberList {
    uint32_t count;
    uint32_t **data;
} KONumberList;

/* An entry of CMD_PROPERTY_LIST / CMD_AGENT_CONFIGURATION; in memory always
 * type, name, value (the wire order differs between the two tags). */
typedef struct KOEntry {
    KOSTRING type;
    KOSTRING name;
    KOSTRING value;
} KOEntry;

typedef struct KOEntryList {
    uint32_t count;
    KOEntry **data;
} KOEntryList;

/* Member layouts, shared by the tags that carry the same members. */
typedef struct { KOSTRING user; KOSTRING password; } KOCmdAuthenticate;
typedef struct { uint32_t context; } KOCmdContext;
typedef struct { KOSTRING user; } KOCmdUser;
typedef struct { uint32_t mode; uint32_t securePort; } KOCmdSecurityRequired;
typedef struct {
    uint32_t context; uint32_t consoleAddress; uint32_t consolePort;
    KOSTRING executable; KOSTRING arguments; KOSTRING location;
    KOStringList environment; KOStringList agents;
} KOCmdLaunchProcess;
typedef struct { uint32_t context; uint32_t processId; } KOCmdProcess;
typedef struct { uint32_t context; uint32_t processId; KOSTRING agentName; } KOCmdAgent;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName;
    uint32_t ipAddress; uint32_t port;
} KOCmdStartMonitorRemote;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName; KOSTRING bufferName;
} KOCmdStartMonitorLocal;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName;
    KOSTRING type; KOSTRING name; KOSTRING value;
} KOCmdSetNVPair;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName; KOSTRING data;
} KOCmdCustom;
typedef struct {
    uint32_t context; KOSTRING name; KOSTRING type; KOSTRING agentUUID;
} KOCmdQueryPropertyList;
typedef struct { uint32_t context; uint32_t operation; KOSTRING fileName; } KOCmdManageFile;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING processUUID;
    KOSTRING executable; KOSTRING arguments; KOStringList environment;
} KOCmdProcessLaunched;
typedef struct { uint32_t context; KONumberList processIds; } KOCmdProcessList;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING processName; KOStringList agentNames;
} KOCmdAgentList;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING processUUID;
    KOSTRING agentName; KOSTRING agentUUID; KOSTRING agentType;
} KOCmdAgentInfo;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName;
    uint32_t severity; KOSTRING messageId; KOSTRING message;
} KOCmdErrorString;
typedef struct { uint32_t context; KOEntryList entries; } KOCmdPropertyList;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING processUUID;
    KOSTRING agentName; KOSTRING agentUUID; KOSTRING agentType; KOSTRING extra;
} KOCmdRegisterAgent;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING processUUID;
    KOSTRING agentName; KOSTRING agentUUID; KOSTRING agentType; KOSTRING nodeUUID;
    KOEntryList entries;
} KOCmdAgentConfiguration;
typedef struct { KOSTRING agentName; } KOCmdAgentName;
typedef struct {
    uint32_t context; uint32_t processId; KOSTRING agentName; KOSTRING sourceAddress;
    uint32_t peerProcessId; KOSTRING peerAgent; KOSTRING peerAddress;
} KOCmdPeerMonitor;
typedef struct { uint32_t context; uint32_t port; KOSTRING name; } KOCmdFileLocation;

/* One tagged command. A record from ko_addCommandToMessage(.., NULL) can hold
 * any tag's members. */
typedef struct Command {
    uint32_t tag;
    union {
        KOCmdAuthenticate authenticate;                 /* 1 */
        KOCmdContext authentication_failed;             /* 2 */
        KOCmdUser authentication_successful;            /* 3 */
        KOCmdSecurityRequired security_required;        /* 4 */
        KOCmdLaunchProcess launch_process;              /* 16 */
        KOCmdContext query_process_list;                /* 17 */
        KOCmdProcess query_agent_list;                  /* 18 */
        KOCmdAgent register_agent_interest;             /* 19 */
        KOCmdAgent attach;                              /* 20 */
        KOCmdAgent detach;                              /* 21 */
        KOCmdStartMonitorRemote start_monitor_remote;   /* 22 */
        KOCmdStartMonitorLocal start_monitor_local;     /* 23 */
        KOCmdAgent stop_monitor;                        /* 24 */
        KOCmdSetNVPair set_nv_pair;                     /* 25 */
        KOCmdCustom custom;                             /* 26 */
        KOCmdProcess kill_process;                      /* 27 */
        KOCmdAgent query_agent_details;                 /* 28 */
        KOCmdCustom binary_custom;                      /* 29 */
        KOCmdQueryPropertyList query_property_list;     /* 30 */
        KOCmdManageFile manage_file;                    /* 31 */
        KOCmdProcessLaunched process_launched;          /* 32 */
        KOCmdProcessList process_list;                  /* 33 */
        KOCmdAgentList agent_list;                      /* 34 */
        KOCmdAgentInfo agent_active;                    /* 35 */
        KOCmdAgentInfo agent_inactive;                  /* 36 */
        KOCmdErrorString error_string;                  /* 37 */
        KOCmdAgentInfo agent_details;                   /* 40 */
        KOCmdProcess process_exited;                    /* 41 */
        KOCmdPropertyList property_list;                /* 42 */
        KOCmdAgent query_agent_state;                   /* 43 */
        KOCmdAgent agent_attached;                      /* 44 */
        KOCmdAgent agent_detached;                      /* 45 */
        KOCmdRegisterAgent register_agent;              /* 49 */
        KOCmdAgentConfiguration agent_configuration;    /* 50 */
        KOCmdAgentName controller_available;            /* 80 */
        KOCmdAgentName controller_unavailable;          /* 81 */
        KOCmdPeerMonitor peer_monitor;                  /* 97, 98, 99 */
        KOCmdFileLocation file_location;                /* 112 */
    } info;
} Command;

typedef struct KOCommandNode {
    Command *command;
    struct KOCommandNode *next;
    struct KOCommandNode *previous;
} KOCommandNode;

typedef struct Message {
    uint32_t type;
    uint32_t ticket;
    uint32_t length;
    KOSTRING key;
    KOCommandNode *first;
    KOCommandNode *last;
    uint32_t commandCount;
} Message;

/* type 0: acknowledgement; 1: control message (empty key, no commands,
 * length 20). Any other type: NULL. */
KO_EXPORT Message *ko_createMessage(uint32_t type, uint32_t ticket);
/* Appends command (or, when NULL, a new uninitialised record) and returns it.
 * With a NULL message only returns the (possibly new) command. The message
 * must come from ko_createMessage or the decoder (never a caller's own
 * record): its first node lives in the message's block. */
KO_EXPORT Command *ko_addCommandToMessage(Message *message, Command *command);
/* Computes, stores in message->length and returns the encoded size. */
KO_EXPORT uint32_t ko_determineMessageLength(Message *message);
/* Encodes the message (length as stored); returns the bytes written or -1
 * with last error 0/0 when the buffer cannot hold the header parts. */
KO_EXPORT int32_t ko_writeMessageToBuffer(void *buffer, uint32_t size, const Message *message);
/* Decodes one message starting at buffer, bounded by its own length field.
 * NULL for anything malformed. */
KO_EXPORT Message *ko_readMessageFromBuffer(const void *buffer);
/* Decodes one message from at most available bytes. NULL for anything
 * malformed, running past the message's length, or whose length is more
 * than available (an incomplete message). */
KO_EXPORT Message *ko_readMessageFromBufferBounded(const void *buffer, uint32_t available);
/* Frees the message and its nodes; with deep non-zero also every command and
 * everything the commands hold. */
KO_EXPORT void ko_destroyMessage(Message *message, int32_t deep);
/* Frees what a command holds according to its tag, then the command. */
KO_EXPORT void ko_destroyCommand(Command *command);
/* The tag's name ("CMD_CUSTOM"), or NULL for a tag without a name. */
KO_EXPORT const char *ko_commandName(uint32_t tag);

/* ------------------------------------------------------------------ pipes */

typedef int KO_PIPE;
#define KO_INVALID_PIPE (-1)

/* Server end of <pipe dir>/QDXAC/<name>; -1 with major 112 on failure. */
KO_EXPORT KO_PIPE ko_createNamedPipe(const char *name);
/* Waits for a client; 1 when one is connected, 0 with major 113 on failure. */
KO_EXPORT int32_t ko_connectToNamedPipe(KO_PIPE *handle);
/* Serves several clients at once: waits for the next client and stores a
 * handle of its own connection in *client (read it with ko_readFromNamedPipe,
 * close it with ko_closeNamedPipe). 1 on success, 0 with major 113. From
 * its first call on, the pipe no longer limits itself to one client; do not
 * mix it with ko_connectToNamedPipe on one pipe. */
KO_EXPORT int32_t ko_acceptNamedPipeClient(KO_PIPE handle, KO_PIPE *client);
/* Drops the connected client so the next one can be accepted. Non-zero on success. */
KO_EXPORT int32_t ko_disconnectFromNamedPipe(KO_PIPE handle);
/* Client end, for writing; waits up to 3000 ms for a busy pipe. -1 with major 114. */
KO_EXPORT KO_PIPE ko_openNamedPipe(const char *name);
/* Closes a server or client end. Returns non-zero on success. */
KO_EXPORT int32_t ko_closeNamedPipe(KO_PIPE handle);
KO_EXPORT int32_t ko_destroyNamedPipe(KO_PIPE handle);
/* Reads at most size - offset bytes into buffer + offset; returns the count
 * (0 when the writer has gone) or -1. */
KO_EXPORT int32_t ko_readFromNamedPipe(KO_PIPE handle, void *buffer, uint32_t offset,
                                       uint32_t size, uint32_t *bytesRead);
/* Writes size - offset bytes from buffer + offset (all of them, unless the
 * pipe fails); returns the count or -1. */
KO_EXPORT int32_t ko_writeToNamedPipe(KO_PIPE handle, const void *buffer, uint32_t offset,
                                      uint32_t size, uint32_t *bytesWritten);
/* The user id of the process connected to a server end; 1 on success, 0
 * when no client is connected (the last error is not changed). */
KO_EXPORT int32_t ko_getNamedPipeClientUser(KO_PIPE handle, uint32_t *userId);
/* The user id owning the pipe of that name (the account of its creator);
 * 1 on success, 0 when there is no such pipe (last error unchanged). */
KO_EXPORT int32_t ko_getNamedPipeOwner(const char *name, uint32_t *userId);
/* Anonymous pipe; 1 on success, 0 (both ends 0) with major 112 on failure. */
KO_EXPORT int32_t ko_createPipe(KO_PIPE *readEnd, KO_PIPE *writeEnd);

#ifdef __cplusplus
}
#endif

#endif /* KOCOMMON_H */

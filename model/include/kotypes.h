/* kotypes: the daemon's in-memory model.
 *
 * Three groups of plain records and the free functions that build, link,
 * find, move and destroy them:
 *  - the run-time registry: processes, the agents inside them (an active and
 *    a waiting list per process) and the remote clients with the agents each
 *    has attached;
 *  - the configuration model rooted in one AgentControllerConfiguration;
 *  - the host access list (ordered allow and deny rules).
 *
 * Lists are doubly linked lists of separately allocated nodes, appended at
 * the tail; lookups walk from the first node and return the first match.
 * Name and UUID comparisons are exact, case-sensitive byte comparisons.
 * Every block is allocated with ko_malloc and every text is a KOSTRING.
 * Ownership: the model frees every text, text pointer (KOSTRING*) and
 * string list that its records hold when a record is destroyed or
 * released, with ko_free; callers store only kocommon allocations there
 * (ko_createKOSTRING, ko_createKOSTRING2, ko_copyKOSTRING, ko_malloc).
 * Connection records of client connections belong to the daemon; only the
 * agents' own connection records are created and freed here.
 *
 * Thread safety: kotypes takes no locks. The daemon holds the registry lock
 * (the `lock` field of ProcessList) around every call that reads or changes
 * the registry; the configuration model and the host list are built on one
 * thread and only read afterwards, so concurrent readers are safe.
 * ko_checkHost may run on any thread while others read the model.
 *
 * Functions do not set the last error unless their comment says so.
 */
#ifndef KOTYPES_H
#define KOTYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ connections */

/* How bytes move on a Connection. */
#define KO_MEDIUM_SOCKET 1      /* TCP socket */
#define KO_MEDIUM_AGENT_PIPE 2  /* an agent's named pipe, kept open */
#define KO_MEDIUM_MASTER_PIPE 3 /* the master pipe, or an agent pipe opened per write */
#define KO_MEDIUM_SSL_SOCKET 4
#define KO_MEDIUM_JAVA_SOCKET 5 /* a Java connection object in the embedded VM */

struct ServerContext; /* the daemon's listener/pipe context, defined by the daemon */
struct Connection;

/* Receives each complete message that arrives on a connection. */
typedef void (*KOMessageHandler)(Message *message, struct Connection *connection);

/* One connection of the daemon (client socket, Java-socket client, agent
 * pipe, master pipe, outgoing peer socket). The agent entries' connection
 * records are of this type too. */
typedef struct Connection {
    int32_t medium;           /* KO_MEDIUM_* */
    intptr_t handle;          /* descriptor (media 1-4) or the Java object's global reference (5); -1 = not open */
    void *owner;              /* ClientEntry* for client connections, AgentEntry* for pipe connections */
    struct ServerContext *server;
    KOMessageHandler handler;
} Connection;

/* --------------------------------------------------------------- registry */

struct ProcessEntry;
struct AgentEntry;
struct ClientEntry;
struct ProcessList;
struct AgentList;
struct OptionList;

typedef struct ProcessListNode {
    struct ProcessEntry *entry;
    struct ProcessListNode *next;
    struct ProcessListNode *previous;
    struct ProcessList *list; /* the list that owns this node */
} ProcessListNode;

typedef struct ProcessList {
    uint16_t processCount;
    ko_mutex_t lock; /* the registry lock: never touched by kotypes */
    ProcessListNode *first;
    ProcessListNode *last;
} ProcessList;

typedef struct AgentListNode {
    struct AgentEntry *entry;
    struct AgentListNode *next;
    struct AgentListNode *previous;
    struct AgentList *list; /* the list head that owns this node */
} AgentListNode;

/* A list of agents: a process's active or waiting agents, a client's
 * attached agents, or a configuration's configured agents. */
typedef struct AgentList {
    AgentListNode *first;
    AgentListNode *last;
} AgentList;

typedef struct Option {
    KOSTRING type;
    KOSTRING name;
    KOSTRING value;
} Option;

typedef struct OptionListNode {
    Option *option;
    struct OptionListNode *next;
    struct OptionListNode *previous;
} OptionListNode;

typedef struct OptionList {
    OptionListNode *first;
    OptionListNode *last;
} OptionList;

typedef struct ProcessEntry {
    uint32_t processId;        /* set by the caller */
    uint32_t announcedByAgent; /* daemon-owned: 1 when known through an agent's registration */
    KOSTRING processUUID;      /* generated at creation */
    uint16_t activeAgentCount;
    uint16_t waitingAgentCount;
    KOSTRING executable;       /* empty at creation; the daemon stores the launched executable */
    AgentList activeAgents;    /* registered and running */
    AgentList waitingAgents;   /* expected by a client, or deregistered */
    ProcessListNode *node;     /* this process's node in the ProcessList */
    int consoleSocket;         /* console connection of a launched process; -1 when none */
} ProcessEntry;

/* An agent of the registry, or (configuration role) a configured agent, of
 * which only agentName, agentType, dataChannelSize, headless, optionCount,
 * options and logFile are used. */
typedef struct AgentEntry {
    uint32_t attached;        /* 1 while a client is attached */
    uint32_t monitoring;      /* daemon-owned */
    uint32_t dataChannelOpen; /* daemon-owned */
    uint32_t clientContext;   /* context of the request that attached or expects the agent */
    struct ClientEntry *client;         /* attached client, null when none */
    struct ClientEntry *previousClient; /* client from which the agent was last detached */
    Connection *connection;   /* medium 2, handle -1, owner = this agent at creation */
    KOSTRING agentName;
    KOSTRING agentUUID;
    KOSTRING agentType;
    uint32_t dataChannelSize; /* configuration: requested data-channel size in bytes (0 = default) */
    ProcessEntry *process;    /* owning process (registry role) */
    AgentListNode *node;      /* node in the process's active or waiting list (or the configuration's agents) */
    uint32_t headless;        /* configuration: 1 = start without a client */
    uint32_t optionCount;     /* configuration */
    OptionList options;       /* configuration */
    KOSTRING logFile;         /* configuration: file receiving the agent's data */
    void *dataChannel;        /* daemon-owned shared-memory channel */
} AgentEntry;

typedef struct ClientEntry {
    uint32_t authenticated; /* 1 after a successful authentication */
    Connection *connection; /* the daemon's connection record of the client */
    AgentList attachedAgents;
} ClientEntry;

typedef struct ClientListNode {
    ClientEntry *client;
    struct ClientListNode *next;
    struct ClientListNode *previous;
} ClientListNode;

typedef struct ClientList {
    ClientListNode *first;
    ClientListNode *last;
} ClientList;

/* ------------------------------------------------------ host access list */

#define KO_NETWORK_ALL 0   /* every host */
#define KO_NETWORK_LOCAL 1 /* this host's own addresses */
#define KO_NETWORK_NET 4   /* network and mask */
#define KO_NETWORK_HOST 5  /* host name */

typedef struct NetworkRule {
    uint32_t allow; /* 1 = allow, 0 = deny */
    uint32_t kind;  /* KO_NETWORK_* (other values never match) */
    union {
        uint8_t net[4];  /* kind 4: network octets in dotted order */
        char *hostName;  /* kind 5: NUL-terminated host name */
    };
    uint8_t mask[4];     /* kind 4: mask octets in dotted order */
} NetworkRule;

typedef struct NetworkListNode {
    NetworkRule *rule;
    struct NetworkListNode *next;
    struct NetworkListNode *previous;
} NetworkListNode;

typedef struct NetworkList {
    NetworkListNode *first;
    NetworkListNode *last;
} NetworkList;

/* ---------------------------------------------------- configuration model */

#define KO_POSITION_PREPEND 0
#define KO_POSITION_APPEND 1
#define KO_POSITION_REPLACE 2

#define KO_AUTHENTICATION_DENY 0
#define KO_AUTHENTICATION_OS 1
#define KO_AUTHENTICATION_MODULE 2

typedef struct Variable {
    KOSTRING name;
    KOSTRING value;
    uint32_t position; /* KO_POSITION_* */
} Variable;

typedef struct VariableListNode {
    Variable *variable;
    struct VariableListNode *next;
    struct VariableListNode *previous;
} VariableListNode;

typedef struct VariableList {
    VariableListNode *first;
    VariableListNode *last;
    KOSTRING *base; /* configuration whose variables are applied first; null when none */
} VariableList;

typedef struct Parameter {
    KOSTRING value;
    uint32_t position; /* KO_POSITION_* */
} Parameter;

typedef struct ParameterListNode {
    Parameter *parameter;
    struct ParameterListNode *next;
    struct ParameterListNode *previous;
} ParameterListNode;

typedef struct ParameterList {
    ParameterListNode *first;
    ParameterListNode *last;
} ParameterList;

typedef struct Application {
    KOSTRING executable;
    KOSTRING path;
    KOSTRING location;
    VariableList *variables;
    ParameterList *parameters;
    KOSTRING *extra; /* null unless set by the caller; copied along by duplication */
} Application;

typedef struct ApplicationListNode {
    Application *application;
    struct ApplicationListNode *next;
    struct ApplicationListNode *previous;
} ApplicationListNode;

typedef struct ApplicationList {
    ApplicationListNode *first;
    ApplicationListNode *last;
    uint16_t count;
} ApplicationList;

typedef struct Service {
    KOSTRING name;
    KOSTRING path;
    OptionList *options;
} Service;

typedef struct ServiceListNode {
    Service *service;
    struct ServiceListNode *next;
    struct ServiceListNode *previous;
} ServiceListNode;

typedef struct ServiceList {
    ServiceListNode *first;
    ServiceListNode *last;
} ServiceList;

typedef struct Configuration {
    KOSTRING name;
    VariableList *variables;
    ApplicationList *applications;
    AgentList *agents; /* AgentEntry records in their configuration role */
    ServiceList *services;
} Configuration;

typedef struct ConfigurationListNode {
    Configuration *configuration;
    struct ConfigurationListNode *next;
    struct ConfigurationListNode *previous;
} ConfigurationListNode;

typedef struct ConfigurationList {
    ConfigurationListNode *first;
    ConfigurationListNode *last;
} ConfigurationList;

typedef struct User {
    KOSTRING name;
    uint32_t authenticationType; /* KO_AUTHENTICATION_* */
    KOSTRING modulePath;
} User;

typedef struct UserListNode {
    User *user;
    struct UserListNode *next;
    struct UserListNode *previous;
} UserListNode;

/* The configured users, or a group's members (nodes pointing at users). */
typedef struct UserList {
    UserListNode *first;
    UserListNode *last;
} UserList;

typedef struct Group {
    KOSTRING name;
    UserList members;
} Group;

typedef struct GroupListNode {
    Group *group;
    struct GroupListNode *next;
    struct GroupListNode *previous;
} GroupListNode;

typedef struct GroupList {
    GroupListNode *first;
    GroupListNode *last;
} GroupList;

typedef struct SecurityConfiguration {
    KOSTRING provider;
    KOSTRING keystoreManager;
    KOStringList cipherSuites;
    KOStringList protocols;
    KOSTRING keystore;
    KOSTRING keystorePassword; /* never logged */
    KOSTRING serverAlias;
    uint32_t clientAuthenticate;
    uint32_t aclEnabled;
} SecurityConfiguration;

typedef struct AgentControllerConfiguration {
    UserList users;
    GroupList groups;
    NetworkList *hosts;          /* host access list */
    KOSTRING nodeUUID;
    KOSTRING *version;
    uint32_t port;               /* default 10002 */
    uint32_t securedPort;        /* default 10003 */
    uint32_t filePort;           /* default 10005 */
    uint32_t aclEnabled;         /* 1 = clients must authenticate */
    uint32_t securityEnabled;    /* 1 = a complete Security element was read */
    SecurityConfiguration *security;
    KOSTRING jvm;
    ConfigurationList *configurations;
    Configuration *activeConfiguration;
    uint32_t loggingLevel;       /* default 3 */
    uint32_t loggingDetail;
    KOSTRING *loggingDirectory;
    uint32_t globalOptionCount;
    OptionList globalOptions;
    KOSTRING *pluginPath;
    KOSTRING *processPolling;
} AgentControllerConfiguration;

/* =============================================================== registry */

/* New empty process list (count 0); the lock storage is left for the caller.
 * Null when memory runs out. */
KO_EXPORT ProcessList *ko_processListCreate(void);
/* Destroys every process in the list (ko_processDestroy) and frees the list.
 * The lock is not touched: the caller destroys it first. Null is ignored. */
KO_EXPORT void ko_processListDestroy(ProcessList *list);

/* New empty list heads (first and last null). Null when memory runs out.
 * Free them with ko_free (a client list) or ko_destroyNetworkList. */
KO_EXPORT ClientList *ko_clientListCreate(void);
KO_EXPORT NetworkList *ko_createNetworkList(void);

/* New client entry with every field zero. Null when memory runs out. */
KO_EXPORT ClientEntry *ko_clientCreate(void);
/* Discards a client entry: every agent attached to it is detached (client
 * null, attached 0) and frees its list nodes; when processes is given,
 * every agent there whose client or previousClient is this client has that
 * pointer cleared, so no agent is left pointing at the freed entry. The
 * client's connection record is not freed. Null client is ignored. */
KO_EXPORT void ko_clientDestroy(ProcessList *processes, ClientEntry *client);

/* Appends a new process (UUID generated, counts and lists empty, empty
 * executable, consoleSocket -1, other fields 0) and increments processCount.
 * Null for a null list, when the list already holds 65535 processes (the
 * count is 16-bit) or when memory runs out. */
KO_EXPORT ProcessEntry *ko_processCreate(ProcessList *list);
/* First process with that identifier, or null. */
KO_EXPORT ProcessEntry *ko_processFind(ProcessList *list, uint32_t processId);
/* Unlinks the process (processCount - 1), destroys both agent lists and
 * frees the entry and its node. Null is ignored. */
KO_EXPORT void ko_processDestroy(ProcessEntry *process);
/* Destroys every agent of the list: texts, options, connection record,
 * its node in a client's attached list, the agent and its node. The list is
 * left empty (and, when it is a process's list, that count becomes 0). */
KO_EXPORT void ko_deleteAgentList(AgentList *list);

/* New agent of the process, in its active list (active non-zero) or waiting
 * list, with its connection record (medium 2, handle -1, owner the agent).
 * The count of that list grows by one. Null for a null process, when the
 * process already holds 65535 agents in its two lists together (the counts
 * are 16-bit) or when memory runs out. */
KO_EXPORT AgentEntry *ko_agentCreate(ProcessEntry *process, int32_t active);
/* Agent of that name in the process's active (active non-zero) or waiting
 * list, or null. */
KO_EXPORT AgentEntry *ko_agentFindByProcess(ProcessEntry *process, const KOSTRING *name, int32_t active);
/* Agent of that UUID in the active (or waiting) lists of all processes, in
 * list order, or null. */
KO_EXPORT AgentEntry *ko_agentFindByUUID(ProcessList *list, const KOSTRING *uuid, int32_t active);
/* Moves a waiting agent to the end of the active list (counts follow);
 * does nothing when the agent is not waiting. */
KO_EXPORT void ko_agentMakeActive(AgentEntry *agent);
/* Moves an active agent to the end of the waiting list (counts follow);
 * does nothing when the agent is not active. */
KO_EXPORT void ko_agentMakeInactive(AgentEntry *agent);
/* Unlinks the agent from its list (the process's counts are not changed),
 * removes it from an attached client's list and frees it with its texts,
 * options, connection record and node. Null is ignored. */
KO_EXPORT void ko_agentDestroy(AgentEntry *agent);

/* Attaches the agent to the client: agent.client = client, previousClient
 * null, attached 1, and a node for the agent in the client's attachedAgents
 * (an agent appears there at most once: an existing node is reused, and an
 * agent attached to another client leaves that client's list first).
 * Returns the node, or null for null arguments or when memory runs out. */
KO_EXPORT AgentListNode *ko_connectAgentToClient(AgentEntry *agent, ClientEntry *client);
/* Detaches: previousClient = client, client null, attached 0, and the
 * client's node for the agent (if any) is removed and freed. */
KO_EXPORT void ko_disconnectAgentFromClient(AgentEntry *agent, ClientEntry *client);

/* ==================================================== configuration model */

/* Constructors return the new record appended to the owner; with a null
 * owner (or when memory runs out) nothing is allocated and null is returned. */

/* New empty configurations list head. Null when memory runs out. */
KO_EXPORT ConfigurationList *ko_createConfigurationList(void);
/* Frees everything the root holds (users, groups, host list, texts,
 * security settings, configurations with their applications, agents,
 * services and variables, global options) and leaves those fields zero;
 * the root record itself is not freed. Null is ignored. */
KO_EXPORT void ko_releaseAgentControllerConfiguration(AgentControllerConfiguration *root);

/* The configuration of that name; when there is none one is created (name
 * copied, empty lists, base null) and appended. Null for a null list. */
KO_EXPORT Configuration *ko_getConfigurationByName(ConfigurationList *list, const KOSTRING *name);
/* Unlinks and frees the node of the first configuration of that name; the
 * record itself stays allocated. Nothing when absent or list is null. */
KO_EXPORT void ko_removeConfigurationByName(ConfigurationList *list, const KOSTRING *name);
/* Does nothing. */
KO_EXPORT void ko_removeConfiguration(Configuration *configuration);

KO_EXPORT Variable *ko_addConfigurationVariable(Configuration *configuration);
/* New application with empty texts and lists, extra null; count + 1. */
KO_EXPORT Application *ko_addApplication(Configuration *configuration);
KO_EXPORT Variable *ko_addApplicationVariable(Application *application);
KO_EXPORT Parameter *ko_addApplicationParameter(Application *application);
/* Application of that executable in the configuration, or null. */
KO_EXPORT Application *ko_findApplication(Configuration *configuration, const KOSTRING *executable);
/* ko_findApplication on the root's active configuration. */
KO_EXPORT Application *ko_applicationFind(AgentControllerConfiguration *root, const KOSTRING *executable);
/* Deep copy belonging to no configuration (texts, extra, parameters and
 * variables with their positions, in order); release it with
 * ko_removeApplication. Null for null or when memory runs out. */
KO_EXPORT Application *ko_copyApplication(const Application *application);
KO_EXPORT Application *ko_applicationDuplicate(const Application *application);
/* Frees an application that belongs to no configuration and everything it
 * holds. It does not unlink the application from a configuration. */
KO_EXPORT void ko_removeApplication(Application *application);

/* New configured agent: empty texts, optionCount 0, empty options. */
KO_EXPORT AgentEntry *ko_addAgent(Configuration *configuration);
KO_EXPORT AgentEntry *ko_findAgent(Configuration *configuration, const KOSTRING *name);
/* Null for a null name or a name with no text; else ko_findAgent on the
 * root's active configuration (null while none is active). */
KO_EXPORT AgentEntry *ko_getActiveAgentConfiguration(AgentControllerConfiguration *root, const KOSTRING *name);

/* New service with empty name and path and an empty option list. */
KO_EXPORT Service *ko_addService(Configuration *configuration);
/* New option of the agent; optionCount + 1. */
KO_EXPORT Option *ko_addAgentOption(AgentEntry *agent);
KO_EXPORT Option *ko_addServiceOption(Service *service);
/* New global option of the root; globalOptionCount + 1. */
KO_EXPORT Option *ko_addGlobalOption(AgentControllerConfiguration *root);
/* Number of nodes in the list (0 for null). */
KO_EXPORT uint32_t ko_getOptionCount(const OptionList *list);

/* New user of the root, every field zero. */
KO_EXPORT User *ko_addUser(AgentControllerConfiguration *root);
/* First user of that name (NUL-terminated), or null. */
KO_EXPORT User *ko_getUser(AgentControllerConfiguration *root, const char *name);
/* New group of the root, every field zero. */
KO_EXPORT Group *ko_groupCreate(AgentControllerConfiguration *root);
KO_EXPORT Group *ko_getGroup(AgentControllerConfiguration *root, const KOSTRING *name);
/* Appends a node pointing at the user (the user is not copied). */
KO_EXPORT void ko_addMemberToGroup(Group *group, User *user);
/* 1 when a member user has that name, else 0. */
KO_EXPORT int32_t ko_isMemberOfGroup(const Group *group, const KOSTRING *name);

/* ======================================================= host access list */

/* Appends a rule and returns the list.
 *  kind 0, 1: the texts are not used;
 *  kind 4: first = network, second = mask, each four dot-separated decimal
 *          numbers 0-255;
 *  kind 5: first = host name; a text beginning with a digit is an address
 *          and becomes a kind 4 rule with mask 255.255.255.255;
 *  other kinds: stored without address data (never match).
 * A network, mask or address that is not four dot-separated numbers 0-255,
 * or an empty host name, is refused: nothing is added, null is returned and
 * the last error is set (major KO_ERR_HOST_LOOKUP, minor EINVAL). Null for
 * a null list or when memory runs out. */
KO_EXPORT NetworkList *ko_addNetwork(NetworkList *list, int32_t allow, int32_t kind,
                                     const char *first, const char *second);
/* Walks the rules in order: 1 for the first matching allow rule, 0 for the
 * first matching deny rule, 0 when none matches. clientAddress: the peer's
 * four IPv4 octets in network order. Lookups that fail make a rule not
 * match. Safe to call from several threads on a list that is not changing. */
KO_EXPORT int32_t ko_checkHost(const NetworkList *list, const uint8_t *clientAddress);
/* Frees the list, its nodes and rules. Null is ignored. */
KO_EXPORT void ko_destroyNetworkList(NetworkList *list);

#ifdef __cplusplus
}
#endif

#endif /* KOTYPES_H */

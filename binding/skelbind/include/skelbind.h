/* skelbind: logging agents for native programs, and the natives of the Java
 * class org.vantor.quillet.internal.execution.remote.RemoteComponentSkeleton
 * (agents written in Java).
 *
 * A native program registers a logging agent by name and type. The library
 * registers it with the local agent controller daemon through kobind and
 * answers the controller's monitoring commands itself: when a client starts
 * monitoring the agent, the library attaches to the data channel the
 * controller names; when it stops, the library lets go of it. While the
 * agent is monitored, logAgent_logMessage writes units to that channel
 * through kotransport; at other times it writes nothing. Every other
 * command of the controller is ignored for agents of this interface.
 *
 * Agents of the same name in one process are one agent: registering a name
 * that is registered already returns the same record.
 *
 * All functions are thread-safe. Strings are NUL-terminated.
 */
#ifndef SKELBIND_H
#define SKELBIND_H

#include <stdint.h>

#include "kobind.h"
#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One registered agent; private to the library. Records are never freed:
 * a pointer stays usable (as "not registered") after deregistration. */
typedef struct LogAgent LogAgent;

/* Registers a logging agent named name (case-sensitive) of type type (NULL
 * is taken as empty) with the local daemon and starts receiving its
 * commands. When no daemon is there yet, the registration is made as soon
 * as one appears. Returns the agent's record, or NULL when name is NULL or
 * memory is exhausted. */
KO_EXPORT LogAgent *logAgent_registerAgent(const char *name, const char *type);

/* Writes length bytes of data as one unit of dataKind (0 bytes, 1 UTF-8
 * text, 2 UTF-16 text) to the agent's data channel, while the agent is
 * monitored. More than 65535 bytes go as several units in order, cut at
 * character boundaries for the text kinds. Returns 0 when written, 1 when
 * the agent is not monitored or not registered (nothing is written), -1
 * when the channel refused the data (the last error is kotransport's). */
KO_EXPORT int32_t logAgent_logMessage(LogAgent *agent, const void *data, uint32_t length,
                                      uint32_t dataKind);

/* Lets go of the agent's data channel, tells the daemon the agent has gone
 * and marks the record not registered. A second call does nothing. */
KO_EXPORT void logAgent_deregisterAgent(LogAgent *agent);

/* The decimal text of this process's id (as kobind_getProcessId), in a new
 * KOSTRING; release it with ko_destroyKOSTRING and ko_free. */
KO_EXPORT KOSTRING *logAgent_getCurrentProcessId(void);

/* The calling thread's system id (gettid). */
KO_EXPORT uint32_t logAgent_getCurrentThreadId(void);

/* 1 while the agent is registered and monitored (logAgent_logMessage then
 * writes), else 0. */
KO_EXPORT int32_t logAgent_isLogging(LogAgent *agent);

/* The agent's kobind handle (for kobind_sendMessage, kobind_logMessage and
 * the identity strings), or NULL when it is not registered. */
KO_EXPORT KOBindHandle *logAgent_getBinding(LogAgent *agent);

#ifdef __cplusplus
}
#endif

#endif /* SKELBIND_H */

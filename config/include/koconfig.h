/* koconfig: the configuration processor of the agent controller daemon.
 *
 * The service log (servicelog.log), the reader of serviceconfig.xml and of
 * the plug-ins' pluginconfig.xml, and the start-up that turns a
 * configuration directory into the process-wide AgentControllerConfiguration
 * and applies the active configuration to the process environment.
 *
 * Conventions: functions return 0 on success and -1 on failure after setting
 * the last-error pair (kocommon). Nothing throws.
 */
#ifndef KOCONFIG_H
#define KOCONFIG_H

#include <stdarg.h>
#include <stdint.h>

#include "kocommon.h"
#include "kotypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Severities of service log records. */
enum {
    KO_LOG_DEBUG = 0,
    KO_LOG_INFORMATION = 1,
    KO_LOG_WARNING = 2,
    KO_LOG_SEVERE = 3
};

/* Appends one record to the service log when severity is at least the log
 * level and format is not null: the local time, the severity, the message
 * expanded from the printf-style format (with & < > " written as entities
 * and control characters other than tab removed, so a message cannot forge
 * records) and, when the configuration asks for high detail, file and line.
 * Then, whether or not a record was added, writes everything pending to
 * servicelog.log when it is open. Records logged before the file is open
 * stay in memory and are written, in order, when it opens. Each record is
 * one line. Pass outside text as an argument ("%s"), never as the format.
 * Does not set the last error. Thread-safe: records never interleave.
 * Usable at any time, also before the service start. */
KO_EXPORT void ko_logServiceMessage(const char *file, int32_t line, int32_t severity,
                                    const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* ko_logServiceMessage with a va_list, for callers that wrap it. */
KO_EXPORT void ko_logServiceMessageV(const char *file, int32_t line, int32_t severity,
                                     const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

/* Releases the previous process-wide root record (the record only) and
 * makes a new one with the defaults (port 10002, securedPort 10003,
 * filePort 10005, loggingLevel 3, loggingDetail 0, empty host list and
 * configuration list). Returns it. Not thread-safe: call during start-up. */
KO_EXPORT AgentControllerConfiguration *ko_newAgentControllerConfiguration(void);

/* The process-wide root record, null before the first
 * ko_newAgentControllerConfiguration. */
KO_EXPORT AgentControllerConfiguration *ko_getAgentControllerConfiguration(void);

/* Returns size unchanged: this host imposes no system maximum on shared
 * memory for data channels. */
KO_EXPORT uint32_t ko_validateSystemShmMax(uint32_t size);

/* Reads <configurationDirectory>/serviceconfig.xml into the process-wide
 * root (the first two arguments are not used), opens the service log in the
 * configured logging directory (else the configuration directory), loads
 * the plug-ins under the configured plug-in path and applies the active
 * configuration's variables to the process environment.
 * Returns 0 when the service may start, -1 otherwise with the last error:
 * 80 directory name too long, 513 serviceconfig.xml cannot be opened,
 * 515 the file could not be parsed (servicelog.log holds the parser's
 * diagnostic with file, line and column), or 514 when, after a parse
 * failure, servicelog.log could not be opened either. A log that cannot be
 * opened after a good parse sets 514 but the start succeeds (records stay in
 * memory). Not thread-safe: the daemon calls it once, before its threads. */
KO_EXPORT int32_t ko_processServiceStartConfiguration(AgentControllerConfiguration *root,
                                                      NetworkList *hosts,
                                                      const char *configurationDirectory);

/* Logs SEVERE "Service stopped successfuly" and closes servicelog.log;
 * later records stay in memory. Returns 0. Thread-safe. */
KO_EXPORT int32_t ko_processServiceStopConfiguration(void);

#ifdef __cplusplus
}
#endif

#endif /* KOCONFIG_H */

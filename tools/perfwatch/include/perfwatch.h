/* perfwatch's interface to its two libraries.
 *
 * perfwatch loads a resource library (the counters; default libperfsrc.so)
 * and a communications library (the controller; default libqmx.so) by name
 * and resolves the functions below in each. It creates the maps (dcmap.h)
 * and hands the same three to both libraries:
 *
 *   control   the control variables (DC_MONITORING and the others below)
 *   second    for the libraries' own use; perfwatch only clears it while
 *             monitoring is off
 *   expanded  key = a tree entry's parent field; value 1 means the
 *             controller wants that node's children
 *
 * Result entry (DC_CollectionGetResults): one string of two NUL-separated
 * fields, member descriptor and value. Tree entry (DC_CollectionGetTree):
 * six NUL-separated fields, parent ("" for a root), id, name, description,
 * help, type ("0" a plain descriptor, anything else a counter). perfwatch
 * rewrites result and tree strings in place while it reads them, so they
 * must be writable. Result strings and their array stay the library's;
 * tree strings and their array are freed by perfwatch with free().
 */
#ifndef PERFWATCH_H
#define PERFWATCH_H

#include "dcmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control variables and their initial values. */
#define DC_MONITORING "DC_MONITORING"         /* 0; non-zero: send observations each tick */
#define DC_FINISHED "DC_FINISHED"             /* 0; non-zero: leave the loop and shut down */
#define DC_WAITTIME "DC_WAITTIME"             /* 3000; tick period in ms, re-read every tick */
#define DC_TREE_REQUESTED "DC_TREE_REQUESTED" /* 0; non-zero: send the tree at the end of the tick */

/* Communications library. */
typedef void (*DC_SendMessageFn)(const char *buffer, int reserved, int length);
typedef void (*DC_TransferSetAgentNameFn)(const char *name);
typedef int (*DC_TransferStartupFn)(DC_Map *control, DC_Map *second, DC_Map *expanded);
typedef int (*DC_TransferShutdownFn)(void);

/* Resource library. */
typedef const char *(*DC_CollectionGetAgentNameFn)(DC_SendMessageFn send);
typedef void (*DC_CollectionStartupFn)(DC_Map *control, DC_Map *second, DC_Map *expanded);
typedef char **(*DC_CollectionGetResultsFn)(int *count);
typedef char **(*DC_CollectionGetTreeFn)(int *count);
typedef void (*DC_CollectionShutdownFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* PERFWATCH_H */

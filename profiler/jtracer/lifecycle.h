// lifecycle.h: how a trace begins and ends, collection start and stop, the
// VM's initialisation-done and shut-down events, the abort handler, and
// the re-evaluation of filters over the tables.
#pragma once

#include <mutex>

#include "tables.h"

namespace jtracer {

// Begins a trace unless collection is merely stopped (then the current
// trace continues): header, defined bits cleared, triggered reset.
void beginTrace();
// Clears suspended, sets up bursts, clears stopped, enables the events.
void startCollection();
// Sets suspended, disables the collection events, clears every stack.
void stopCollection();
// traceEnd, every collection event off, tables emptied.
void endTrace();
// Empties the tables once the handlers still running (which may hold their
// entries) have finished; if they do not within the handler wait bound, the
// tables are emptied anyway and the removed entries are kept (not freed)
// until a later emptying finds the handlers finished.
void emptyTablesWhenQuiet();

// Held by the initialisation-done handler from its look at the run state
// until init done is set, and by the commands whose action differs before
// and after initialisation done (start, stop, detach, the controller's
// departure). A command that comes while the VM is initialising waits for
// the handler instead of acting on a state the handler has already read:
// a start would otherwise only clear suspended after the handler had
// decided not to begin the trace, and the trace would never begin.
std::mutex &runStateLock();

// The filter records of the trace header (one per rule of each active
// filter, one for a filter without rules).
void writeFilterRecords(ThreadRecord *t);

// Commits the pending filters and, when they changed, refreshes the
// primitive-array classes' verdicts.
bool commitFiltersAndRefresh();
// Sets the primitive-array classes' verdicts from the active filters.
void refreshPrimitiveClasses();
// APPLYFILTERS: commit, then re-evaluate every class, method and object.
void applyFilters();

// Installs the chained abort handler that closes the trace file.
void installAbortHandler();
void removeAbortHandler();

} // namespace jtracer

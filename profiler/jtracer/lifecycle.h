// lifecycle.h: how a trace begins and ends, collection start and stop, the
// VM's initialisation-done and shut-down events, the abort handler, and
// the re-evaluation of filters over the tables.
#pragma once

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
// entries) have finished; if they do not within a few seconds, only the
// defined bits are cleared, so the next trace still defines everything.
void emptyTablesWhenQuiet();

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

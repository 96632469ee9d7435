// events.h: the agent's handling of VM events: the dispatcher installed as
// the interface's notification function, the handler and extension
// tables, the events enabled per trace mode, the find-or-request lookups,
// and the handlers themselves (events_*.cpp).
#pragma once

#include <chrono>

#include <cstdint>
#include <utility>
#include <vector>

#include "ko_jvmpi.h"
#include "tables.h"

namespace jtracer {

// An agent handler: the event, the record of the thread it happened on (the
// agent's own record for events without a thread), whether the agent
// requested it, and the clock ticks at its arrival.
using EventHandler = void (*)(JVMPI_Event *event, ThreadRecord *thread, bool requested, uint64_t timestamp);
// An extension handler: the event and the thread's extension word.
using ExtensionEventHandler = void (*)(JVMPI_Event *event, void **threadWord);

constexpr int kEventTableSize = JVMPI_MAX_EVENT_TYPE_VAL + 1; // 61

// The notification function (JVMPI_Interface::NotifyEvent).
void notifyEvent(JVMPI_Event *event);

// Fills the agent's handler table (every event type the agent handles).
void installEventHandlers();
void setEventHandler(jint type, EventHandler handler);
void setExtensionEventHandler(jint type, ExtensionEventHandler handler);
ExtensionEventHandler extensionEventHandler(jint type);

// The record of the calling thread for env (created when absent); for the
// null environment the agent's own record.
ThreadRecord *threadRecordFor(JNIEnv *env);
// Forgets the calling thread's cached record (its thread ended).
void forgetCachedThread(ThreadRecord *thread);
// Invalidates the cached records of every thread (the tables were rebuilt).
void forgetCachedThreads();

// Enables the collection events of the trace mode (start of collection),
// and disables them (stop; traceEnd also disables the free, move, unload
// and collection events).
void enableCollectionEvents();
void disableCollectionEvents(bool traceEnd);

// Find-or-request: when the id is not in its table the VM is asked to send
// the defining event again (synchronously), then the table is searched
// again. Null when the VM cannot supply it.
IdNode *findOrRequestClass(uintptr_t classId);
IdNode *findOrRequestMethod(jmethodID methodId);
IdNode *findOrRequestObject(uintptr_t objectId, bool disableGc);

// Shadow stacks.
// Rebuilds the thread's stack from the VM's call trace (at most 400
// frames); true when at least one frame was pushed.
bool rebuildStack(ThreadRecord *thread, JNIEnv *env);
// Pops every frame and marks the stack not valid.
void clearStack(ThreadRecord *thread);
// The sampler: counts one entry for every method on the thread's stack as
// the VM's call trace gives it (the thread suspended), without touching the
// thread's own record, which only its thread changes. Returns the frames.
uint32_t countSampledStack(JNIEnv *env);
// The same for a call trace already taken; returns its frames.
uint32_t countSampledTrace(const JVMPI_CallTrace &trace);
// Depth limit of the stack rebuilds and of the sampler's call traces.
inline constexpr jint kMaxCallTraceDepth = 400;
// Every thread discards its shadow stack at its next event (a stop of
// collection); the caller clears its own at once when it has one.
void requestStackClear();
// Discards the thread's shadow stack when a stop came since the thread last
// looked (the dispatcher does at every event, the natives before they read
// their frames); called on the thread itself. Its frames may name entries
// of a trace that has ended.
void dropStaleStack(ThreadRecord *t);

// Marks the calling thread as running a handler for the scope's life (two
// plain stores; see events_quiesce.cpp). The dispatcher and the sampler's
// passes run inside one.
class HandlerScope {
public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    void *record_;
};
// Returns once every handler that other threads were running when it was
// called has finished (handlers that start later see what the caller did
// before); false when that takes longer than bound.
bool waitForHandlers(std::chrono::milliseconds bound);
// A grace period that never blocks: begun once something handlers may hold
// has been made unreachable, over once every handler that any thread (the
// caller's included) was running at its beginning has finished (handlers
// that begin later cannot reach the thing).
struct HandlerGrace {
    std::vector<std::pair<void *, uint32_t>> running; // handler record, its exits then
};
void beginHandlerGrace(HandlerGrace &grace);
bool handlerGraceOver(HandlerGrace &grace);
// How long the end of a trace waits for running handlers before it retires
// the table entries instead of freeing them (default 5 s; tests lower it).
std::chrono::milliseconds handlerWaitBound();
void setHandlerWaitBound(std::chrono::milliseconds bound);

// Called by the Java-callable natives while they hold table entries, inside
// their handler scope (null: nothing; tests hold a native there).
using NativeProbe = void (*)(const char *native);
void setNativeProbe(NativeProbe probe);

// Handlers (events_*.cpp).
void onMethodEntry(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMethodExit(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onObjectAlloc(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onObjectFree(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onObjectMove(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onClassLoad(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
// Returns once no other thread is creating a class's records (the class
// node is in its table before its methods are).
void waitForClassCreation();
void onClassUnload(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onClassLoadHook(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onGcStart(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onGcFinish(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onThreadStart(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onThreadEnd(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onInitDone(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onShutdown(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMonitorContendedEnter(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMonitorContendedEntered(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMonitorWait(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMonitorWaited(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onDataDumpRequest(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);
void onMonitorDump(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);

} // namespace jtracer

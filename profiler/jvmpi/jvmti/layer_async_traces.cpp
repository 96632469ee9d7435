// JVMTI layer: call traces that each thread takes on itself. The sampler
// sends a thread a real-time signal of ours (tgsigqueueinfo, carrying the
// slot and the pass); the handler, on that thread, calls the VM's
// asynchronous call-trace function with its signal context into the slot's
// preallocated frames and marks the slot done. No thread waits for another
// and no safepoint is needed.
//
// A slot's state word holds the pass number and one of free, armed,
// running, done. Only an armed slot of the signal's own pass may be
// written, and a handler claims it first (armed -> running); the sampler
// reads done slots only, and reuses none that is armed or running. A thread
// that is not scheduled in time answers later: its trace is its sample of
// the next pass (one that waited too long is dropped), and it gets no new
// signal while one is on its way. A thread that ends frees its armed slot,
// so that a signal still on its way to it finds nothing to do.
#include "layer_async_traces.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "layer.h"

namespace kojvmpi {

namespace {

constexpr size_t kMaxSlots = 1024; // threads signalled in one pass; more take the JVMTI path
constexpr jint kSlotDepth = 512;   // frames per trace
// How long a pass waits for its threads' answers; those that come later
// are taken at the next pass.
constexpr auto kAnswerWait = std::chrono::milliseconds(2);
// An answer older than this is dropped, and a thread whose signal has been
// on its way this long (it blocks the signal, or is not scheduled) is read
// through JVMTI instead.
constexpr int64_t kStaleNanos = 50'000'000;

enum SlotState : uint64_t { kFree = 0, kArmed = 1, kRunning = 2, kDone = 3 };
constexpr uint64_t word(uint64_t pass, SlotState s) { return pass << 3 | s; }
constexpr SlotState stateOf(uint64_t w) { return static_cast<SlotState>(w & 7); }
constexpr uint64_t passOf(uint64_t w) { return w >> 3; }
// The signal's value: the slot index below, the pass above.
constexpr unsigned kIndexBits = 16;
static_assert(kMaxSlots <= (1u << kIndexBits));

struct Slot {
    std::atomic<uint64_t> state{kFree};
    // Written by the sampler before the slot is armed, read by the handler.
    ThreadInfo *ti = nullptr;
    JNIEnv *env = nullptr;
    pid_t tid = 0;
    jint depth = 0;
    int64_t armedAt = 0; // steady clock, nanoseconds
    AsyncCallTrace trace{};
    AsyncCallFrame frames[kSlotDepth];
};

// Slots are allocated on first need and never freed nor moved: a handler
// may still look at one long after the pass that armed it.
std::atomic<Slot *> g_slots[kMaxSlots];
size_t g_slotCount = 0; // allocated so far (sampler only)
size_t g_cursor = 0;
std::atomic<uint64_t> g_pass{0};
// Bumped by each handler that finished a trace; the sampler sleeps on it.
std::atomic<int> g_answers{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

AsyncCallTraceFn g_asyncTrace = nullptr;
int g_signal = 0;
std::atomic<bool> g_methodIdsWanted{false};
std::atomic<bool> g_broken{false}; // the signal was taken over: no more signals

// Sampler statistics.
std::atomic<uint64_t> g_asyncPasses{0}, g_safepointPasses{0}, g_asyncTraces{0}, g_lateTraces{0}, g_jvmtiTraces{0},
    g_dropped{0};
std::atomic<uint64_t> g_wrongThread{0}; // signals that found their slot meant for another thread

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void wakeSampler() {
    g_answers.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int *>(&g_answers), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Forgets the thread's outstanding slot, if it is still this one.
void releaseThreadSlot(ThreadInfo *ti, int index) {
    if (ti) ti->asyncSlot.compare_exchange_strong(index, -1, std::memory_order_acq_rel);
}

// Async-signal-safe: atomics, the VM's function, futex; nothing allocates
// or locks. Signals of others (no slot value, a stale pass) are ignored.
void onSampleSignal(int, siginfo_t *info, void *context) {
    if (!info || info->si_code != SI_QUEUE) return;
    const int savedErrno = errno;
    const auto value = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
    const size_t index = value & ((uintptr_t{1} << kIndexBits) - 1);
    const uint64_t pass = value >> kIndexBits;
    Slot *slot = index < kMaxSlots ? g_slots[index].load(std::memory_order_acquire) : nullptr;
    if (slot) {
        uint64_t expected = word(pass, kArmed);
        if (slot->state.compare_exchange_strong(expected, word(pass, kRunning), std::memory_order_acq_rel)) {
            AsyncCallTrace &trace = slot->trace;
            trace.env = slot->env;
            trace.frames = slot->frames;
            trace.numFrames = kAsyncWrongThread;
            if (slot->tid == currentTid())
                g_asyncTrace(&trace, slot->depth, context);
            else
                g_wrongThread.fetch_add(1, std::memory_order_relaxed);
            slot->state.store(word(pass, kDone), std::memory_order_release);
            wakeSampler();
        }
    }
    errno = savedErrno;
}

AsyncCallTraceFn findAsyncTraceFunction() {
    // The VM's library: the one holding the JVMTI functions.
    Dl_info where{};
    void *fn = nullptr;
    if (dladdr(reinterpret_cast<void *>(g.jvmti->functions->GetVersionNumber), &where) && where.dli_fname) {
        if (void *lib = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
            fn = dlsym(lib, "AsyncGetCallTrace");
            dlclose(lib);
        }
    }
    if (!fn) fn = dlsym(RTLD_DEFAULT, "AsyncGetCallTrace");
    return reinterpret_cast<AsyncCallTraceFn>(fn);
}

// A real-time signal nobody handles, from the top down. The VM uses none
// and the C library keeps those below SIGRTMIN, but the JDK's network and
// channel libraries install SIGRTMAX - 2 when they load (to wake threads
// blocked in I/O): that one and its neighbours are left alone.
int installSignal() {
    for (int sig = SIGRTMAX - 6; sig >= SIGRTMIN + 4; --sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_sigaction = onSampleSignal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig, &sa, nullptr) == 0) return sig;
    }
    return 0;
}

// Still our handler? Another library may have taken the signal since.
bool signalStillOurs() {
    struct sigaction now {};
    return sigaction(g_signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onSampleSignal;
}

void giveMethodIds(jclass klass) {
    jint n = 0;
    jmethodID *methods = nullptr;
    // Array and primitive classes have no methods; a class not prepared yet
    // gets its ids at its ClassPrepare.
    if (g.jvmti->GetClassMethods(klass, &n, &methods) == JVMTI_ERROR_NONE) freeJvmti(methods);
}

bool setUp(JNIEnv *jni) {
    const char *mode = std::getenv("KO_JVMPI_SAMPLER");
    if (mode && std::strcmp(mode, "safepoint") == 0) return false;
    g_asyncTrace = findAsyncTraceFunction();
    if (!g_asyncTrace) {
        std::fprintf(stderr, "kojvmpi: this VM has no asynchronous call traces; sampling stops all threads per pass\n");
        return false;
    }
    // The VM gives no asynchronous trace while no agent wants class loads.
    if (!check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_LOAD, nullptr),
               "SetEventNotificationMode(ClassLoad)"))
        return false;
    g_signal = installSignal();
    if (!g_signal) {
        std::fprintf(stderr, "kojvmpi: no free real-time signal; sampling stops all threads per pass\n");
        return false;
    }
    // Wanted first, then the classes already there: a class prepared
    // meanwhile is covered by one or the other.
    g_methodIdsWanted.store(true, std::memory_order_seq_cst);
    jint count = 0;
    jclass *classes = nullptr;
    if (check(g.jvmti->GetLoadedClasses(&count, &classes), "GetLoadedClasses")) {
        for (jint i = 0; i < count; ++i) {
            giveMethodIds(classes[i]);
            jni->DeleteLocalRef(classes[i]);
        }
        freeJvmti(classes);
    }
    return true;
}

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A slot the sampler may arm: free, or done for a thread that no longer
// waits for it (it ended).
Slot *freeSlot(size_t &index) {
    for (size_t k = 0; k < g_slotCount; ++k) {
        const size_t i = (g_cursor + k) % g_slotCount;
        Slot *s = g_slots[i].load(std::memory_order_relaxed);
        uint64_t w = s->state.load(std::memory_order_acquire);
        if (stateOf(w) == kDone && (!s->ti || s->ti->asyncSlot.load(std::memory_order_acquire) != static_cast<int>(i)) &&
            s->state.compare_exchange_strong(w, kFree, std::memory_order_acq_rel))
            w = kFree;
        if (w == kFree) {
            index = i;
            g_cursor = i + 1;
            return s;
        }
    }
    if (g_slotCount == kMaxSlots) return nullptr;
    auto *s = new (std::nothrow) Slot;
    if (!s) return nullptr;
    index = g_slotCount++;
    g_slots[index].store(s, std::memory_order_release);
    g_cursor = g_slotCount;
    return s;
}

// What one pass keeps per signalled thread.
struct PassState {
    const AsyncPass *pass;
    uint64_t number;
    int64_t now;
    int *slotOf; // slot armed in this pass, -1 none
    int *late;   // slot answered after an earlier pass, taken in this one; -1 none
    jint *early; // the result when neither (kAsyncNotAsked...)
    size_t armed = 0;
};

// Under the thread lock: the thread cannot end while it is signalled.
void armThread(size_t i, ThreadInfo *ti, void *arg) {
    auto *p = static_cast<PassState *>(arg);
    if (!p->pass->signal[i]) return;
    p->early[i] = kAsyncNotAsked;
    const pid_t tid = ti->tid.load(std::memory_order_relaxed);
    if (tid <= 0) return;
    const int previous = ti->asyncSlot.load(std::memory_order_acquire);
    if (previous >= 0) {
        Slot *s = g_slots[previous].load(std::memory_order_relaxed);
        const SlotState state = stateOf(s->state.load(std::memory_order_acquire));
        if (s->ti == ti && state == kDone) {
            p->late[i] = previous; // its answer to an earlier signal is its sample now
            return;
        }
        if (s->ti == ti && (state == kArmed || state == kRunning)) {
            // None is queued on top of a signal on its way; after a while
            // the thread is read through JVMTI meanwhile.
            if (p->now - s->armedAt < kStaleNanos) {
                p->early[i] = kAsyncDropped;
                g_dropped.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        releaseThreadSlot(ti, previous);
    }
    size_t index = 0;
    Slot *s = freeSlot(index);
    if (!s) return;
    s->ti = ti;
    s->env = ti->env;
    s->tid = tid;
    s->depth = p->pass->depth < kSlotDepth ? p->pass->depth : kSlotDepth;
    s->armedAt = p->now;
    ti->asyncSlot.store(static_cast<int>(index), std::memory_order_release);
    s->state.store(word(p->number, kArmed), std::memory_order_release);
    siginfo_t info{};
    info.si_signo = g_signal;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(p->number << kIndexBits | index));
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, g_signal, &info) != 0) {
        uint64_t w = word(p->number, kArmed);
        releaseThreadSlot(ti, static_cast<int>(index));
        s->state.compare_exchange_strong(w, kFree, std::memory_order_acq_rel);
        return;
    }
    p->slotOf[i] = static_cast<int>(index);
    ++p->armed;
}

bool answered(uint64_t w, uint64_t pass) { return w != word(pass, kArmed) && w != word(pass, kRunning); }

void waitForAnswers(const PassState &p, std::chrono::steady_clock::time_point deadline) {
    const size_t count = p.pass->count;
    for (;;) {
        const int seen = g_answers.load(std::memory_order_acquire);
        bool all = true;
        for (size_t i = 0; i < count && all; ++i)
            if (p.slotOf[i] >= 0)
                all = answered(g_slots[p.slotOf[i]].load(std::memory_order_relaxed)->state.load(std::memory_order_acquire),
                               p.number);
        const auto now = std::chrono::steady_clock::now();
        if (all || now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        timespec timeout{0, static_cast<long>(left)};
        syscall(SYS_futex, reinterpret_cast<int *>(&g_answers), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
    }
}

// Hands a done slot's trace to the caller and frees the slot.
void takeAnswer(const AsyncPass &pass, size_t i, int index, bool fresh, jint weight) {
    Slot *s = g_slots[index].load(std::memory_order_relaxed);
    AsyncCallTrace result{pass.envs[i], kAsyncDropped, nullptr};
    if (fresh) {
        result = s->trace;
        if (result.numFrames >= 0) g_asyncTraces.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    pass.consume(i, result, weight, pass.arg);
    releaseThreadSlot(s->ti, index);
    s->state.store(kFree, std::memory_order_release);
}

} // namespace

bool asyncTracesReady(JNIEnv *jni) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [jni] { ready = jni && setUp(jni); });
    if (!ready || g_broken.load(std::memory_order_relaxed)) return false;
    if (!signalStillOurs()) {
        g_broken.store(true);
        struct sigaction now {};
        Dl_info where{};
        const bool named = sigaction(g_signal, nullptr, &now) == 0 &&
                           dladdr(reinterpret_cast<void *>(now.sa_handler), &where) && where.dli_fname;
        std::fprintf(stderr, "kojvmpi: signal %d was taken over%s%s; sampling stops all threads per pass\n", g_signal,
                     named ? " by " : "", named ? where.dli_fname : "");
        return false;
    }
    return true;
}

void asyncTakeTraces(const AsyncPass &pass) {
    static std::mutex passLock; // the slots' bookkeeping is the sampler's
    std::lock_guard<std::mutex> lock(passLock);
    // Kept between passes: a pass allocates only for more threads than ever.
    thread_local std::vector<int> slotOf, late;
    thread_local std::vector<jint> early;
    slotOf.assign(pass.count, -1);
    late.assign(pass.count, -1);
    early.assign(pass.count, kAsyncGone);
    PassState p{&pass, g_pass.fetch_add(1, std::memory_order_relaxed) + 1, nowNanos(), slotOf.data(), late.data(),
                early.data()};
    forLiveThreads(pass.envs, pass.count, armThread, &p);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    if (pass.work) pass.work(pass.arg);
    if (p.armed) waitForAnswers(p, deadline);
    for (size_t i = 0; i < pass.count; ++i) {
        if (!pass.envs[i] || !pass.signal[i]) continue;
        if (late[i] >= 0) {
            // Asked at pass k, answered since: the thread had no processor
            // from then on, so the trace stands for passes k to this one
            // (which signals it no more). The passes in between gave none.
            Slot *s = g_slots[late[i]].load(std::memory_order_relaxed);
            const bool fresh = p.now - s->armedAt < kStaleNanos;
            if (fresh) g_lateTraces.fetch_add(1, std::memory_order_relaxed);
            const uint64_t asked = passOf(s->state.load(std::memory_order_acquire));
            takeAnswer(pass, i, late[i], fresh, static_cast<jint>(p.number - asked + 1));
            continue;
        }
        AsyncCallTrace result{pass.envs[i], early[i], nullptr};
        if (slotOf[i] >= 0) {
            const uint64_t w = g_slots[slotOf[i]].load(std::memory_order_relaxed)->state.load(std::memory_order_acquire);
            if (w == word(p.number, kDone)) {
                takeAnswer(pass, i, slotOf[i], true, 1);
                continue;
            }
            // Not answered yet: taken at a later pass. Free: the thread ended.
            result.numFrames = stateOf(w) == kFree ? kAsyncGone : kAsyncDropped;
            if (result.numFrames == kAsyncDropped) g_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        pass.consume(i, result, 0, pass.arg);
    }
}

void asyncThreadEnded(ThreadInfo *ti) {
    const int index = ti->asyncSlot.exchange(-1, std::memory_order_acq_rel);
    ti->tid.store(0, std::memory_order_relaxed);
    if (index < 0) return;
    Slot *s = g_slots[index].load(std::memory_order_acquire);
    if (!s || s->ti != ti) return;
    // Armed, its signal can only reach this thread, which is ending: the
    // slot is freed (a signal that still arrives finds it changed). A done
    // one is no thread's any more and is reused.
    uint64_t w = s->state.load(std::memory_order_acquire);
    if (stateOf(w) == kArmed) s->state.compare_exchange_strong(w, kFree, std::memory_order_acq_rel);
}

void asyncClassPrepared(jclass klass) {
    if (g_methodIdsWanted.load(std::memory_order_seq_cst)) giveMethodIds(klass);
}

void JNICALL asyncOnClassLoad(jvmtiEnv *, JNIEnv *, jthread, jclass) {}

void countSamplerPass(bool async) { (async ? g_asyncPasses : g_safepointPasses).fetch_add(1, std::memory_order_relaxed); }

void countJvmtiTrace() { g_jvmtiTraces.fetch_add(1, std::memory_order_relaxed); }

void printSamplerStats() {
    const uint64_t passes = g_asyncPasses.load() + g_safepointPasses.load();
    if (!passes) return;
    std::fprintf(stderr,
                 "kojvmpi: sampler: %llu passes by signal %d, %llu stopping all threads; traces: %llu taken by "
                 "their threads (%llu a pass late), %llu through JVMTI, %llu missed; %llu signals reached a wrong thread\n",
                 static_cast<unsigned long long>(g_asyncPasses.load()), g_signal,
                 static_cast<unsigned long long>(g_safepointPasses.load()),
                 static_cast<unsigned long long>(g_asyncTraces.load()),
                 static_cast<unsigned long long>(g_lateTraces.load()),
                 static_cast<unsigned long long>(g_jvmtiTraces.load()),
                 static_cast<unsigned long long>(g_dropped.load()),
                 static_cast<unsigned long long>(g_wrongThread.load()));
}

} // namespace kojvmpi

// output_staging.cpp: the per-thread rings of staged method records and the
// background formatter that turns them into text (see output_staging.h).
//
// A ring has one producer, its thread, and consumers that take turns under
// the ring's lock: the formatter, the thread itself (before a record of its
// own, and when its ring is full) and stagingFlushAll. A consumer sends
// each record before it moves the tail past it, so that whoever takes the
// lock next finds every earlier record sent.
#include "output_staging.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "output.h"

namespace jtracer {

namespace {

struct Ring {
    alignas(64) std::atomic<uint32_t> head{0}; // written by the owner only
    uint32_t tailSeen = 0;                     // the owner's last look at tail
    uint32_t limit = kStagingChannelEvents;    // the owner's: events it stages before it looks again
    alignas(64) std::atomic<uint32_t> tail{0}; // written under lock only
    std::mutex lock;
    std::atomic<bool> orphan{false}; // its thread has ended
    TimeTextCache cache; // consumers' (under lock)
    char text[kMethodRecordMax];
    StagedMethodRecord slots[kStagingRingEvents]; // 1 MiB
};

// Every thread's ring. Allocated once and never freed: the formatter, a
// detached thread, may still run while the process's statics go.
struct Registry {
    std::mutex lock; // rings; held for a formatter pass and a flush of all
    std::vector<Ring *> rings;
    std::mutex sleepLock;
    std::condition_variable wake;
    std::atomic<bool> sleeping{false};
    std::atomic<bool> paused{false};
    bool formatterStarted = false; // under lock
};
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

// -1 unknown, 0 off, 1 on.
std::atomic<int> g_enabled{-1};

int readEnabled() {
    const char *v = std::getenv("KO_JTRACER_STAGING");
    int on = (v && (!std::strcmp(v, "off") || !std::strcmp(v, "0"))) ? 0 : 1;
    int unknown = -1;
    g_enabled.compare_exchange_strong(unknown, on);
    return g_enabled.load();
}

thread_local Ring *t_ring __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr auto kIdle = std::chrono::milliseconds(1);
constexpr auto kBusyPause = std::chrono::microseconds(20);
constexpr auto kQuiet = std::chrono::milliseconds(2);

uint32_t stagingLimit() { return outputFileOpen() ? kStagingRingEvents : kStagingChannelEvents; }

uint32_t pending(const Ring *r) {
    return r->head.load(std::memory_order_acquire) - r->tail.load(std::memory_order_relaxed);
}

// Under r->lock: sends every event staged so far.
void drainLocked(Ring *r) {
    uint32_t t = r->tail.load(std::memory_order_relaxed);
    const uint32_t h = r->head.load(std::memory_order_acquire);
    for (; t != h; ++t) {
        size_t n = formatStagedRecord(r->text, r->slots[t % kStagingRingEvents], &r->cache);
        outputSendStaged(r->text, n);
        r->tail.store(t + 1, std::memory_order_release);
    }
}

void drain(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    drainLocked(r);
}

// Under the registry's lock: sends and frees the rings of ended threads.
bool reapOrphans(Registry &g) {
    bool any = false;
    for (size_t i = 0; i < g.rings.size();) {
        Ring *r = g.rings[i];
        if (!r->orphan.load(std::memory_order_acquire)) {
            ++i;
            continue;
        }
        drain(r);
        g.rings[i] = g.rings.back();
        g.rings.pop_back();
        delete r;
        any = true;
    }
    return any;
}

// The ring is full (as its thread last saw it): returns the tail once there
// is room. When the formatter (or a flush) has moved it on meanwhile there
// is; otherwise the thread takes the ring's lock, waiting for whoever is
// taking the ring now, and formats what is still there itself.
uint32_t makeRoom(Ring *r, uint32_t head) {
    r->limit = stagingLimit();
    uint32_t tail = r->tail.load(std::memory_order_acquire);
    if (head - tail < r->limit) return tail;
    std::lock_guard<std::mutex> own(r->lock);
    drainLocked(r);
    return head;
}

// One pass over the rings; true when it sent anything.
bool formatterPass(uint32_t minimum) {
    Registry &g = registry();
    std::lock_guard<std::mutex> hold(g.lock);
    bool any = reapOrphans(g);
    for (Ring *r : g.rings) {
        if (pending(r) < minimum) continue;
        std::unique_lock<std::mutex> busy(r->lock, std::try_to_lock);
        if (!busy.owns_lock()) continue; // its thread formats it right now
        drainLocked(r);
        any = true;
    }
    return any;
}

// Waits about d without sleeping in the kernel: a sleep of a few tens of
// microseconds takes far longer on a busy machine, and a thread's ring
// fills in about a hundred.
void pauseFor(std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void formatterMain() {
    Registry &g = registry();
    // While threads stage, the formatter takes their rings every kBusyPause
    // (so that it does not keep pulling the rings' head words from their
    // writers' cores); after kQuiet without work it waits, for up to kIdle
    // at a time, to be woken.
    auto lastWork = std::chrono::steady_clock::now();
    for (;;) {
        if (!g.paused.load(std::memory_order_acquire) && formatterPass(1)) {
            lastWork = std::chrono::steady_clock::now();
            pauseFor(kBusyPause);
            continue;
        }
        if (std::chrono::steady_clock::now() - lastWork < kQuiet) {
            pauseFor(kBusyPause);
            continue;
        }
        std::unique_lock<std::mutex> hold(g.sleepLock);
        g.sleeping.store(true, std::memory_order_seq_cst);
        g.wake.wait_for(hold, kIdle);
        g.sleeping.store(false, std::memory_order_relaxed);
        lastWork = std::chrono::steady_clock::now();
    }
}

// When its thread ends, a ring goes to the formatter, which sends what it
// holds and frees it: an ending thread sends nothing itself, since the
// transport's per-thread state may be gone already.
pthread_key_t g_ringKey;
void ringThreadEnd(void *p) {
    Ring *r = static_cast<Ring *>(p);
    if (t_ring == r) t_ring = nullptr;
    r->orphan.store(true, std::memory_order_release);
    Registry &g = registry();
    if (g.sleeping.load(std::memory_order_relaxed)) g.wake.notify_one();
}
std::once_flag g_keyOnce;
bool g_keyMade = false;

Ring *newRing() {
    std::call_once(g_keyOnce, [] { g_keyMade = pthread_key_create(&g_ringKey, ringThreadEnd) == 0; });
    if (!g_keyMade) return nullptr;
    Ring *r = new (std::nothrow) Ring;
    if (!r) return nullptr;
    r->limit = stagingLimit();
    Registry &g = registry();
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.rings.push_back(r);
        if (!g.formatterStarted) {
            try {
                std::thread(formatterMain).detach();
                g.formatterStarted = true;
            } catch (...) {
                // No formatter: the rings fill and their threads format inline.
                g.formatterStarted = true;
            }
        }
    }
    pthread_setspecific(g_ringKey, r);
    t_ring = r;
    return r;
}

} // namespace

bool stagingEnabled() {
    int on = g_enabled.load(std::memory_order_relaxed);
    return (on < 0 ? readEnabled() : on) == 1;
}

void stagingSetEnabled(bool on) { g_enabled.store(on ? 1 : 0); }

StagedMethodRecord *stagingSlot() {
    if (!stagingEnabled()) return nullptr;
    Ring *r = t_ring;
    if (!r && !(r = newRing())) return nullptr;
    const uint32_t h = r->head.load(std::memory_order_relaxed);
    if (h - r->tailSeen >= r->limit) r->tailSeen = makeRoom(r, h);
    return &r->slots[h % kStagingRingEvents];
}

void stagingCommit() {
    Ring *r = t_ring;
    const uint32_t h = r->head.load(std::memory_order_relaxed) + 1;
    r->head.store(h, std::memory_order_release);
    // Half full while the formatter waits idle: it is woken rather than
    // left for the rest of its millisecond (once per burst after a pause).
    if (h - r->tailSeen == r->limit / 2 && registry().sleeping.load(std::memory_order_relaxed))
        registry().wake.notify_one();
}

void stagingFlushOwn() {
    Ring *r = t_ring;
    if (!r || r->head.load(std::memory_order_relaxed) == r->tail.load(std::memory_order_acquire)) return;
    drain(r);
}

void stagingFlushAll() {
    Registry &g = registry();
    std::lock_guard<std::mutex> hold(g.lock);
    reapOrphans(g);
    for (Ring *r : g.rings) drain(r);
}

uint64_t stagingPendingEvents() {
    Registry &g = registry();
    std::lock_guard<std::mutex> hold(g.lock);
    uint64_t n = 0;
    for (Ring *r : g.rings) n += pending(r);
    return n;
}

void stagingPauseFormatter(bool paused) { registry().paused.store(paused, std::memory_order_release); }

} // namespace jtracer

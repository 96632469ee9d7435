// rambo_writers.cpp: the registry of writer records (per handle and
// thread), deferred publication, the closer thread that publishes for
// silent threads, and the release of a handle's writers. See
// rambo_writers.h.
#include "rambo_writers.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace koshm {

// Counts a thread's list becoming non-empty or published (the closer
// sleeps while every list is empty).
void listOpened();
void listPublished();

// A handle's writer records. The handle itself is never read through
// here (a caller may drop a handle record without releasing it); the ring
// is seen through the view taken at the first copy, which stays valid
// until the segment is detached, and detaching retires the records first.
struct Writers {
    uint64_t id;
    RamboHandle *handle;        // for identification only
    ossIPCMemHandle *segment;
    Ring ring;
    std::vector<WriterState *> states;
    std::atomic<bool> retiring{false};
};

namespace {

// The records of every handle of this process. Never destroyed: threads
// that end while the process exits still find it.
struct Registry {
    std::mutex mutex;
    std::vector<Writers *> all;
    uint64_t nextId = 1;
    bool closerStarted = false;
    bool exitHandler = false;
    std::atomic<uint32_t> openLists{0};
};

Registry &registry();

// The fast path's cache: the records this thread used last, each with its
// handle and the generation of the handle's records (a handle record may be
// made again at the same address).
struct CacheEntry {
    RamboHandle *handle;
    uint64_t id;
    WriterState *state;
};
constexpr unsigned kCacheEntries = 4;
thread_local CacheEntry t_cache[kCacheEntries] = {};
thread_local unsigned t_cacheNext = 0;

void forgetCache() {
    for (CacheEntry &e : t_cache) e = CacheEntry{};
}

// In a forked child only the forking thread goes on, and the closer
// thread is gone (the next registration starts one). The pieces unpublished
// at the fork are the parent's to publish: the child forgets them (and the
// copies other threads had under way, which never end here).
void forkedChild() {
    Registry &g = registry();
    g.closerStarted = false;
    for (Writers *w : g.all)
        for (WriterState *s : w->states) {
            s->open.store(0, std::memory_order_relaxed);
            s->used.store(0, std::memory_order_relaxed);
            s->active.store(0, std::memory_order_relaxed);
            s->claim.store(kClaimFree, std::memory_order_relaxed);
        }
    g.openLists.store(0, std::memory_order_relaxed);
    forgetCache();  // through the slow path once, which starts the closer
    g.mutex.unlock();
}

Registry &registry() {
    static Registry *r = [] {
        auto *reg = new Registry;
        pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); }, forkedChild);
        return reg;
    }();
    return *r;
}

std::atomic<bool> g_deferDisabled{false};

inline std::atomic_ref<void *> writersField(RamboHandle *h) { return std::atomic_ref<void *>(h->writers); }


void dropRef(WriterState *s) {
    if (--s->refs == 0) delete s;
}

// Publishes the pieces of a thread that is not copying. Caller holds the
// registry mutex. False when the thread is copying (it keeps its pieces).
bool tryClose(const Ring &r, WriterState &s) {
    uint32_t expected = kClaimFree;
    if (!s.claim.compare_exchange_strong(expected, kClaimDeciding, std::memory_order_seq_cst))
        return expected == kClaimClosed && s.active.load(std::memory_order_seq_cst) == 0;
    if (s.active.load(std::memory_order_seq_cst) != 0) {
        s.claim.store(kClaimFree, std::memory_order_release);
        return false;
    }
    if (s.open.load(std::memory_order_acquire) != 0) {
        publishOwn(r, s);
        s.claim.store(kClaimClosed, std::memory_order_release);
    } else {
        s.claim.store(kClaimFree, std::memory_order_release);
    }
    return true;
}

// The records of the thread, its pieces published, when it ends.
struct ThreadWriters {
    std::vector<WriterState *> states;
    ~ThreadWriters() {
        Registry &g = registry();
        std::lock_guard<std::mutex> lock(g.mutex);
        for (WriterState *s : states) {
            int refs = 1;  // the thread's, and the handle's while it holds the record
            if (Writers *w = s->writers; w != nullptr) {
                if (s->open.load(std::memory_order_relaxed) != 0) publishOwn(w->ring, *s);
                w->states.erase(std::remove(w->states.begin(), w->states.end(), s), w->states.end());
                s->writers = nullptr;
                refs = 2;
            }
            if ((s->refs -= refs) == 0) delete s;
        }
        states.clear();
        forgetCache();
    }
};

ThreadWriters &threadWriters() {
    thread_local ThreadWriters tw;
    return tw;
}

void sleepMs(long ms) {
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Every millisecond while pieces are unpublished: a thread whose list has
// not grown since the last look has its pieces published for it, so that
// they reach the consumer and their chunks can fill.
void closerMain() {
    Registry &g = registry();
    for (;;) {
        if (g.openLists.load(std::memory_order_acquire) == 0) {
            g.openLists.wait(0, std::memory_order_acquire);
            continue;
        }
        sleepMs(1);
        std::lock_guard<std::mutex> lock(g.mutex);
        for (Writers *w : g.all) {
            if (w->retiring.load(std::memory_order_relaxed)) continue;
            for (WriterState *s : w->states) {
                if (s->open.load(std::memory_order_acquire) == 0 ||
                    s->claim.load(std::memory_order_relaxed) != kClaimFree) {
                    s->seenOpen = false;
                    continue;
                }
                const uint32_t appended = s->appended.load(std::memory_order_relaxed);
                if (!s->seenOpen || appended != s->seenAppended) {
                    s->seenOpen = true;
                    s->seenAppended = appended;
                    continue;
                }
                s->seenOpen = false;
                tryClose(w->ring, *s);
            }
        }
    }
}

// At exit, the pieces of threads that are still running are published; a
// copy under way keeps its pieces.
void closeAllAtExit() {
    Registry &g = registry();
    std::lock_guard<std::mutex> lock(g.mutex);
    for (Writers *w : g.all)
        for (WriterState *s : w->states) tryClose(w->ring, *s);
}

// Caller holds the registry mutex.
void startCloser(Registry &g) {
    if (g.closerStarted) return;
    g.closerStarted = true;
    try {
        std::thread(closerMain).detach();
    } catch (...) {
        g_deferDisabled.store(true, std::memory_order_relaxed);  // no closer: no deferring
        return;
    }
    if (!g.exitHandler) g.exitHandler = atexit(closeAllAtExit) == 0;
}

Writers *registered(RamboHandle *h);

WriterState *registerWriter(RamboHandle *h) {
    Registry &g = registry();
    ThreadWriters &tw = threadWriters();
    std::lock_guard<std::mutex> lock(g.mutex);
    Writers *w = registered(h);
    if (w == nullptr) {
        Ring ring;
        if (!producerView(h, ring)) return nullptr;
        w = new (std::nothrow) Writers{g.nextId++, h, h->segment, ring, {}, {}};
        if (w == nullptr) return nullptr;
        try {
            g.all.push_back(w);
        } catch (...) {
            delete w;
            return nullptr;
        }
        writersField(h).store(w, std::memory_order_release);
    }
    if (w->retiring.load(std::memory_order_relaxed)) return nullptr;
    WriterState *found = nullptr;
    // Records of released handles are let go here.
    auto keep = std::remove_if(tw.states.begin(), tw.states.end(), [&](WriterState *s) {
        if (s->writers == w) found = s;
        if (s->writers != nullptr) return false;
        dropRef(s);
        return true;
    });
    tw.states.erase(keep, tw.states.end());
    if (found == nullptr) {
        found = new (std::nothrow) WriterState;
        if (found == nullptr) return nullptr;
        found->writers = w;
        found->handleId = w->id;
        try {
            tw.states.push_back(found);
            try {
                w->states.push_back(found);
            } catch (...) {
                tw.states.pop_back();
                throw;
            }
        } catch (...) {
            delete found;
            return nullptr;
        }
    }
    startCloser(g);
    t_cache[t_cacheNext] = CacheEntry{h, w->id, found};
    t_cacheNext = (t_cacheNext + 1) % kCacheEntries;
    return found;
}

void setBits(ossRamboChunkHeader &ch, uint32_t first, uint32_t count) {
    while (count > 0) {
        const uint32_t w = first / 32, bit = first % 32;
        const uint32_t n = count < 32 - bit ? count : 32 - bit;
        const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << bit;
        word(ch.bitmap[w]).fetch_or(mask, std::memory_order_release);
        first += n;
        count -= n;
    }
}

}  // namespace

WriterState *writerFor(RamboHandle *h) {
    auto *w = static_cast<Writers *>(writersField(h).load(std::memory_order_acquire));
    if (w != nullptr) {
        const uint64_t id = w->id;
        for (const CacheEntry &e : t_cache)
            if (e.handle == h && e.id == id) return e.state;
    }
    return registerWriter(h);
}

bool deferEnabled() { return !g_deferDisabled.load(std::memory_order_relaxed); }

void publishPiece(const Ring &r, uint32_t pos, uint32_t slots) {
    ossRamboChunkHeader &ch = r.chunk(pos / RAMBO_SLOTS_PER_CHUNK);
    setBits(ch, pos % RAMBO_SLOTS_PER_CHUNK, slots);
    word(ch.filled).fetch_add(slots, std::memory_order_release);
}

void publishOwn(const Ring &r, WriterState &s) {
    const uint32_t n = s.used.load(std::memory_order_relaxed);
    // Bits piece by piece; each chunk's filled count once for its pieces
    // in a row (they are listed in reservation order).
    uint32_t chunk = UINT32_MAX, add = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pos = s.piecePos[i], c = pos / RAMBO_SLOTS_PER_CHUNK;
        setBits(r.chunk(c), pos % RAMBO_SLOTS_PER_CHUNK, s.pieceSlots[i]);
        if (c != chunk) {
            if (add != 0) word(r.chunk(chunk).filled).fetch_add(add, std::memory_order_release);
            chunk = c;
            add = 0;
        }
        add += s.pieceSlots[i];
    }
    if (add != 0) word(r.chunk(chunk).filled).fetch_add(add, std::memory_order_release);
    s.used.store(0, std::memory_order_relaxed);
    if (s.open.exchange(0, std::memory_order_relaxed) != 0) listPublished();
}

void deferPiece(const Ring &r, WriterState &s, uint32_t pos, uint32_t slots) {
    uint32_t n = s.used.load(std::memory_order_relaxed);
    if (n == kPendingPieces) {
        publishOwn(r, s);
        n = 0;
    }
    s.piecePos[n] = pos;
    s.pieceSlots[n] = slots;
    s.used.store(n + 1, std::memory_order_relaxed);
    s.appended.store(s.appended.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (s.open.load(std::memory_order_relaxed) == 0) {
        s.open.store(1, std::memory_order_release);
        listOpened();
    }
}

void listOpened() {
    Registry &g = registry();
    if (g.openLists.fetch_add(1, std::memory_order_acq_rel) == 0) g.openLists.notify_one();
}

void listPublished() { registry().openLists.fetch_sub(1, std::memory_order_acq_rel); }

namespace {

// Caller holds the registry mutex.
Writers *registered(RamboHandle *h) {
    auto *w = static_cast<Writers *>(writersField(h).load(std::memory_order_acquire));
    if (w == nullptr) return nullptr;
    Registry &g = registry();
    return std::find(g.all.begin(), g.all.end(), w) != g.all.end() && w->handle == h ? w : nullptr;
}

// Publishes the pieces of w's threads (waiting for copies under way) and
// forgets w. Caller holds the registry mutex.
void retireLocked(Writers *w) {
    Registry &g = registry();
    w->retiring.store(true, std::memory_order_seq_cst);
    for (WriterState *s : w->states) {
        // A copy under way ends first (a stop or the consumer's progress
        // lets it).
        Backoff wait;
        while (!tryClose(w->ring, *s)) wait.pause();
        s->writers = nullptr;
        dropRef(s);
    }
    w->states.clear();
    g.all.erase(std::remove(g.all.begin(), g.all.end(), w), g.all.end());
    delete w;
}

}  // namespace

void retireWriters(RamboHandle *h) {
    if (h == nullptr) return;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (Writers *w = registered(h)) retireLocked(w);
    writersField(h).store(nullptr, std::memory_order_release);
}

void retireWritersOf(ossIPCMemHandle *segment) {
    if (segment == nullptr) return;
    Registry &g = registry();
    std::lock_guard<std::mutex> lock(g.mutex);
    for (size_t i = 0; i < g.all.size();) {
        if (g.all[i]->segment == segment) {
            retireLocked(g.all[i]);  // removes it
        } else {
            ++i;
        }
    }
}

}  // namespace koshm

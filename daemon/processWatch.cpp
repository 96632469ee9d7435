// Liveness of the registry's processes without asking the system about each
// one at every lookup: each process gets a pidfd when its entry is made, all
// of them in one epoll set. A pidfd becomes readable once its process has
// ended (zombies included), so one epoll_wait at the start of a scrub tells
// every process that ended since the last one; the scrub then reads flags.
// A process without a pidfd (the system refused one) is asked about as
// before. Whether a scrub is due at all is read from two counters and one
// epoll_wait without the watcher's mutex, so that concurrent lookups do not
// queue on it.
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "daemon.h"

#define KO_MODULE "polling"

namespace {

struct Watch {
    uint32_t processId = 0;
    int pidfd = -1;    // -1: no pidfd (the process had ended already)
    uint64_t id = 0;   // the epoll key: never reused
    bool ended = false;
};

struct Watcher {
    std::mutex mutex;  // taken under the registry lock, never the other way
    // By registry entry, not by process id: a reused process id is another
    // process, with a pidfd of its own.
    std::unordered_map<const ProcessEntry *, Watch> watches;
    std::unordered_map<uint64_t, const ProcessEntry *> byId;
    uint64_t nextId = 1;
    int epoll = -1;
    bool started = false;
    // Mirrors read without the mutex: the epoll set (-1 until made), the
    // watches, and the watches marked ended (their entries wait for a scrub).
    std::atomic<int> epollFd{-1};
    std::atomic<std::size_t> watched{0};
    std::atomic<std::size_t> ended{0};
};

Watcher &watcher() {
    static auto *instance = new Watcher();  // lives as long as the process
    return *instance;
}

void markEnded(Watcher &w, Watch &watch) {
    if (watch.ended) return;
    watch.ended = true;
    w.ended.fetch_add(1);
}

// Marks the processes whose pidfds have become readable. Lock held.
void collect(Watcher &w) {
    if (w.epoll < 0) return;
    epoll_event events[64];
    for (;;) {
        int ready = ::epoll_wait(w.epoll, events, 64, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        for (int i = 0; i < ready; ++i) {
            auto id = w.byId.find(events[i].data.u64);
            if (id == w.byId.end()) continue;
            Watch &watch = w.watches[id->second];
            // Counted before the pidfd leaves the set: a concurrent scrubDue
            // that no longer sees it ready sees the count.
            markEnded(w, watch);
            ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, watch.pidfd, nullptr);
        }
        if (ready < 64) return;
    }
}

// Makes the epoll set the first time; false when there is none. Lock held.
bool ensureStarted(Watcher &w) {
    if (!w.started) {
        w.started = true;
        w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
        w.epollFd.store(w.epoll);
    }
    return w.epoll >= 0;
}

}  // namespace

void watchRegistryProcess(const ProcessEntry *process) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    if (w.watches.count(process) != 0) return;  // watched already
    const uint32_t processId = process->processId;
    if (processId == 0 || processId > 0x7fffffffu || !ensureStarted(w)) return;  // asked about as before
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    Watch watch;
    watch.processId = processId;
    if (fd < 0) {
        if (errno != ESRCH) return;  // no pidfd: asked about as before
        markEnded(w, watch);
    } else {
        watch.pidfd = static_cast<int>(fd);
        watch.id = w.nextId++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = watch.id;
        if (::epoll_ctl(w.epoll, EPOLL_CTL_ADD, watch.pidfd, &event) != 0) {
            ::close(watch.pidfd);
            return;
        }
        w.byId[watch.id] = process;
    }
    w.watches[process] = watch;
    w.watched.store(w.watches.size());
}

void forgetRegistryProcess(const ProcessEntry *process) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    auto found = w.watches.find(process);
    if (found == w.watches.end()) return;
    Watch &watch = found->second;
    if (watch.pidfd >= 0) {
        if (!watch.ended) ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, watch.pidfd, nullptr);
        ::close(watch.pidfd);
        w.byId.erase(watch.id);
    }
    if (watch.ended) w.ended.fetch_sub(1);
    w.watches.erase(found);
    w.watched.store(w.watches.size());
}

void collectEndedProcesses() {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    collect(w);
}

void markRegistryProcessEnded(uint32_t processId) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    for (auto &[process, watch] : w.watches)
        if (watch.processId == processId) markEnded(w, watch);
}

bool registryProcessEnded(const ProcessEntry *process) {
    {
        Watcher &w = watcher();
        std::lock_guard<std::mutex> guard(w.mutex);
        auto found = w.watches.find(process);
        if (found != w.watches.end()) return found->second.ended;
    }
    // Not watched: dead only when the system says so twice in a row.
    return isProcessAlive(process->processId) == 0 && isProcessAlive(process->processId) == 0;
}

bool scrubDue() {
    if (g_pollingActive.load()) return false;
    Watcher &w = watcher();
    int epoll = w.epollFd.load();
    if (epoll >= 0) {
        // Level-triggered: a pidfd stays ready until collect takes it out.
        epoll_event event;
        int ready;
        do {
            ready = ::epoll_wait(epoll, &event, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) collectEndedProcesses();
    }
    // Entries without a watch are asked about by the scrub itself.
    return w.ended.load() > 0 || w.watched.load() < g_registry->processCount;
}

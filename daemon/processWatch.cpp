// Liveness of the registry's processes without asking the system about each
// one at every lookup: each process gets a pidfd when its entry is made, all
// of them in one epoll set. A pidfd becomes readable once its process has
// ended (zombies included), so one epoll_wait at the start of a scrub tells
// every process that ended since the last one; the scrub then reads flags.
// A process without a pidfd (the system refused one) is asked about as
// before.
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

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
};

Watcher &watcher() {
    static auto *instance = new Watcher();  // lives as long as the process
    return *instance;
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
            watch.ended = true;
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
    }
    return w.epoll >= 0;
}

}  // namespace

void watchRegistryProcess(const ProcessEntry *process) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    const uint32_t processId = process->processId;
    if (processId == 0 || processId > 0x7fffffffu || !ensureStarted(w)) return;  // asked about as before
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    Watch watch;
    watch.processId = processId;
    if (fd < 0) {
        if (errno != ESRCH) return;  // no pidfd: asked about as before
        watch.ended = true;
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
    w.watches.erase(found);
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
        if (watch.processId == processId) watch.ended = true;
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

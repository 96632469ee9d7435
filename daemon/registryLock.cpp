// The registry lock: exclusive and recursive for changes, shared for the
// messages that only read the registry. A pthread reader/writer lock that
// prefers writers, so a stream of queries cannot keep registrations and
// client clean-ups waiting; the recursion is counted per thread, so the
// system lock is taken once per thread and mode.
#include <pthread.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "daemon.h"

namespace {

pthread_rwlock_t *registryRwLock() {
    static pthread_rwlock_t *lock = [] {
        auto *created = new pthread_rwlock_t;  // lives as long as the process
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(created, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        return created;
    }();
    return lock;
}

[[noreturn]] void misuse(const char *what) {
    std::fprintf(stderr, "koserver: registry lock misuse: %s\n", what);
    std::abort();
}

}  // namespace

void registryLockExclusive() {
    if (t_registryHolds == 0) {
        // Waiting for itself: a shared holder may not change the registry.
        if (t_registrySharedHolds > 0) misuse("exclusive hold asked for while held shared");
        pthread_rwlock_wrlock(registryRwLock());
    }
    ++t_registryHolds;
}

void registryUnlockExclusive() {
    assert(t_registryHolds > 0);
    if (--t_registryHolds == 0) pthread_rwlock_unlock(registryRwLock());
}

void registryLockShared() {
    // Within an exclusive hold, or a shared one already (a second read lock
    // would wait behind a waiting writer, which waits for the first), there
    // is nothing to take.
    if (t_registryHolds == 0 && t_registrySharedHolds == 0) pthread_rwlock_rdlock(registryRwLock());
    ++t_registrySharedHolds;
}

void registryUnlockShared() {
    assert(t_registrySharedHolds > 0);
    if (--t_registrySharedHolds == 0 && t_registryHolds == 0) pthread_rwlock_unlock(registryRwLock());
}

RegistryUnlock::RegistryUnlock() : holds_(t_registryHolds) {
    if (t_registrySharedHolds > 0) misuse("exclusive hold given up while held shared");
    if (holds_ > 0) pthread_rwlock_unlock(registryRwLock());
    t_registryHolds = 0;
}

RegistryUnlock::~RegistryUnlock() {
    if (holds_ > 0) pthread_rwlock_wrlock(registryRwLock());
    t_registryHolds = holds_;
}

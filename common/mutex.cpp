// A recursive mutex living in the caller's ko_mutex_t storage.
#include <mutex>
#include <new>

#include "kocommon.h"

// Builds a standard recursive mutex in bytes the caller owns, so create must run before enter or
// exit, and destroy last, while no thread holds it. A platform where the mutex does not fit those
// bytes fails to compile.
static_assert(sizeof(std::recursive_mutex) <= sizeof(ko_mutex_t),
              "ko_mutex_t is too small for the mutex");
static_assert(alignof(std::recursive_mutex) <= alignof(ko_mutex_t),
              "ko_mutex_t is not aligned enough for the mutex");

namespace {

std::recursive_mutex *asMutex(ko_mutex_t *mutex) {
    return std::launder(reinterpret_cast<std::recursive_mutex *>(mutex->opaque));
}

}  // namespace

extern "C" {

KO_EXPORT void ko_mutexCreate(ko_mutex_t *mutex) {
    if (mutex != nullptr) new (mutex->opaque) std::recursive_mutex();
}

KO_EXPORT void ko_mutexEnter(ko_mutex_t *mutex) {
    // The owning thread may enter again, but needs one exit for each enter before others get in.
    if (mutex != nullptr) asMutex(mutex)->lock();
}

KO_EXPORT void ko_mutexExit(ko_mutex_t *mutex) {
    if (mutex != nullptr) asMutex(mutex)->unlock();
}

KO_EXPORT void ko_mutexDestroy(ko_mutex_t *mutex) {
    if (mutex != nullptr) asMutex(mutex)->~recursive_mutex();
}

}  // extern "C"

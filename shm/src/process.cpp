// process.cpp: whether a process recorded in a segment still runs, and the
// pointer probes.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shm_internal.h"

namespace koshm {

// Gives 1 while the process runs, 0 once it has ended, and -1 with errno set when that cannot be
// told. Callers reclaim or replace things only on 0, so an error must not turn into 0.
int processAlive(uint32_t pid) {
    if (pid == 0 || pid > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    // A pidfd becomes readable once the process has ended, zombie or not.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return errno == ESRCH ? 0 : -1;
    struct pollfd p = {fd, POLLIN, 0};
    // The zero timeout asks without waiting; no event means the process still runs.
    int ready = poll(&p, 1, 0);
    // close may change errno, which the caller reads after -1.
    int saved = errno;
    close(fd);
    if (ready < 0) {
        errno = saved;
        return -1;
    }
    return ready == 0 ? 1 : 0;
}

namespace {

// Reads size bytes through the kernel so a bad address fails with EFAULT
// instead of faulting.
bool readable(const void *p, size_t size) {
    char buf[4096];
    const char *cur = static_cast<const char *>(p);
    while (size > 0) {
        // Goes in pieces of the buffer's size: 10000 bytes are read as 4096, 4096 and 1808.
        size_t n = size < sizeof buf ? size : sizeof buf;
        struct iovec local = {buf, n};
        struct iovec remote = {const_cast<char *>(cur), n};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n))
            return false;
        cur += n;
        size -= n;
    }
    return true;
}

// Write access from the process's own mappings.
bool writable(void *p, size_t size) {
    std::ifstream maps("/proc/self/maps");
    // lo is the first address not yet known to be writable; the mappings are listed in ascending
    // order, so it only moves up.
    uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + size;
    std::string line;
    while (lo < hi && std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        size_t dash = range.find('-');
        if (dash == std::string::npos) continue;
        uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end <= lo) continue;
        // A mapping that starts above lo leaves a gap before it.
        if (start > lo || perms.size() < 2 || perms[1] != 'w') return false;
        // For 0x1ff0 to 0x2010, a mapping ending at 0x2000 moves lo there, and the next one must
        // cover the rest.
        lo = end;
    }
    return lo >= hi;
}

}  // namespace
}  // namespace koshm

extern "C" {

// Returns 1 for a bad range and 0 for a good one; an empty range is good even at null.
KO_EXPORT int32_t ossIsBadReadPtr(const void *pointer, size_t size) {
    if (size == 0) return 0;
    if (pointer == nullptr) return 1;
    return koshm::readable(pointer, size) ? 0 : 1;
}

KO_EXPORT int32_t ossIsBadWritePtr(void *pointer, size_t size) {
    if (size == 0) return 0;
    if (pointer == nullptr) return 1;
    return koshm::writable(pointer, size) ? 0 : 1;
}

// Probes byte by byte so that nothing past the terminator is touched. Text without a terminator in
// maxLength bytes still passes.
KO_EXPORT int32_t ossIsBadStringPtr(const char *text, size_t maxLength) {
    if (text == nullptr) return 1;
    char c;
    for (size_t i = 0; i < maxLength; ++i) {
        if (!koshm::readable(text + i, 1)) return 1;
        c = text[i];
        if (c == '\0') break;
    }
    return 0;
}

// Only reports; control returns to the caller.
KO_EXPORT void ossAssertFailed(const char *expression, const char *file, unsigned long line) {
    fprintf(stderr, "ASSERTION FAILED = %s\nFile = %s\nLine = %lu\n",
            expression != nullptr ? expression : "", file != nullptr ? file : "", line);
    fflush(stderr);
}

}  // extern "C"

// Process liveness through a pidfd (readable once the process has ended,
// zombies included), with /proc/<pid>/stat as the fallback.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ko_platform_process.h"

namespace ko::platform {

namespace {

// -1 when /proc cannot tell, else 0/1.
int aliveFromProcStat(std::uint32_t processId) {
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    if (!stat) return 0;
    std::stringstream text;
    text << stat.rdbuf();
    std::string line = text.str();
    // The command name is parenthesised and may itself contain ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    char state = line[close + 2];
    return (state == 'Z' || state == 'X' || state == 'x') ? 0 : 1;
}

}  // namespace

bool processIsAlive(std::uint32_t processId) {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) return false;
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    if (fd >= 0) {
        pollfd p{static_cast<int>(fd), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        ::close(static_cast<int>(fd));
        if (ready == 0) return true;
        if (ready > 0) return false;  // ended (a zombie or being reaped)
        return aliveFromProcStat(processId) == 1;
    }
    if (errno == ESRCH || errno == EINVAL) return false;
#endif
    return aliveFromProcStat(processId) == 1;
}

}  // namespace ko::platform

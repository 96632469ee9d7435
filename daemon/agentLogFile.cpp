// Opening an agent's log file, the file destination of its data channel,
// creating the directories of its path as needed.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "flushJob.h"

namespace {

// Each round creates the directories that are missing; more rounds than
// this mean the path keeps vanishing (or a link points nowhere), and the
// caller holds the registry lock.
constexpr int kMaxOpenAttempts = 4;

// Creates every directory of path from the left: each prefix that ends
// before a '/'. Errors are left to the next open to report.
void createParentDirectories(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    }
}

}  // namespace

int openAgentLogFile(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != ENOENT || attempt >= kMaxOpenAttempts) return -1;
        createParentDirectories(path);
    }
}

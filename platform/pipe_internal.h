// koplatform internals shared by the pipe sources.
#ifndef KO_PLATFORM_PIPE_INTERNAL_H
#define KO_PLATFORM_PIPE_INTERNAL_H

#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "ko_platform_status.h"

namespace ko::platform {

// Creates the directory that holds the socket file (mode 01777, like /tmp).
Status ensurePipeDirectory(const std::string &socketPath);
// Fills a socket address; false when the path does not fit.
bool fillAddress(const std::string &path, sockaddr_un *address);

// Owns one descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace ko::platform

#endif

// Whole-buffer writes and single reads on descriptors, robust to EINTR,
// partial writes and a vanished peer (no SIGPIPE).
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <optional>

#include "ko_platform_pipe.h"

namespace ko::platform {

namespace {

// write() on a pipe whose reader has gone raises SIGPIPE, which would end the
// process. Block it for this thread during the write and swallow the signal
// the write raised, leaving one that was already pending alone.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
    }
    ~SigpipeGuard() {
        if (raised_ && !wasPending_) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t old_;
    bool wasPending_ = false;
    bool raised_ = false;
};

}  // namespace

Status writeAll(int fd, const void *buffer, std::size_t size, std::size_t *put) {
    const char *bytes = static_cast<const char *>(buffer);
    std::size_t done = 0;
    // Sockets (every named pipe) are written with send, which raises no
    // SIGPIPE; a descriptor that is not one says so (ENOTSOCK) without being
    // written, and is written with write under the guard. No system call is
    // spent finding out which it is.
    bool socket = true;
    Status status = Status::success();
    std::optional<SigpipeGuard> guard;
    while (done < size) {
        ssize_t n = socket ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                           : ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (socket && errno == ENOTSOCK) {
                socket = false;
                guard.emplace();
                continue;
            }
            if (errno == EPIPE && guard) guard->raised();
            status = Status::failure(errno);
            break;
        }
        if (n == 0) {
            status = Status::failure(EPIPE);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (put != nullptr) *put = done;
    return status;
}

Status readSome(int fd, void *buffer, std::size_t size, std::size_t *got) {
    *got = 0;
    if (size == 0) return Status::success();
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            *got = static_cast<std::size_t>(n);
            return Status::success();
        }
        if (errno != EINTR) return Status::failure(errno);
    }
}

}  // namespace ko::platform

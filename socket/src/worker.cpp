// A stoppable library thread and its stop signal.
#include "worker.h"

#include <cerrno>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "kocommon.h"

namespace kosock {

// Runs a body on its own thread and lets others ask it to end. stop() raises an eventfd that the
// body polls next to its socket, then joins the thread. Nothing here reads the counter back, so
// the signal stays raised, and a body started again on the same Worker would find it set.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() const {
    uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd_.get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

bool StopSignal::raised() const { return waitFor(0); }

// 0 tests without waiting and a negative value waits without limit; after an interrupting signal
// the full time is passed again.
bool StopSignal::waitFor(int milliseconds) const {
    pollfd pfd{fd_.get(), POLLIN, 0};
    for (;;) {
        int n = ::poll(&pfd, 1, milliseconds);
        if (n < 0 && errno == EINTR) continue;  // a signal only shortens the wait
        return n > 0 && (pfd.revents & POLLIN);
    }
}

// Blocks until the new thread has reported its id; the body may already be running when *threadId
// is written.
Status Worker::start(uint32_t *threadId, std::function<void()> body) {
    if (!stop_.valid()) return Status::failure(KO_ERR_THREAD, ENFILE);
    std::promise<uint32_t> started;
    std::future<uint32_t> id = started.get_future();
    try {
        // The thread owns the promise, so nothing it touches dies with start().
        thread_ = std::thread([started = std::move(started), body = std::move(body)]() mutable {
            started.set_value(static_cast<uint32_t>(::gettid()));
            body();
        });
    } catch (const std::system_error &error) {
        return Status::failure(KO_ERR_THREAD, static_cast<uint32_t>(error.code().value()));
    }
    *threadId = id.get();
    return Status::success();
}

void Worker::stop() {
    if (!thread_.joinable()) return;
    stop_.raise();
    thread_.join();
}

}  // namespace kosock

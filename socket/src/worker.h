// A stoppable library thread: a stop signal (an eventfd that blocking waits
// poll alongside their socket) and the thread that runs a receiver's body.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "status.h"
#include "unique_fd.h"

namespace kosock {

class StopSignal {
public:
    StopSignal();
    // The eventfd; readable once stop was raised. -1 if it could not be made.
    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    void raise() const;
    bool raised() const;
    // Waits up to milliseconds; true when stop was raised.
    bool waitFor(int milliseconds) const;

private:
    UniqueFd fd_;
};

class Worker {
public:
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() { stop(); }

    // Starts body on a new thread and stores the thread's kernel id in
    // *threadId before returning. Fails with 64 when no thread can be made.
    Status start(uint32_t *threadId, std::function<void()> body);
    // Raises the stop signal and joins the thread (nothing when not started).
    void stop();
    const StopSignal &stopSignal() const { return stop_; }

private:
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace kosock

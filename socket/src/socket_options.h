// Socket option and connect helpers shared by the connect path and the link.
#pragma once

#include <netinet/in.h>

namespace kosock {

// Each returns 0 or the errno of the failed setsockopt.
int enableKeepAlive(int fd);
int enableLinger(int fd, int seconds);
int enableNoDelay(int fd);

// Connects fd to target, finishing a connect interrupted by a signal.
// With stopFd >= 0, fd must be non-blocking; stopFd is polled alongside: when it becomes readable the attempt is
// abandoned with ECANCELED. With timeoutMs >= 0, fd must be non-blocking and the attempt is abandoned with
// ETIMEDOUT after that long. Returns 0 or the errno of the failure.
int connectTo(int fd, const sockaddr_in &target, int stopFd = -1, int timeoutMs = -1);

}  // namespace kosock

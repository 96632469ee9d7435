// SIGINT and SIGTERM as a flag, for the commands that run until interrupted.
#pragma once

#include <poll.h>
#include <signal.h>

namespace koctl {

// Installs handlers that only set the flag, and blocks both signals so that
// they are delivered only inside waitForEvents: a signal that arrives between
// two checks of the flag still ends the next wait at once.
void catchInterrupts();
bool interrupted();

// poll() that returns early (with -1 and errno EINTR) when SIGINT or SIGTERM
// arrives; timeoutMs -1 waits without limit.
int waitForEvents(pollfd *fds, nfds_t count, int timeoutMs);

}  // namespace koctl

// Socket start-up: nothing to start on this host.
#include "kosock.h"

extern "C" KO_EXPORT int32_t ko_win32InitializeSockets(void) {
    // POSIX sockets need no library start-up. SIGPIPE is avoided per call
    // (MSG_NOSIGNAL), so no process-wide signal disposition is changed here.
    return 0;
}

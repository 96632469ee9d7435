// Anonymous pipes: both ends close-on-exec; the launcher dup2s the child's
// ends onto its standard handles, which clears the flag on the copies only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ko_platform_pipe.h"

namespace ko::platform {

Status anonymousPipeCreate(int *readEnd, int *writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Status::failure(errno);
    *readEnd = fds[0];
    *writeEnd = fds[1];
    return Status::success();
}

}  // namespace ko::platform

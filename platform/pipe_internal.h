// koplatform internals shared by the pipe sources.
#ifndef KO_PLATFORM_PIPE_INTERNAL_H
#define KO_PLATFORM_PIPE_INTERNAL_H

#include <sys/un.h>

#include <string>

#include "ko_platform_fd.h"
#include "ko_platform_status.h"

namespace ko::platform {

// Creates the directory that holds the socket file (mode 01777, like /tmp).
Status ensurePipeDirectory(const std::string &socketPath);
// Fills a socket address; false when the path does not fit.
bool fillAddress(const std::string &path, sockaddr_un *address);

}  // namespace ko::platform

#endif

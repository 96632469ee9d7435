// Sending a whole buffer on a socket (retrying partial and interrupted sends).
#pragma once

#include <cstddef>

namespace kosock {

// Sends every byte or fails; errno holds the reason on failure. No SIGPIPE.
bool writeAll(int fd, const void *bytes, size_t length);

}  // namespace kosock

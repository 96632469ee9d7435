// Opens an object to every account: mode 0666 on the object, or on the
// socket file of a bound Unix socket (a socket descriptor's own mode does not
// govern who may connect to its path).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ko_platform_pipe.h"

namespace ko::platform {

Status makeAccessibleToAll(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Status::failure(errno);
    if (S_ISSOCK(st.st_mode)) {
        sockaddr_un address {};
        socklen_t length = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return Status::failure(errno);
        if (address.sun_family != AF_UNIX || length <= sizeof(sa_family_t) ||
            address.sun_path[0] == '\0')
            return Status::failure(EINVAL);  // unbound or abstract: no file to change
        std::string path(address.sun_path,
                         strnlen(address.sun_path, length - sizeof(sa_family_t)));
        if (::chmod(path.c_str(), 0666) != 0) return Status::failure(errno);
        return Status::success();
    }
    if (::fchmod(fd, 0666) != 0) return Status::failure(errno);
    return Status::success();
}

}  // namespace ko::platform

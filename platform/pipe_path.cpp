// Maps pipe names onto socket paths under <pipe dir>/QDXAC.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ko_platform_pipe.h"
#include "pipe_internal.h"

namespace ko::platform {

namespace {

std::string pipeDirectory() {
    const char *dir = std::getenv("KO_PIPE_DIR");
    std::string result = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result + "/QDXAC";
}

}  // namespace

Status pipePath(const char *name, std::string *path) {
    if (name == nullptr || name[0] == '\0') return Status::failure(EINVAL);
    std::size_t length = std::strlen(name);
    if (length > kPipeNameMax) return Status::failure(ENAMETOOLONG);
    // A name is one path component: a peer-supplied name (an agent UUID)
    // must not lead outside the pipe directory.
    if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return Status::failure(EINVAL);
    std::string full = pipeDirectory() + "/" + name;
    if (full.size() >= sizeof(sockaddr_un{}.sun_path)) return Status::failure(ENAMETOOLONG);
    *path = std::move(full);
    return Status::success();
}

Status ensurePipeDirectory(const std::string &socketPath) {
    std::string dir = socketPath.substr(0, socketPath.rfind('/'));
    if (::mkdir(dir.c_str(), 01777) == 0) {
        // Servers of every account create their pipes here, as in /tmp.
        if (::chmod(dir.c_str(), 01777) != 0) return Status::failure(errno);
        return Status::success();
    }
    if (errno != EEXIST) return Status::failure(errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Status::failure(errno);
    if (!S_ISDIR(st.st_mode)) return Status::failure(ENOTDIR);
    return Status::success();
}

bool fillAddress(const std::string &path, sockaddr_un *address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace ko::platform

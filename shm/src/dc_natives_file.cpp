// Opening the files the data-channel natives drain into, making missing
// directories along the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dc_natives.h"

namespace koshm::dc {

namespace {

// Each prefix of the path that ends before a '/'.
void makeDirectories(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (slash > 0 && path[slash - 1] != '/') ::mkdir(path.substr(0, slash).c_str(), 0777);
}

int openOnce(const std::string &fileName) {
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int openDataFile(const std::string &fileName) {
    if (fileName.empty()) return -1;
    int fd = openOnce(fileName);
    // A few rounds: a directory removed by someone else meanwhile is made
    // again, but a path that cannot be made does not loop for ever.
    for (int round = 0; fd < 0 && errno == ENOENT && round < 3; ++round) {
        makeDirectories(fileName);
        fd = openOnce(fileName);
    }
    return fd;
}

}  // namespace koshm::dc

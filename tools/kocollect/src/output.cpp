// Output files and standard output of the collector: see output.h.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kocollect {

namespace {

// Puts batches into one file per agent under a directory, or onto standard output; a negative
// root_ selects the latter throughout. For files, openDirectory comes first, then recover brings
// them in line with the saved state, and prepare must have opened a file before write uses it.
// files_ holds each file's known length, which decides where the next write goes and outlives the
// descriptor that trim closes. write marks a file dirty, sync flushes it and clears the mark, and
// trim closes only files without it.
constexpr size_t kMaxOpenFiles = 256;

// Reads errno, so it has to be called before a close or another call that may change it.
std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// The directory fd of name inside parent, created when missing and create
// is set; never through a symbolic link.
int openDirectoryAt(int parent, const std::string &name, bool create) {
    // EEXIST is fine here, as the directory is usually there already; should the name be something
    // else, O_DIRECTORY makes the open fail.
    if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Continues after short writes and interrupts. On failure part of the bytes may be in the file,
// which is why write cuts it back.
bool writeAllAt(int fd, const char *bytes, size_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, and the caller's message needs one.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Standard output may be a pipe, which has no offsets, so this uses plain write and cannot take
// back what went out before a failure.
bool writeAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Closes without flushing; sync has to come first for what must be durable. Entries closed by trim
// have fd -1.
Output::~Output() {
    for (auto &[path, file] : files_)
        if (file.fd >= 0) ::close(file.fd);
    if (root_ >= 0) ::close(root_);
}

bool Output::openDirectory(const std::string &directory, std::string *error) {
    // mkdir makes only the last component, so the parent of directory must exist.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = errnoText("cannot create " + directory);
        return false;
    }
    root_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) {
        *error = errnoText("cannot open " + directory);
        return false;
    }
    directory_ = directory;
    return true;
}

void Output::openStandardOutput() { root_ = -1; }

int Output::openPath(const std::string &relative, bool create, std::string *error) {
    // Expects exactly two slashes, as isOutputPath demands: "h1/42/a.trcxml" gives "h1", "42" and
    // "a.trcxml". Each part is opened relative to the one before, so O_NOFOLLOW covers every
    // component below root_.
    size_t first = relative.find('/'), second = relative.find('/', first + 1);
    std::string host = relative.substr(0, first), pid = relative.substr(first + 1, second - first - 1),
                name = relative.substr(second + 1);
    int hostFd = openDirectoryAt(root_, host, create);
    int pidFd = hostFd < 0 ? -1 : openDirectoryAt(hostFd, pid, create);
    int fd = pidFd < 0 ? -1
                       : ::openat(pidFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    // The closes may change errno, and recover tells a missing file from other failures by it.
    int saved = errno;
    if (pidFd >= 0) ::close(pidFd);
    if (hostFd >= 0) ::close(hostFd);
    errno = saved;
    if (fd < 0 && error != nullptr) *error = errnoText("cannot open " + directory_ + "/" + relative);
    return fd;
}

bool Output::recover(CollectorState *state, std::string *error) {
    if (root_ < 0) return true;
    // committed is a reference into the state, so assigning to it corrects the entry that will be
    // saved next.
    for (auto &[relative, committed] : state->committedSize) {
        int fd = openPath(relative, false, nullptr);
        if (fd < 0) {
            // A missing host or pid directory gives ENOENT too and counts as a missing file.
            if (errno != ENOENT) {
                *error = errnoText("cannot open " + directory_ + "/" + relative);
                return false;
            }
            if (committed > 0)
                std::fprintf(stderr, "kocollect: WARNING: %s/%s is gone; it starts again empty\n", directory_.c_str(),
                             relative.c_str());
            // No entry goes into files_; prepare creates the file when a batch for it comes.
            committed = 0;
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            *error = errnoText("cannot read " + directory_ + "/" + relative);
            ::close(fd);
            return false;
        }
        uint64_t actual = static_cast<uint64_t>(st.st_size);
        if (actual > committed) {
            // Written after the last commit: those batches were not
            // acknowledged and come again.
            if (::ftruncate(fd, static_cast<off_t>(committed)) != 0 || ::fdatasync(fd) != 0) {
                *error = errnoText("cannot cut back " + directory_ + "/" + relative);
                ::close(fd);
                return false;
            }
        } else if (actual < committed) {
            std::fprintf(stderr,
                         "kocollect: WARNING: %s/%s holds %llu bytes, fewer than the %llu written before; "
                         "continuing at its end\n",
                         directory_.c_str(), relative.c_str(), static_cast<unsigned long long>(actual),
                         static_cast<unsigned long long>(committed));
            // With 500 recorded and 300 present, writing goes on at 300; starting at 500 would
            // leave 200 zero bytes between.
            committed = actual;
        }
        // The descriptor stays open for the writes to come. This replaces any earlier entry, so
        // recover belongs before the first prepare.
        files_[relative] = File{fd, committed, false};
    }
    return true;
}

bool Output::prepare(const std::string &relative, uint64_t *size, std::string *error) {
    if (root_ < 0) {
        *size = 0;
        return true;
    }
    auto found = files_.find(relative);
    if (found != files_.end() && found->second.fd >= 0) {
        *size = found->second.size;
        return true;
    }
    int fd = openPath(relative, true, error);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = errnoText("cannot read " + directory_ + "/" + relative);
        ::close(fd);
        return false;
    }
    if (found != files_.end()) {
        // Closed by trim(): it continues at the length known, or at its end
        // when someone cut it meanwhile (never leaving a hole of zeros).
        found->second.fd = fd;
        // Only a shorter file changes the known length; a longer one is still written from that
        // length on.
        if (static_cast<uint64_t>(st.st_size) < found->second.size) {
            std::fprintf(stderr, "kocollect: WARNING: %s/%s was cut to %llu bytes by someone else; continuing at its end\n",
                         directory_.c_str(), relative.c_str(), static_cast<unsigned long long>(st.st_size));
            found->second.size = static_cast<uint64_t>(st.st_size);
        }
    } else {
        // A file the collector has no length for keeps its content, and writing starts at its end.
        files_[relative] = File{fd, static_cast<uint64_t>(st.st_size), false};
    }
    *size = files_[relative].size;
    return true;
}

bool Output::write(const std::string &relative, const std::string &bytes, std::string *error) {
    if (root_ < 0) {
        if (!writeAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
            *error = errnoText("cannot write to standard output");
            return false;
        }
        stdoutDirty_ = true;
        return true;
    }
    // at() throws for a path never prepared, and a file closed by trim has no usable descriptor,
    // so prepare must come before write.
    File &file = files_.at(relative);
    if (!writeAllAt(file.fd, bytes.data(), bytes.size(), file.size)) {
        *error = errnoText("cannot write " + directory_ + "/" + relative);
        // No part of a batch stays in the file.
        if (::ftruncate(file.fd, static_cast<off_t>(file.size)) != 0)
            *error += std::string("; cutting it back failed too: ") + std::strerror(errno);
        return false;
    }
    // The length moves on only after the whole batch is written, so it always marks the end of a
    // complete batch.
    file.size += bytes.size();
    file.dirty = true;
    return true;
}

uint64_t Output::size(const std::string &relative) const {
    auto found = files_.find(relative);
    return found == files_.end() ? 0 : found->second.size;
}

bool Output::sync(std::string *error) {
    if (root_ < 0) {
        struct stat st {};
        // A pipe or terminal cannot be flushed with fdatasync, so only a regular file is.
        if (stdoutDirty_ && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && ::fdatasync(STDOUT_FILENO) != 0) {
            *error = errnoText("cannot flush standard output");
            return false;
        }
        stdoutDirty_ = false;
        return true;
    }
    for (auto &[relative, file] : files_) {
        if (!file.dirty) continue;
        if (::fdatasync(file.fd) != 0) {
            *error = errnoText("cannot flush " + directory_ + "/" + relative);
            return false;
        }
        // Cleared one by one: after a failure, the files flushed already are skipped by the next
        // call.
        file.dirty = false;
    }
    return true;
}

void Output::trim() {
    size_t open = 0;
    for (auto &[relative, file] : files_) open += file.fd >= 0 ? 1 : 0;
    // Above the limit every clean file is closed, not just the surplus: with 257 open and 7 dirty,
    // 250 are closed. Dirty files stay open because sync needs their descriptors, so trim achieves
    // most right after a sync.
    if (open <= kMaxOpenFiles) return;
    for (auto &[relative, file] : files_) {
        if (file.fd >= 0 && !file.dirty) {
            ::close(file.fd);
            file.fd = -1;
        }
    }
}

}  // namespace kocollect

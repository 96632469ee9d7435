// Descriptor helpers shared by the subcommands.
#include "io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace koctl {

bool writeAll(int fd, const void *bytes, size_t count) {
    const auto *next = static_cast<const char *>(bytes);
    while (count > 0) {
        ssize_t written = ::write(fd, next, count);
        if (written < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure; otherwise the loop could spin without
        // progress.
        if (written <= 0) return false;
        next += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool writeAll(int fd, const std::string &bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

Status readInput(const std::string &path, size_t maxBytes, std::string *content) {
    const bool fromStdin = path == "-";
    const std::string what = fromStdin ? std::string("standard input") : path;
    int fd = fromStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::failure(kExitLocal, "cannot open " + what + ": " + std::strerror(errno));
    content->clear();
    char chunk[64 * 1024];
    Status status;
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The message is built before the close below, which could change errno.
            status = Status::failure(kExitLocal, "cannot read " + what + ": " + std::strerror(errno));
            break;
        }
        if (got == 0) break;
        // Tested before appending, so content never grows beyond maxBytes, while input of exactly
        // maxBytes passes. With a limit of 100000, a chunk of 65536 is kept and a following one of
        // 40000 is refused, as 105536 is too many.
        if (content->size() + static_cast<size_t>(got) > maxBytes) {
            status = Status::failure(kExitUsage, what + " holds more than " + std::to_string(maxBytes) +
                                                     " bytes, the most one command can carry");
            break;
        }
        content->append(chunk, static_cast<size_t>(got));
    }
    // Standard input is not this function's to close.
    if (!fromStdin) ::close(fd);
    return status;
}

bool localAddress(int socket, std::string *dotted, uint32_t *value) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // The structure only has room for an IPv4 address, so a socket of another family is turned
    // down before sin_addr is read.
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &size) != 0 || local.sin_family != AF_INET)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return false;
    *dotted = text;
    *value = local.sin_addr.s_addr;
    return true;
}

std::string quoteArgument(const std::string &argument) {
    // An empty argument needs quotes, or it would vanish when the line is split.
    bool plain = !argument.empty();
    for (char c : argument) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-_./=:,+@%", c) != nullptr;
        if (!safe) plain = false;
    }
    if (plain) return argument;
    std::string quoted = "'";
    for (char c : argument) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: don't becomes 'don'\''t'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

Descriptor::~Descriptor() {
    // A descriptor that was never opened, or whose open failed, holds a negative value and is left
    // alone.
    if (fd >= 0 && owned) ::close(fd);
}

Status openOutput(const std::string &path, Descriptor *out) {
    if (path.empty() || path == "-") {
        out->fd = STDOUT_FILENO;
        out->owned = false;
        return Status::success();
    }
    // The owned flag keeps its default of true here, so the destructor closes the file. The
    // process's umask narrows the 0666 mode.
    out->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out->fd < 0) return Status::failure(kExitLocal, "cannot open " + path + ": " + std::strerror(errno));
    return Status::success();
}

}  // namespace koctl

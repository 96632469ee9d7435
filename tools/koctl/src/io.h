// Small descriptor helpers: whole writes, reading a file, local addresses.
#pragma once

#include <cstdint>
#include <string>

#include "status.h"

namespace koctl {

// Writes every byte (retrying partial writes and EINTR); false on failure.
bool writeAll(int fd, const void *bytes, size_t count);
bool writeAll(int fd, const std::string &bytes);

// The whole content of path ("-": standard input), at most maxBytes.
Status readInput(const std::string &path, size_t maxBytes, std::string *content);

// The local IPv4 address of a connected socket, dotted and as an in_addr
// value (first octet in the least significant byte).
bool localAddress(int socket, std::string *dotted, uint32_t *value);

// A descriptor closed when it goes, unless it is not owned (standard output).
struct Descriptor {
    int fd = -1;
    bool owned = true;
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();
};

// Opens where an agent's data goes: standard output for "" or "-", else the
// file, created or emptied.
Status openOutput(const std::string &path, Descriptor *out);

// Quotes an argument so that the daemon's shell-like splitting gives it back
// as one word.
std::string quoteArgument(const std::string &argument);

}  // namespace koctl

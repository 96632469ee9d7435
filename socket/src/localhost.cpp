// Local host queries: the host's name and the IPv4 addresses it resolves to.
#include "localhost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kosock.h"

namespace kosock {

// Finds the machine's host name and the IPv4 addresses it resolves to. The name passes through a
// 128-byte buffer to getaddrinfo, and the resulting list of network-order addresses feeds both
// exported address queries: one returns the first entry, the other packs the list into a block for
// the caller. Nothing is cached, so each query resolves the name again. The helpers report failure
// as a Status, which the exported functions pass through toResult.
Status localHostName(char (&name)[128]) {
    if (::gethostname(name, sizeof name) != 0) return Status::failure(KO_ERR_HOST_LOOKUP, errno);
    if (std::memchr(name, '\0', sizeof name) == nullptr) {
        name[sizeof name - 1] = '\0';
        return Status::failure(KO_ERR_HOST_LOOKUP, ENAMETOOLONG);
    }
    return Status::success();
}

Status localHostAddresses(std::vector<uint32_t> &addresses) {
    addresses.clear();
    char name[128];
    Status status = localHostName(name);
    if (!status.ok) return status;

    // getaddrinfo rather than gethostbyname: the latter returns a static
    // record that concurrent callers (the daemon's threads, the receivers)
    // would overwrite under each other.
    addrinfo hints{};
    // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno. Other resolver codes are negative here, so
        // -2 is reported as 2.
        uint32_t minor = rc == EAI_SYSTEM ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(-rc);
        return Status::failure(KO_ERR_HOST_LOOKUP, minor);
    }
    for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        uint32_t address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    // Success therefore guarantees at least one address, which the front() call in
    // ko_getLocalIPAddress relies on.
    if (addresses.empty()) return Status::failure(KO_ERR_HOST_LOOKUP, static_cast<uint32_t>(-EAI_NODATA));
    return Status::success();
}

}  // namespace kosock

extern "C" KO_EXPORT int32_t ko_getLocalHostName(char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0)
        return kosock::toResult(kosock::Status::failure(KO_ERR_HOST_LOOKUP, EINVAL));
    char name[128];
    kosock::Status status = kosock::localHostName(name);
    // The terminating NUL needs room too: a name of 8 characters fits in 9 bytes but not in 8.
    if (status.ok && std::strlen(name) >= size) status = kosock::Status::failure(KO_ERR_HOST_LOOKUP, ENAMETOOLONG);
    if (!status.ok) return kosock::toResult(status);
    std::memcpy(buffer, name, std::strlen(name) + 1);
    return 0;
}

extern "C" KO_EXPORT uint32_t ko_getLocalIPAddress(void) {
    if (ko_win32InitializeSockets() != 0) return KO_INVALID_ADDRESS;
    std::vector<uint32_t> addresses;
    if (kosock::toResult(kosock::localHostAddresses(addresses)) != 0) return KO_INVALID_ADDRESS;
    return addresses.front();
}

extern "C" KO_EXPORT uint16_t ko_getLocalIPAddresses(KOIPAddressList *list) {
    if (list == nullptr) {
        (void)kosock::toResult(kosock::Status::failure(KO_ERR_HOST_LOOKUP, EINVAL));
        return KO_ADDRESSES_FAILED;
    }
    list->addressLength = sizeof(uint32_t);
    list->data = nullptr;
    if (ko_win32InitializeSockets() != 0) return KO_ADDRESSES_FAILED;
    std::vector<uint32_t> addresses;
    if (kosock::toResult(kosock::localHostAddresses(addresses)) != 0) return KO_ADDRESSES_FAILED;

    // Appended after duplicates were removed, so loopback appears twice when the host name itself
    // resolves to 127.0.0.1.
    addresses.push_back(htonl(INADDR_LOOPBACK));
    // The terminator is a whole address of zero bytes, so a caller that reads
    // a full address before testing its first byte stays inside the block.
    const size_t size = (addresses.size() + 1) * sizeof(uint32_t);
    auto *block = static_cast<unsigned char *>(ko_malloc(size));
    if (block == nullptr) {
        (void)kosock::toResult(kosock::Status::failure(KO_ERR_HOST_LOOKUP, ENOMEM));
        return KO_ADDRESSES_FAILED;
    }
    // With two resolved addresses plus loopback the block is (3 + 1) * 4 = 16 bytes; the copy
    // fills 12 and the last 4 stay zero as the terminator.
    std::memset(block, 0, size);
    std::memcpy(block, addresses.data(), addresses.size() * sizeof(uint32_t));
    list->data = block;
    return KO_ADDRESSES_OK;
}

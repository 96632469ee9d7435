// Local host queries: the host's name and the IPv4 addresses it resolves to.
#pragma once

#include <cstdint>
#include <vector>

#include "status.h"

namespace kosock {

// The host name; fails (54) when it does not fit in 128 bytes.
Status localHostName(char (&name)[128]);

// Every IPv4 address of the host's name in resolver order, without repeats,
// each in network order; fails (54) when the name does not resolve or
// resolves to no IPv4 address.
Status localHostAddresses(std::vector<uint32_t> &addresses);

}  // namespace kosock

// Private pieces of the host access list: address parsing, the local
// address query and the resolver used by host-name rules.
#ifndef KOTYPES_HOSTS_INTERNAL_H
#define KOTYPES_HOSTS_INTERNAL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kotypes {

using IPv4 = std::array<uint8_t, 4>;

// Four dot-separated decimal numbers 0-255 and nothing else. False (out
// partly written) for anything else.
[[nodiscard]] bool parseDottedQuad(const char *text, uint8_t out[4]);

// This host's IPv4 addresses (those of its own name, and loopback). False
// when the query fails.
[[nodiscard]] bool localAddresses(std::vector<IPv4> &out);

// The name service that host-name rules ask. Reverse: the address's
// canonical name and aliases. Forward: the name's canonical name and IPv4
// addresses. Each returns false when the lookup fails.
struct Resolver {
    bool (*reverse)(const IPv4 &address, std::vector<std::string> &names);
    bool (*forward)(const char *name, std::string &canonical, std::vector<IPv4> &addresses);
};

// The resolver in use: the system's (getaddrinfo, gethostbyaddr_r) unless
// a test has replaced it. Not synchronised: replace it only while no check
// runs.
Resolver &resolver();

// True when a host-name rule for hostName matches the client address:
// the configured name's canonical name equals, ignoring letter case, the
// client's reverse-resolved canonical name or one of its aliases. With
// confirm set, the client address must also be one of the addresses the
// configured name resolves to. Any failed lookup gives false.
[[nodiscard]] bool hostNameMatches(const char *hostName, const IPv4 &client, bool confirm);

} // namespace kotypes

#endif // KOTYPES_HOSTS_INTERNAL_H

// Host access list: deciding whether a client address may connect.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "hosts_internal.h"
#include "model_internal.h"

using namespace kotypes;

namespace {

// The client's canonical name and aliases from a reverse lookup.
bool systemReverse(const IPv4 &client, std::vector<std::string> &names) {
    in_addr address{};
    std::memcpy(&address, client.data(), client.size());
    // Scratch space for the strings and arrays that entry points to, so result is usable only
    // while this vector lives and keeps its size.
    std::vector<char> buffer(1024);
    hostent entry{};
    hostent *result = nullptr;
    int hostError = 0;
    for (;;) {
        int rc = gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, buffer.data(), buffer.size(),
                                 &result, &hostError);
        // ERANGE means the buffer was too small: it doubles from 1024 up to 65536 bytes, six
        // retries at most. Still too small at 65536, the lookup counts as failed.
        if (rc == ERANGE && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            return false;
        }
        break;
    }
    if (result->h_name != nullptr) {
        // The names are copied into std::string because the originals lie in the local buffer. The
        // canonical name goes first, then the aliases.
        names.emplace_back(result->h_name);
    }
    for (char **alias = result->h_aliases; alias != nullptr && *alias != nullptr; alias++) {
        names.emplace_back(*alias);
    }
    return true;
}

// Deleter that lets a unique_ptr free the whole getaddrinfo result on each way out of the
// function.
struct AddrInfoFree {
    void operator()(addrinfo *info) const { freeaddrinfo(info); }
};

// The configured name's canonical name and IPv4 addresses from a forward lookup.
bool systemForward(const char *hostName, std::string &canonical, std::vector<IPv4> &addresses) {
    addrinfo hints{};
    // Clients are compared as four IPv4 octets, so only IPv4 results are asked for. Fixing the
    // socket type avoids getting the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *raw = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &raw) != 0 || raw == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> info(raw);
    // getaddrinfo puts the canonical name on the first entry only; without one, the configured
    // name stands in for it.
    canonical = info->ai_canonname != nullptr ? info->ai_canonname : hostName;
    for (const addrinfo *item = info.get(); item != nullptr; item = item->ai_next) {
        if (item->ai_family == AF_INET && item->ai_addr != nullptr &&
            item->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(item->ai_addr);
            IPv4 address{};
            std::memcpy(address.data(), &in->sin_addr, address.size());
            addresses.push_back(address);
        }
    }
    return true;
}

[[nodiscard]] bool ruleMatches(const NetworkRule &rule, const IPv4 &client) {
    switch (rule.kind) {
    case KO_NETWORK_ALL:
        return true;
    case KO_NETWORK_LOCAL: {
        // The local addresses are asked for again at each evaluation, and a failed query means the
        // rule does not match.
        std::vector<IPv4> local;
        if (!localAddresses(local)) {
            return false;
        }
        for (const IPv4 &address : local) {
            if (address == client) {
                return true;
            }
        }
        return false;
    }
    case KO_NETWORK_NET:
        // The stored network is compared as it stands with the masked client.
        for (int i = 0; i < 4; i++) {
            if (rule.net[i] != (rule.mask[i] & client[static_cast<size_t>(i)])) {
                return false;
            }
        }
        return true;
    case KO_NETWORK_HOST:
        // A reverse name is whatever the client's address owner publishes,
        // so an allow rule also needs the configured name to resolve to the
        // client's address; a deny rule matches on the name alone.
        return rule.hostName != nullptr && hostNameMatches(rule.hostName, client, rule.allow != 0);
    default:
        return false;
    }
}

} // namespace

namespace kotypes {

// The static is initialised once, on the first call. Handing out a reference means that an
// assignment to it changes the lookups of all later checks.
Resolver &resolver() {
    static Resolver current{systemReverse, systemForward};
    return current;
}

bool hostNameMatches(const char *hostName, const IPv4 &client, bool confirm) {
    const Resolver &names = resolver();
    std::vector<std::string> clientNames;
    // The reverse lookup comes first, so a client without any name is turned down before the
    // configured name is looked up.
    if (!names.reverse(client, clientNames) || clientNames.empty()) {
        return false;
    }
    std::string canonical;
    std::vector<IPv4> addresses;
    if (!names.forward(hostName, canonical, addresses)) {
        return false;
    }
    bool nameMatches = false;
    for (const std::string &name : clientNames) {
        // One equal name is enough, whether canonical or alias; "Build.example.org" equals
        // "build.example.org" because case is ignored.
        if (strcasecmp(name.c_str(), canonical.c_str()) == 0) {
            nameMatches = true;
            break;
        }
    }
    if (!nameMatches) {
        return false;
    }
    if (!confirm) {
        return true;
    }
    for (const IPv4 &address : addresses) {
        if (address == client) {
            return true;
        }
    }
    return false;
}

} // namespace kotypes

extern "C" {

KO_EXPORT int32_t ko_checkHost(const NetworkList *list, const uint8_t *clientAddress) {
    if (list == nullptr || clientAddress == nullptr) {
        return 0;
    }
    // Reads exactly four bytes, so the caller must supply at least that many.
    IPv4 client{clientAddress[0], clientAddress[1], clientAddress[2], clientAddress[3]};
    for (const NetworkListNode *node = list->first; node != nullptr; node = node->next) {
        if (node->rule != nullptr && ruleMatches(*node->rule, client)) {
            return node->rule->allow != 0 ? 1 : 0;
        }
    }
    // No rule matched, or the list is empty: the default is to deny.
    return 0;
}

} // extern "C"

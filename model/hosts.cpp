// Host access list: building and releasing the ordered allow/deny rules.
#include <cerrno>
#include <cstring>

#include "hosts_internal.h"
#include "model_internal.h"

using namespace kotypes;

namespace kotypes {

// Builds and frees the ordered list of host access rules and parses the dotted addresses they use.
// ko_addNetwork assembles a rule on the stack, checking its texts first, and only then allocates
// and appends it, so refused input leaves the list untouched. The rule's kind says which union
// member is live, and ko_destroyNetworkList depends on it to decide whether a host name must be
// freed.
bool parseDottedQuad(const char *text, uint8_t out[4]) {
    if (text == nullptr) {
        return false;
    }
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.') {
                return false;
            }
            p++;
        }
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // At most three digits are read, so value cannot exceed 999 and never overflows.
            // Leading zeros count as digits and stay decimal: "010" gives 10, while "0010" is
            // rejected.
            if (++digits > 3) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(*p - '0');
            p++;
        }
        // Rejects an empty part, as in "10..0.1", and a three-digit number that is too large, such
        // as 256.
        if (digits == 0 || value > 255) {
            return false;
        }
        out[part] = static_cast<uint8_t>(value);
    }
    return *p == '\0';
}

} // namespace kotypes

namespace {

[[nodiscard]] NetworkList *refuse() {
    ko_setLastError(KO_ERR_HOST_LOOKUP, EINVAL);
    return nullptr;
}

} // namespace

extern "C" {

KO_EXPORT NetworkList *ko_createNetworkList(void) {
    return allocZeroed<NetworkList>();
}

KO_EXPORT NetworkList *ko_addNetwork(NetworkList *list, int32_t allow, int32_t kind, const char *first,
                                     const char *second) {
    if (list == nullptr) {
        return nullptr;
    }
    NetworkRule built{};
    built.allow = allow != 0 ? 1 : 0;
    built.kind = static_cast<uint32_t>(kind);
    char *hostName = nullptr;
    if (kind == KO_NETWORK_NET) {
        if (!parseDottedQuad(first, built.net) || !parseDottedQuad(second, built.mask)) {
            return refuse();
        }
    } else if (kind == KO_NETWORK_HOST) {
        if (first == nullptr || first[0] == '\0') {
            return refuse();
        }
        if (first[0] >= '0' && first[0] <= '9') {
            // A single address: an exact match.
            if (!parseDottedQuad(first, built.net)) {
                return refuse();
            }
            // The kind has to change along with the data: net shares storage with hostName, and
            // under KO_NETWORK_HOST the four address bytes would later be freed as a pointer.
            built.kind = KO_NETWORK_NET;
            std::memset(built.mask, 255, sizeof built.mask);
        } else {
            size_t length = std::strlen(first);
            hostName = static_cast<char *>(ko_malloc(length + 1));
            if (hostName == nullptr) {
                return nullptr;
            }
            std::memcpy(hostName, first, length + 1);
            built.hostName = hostName;
        }
    }
    // From here on a failure must also give back hostName, which no rule in the list owns yet.
    NetworkRule *rule = allocZeroed<NetworkRule>();
    if (rule == nullptr) {
        ko_free(hostName);
        return nullptr;
    }
    *rule = built;
    if (appendRecord<NetworkListNode>(*list, rule) == nullptr) {
        ko_free(hostName);
        ko_free(rule);
        return nullptr;
    }
    return list;
}

KO_EXPORT void ko_destroyNetworkList(NetworkList *list) {
    if (list == nullptr) {
        return;
    }
    while (list->first != nullptr) {
        NetworkListNode *node = list->first;
        listUnlink(*list, node);
        if (node->rule != nullptr) {
            // hostName is a valid pointer only for this kind; for KO_NETWORK_NET the same bytes
            // hold the network octets.
            if (node->rule->kind == KO_NETWORK_HOST) {
                ko_free(node->rule->hostName);
            }
            ko_free(node->rule);
        }
        ko_free(node);
    }
    ko_free(list);
}

} // extern "C"

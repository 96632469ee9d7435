// Host access list: this host's own addresses, from the socket layer.
#include "hosts_internal.h"
#include "kosock.h"

namespace kotypes {

bool localAddresses(std::vector<IPv4> &out) {
    KOIPAddressList list{};
    if ((ko_getLocalIPAddresses(&list) & 0xFFFFu) != KO_ADDRESSES_OK || list.data == nullptr) {
        ko_free(list.data);
        return false;
    }
    // The block ends with an address that begins with a 0 byte.
    if (list.addressLength == 4) {
        for (const unsigned char *p = list.data; p[0] != 0; p += 4) {
            out.push_back(IPv4{p[0], p[1], p[2], p[3]});
        }
    }
    ko_free(list.data);
    return list.addressLength == 4;
}

} // namespace kotypes

// Host access list: rule building, refusal of malformed addresses, allow
// and deny order, masks, this host's addresses and host-name rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "kosock.h"
#include "model_test_util.h"

namespace {

using Address = std::array<uint8_t, 4>;

// Builds host access lists through ko_addNetwork and asks ko_checkHost about client addresses,
// expecting 1 for admitted and 0 for refused. Each test gets an empty list from the fixture, fills
// it with add() in the order the rules are to be tried, and queries it with check(). Tests that
// run several rule sets destroy and recreate the list in between, because rules accumulate and an
// earlier one would decide first. Two tests depend on this machine's addresses or name resolution,
// so they probe those first and skip when the environment cannot support them.
struct Rule {
    int allow;
    int kind;
    const char *first;
    const char *second;
};

// Holds one rule list per test. A test may destroy it and store a new one in its place, since
// TearDown frees whatever list points to at the end.
class ModelHosts : public ::testing::Test {
protected:
    void SetUp() override {
        list = ko_createNetworkList();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { ko_destroyNetworkList(list); }

    // ko_addNetwork gives back the list itself on success, so anything else is a refusal. A failed
    // ASSERT leaves only this helper: the remaining rules are not added, but the calling test goes
    // on.
    void add(const std::vector<Rule> &rules) {
        for (const Rule &r : rules) {
            ASSERT_EQ(ko_addNetwork(list, r.allow, r.kind, r.first, r.second), list)
                << "rule " << (r.first ? r.first : "-");
        }
    }
    int32_t check(const Address &a) { return ko_checkHost(list, a.data()); }
    size_t ruleCount() {
        size_t n = 0;
        for (NetworkListNode *node = list->first; node != nullptr; node = node->next) {
            n++;
        }
        return n;
    }

    NetworkList *list = nullptr;
};

std::string text(const Address &a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

TEST_F(ModelHosts, emptyListRefusesEveryClient) {
    for (const Address &a : {Address{127, 0, 0, 1}, Address{10, 1, 2, 3}, Address{0, 0, 0, 0}}) {
        EXPECT_EQ(check(a), 0) << text(a);
    }
    // A null list or a null address must give the same answer as a list without a match, not a
    // crash.
    EXPECT_EQ(ko_checkHost(nullptr, Address{127, 0, 0, 1}.data()), 0);
    EXPECT_EQ(ko_checkHost(list, nullptr), 0);
}

TEST_F(ModelHosts, rulesAreStoredAsGiven) {
    // An allow value of 7 has to come back as 1 and kind 9 as 9: the flag is reduced to 0 or 1,
    // while a kind outside the known ones is stored unchanged.
    add({{1, KO_NETWORK_NET, "10.20.0.0", "255.255.0.0"},
         {0, KO_NETWORK_HOST, "192.168.1.7", nullptr},
         {1, KO_NETWORK_HOST, "build-host.example", nullptr},
         {7, KO_NETWORK_ALL, nullptr, nullptr},
         {0, 9, "ignored", "ignored"}});
    NetworkListNode *n = list->first;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->rule->allow, 1u);
    EXPECT_EQ(n->rule->kind, 4u);
    // std::to_array copies the stored bytes into an array that compares by value; a plain C array
    // would decay to a pointer.
    EXPECT_EQ(Address(std::to_array(n->rule->net)), (Address{10, 20, 0, 0}));
    EXPECT_EQ(Address(std::to_array(n->rule->mask)), (Address{255, 255, 0, 0}));
    n = n->next;
    EXPECT_EQ(n->rule->allow, 0u);
    EXPECT_EQ(n->rule->kind, 4u); // an address becomes an exact network rule
    EXPECT_EQ(Address(std::to_array(n->rule->net)), (Address{192, 168, 1, 7}));
    EXPECT_EQ(Address(std::to_array(n->rule->mask)), (Address{255, 255, 255, 255}));
    n = n->next;
    EXPECT_EQ(n->rule->kind, 5u);
    EXPECT_STREQ(n->rule->hostName, "build-host.example");
    n = n->next;
    EXPECT_EQ(n->rule->allow, 1u);
    EXPECT_EQ(n->rule->kind, 0u);
    n = n->next;
    EXPECT_EQ(n->rule->kind, 9u);
    EXPECT_EQ(n->next, nullptr);
    // The tail pointer must agree with the walk, which ended on the fifth rule.
    EXPECT_EQ(list->last, n);
    EXPECT_EQ(ko_addNetwork(nullptr, 1, KO_NETWORK_ALL, nullptr, nullptr), nullptr);
}

TEST_F(ModelHosts, malformedAddressesAreRefusedAndNothingIsAdded) {
    // The first fourteen rows spoil the network text (wrong number of parts, a part above 255, an
    // empty part, letters, spaces, signs, no text), the next three keep it good and spoil the
    // mask, and the last four use the host kind. There, 1host.example is refused too, although it
    // could be read as a name.
    const Rule refused[] = {
        {1, KO_NETWORK_NET, "10.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "10.0.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "256.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "10..0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "a.b.c.d", "255.0.0.0"},
        {1, KO_NETWORK_NET, " 10.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "10.0.0.0 ", "255.0.0.0"},
        {1, KO_NETWORK_NET, "-1.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "+1.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "1000.0.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "10.0.0.0x", "255.0.0.0"},
        {1, KO_NETWORK_NET, ".10.0.0", "255.0.0.0"},
        {1, KO_NETWORK_NET, "", "255.0.0.0"},
        {1, KO_NETWORK_NET, nullptr, "255.0.0.0"},
        {1, KO_NETWORK_NET, "10.0.0.0", "255.0.0"},
        {1, KO_NETWORK_NET, "10.0.0.0", "255.0.0.256"},
        {1, KO_NETWORK_NET, "10.0.0.0", nullptr},
        {0, KO_NETWORK_HOST, "10.0.0", nullptr},
        {0, KO_NETWORK_HOST, "1host.example", nullptr},
        {0, KO_NETWORK_HOST, "", nullptr},
        {0, KO_NETWORK_HOST, nullptr, nullptr},
    };
    for (const Rule &r : refused) {
        SCOPED_TRACE(std::string(r.first ? r.first : "(null)") + " / " + (r.second ? r.second : "(null)"));
        // Clears what the previous row left behind; otherwise a refusal that reported no error
        // would still pass the two error checks below.
        ko_setLastError(0, 0);
        EXPECT_EQ(ko_addNetwork(list, r.allow, r.kind, r.first, r.second), nullptr);
        EXPECT_EQ(ko_getLastErrorMajor(), static_cast<uint32_t>(KO_ERR_HOST_LOOKUP));
        EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(EINVAL));
        // One list serves all the rows, so a node linked before the address was found bad would
        // show up here.
        EXPECT_EQ(list->first, nullptr);
        EXPECT_EQ(list->last, nullptr);
    }
    // Leading zeros are still four decimal numbers.
    add({{1, KO_NETWORK_NET, "010.000.0.0", "255.0.0.0"}});
    EXPECT_EQ(ruleCount(), 1u);
    EXPECT_EQ(check({10, 9, 9, 9}), 1);
}

TEST_F(ModelHosts, firstMatchingRuleDecides) {
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        Address client;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"deny net then allow all: inside", {{0, 4, "10.0.0.0", "255.0.0.0"}, {1, 0, nullptr, nullptr}},
         {10, 1, 2, 3}, 0},
        {"deny net then allow all: outside", {{0, 4, "10.0.0.0", "255.0.0.0"}, {1, 0, nullptr, nullptr}},
         {192, 168, 0, 1}, 1},
        {"allow all then deny all", {{1, 0, nullptr, nullptr}, {0, 0, nullptr, nullptr}}, {1, 2, 3, 4}, 1},
        {"deny all then allow all", {{0, 0, nullptr, nullptr}, {1, 0, nullptr, nullptr}}, {1, 2, 3, 4}, 0},
        {"allow net, no match falls to refusal", {{1, 4, "192.168.0.0", "255.255.0.0"}}, {192, 169, 0, 1}, 0},
        {"allow net /16 match", {{1, 4, "192.168.0.0", "255.255.0.0"}}, {192, 168, 77, 1}, 1},
        // The stored network is not masked: bits outside the mask never match.
        {"unmasked network, its own address", {{1, 4, "10.1.0.0", "255.0.0.0"}}, {10, 1, 0, 0}, 0},
        {"unmasked network, inside", {{1, 4, "10.1.0.0", "255.0.0.0"}}, {10, 1, 2, 3}, 0},
        {"exact address allowed", {{1, 5, "127.0.0.1", nullptr}}, {127, 0, 0, 1}, 1},
        {"exact address, neighbour", {{1, 5, "127.0.0.1", nullptr}}, {127, 0, 0, 2}, 0},
        {"exact address denied before allow all", {{0, 5, "127.0.0.1", nullptr}, {1, 0, nullptr, nullptr}},
         {127, 0, 0, 1}, 0},
        {"exact address denied, others allowed", {{0, 5, "127.0.0.1", nullptr}, {1, 0, nullptr, nullptr}},
         {127, 0, 0, 2}, 1},
        {"unknown kind never matches", {{0, 3, nullptr, nullptr}, {1, 0, nullptr, nullptr}}, {1, 1, 1, 1}, 1},
        {"zero mask matches everything", {{1, 4, "0.0.0.0", "0.0.0.0"}}, {203, 0, 113, 9}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_destroyNetworkList(list);
        list = ko_createNetworkList();
        add(c.rules);
        EXPECT_EQ(check(c.client), c.expected);
    }
}

// This host's addresses as the socket layer reports them, or empty.
std::vector<Address> localAddresses() {
    std::vector<Address> result;
    KOIPAddressList addresses{};
    // Only the low 16 bits of the result decide between success and failure here.
    if ((ko_getLocalIPAddresses(&addresses) & 0xFFFF) != 0 || addresses.data == nullptr) {
        return result;
    }
    // The records lie addressLength bytes apart, and one that starts with a zero byte ends the
    // list.
    for (const unsigned char *p = addresses.data; p[0] != 0; p += addresses.addressLength) {
        result.push_back({p[0], p[1], p[2], p[3]});
    }
    // The addresses were copied into result, so the buffer, which the caller has to release, can
    // go.
    ko_free(addresses.data);
    return result;
}

TEST_F(ModelHosts, localRuleMatchesThisHostsAddresses) {
    std::vector<Address> local = localAddresses();
    if (local.empty()) {
        GTEST_SKIP() << "the socket layer cannot list this host's addresses (host name does not resolve)";
    }
    add({{1, KO_NETWORK_LOCAL, nullptr, nullptr}});
    for (const Address &a : local) {
        EXPECT_EQ(check(a), 1) << text(a);
    }
    EXPECT_EQ(check({127, 0, 0, 1}), 1); // always among them
    Address foreign{203, 0, 113, 77};    // documentation range, never assigned
    bool isLocal = false;
    for (const Address &a : local) {
        isLocal = isLocal || a == foreign;
    }
    // On a machine that does carry the foreign address the expectation would be wrong, so it is
    // checked only when local does not contain it.
    if (!isLocal) {
        EXPECT_EQ(check(foreign), 0);
    }

    // As a deny rule in front of allow-all, it keeps this host out.
    ko_destroyNetworkList(list);
    list = ko_createNetworkList();
    add({{0, KO_NETWORK_LOCAL, nullptr, nullptr}, {1, KO_NETWORK_ALL, nullptr, nullptr}});
    // The local rule stands first and answers 0 for this host. The foreign address misses it,
    // reaches allow-all and gets 1.
    EXPECT_EQ(check({127, 0, 0, 1}), 0);
    if (!isLocal) {
        EXPECT_EQ(check(foreign), 1);
    }
}

// Why host-name tests cannot run here, or empty when "localhost" resolves to
// a loopback address and 127.0.0.1 resolves back to localhost.
std::string localhostUnusable() {
    addrinfo hints{};
    // Restricts the answers to IPv4, because the loop below reads each one as a sockaddr_in.
    hints.ai_family = AF_INET;
    addrinfo *info = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &info) != 0 || info == nullptr) {
        return "\"localhost\" does not resolve";
    }
    bool loopback = false;
    for (addrinfo *i = info; i != nullptr; i = i->ai_next) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ai_addr);
        // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence the htonl.
        loopback = loopback || in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    freeaddrinfo(info);
    if (!loopback) {
        return "\"localhost\" does not resolve to 127.0.0.1";
    }
    in_addr address{htonl(INADDR_LOOPBACK)};
    hostent entry{};
    hostent *result = nullptr;
    // The names and the alias array that entry points to are stored in this buffer, so result is
    // valid only inside this function.
    char buffer[4096];
    int error = 0;
    // A lookup can return 0 and still find nothing; result is then null, so both are tested.
    if (gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, buffer, sizeof buffer, &result, &error) != 0 ||
        result == nullptr) {
        return "127.0.0.1 has no name";
    }
    // Either the official name or an alias will do: a host whose official name is
    // localhost.localdomain still passes if localhost is among its aliases.
    bool named = strcasecmp(result->h_name, "localhost") == 0;
    for (char **alias = result->h_aliases; alias != nullptr && *alias != nullptr; alias++) {
        named = named || strcasecmp(*alias, "localhost") == 0;
    }
    return named ? "" : "127.0.0.1 does not resolve back to localhost";
}

TEST_F(ModelHosts, hostNameRuleMatchesTheClientsNamesInAnyCase) {
    if (std::string why = localhostUnusable(); !why.empty()) {
        GTEST_SKIP() << "host-name rules need a loopback localhost: " << why;
    }
    struct Case {
        const char *host;
        int allow;
        Address client;
        int32_t expected;
    };
    const Case cases[] = {
        {"localhost", 1, {127, 0, 0, 1}, 1},
        {"LOCALHOST", 1, {127, 0, 0, 1}, 1},
        {"LocalHost", 1, {127, 0, 0, 1}, 1},
        {"localhost", 0, {127, 0, 0, 1}, 0},
        // 203.0.113.0/24 is documentation space: no reverse name, so no match.
        {"localhost", 1, {203, 0, 113, 5}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.allow ? " allow " : " deny ") + text(c.client));
        ko_destroyNetworkList(list);
        list = ko_createNetworkList();
        add({{c.allow, KO_NETWORK_HOST, c.host, nullptr}});
        EXPECT_EQ(check(c.client), c.expected);
        // A deny rule that matches hides a later allow-all; one that does not
        // match lets it decide.
        if (!c.allow) {
            add({{1, KO_NETWORK_ALL, nullptr, nullptr}});
            // Refusal is also the answer when nothing matches, so the 0 above does not prove that
            // the deny rule applied. With allow-all appended behind it, only a matching deny rule
            // still gives 0.
            EXPECT_EQ(check(c.client), 0);
        }
    }
}

} // namespace

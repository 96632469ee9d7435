// Host-name rules of the host access list against a scripted name service:
// canonical names and aliases in any letter case, failed lookups, and the
// forward confirmation that allow rules need.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hosts_internal.h"
#include "kotypes.h"

namespace {

using kotypes::IPv4;

struct Forward {
    std::string canonical;
    std::vector<IPv4> addresses;
};

// What the scripted name service knows; anything else fails to resolve.
const std::map<IPv4, std::vector<std::string>> kReverse = {
    {{10, 0, 0, 5}, {"gw.lan", "BUILD.Example.COM"}},
    {{10, 0, 0, 6}, {"other.example.com"}},
    {{10, 0, 0, 8}, {"build"}},
    {{10, 6, 6, 6}, {"build.example.com"}}, // a reverse name its owner made up
    {{10, 1, 1, 2}, {"multi.example.com"}},
};
const std::map<std::string, Forward> kForward = {
    {"build", {"build.example.com", {{10, 0, 0, 5}, {10, 0, 0, 8}}}},
    {"multi", {"Multi.Example.com", {{10, 1, 1, 1}, {10, 1, 1, 2}}}},
};

bool scriptedReverse(const IPv4 &address, std::vector<std::string> &names) {
    auto found = kReverse.find(address);
    if (found == kReverse.end()) {
        return false;
    }
    names = found->second;
    return true;
}

bool scriptedForward(const char *name, std::string &canonical, std::vector<IPv4> &addresses) {
    auto found = kForward.find(name);
    if (found == kForward.end()) {
        return false;
    }
    canonical = found->second.canonical;
    addresses = found->second.addresses;
    return true;
}

class ModelHostNames : public ::testing::Test {
protected:
    void SetUp() override {
        saved = kotypes::resolver();
        kotypes::resolver() = {scriptedReverse, scriptedForward};
    }
    void TearDown() override { kotypes::resolver() = saved; }

    kotypes::Resolver saved{};
};

TEST_F(ModelHostNames, ruleOutcomes) {
    struct Rule {
        int allow;
        int kind;
        const char *host;
    };
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        IPv4 client;
        int32_t expected;
    };
    const Rule allowAll{1, KO_NETWORK_ALL, nullptr};
    const std::vector<Case> cases = {
        {"alias in other case equals canonical", {{1, 5, "build"}}, {10, 0, 0, 5}, 1},
        {"several forward addresses", {{1, 5, "multi"}}, {10, 1, 1, 2}, 1},
        {"other name", {{1, 5, "build"}}, {10, 0, 0, 6}, 0},
        {"client name equals the configured text, not its canonical name", {{1, 5, "build"}}, {10, 0, 0, 8}, 0},
        {"client without reverse name", {{1, 5, "build"}}, {10, 0, 0, 7}, 0},
        {"configured name does not resolve", {{1, 5, "unknown"}}, {10, 0, 0, 5}, 0},
        // The reverse name says build.example.com but build does not resolve
        // to this address: no allow.
        {"made-up reverse name is not allowed", {{1, 5, "build"}}, {10, 6, 6, 6}, 0},
        // A deny rule trusts the name alone: claiming a name only keeps the
        // claimant out.
        {"made-up reverse name is denied", {{0, 5, "build"}, allowAll}, {10, 6, 6, 6}, 0},
        {"deny by name", {{0, 5, "build"}, allowAll}, {10, 0, 0, 5}, 0},
        {"deny by name, other client", {{0, 5, "build"}, allowAll}, {10, 0, 0, 6}, 1},
        {"deny of unresolvable client falls through", {{0, 5, "build"}, allowAll}, {10, 0, 0, 7}, 1},
        {"deny of unresolvable name falls through", {{0, 5, "unknown"}, allowAll}, {10, 0, 0, 5}, 1},
        {"allow by name ahead of deny all", {{1, 5, "build"}, {0, 0, nullptr}}, {10, 0, 0, 5}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetworkList *list = ko_createNetworkList();
        ASSERT_NE(list, nullptr);
        for (const Rule &r : c.rules) {
            ASSERT_EQ(ko_addNetwork(list, r.allow, r.kind, r.host, nullptr), list);
        }
        EXPECT_EQ(ko_checkHost(list, c.client.data()), c.expected);
        ko_destroyNetworkList(list);
    }
}

} // namespace

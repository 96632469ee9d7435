// What the access-control elements do: Hosts rules, Security, users and groups.
#include "configelements.h"

#include "configvalues.h"
#include "koconfig.h"
#include "modeltext.h"

#include <cstring>
#include <string>
#include <vector>

// Builds the access-control part of the model under state.root. Host rules are added to the root's
// existing hosts list, while security settings are gathered in a new block that replaces the old
// one once filled. Users are added to the root, and a group definition becomes the current group
// that later members join. Members are looked up by user name, so their users must have been read
// before them.
#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigHandler2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

// Replaces the list's contents. Filling counts up from list.count, so it depends on releaseList
// leaving that at 0; with no pieces or no memory the list stays as released.
void fillList(KOStringList &list, const std::vector<std::string> &pieces) {
    releaseList(list);
    if (pieces.empty()) return;
    list.data = static_cast<KOSTRING **>(ko_malloc(pieces.size() * sizeof(KOSTRING *)));
    if (list.data == nullptr) return;
    for (const std::string &piece : pieces)
        list.data[list.count++] = ko_createKOSTRING4(piece.data(), static_cast<uint32_t>(piece.size()));
}

}  // namespace

void readHostRule(ReaderState &state, int enclosing, ElementCode code,
                  xercesc::AttributeList &attributes) {
    // Rules count only directly inside Hosts, and the list they go into must already exist.
    if (enclosing != kHosts || state.root == nullptr || state.root->hosts == nullptr) return;
    const int allow = (code == kAllow) ? 1 : 0;
    const char *element = (code == kAllow) ? "Allow" : "Deny";
    const Attribute host = attribute(attributes, "host");
    NetworkList *added = nullptr;
    std::string shown;
    // A host attribute takes precedence: net and mask are then not looked at. The words ALL and
    // LOCAL are matched in capitals; anything else, "all" included, is passed on as a host name.
    if (host) {
        shown = *host;
        if (*host == "ALL")
            added = ko_addNetwork(state.root->hosts, allow, KO_NETWORK_ALL, nullptr, nullptr);
        else if (*host == "LOCAL")
            added = ko_addNetwork(state.root->hosts, allow, KO_NETWORK_LOCAL, nullptr, nullptr);
        else
            added = ko_addNetwork(state.root->hosts, allow, KO_NETWORK_HOST, host->c_str(), nullptr);
    } else {
        const Attribute net = attribute(attributes, "net");
        const Attribute mask = attribute(attributes, "mask");
        if (!net || !mask) {
            if (code == kAllow)
                KO_LOG(KO_LOG_WARNING, "Configuration file element 'Allow' does not have both 'net' and 'mask' attributes. Line ignored.");
            else
                KO_LOG(KO_LOG_WARNING, "Configuration file element 'Deny' does not have both 'net' and 'mask' attributes. Line ignored.");
            return;
        }
        // Built just for the warning below; the model gets net and mask separately.
        shown = *net + "/" + *mask;
        added = ko_addNetwork(state.root->hosts, allow, KO_NETWORK_NET, net->c_str(), mask->c_str());
    }
    if (added == nullptr)
        KO_LOG(KO_LOG_WARNING, "Configuration file element '%s' names an invalid host or network '%s'. Line ignored.",
               element, shown.c_str());
}

// keystorePassword is stored for the secure server and never logged.
void readSecurity(ReaderState &state, xercesc::AttributeList &attributes) {
    // Makes the configuration current and uses its name as the context in which the attribute
    // values below are expanded.
    const std::string context = configurationName(selectConfiguration(state, attributes, true));
    AgentControllerConfiguration *root = state.root;
    const Attribute provider = attribute(attributes, "provider");
    const Attribute keystoreManager = attribute(attributes, "keystoreManager");
    const Attribute keystore = attribute(attributes, "keystore");
    const Attribute keystorePassword = attribute(attributes, "keystorePassword");
    // All four are needed. If one is missing, security is switched off, though a block from an
    // earlier Security element stays attached to the root.
    if (!provider || !keystoreManager || !keystore || !keystorePassword) {
        root->securityEnabled = 0;
        return;
    }
    auto *security = static_cast<SecurityConfiguration *>(ko_malloc(sizeof(SecurityConfiguration)));
    if (security == nullptr) return;
    // Optional fields whose attributes are absent keep these zeros, and the two lists start with a
    // count of 0.
    std::memset(security, 0, sizeof *security);
    const VariableTable &table = state.variables;
    setText(security->provider, expandValue(*provider, context, table));
    setText(security->keystoreManager, expandValue(*keystoreManager, context, table));
    setText(security->keystore, expandValue(*keystore, context, table));
    setText(security->keystorePassword, expandValue(*keystorePassword, context, table));
    if (const Attribute alias = attribute(attributes, "serverAlias"))
        setText(security->serverAlias, expandValue(*alias, context, table));
    // Just the exact word TRUE gives 1; "true" gives 0. Without the attribute, the root keeps the
    // aclEnabled it had.
    if (const Attribute acl = attribute(attributes, "aclEnabled")) {
        security->aclEnabled = (*acl == "TRUE") ? 1 : 0;
        root->aclEnabled = security->aclEnabled;
    }
    // Expanded before splitting, so one variable can supply several comma-separated names.
    if (const Attribute suites = attribute(attributes, "cipherSuites"))
        fillList(security->cipherSuites, splitAtCommas(expandValue(*suites, context, table)));
    if (const Attribute protocols = attribute(attributes, "protocols"))
        fillList(security->protocols, splitAtCommas(expandValue(*protocols, context, table)));
    if (const Attribute clientAuthenticate = attribute(attributes, "clientAuthenticate"))
        security->clientAuthenticate = (*clientAuthenticate == "TRUE") ? 1 : 0;
    // The old block is released only once the new one is filled, so a failed allocation above
    // leaves the earlier settings in place.
    releaseSecurity(root->security);
    root->security = security;
    root->securityEnabled = 1;
}

void readUser(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    if (!name) return;
    // Also the result for an authenticationType that is neither MODULE nor DENY.
    uint32_t type = KO_AUTHENTICATION_OS;
    if (const Attribute typeText = attribute(attributes, "authenticationType")) {
        if (*typeText == "MODULE") type = KO_AUTHENTICATION_MODULE;
        else if (*typeText == "DENY") type = KO_AUTHENTICATION_DENY;
    }
    // The lookup uses exactly this spelling; an attribute spelled otherwise yields no path.
    const Attribute modulePath = attribute(attributes, "autheticationModulePath");
    if (type == KO_AUTHENTICATION_MODULE && !modulePath)
        KO_LOG(KO_LOG_SEVERE, "User %s ignored authenticationModule not specified", name->c_str());
    User *user = ko_addUser(state.root);
    if (user == nullptr) return;
    setText(user->name, *name);
    user->authenticationType = type;
    setText(user->modulePath, modulePath ? *modulePath : std::string());
}

void readGroupDefinition(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    if (!name) return;
    Group *group = ko_groupCreate(state.root);
    if (group == nullptr) return;
    setText(group->name, *name);
    // Member elements carry no group name, so this pointer is what ties them to their group.
    state.currentGroup = group;
}

void readMember(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    if (!name || state.currentGroup == nullptr) return;
    // A name that ko_getUser does not find is dropped without a log message, as happens when a
    // Member comes before its UserDefinition.
    if (User *user = ko_getUser(state.root, name->c_str())) ko_addMemberToGroup(state.currentGroup, user);
}

}  // namespace koconfig

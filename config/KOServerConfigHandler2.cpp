// The configuration reader: a SAX handler that builds the configuration model from serviceconfig.xml and pluginconfig.xml.
#include "KOServerConfigHandler2.h"

#include "koconfig.h"
#include "modeltext.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigHandler2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

// The most plug-in names one `requires` attribute may name.
constexpr std::size_t kMaxRequires = 256;

constexpr std::pair<std::string_view, ElementCode> kElements[] = {
    {"AgentControllerConfiguration", kAgentControllerConfiguration},
    {"AgentControllerEnvironment", kAgentControllerEnvironment},
    {"Agent", kAgent},
    {"Allow", kAllow},
    {"Application", kApplication},
    {"Deny", kDeny},
    {"Group", kGroup},
    {"GroupDefinition", kGroupDefinition},
    {"Hosts", kHosts},
    {"Member", kMember},
    {"Option", kOption},
    {"Parameter", kParameter},
    {"PluginConfiguration", kPluginConfiguration},
    {"Plugin", kPlugin},
    {"Security", kSecurity},
    {"Service", kService},
    {"UserDefinition", kUserDefinition},
    {"Variable", kVariable},
};

ElementCode elementCode(std::string_view name) {
    for (const auto &[text, code] : kElements)
        if (text == name) return code;
    return kUnrecognised;
}

using Attribute = std::optional<std::string>;

Attribute attribute(xercesc::AttributeList &attributes, const char *name) {
    const XMLCh *value = attributes.getValue(name);
    if (value == nullptr) return std::nullopt;
    return toUtf8(value);
}

std::string configurationName(const Configuration *configuration) {
    if (configuration == nullptr) return "default";
    return textOf(configuration->name);
}

Configuration *configurationNamed(AgentControllerConfiguration *root, const std::string &name) {
    if (root == nullptr) return nullptr;
    KOSTRING key{};
    setText(key, name);
    Configuration *configuration = ko_getConfigurationByName(root->configurations, &key);
    ko_destroyKOSTRING(&key);
    return configuration;
}

// Makes the configuration named by the `configuration` attribute current;
// without one, "default" when useDefault is set, else the current one stays.
Configuration *selectConfiguration(ReaderState &state, xercesc::AttributeList &attributes,
                                   bool useDefault) {
    Attribute name = attribute(attributes, "configuration");
    if (!name) {
        if (!useDefault) return state.currentConfiguration;
        name = "default";
    }
    state.currentConfiguration = configurationNamed(state.root, *name);
    return state.currentConfiguration;
}

uint32_t loggingLevelOf(const std::string &word) {
    if (word == "DEBUG") return KO_LOG_DEBUG;
    if (word == "INFORMATION") return KO_LOG_INFORMATION;
    if (word == "WARNING") return KO_LOG_WARNING;
    return KO_LOG_SEVERE;
}

void readRoot(ReaderState &state, xercesc::AttributeList &attributes) {
    AgentControllerConfiguration *root = state.root;
    bool sawUUID = false;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
        const std::string name = toUtf8(attributes.getName(i));
        const std::string value = toUtf8(attributes.getValue(i));
        if (name == "activeConfiguration") {
            state.activeConfigurationName = value;
        } else if (name == "loggingLevel") {
            root->loggingLevel = loggingLevelOf(value);
        } else if (name == "loggingDetail") {
            root->loggingDetail = (value == "HIGH") ? 1 : 0;
        } else if (name == "nodeUUID") {
            setText(root->nodeUUID, value);
            sawUUID = true;
        } else if (name == "loggingDirectory") {
            setTextPointer(root->loggingDirectory, value);
        } else if (name == "port") {
            root->port = parseDecimal(value.c_str());
        } else if (name == "securedPort") {
            root->securedPort = parseDecimal(value.c_str());
        } else if (name == "filePort") {
            root->filePort = parseDecimal(value.c_str());
        } else if (name == "jvm") {
            setText(root->jvm, value);
        } else if (name == "version") {
            setTextPointer(root->version, value);
        } else if (name == "processPolling") {
            setTextPointer(root->processPolling, value);
        } else if (name == "xmlns:xsi" || name == "xsi:noNamespaceSchemaLocation") {
            // schema hints for editors; nothing to do
        } else {
            KO_LOG(KO_LOG_WARNING, "Unrecognized attribute: %s", name.c_str());
        }
    }
    if (!sawUUID) {
        ko_destroyKOSTRING(&root->nodeUUID);
        ko_generateUUID(&root->nodeUUID);
    }
}

void readVariable(ReaderState &state, int enclosing, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    const Attribute value = attribute(attributes, "value");
    Configuration *configuration = state.currentConfiguration;
    if (!name || !value || configuration == nullptr) return;
    const Attribute positionText = attribute(attributes, "position");
    const Position position = parsePosition(positionText ? positionText->c_str() : nullptr);
    const std::string context = configurationName(configuration);
    const std::string expandedName = expandValue(*name, context, state.variables);
    const std::string expandedValue = expandValue(*value, context, state.variables);
    state.variables.define(context, expandedName, expandedValue, position);

    Variable *variable = nullptr;
    if (enclosing == kAgentControllerEnvironment)
        variable = ko_addConfigurationVariable(configuration);
    else if (enclosing == kApplication && state.currentApplication != nullptr)
        variable = ko_addApplicationVariable(state.currentApplication);
    if (variable == nullptr) return;
    setText(variable->name, expandedName);
    setText(variable->value, expandedValue);
    variable->position = position;
}

void readAgent(ReaderState &state, xercesc::AttributeList &attributes) {
    state.currentAgent = nullptr;
    const Attribute name = attribute(attributes, "name");
    if (!name) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    if (configuration == nullptr) return;
    KOSTRING key{};
    setText(key, *name);
    if (const Attribute extends = attribute(attributes, "extends")) {
        Configuration *base = configurationNamed(state.root, *extends);
        state.currentAgent = base ? ko_findAgent(base, &key) : nullptr;
        if (state.currentAgent == nullptr)
            KO_LOG(KO_LOG_WARNING, "Cannot find agent to extend: %s", extends->c_str());
    } else if (ko_findAgent(configuration, &key) == nullptr) {
        AgentEntry *agent = ko_addAgent(configuration);
        if (agent != nullptr) {
            setText(agent->agentName, *name);
            if (const Attribute type = attribute(attributes, "type")) setText(agent->agentType, *type);
            const Attribute size = attribute(attributes, "dataChannelSize");
            agent->dataChannelSize = size ? parseSizeValue(size->c_str()) : 0;
            if (const Attribute logFile = attribute(attributes, "logFile")) setText(agent->logFile, *logFile);
            const Attribute client = attribute(attributes, "client");
            agent->headless = (client && *client == "HEADLESS") ? 1 : 0;
        }
        state.currentAgent = agent;
    }
    ko_destroyKOSTRING(&key);
}

void readOption(ReaderState &state, int enclosing, xercesc::AttributeList &attributes) {
    const Attribute type = attribute(attributes, "type");
    const Attribute name = attribute(attributes, "name");
    const Attribute value = attribute(attributes, "value");
    if (!type || !name || !value) return;
    const std::string context = configurationName(selectConfiguration(state, attributes, true));
    Option *option = nullptr;
    if (enclosing == kAgent && state.currentAgent != nullptr)
        option = ko_addAgentOption(state.currentAgent);
    else if (enclosing == kService && state.currentService != nullptr)
        option = ko_addServiceOption(state.currentService);
    else if (enclosing == kAgentControllerConfiguration || enclosing == kPluginConfiguration)
        option = ko_addGlobalOption(state.root);
    if (option == nullptr) return;
    setText(option->type, expandValue(*type, context, state.variables));
    setText(option->name, expandValue(*name, context, state.variables));
    setText(option->value, expandValue(*value, context, state.variables));
}

void readApplication(ReaderState &state, xercesc::AttributeList &attributes) {
    state.currentApplication = nullptr;
    const Attribute executable = attribute(attributes, "executable");
    const Attribute path = attribute(attributes, "path");
    const Attribute location = attribute(attributes, "location");
    if (!executable || !path || !location) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    if (configuration == nullptr) return;
    const std::string context = configurationName(configuration);
    const std::string expandedExecutable = expandValue(*executable, context, state.variables);
    const std::string expandedPath = expandValue(*path, context, state.variables);
    const std::string expandedLocation = expandValue(*location, context, state.variables);
    KOSTRING key{};
    setText(key, expandedExecutable);
    if (const Attribute extends = attribute(attributes, "extends")) {
        Configuration *base = configurationNamed(state.root, *extends);
        Application *application = base ? ko_findApplication(base, &key) : nullptr;
        if (application == nullptr) {
            KO_LOG(KO_LOG_WARNING, "Cannot find application to extend: %s", extends->c_str());
        } else {
            setText(application->location, expandedLocation);
            state.currentApplication = application;
        }
    } else if (ko_findApplication(configuration, &key) == nullptr) {
        Application *application = ko_addApplication(configuration);
        if (application != nullptr) {
            setText(application->executable, expandedExecutable);
            setText(application->path, expandedPath);
            setText(application->location, expandedLocation);
        }
        state.currentApplication = application;
    }
    ko_destroyKOSTRING(&key);
    // An ignored application's children must not reach the configuration.
    if (state.currentApplication == nullptr) state.currentConfiguration = nullptr;
}

void readParameter(ReaderState &state, int enclosing, xercesc::AttributeList &attributes) {
    const Attribute value = attribute(attributes, "value");
    if (!value || enclosing != kApplication || state.currentApplication == nullptr) return;
    const Attribute positionText = attribute(attributes, "position");
    Parameter *parameter = ko_addApplicationParameter(state.currentApplication);
    if (parameter == nullptr) return;
    setText(parameter->value,
            expandValue(*value, configurationName(state.currentConfiguration), state.variables));
    parameter->position = parsePosition(positionText ? positionText->c_str() : nullptr);
}

void readHostRule(ReaderState &state, int enclosing, ElementCode code,
                  xercesc::AttributeList &attributes) {
    if (enclosing != kHosts || state.root == nullptr || state.root->hosts == nullptr) return;
    const int allow = (code == kAllow) ? 1 : 0;
    const char *element = (code == kAllow) ? "Allow" : "Deny";
    const Attribute host = attribute(attributes, "host");
    NetworkList *added = nullptr;
    std::string shown;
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
        shown = *net + "/" + *mask;
        added = ko_addNetwork(state.root->hosts, allow, KO_NETWORK_NET, net->c_str(), mask->c_str());
    }
    if (added == nullptr)
        KO_LOG(KO_LOG_WARNING, "Configuration file element '%s' names an invalid host or network '%s'. Line ignored.",
               element, shown.c_str());
}

void fillList(KOStringList &list, const std::vector<std::string> &pieces) {
    releaseList(list);
    if (pieces.empty()) return;
    list.data = static_cast<KOSTRING **>(ko_malloc(pieces.size() * sizeof(KOSTRING *)));
    if (list.data == nullptr) return;
    for (const std::string &piece : pieces)
        list.data[list.count++] = ko_createKOSTRING4(piece.data(), static_cast<uint32_t>(piece.size()));
}

// keystorePassword is stored for the secure server and never logged.
void readSecurity(ReaderState &state, xercesc::AttributeList &attributes) {
    const std::string context = configurationName(selectConfiguration(state, attributes, true));
    AgentControllerConfiguration *root = state.root;
    const Attribute provider = attribute(attributes, "provider");
    const Attribute keystoreManager = attribute(attributes, "keystoreManager");
    const Attribute keystore = attribute(attributes, "keystore");
    const Attribute keystorePassword = attribute(attributes, "keystorePassword");
    if (!provider || !keystoreManager || !keystore || !keystorePassword) {
        root->securityEnabled = 0;
        return;
    }
    auto *security = static_cast<SecurityConfiguration *>(ko_malloc(sizeof(SecurityConfiguration)));
    if (security == nullptr) return;
    std::memset(security, 0, sizeof *security);
    const VariableTable &table = state.variables;
    setText(security->provider, expandValue(*provider, context, table));
    setText(security->keystoreManager, expandValue(*keystoreManager, context, table));
    setText(security->keystore, expandValue(*keystore, context, table));
    setText(security->keystorePassword, expandValue(*keystorePassword, context, table));
    if (const Attribute alias = attribute(attributes, "serverAlias"))
        setText(security->serverAlias, expandValue(*alias, context, table));
    if (const Attribute acl = attribute(attributes, "aclEnabled")) {
        security->aclEnabled = (*acl == "TRUE") ? 1 : 0;
        root->aclEnabled = security->aclEnabled;
    }
    if (const Attribute suites = attribute(attributes, "cipherSuites"))
        fillList(security->cipherSuites, splitAtCommas(expandValue(*suites, context, table)));
    if (const Attribute protocols = attribute(attributes, "protocols"))
        fillList(security->protocols, splitAtCommas(expandValue(*protocols, context, table)));
    if (const Attribute clientAuthenticate = attribute(attributes, "clientAuthenticate"))
        security->clientAuthenticate = (*clientAuthenticate == "TRUE") ? 1 : 0;
    releaseSecurity(root->security);
    root->security = security;
    root->securityEnabled = 1;
}

void readUser(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    if (!name) return;
    uint32_t type = KO_AUTHENTICATION_OS;
    if (const Attribute typeText = attribute(attributes, "authenticationType")) {
        if (*typeText == "MODULE") type = KO_AUTHENTICATION_MODULE;
        else if (*typeText == "DENY") type = KO_AUTHENTICATION_DENY;
    }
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
    state.currentGroup = group;
}

void readMember(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute name = attribute(attributes, "name");
    if (!name || state.currentGroup == nullptr) return;
    if (User *user = ko_getUser(state.root, name->c_str())) ko_addMemberToGroup(state.currentGroup, user);
}

void readService(ReaderState &state, xercesc::AttributeList &attributes) {
    state.currentService = nullptr;
    const Attribute name = attribute(attributes, "name");
    const Attribute path = attribute(attributes, "path");
    if (!name || !path) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    const std::string context = configurationName(configuration);
    Service *service = ko_addService(configuration);
    if (service == nullptr) return;
    setText(service->name, expandValue(*name, context, state.variables));
    setText(service->path, expandValue(*path, context, state.variables));
    state.currentService = service;
}

void readPluginConfiguration(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute required = attribute(attributes, "requires");
    if (!required) return;
    for (const std::string &name : splitNames(*required, kMaxRequires)) {
        KO_LOG(KO_LOG_DEBUG, "This plugin is dependent on %s", name.c_str());
        if (!loadPluginByName(name)) {
            state.parseStatus = 0;
            return;
        }
    }
}

void readPlugin(ReaderState &state, xercesc::AttributeList &attributes) {
    if (const Attribute path = attribute(attributes, "path"))
        setTextPointer(state.root->pluginPath, expandValue(*path, "default", state.variables));
}

}  // namespace

ReaderState &readerState() {
    static ReaderState state;
    return state;
}

KOServerConfigHandler2::KOServerConfigHandler2(ReaderState &state, std::string file, bool checkOnly)
    : state_(state), file_(std::move(file)), checkOnly_(checkOnly) {}

void KOServerConfigHandler2::startElement(const XMLCh *const name,
                                          xercesc::AttributeList &attributes) {
    if (checkOnly_) return;
    const std::string element = toUtf8(name);
    if (state_.parseStatus == 0) {
        KO_LOG(KO_LOG_DEBUG, "Missing required configuration. Skipping element: %s", element.c_str());
        open_.push_back({kUnrecognised, false});
        return;
    }
    const ElementCode code = elementCode(element);
    if (code == kUnrecognised) {
        KO_LOG(KO_LOG_WARNING, "Unrecognized element: %s", element.c_str());
        open_.push_back({kUnrecognised, false});
        return;
    }
    startRecognised(code, attributes);
    bool pushed = false;
    if (state_.contextStack.size() < kContextStackLimit) {
        state_.contextStack.push_back(code);
        pushed = true;
    }
    open_.push_back({code, pushed});
}

void KOServerConfigHandler2::startRecognised(ElementCode code, xercesc::AttributeList &attributes) {
    if (state_.root == nullptr) return;
    const int enclosing = state_.contextStack.empty() ? kUnrecognised : state_.contextStack.back();
    switch (code) {
    case kAgentControllerConfiguration: readRoot(state_, attributes); break;
    case kAgentControllerEnvironment: selectConfiguration(state_, attributes, true); break;
    case kVariable: readVariable(state_, enclosing, attributes); break;
    case kAgent: readAgent(state_, attributes); break;
    case kOption: readOption(state_, enclosing, attributes); break;
    case kApplication: readApplication(state_, attributes); break;
    case kParameter: readParameter(state_, enclosing, attributes); break;
    case kHosts: selectConfiguration(state_, attributes, false); break;
    case kAllow:
    case kDeny: readHostRule(state_, enclosing, code, attributes); break;
    case kSecurity: readSecurity(state_, attributes); break;
    case kUserDefinition: readUser(state_, attributes); break;
    case kGroup: break;
    case kGroupDefinition: readGroupDefinition(state_, attributes); break;
    case kMember: readMember(state_, attributes); break;
    case kService: readService(state_, attributes); break;
    case kPluginConfiguration: readPluginConfiguration(state_, attributes); break;
    case kPlugin: readPlugin(state_, attributes); break;
    case kUnrecognised: break;
    }
}

void KOServerConfigHandler2::endElement(const XMLCh *const) {
    if (checkOnly_ || open_.empty()) return;
    const OpenElement element = open_.back();
    open_.pop_back();
    if (element.pushed && !state_.contextStack.empty()) state_.contextStack.pop_back();
    switch (element.code) {
    case kAgentControllerEnvironment:
    case kHosts:
    case kOption:
    case kSecurity:
        state_.currentConfiguration = nullptr;
        break;
    case kAgent:
        state_.currentConfiguration = nullptr;
        state_.currentAgent = nullptr;
        break;
    case kApplication:
        state_.currentConfiguration = nullptr;
        state_.currentApplication = nullptr;
        break;
    case kService:
        state_.currentConfiguration = nullptr;
        state_.currentService = nullptr;
        break;
    default:
        break;
    }
}

void KOServerConfigHandler2::report(int severity, const char *kind,
                                    const xercesc::SAXParseException &exception) {
    std::string file = toUtf8(exception.getSystemId());
    if (file.empty()) file = file_;
    const std::string message = toUtf8(exception.getMessage());
    std::string text = kind;
    text += " error while parsing file=" + file;
    text += " line=" + std::to_string(exception.getLineNumber());
    text += " column=" + std::to_string(exception.getColumnNumber());
    text += " message=" + message;
    if (checkOnly_)
        diagnostics_.push_back({severity, std::move(text)});
    else
        KO_LOG(severity, "%s", text.c_str());
}

void KOServerConfigHandler2::warning(const xercesc::SAXParseException &exception) {
    report(KO_LOG_WARNING, "Warning", exception);
}

void KOServerConfigHandler2::error(const xercesc::SAXParseException &exception) {
    report(KO_LOG_WARNING, "Informational", exception);
}

void KOServerConfigHandler2::fatalError(const xercesc::SAXParseException &exception) {
    report(KO_LOG_SEVERE, "Severe", exception);
    fatal_ = true;
    if (!checkOnly_) state_.parseStatus = 0;
}

xercesc::InputSource *KOServerConfigHandler2::resolveEntity(const XMLCh *const,
                                                            const XMLCh *const) {
    static const XMLByte nothing[1] = {0};
    return new xercesc::MemBufInputSource(nothing, 0, "external entity (not loaded)", false);
}

}  // namespace koconfig

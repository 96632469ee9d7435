// What each recognised configuration element does to the model: the element actions of the reader.
#include "configelements.h"

#include "configvalues.h"
#include "koconfig.h"
#include "modeltext.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Carries out the effect of the configuration elements on the model: it reads attributes, expands
// variables in many of them and adds or updates entries under state.root. Agents, applications and
// services are left in the state as current objects, so that nested options, variables and
// parameters know where to attach. Values are expanded while reading, against the variables
// defined so far, so the order of elements in the document matters. An element without its
// required attributes or a place to attach to adds no entry.
#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigHandler2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {

// Absent and empty differ: a missing attribute gives nullopt, one written as "" gives an empty
// string. The text is copied, so it may be used after the parser's callback has ended.
Attribute attribute(xercesc::AttributeList &attributes, const char *name) {
    const XMLCh *value = attributes.getValue(name);
    if (value == nullptr) return std::nullopt;
    return toUtf8(value);
}

// No configuration maps to "default", the same name selectConfiguration uses when the attribute is
// missing, so variable expansion always has a context.
std::string configurationName(const Configuration *configuration) {
    if (configuration == nullptr) return "default";
    return textOf(configuration->name);
}

namespace {

// The most plug-in names one `requires` attribute may name.
constexpr std::size_t kMaxRequires = 256;

// The lookup wants a KOSTRING, so a temporary key is built and destroyed here. Callers must be
// ready for null, for an unknown name as well as for a missing root.
Configuration *configurationNamed(AgentControllerConfiguration *root, const std::string &name) {
    if (root == nullptr) return nullptr;
    KOSTRING key{};
    setText(key, name);
    Configuration *configuration = ko_getConfigurationByName(root->configurations, &key);
    ko_destroyKOSTRING(&key);
    return configuration;
}

// The words are matched in capitals. Anything else, including an empty value or "debug", gives
// KO_LOG_SEVERE.
uint32_t loggingLevelOf(const std::string &word) {
    if (word == "DEBUG") return KO_LOG_DEBUG;
    if (word == "INFORMATION") return KO_LOG_INFORMATION;
    if (word == "WARNING") return KO_LOG_WARNING;
    return KO_LOG_SEVERE;
}

}  // namespace

// Makes the configuration named by the `configuration` attribute current;
// without one, "default" when useDefault is set, else the current one stays.
Configuration *selectConfiguration(ReaderState &state, xercesc::AttributeList &attributes,
                                   bool useDefault) {
    Attribute name = attribute(attributes, "configuration");
    if (!name) {
        if (!useDefault) return state.currentConfiguration;
        name = "default";
    }
    // An unknown name makes the current configuration null instead of keeping the previous one, so
    // variables that follow are dropped rather than added to the wrong configuration.
    state.currentConfiguration = configurationNamed(state.root, *name);
    return state.currentConfiguration;
}

// Walks over all attributes instead of asking for known names, so that unknown ones can be
// reported. An absent attribute leaves its field as it was, except nodeUUID, which is then
// generated.
void readRoot(ReaderState &state, xercesc::AttributeList &attributes) {
    AgentControllerConfiguration *root = state.root;
    bool sawUUID = false;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
        const std::string name = toUtf8(attributes.getName(i));
        const std::string value = toUtf8(attributes.getValue(i));
        if (name == "activeConfiguration") {
            // Only the name is noted; nothing is looked up or activated at this point.
            state.activeConfigurationName = value;
        } else if (name == "loggingLevel") {
            root->loggingLevel = loggingLevelOf(value);
        } else if (name == "loggingDetail") {
            // Anything but the exact word HIGH gives 0.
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
    // Without the attribute a new UUID is made each time the root element is read, so a node keeps
    // a stable one only by having it in the file. The old text is destroyed first because the
    // field is about to be overwritten.
    if (!sawUUID) {
        ko_destroyKOSTRING(&root->nodeUUID);
        ko_generateUUID(&root->nodeUUID);
    }
}

// Serves two purposes: it defines the variable for later expansion and, under an environment or an
// application, records it in the model. The name is expanded as well as the value, so a variable's
// name can be built from others.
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
    // Comes before the choice of target, so a Variable under some other element still takes part
    // in expansion even though no model entry is made. Both texts were expanded above, before this
    // definition took effect.
    state.variables.define(context, expandedName, expandedValue, position);

    Variable *variable = nullptr;
    if (enclosing == kAgentControllerEnvironment)
        variable = ko_addConfigurationVariable(configuration);
    else if (enclosing == kApplication && state.currentApplication != nullptr)
        variable = ko_addApplicationVariable(state.currentApplication);
    // Reached with null when the enclosing element takes no variables, the application was ignored
    // or the entry could not be added.
    if (variable == nullptr) return;
    setText(variable->name, expandedName);
    setText(variable->value, expandedValue);
    variable->position = position;
}

void readAgent(ReaderState &state, xercesc::AttributeList &attributes) {
    // Cleared before any early return, so that options inside a rejected Agent do not land on the
    // previous one.
    state.currentAgent = nullptr;
    const Attribute name = attribute(attributes, "name");
    if (!name) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    if (configuration == nullptr) return;
    KOSTRING key{};
    setText(key, *name);
    // With extends, the agent of the same name is looked up in the named configuration and that
    // very entry becomes current. No copy is made, so nested options are added to the base's
    // agent.
    if (const Attribute extends = attribute(attributes, "extends")) {
        Configuration *base = configurationNamed(state.root, *extends);
        state.currentAgent = base ? ko_findAgent(base, &key) : nullptr;
        if (state.currentAgent == nullptr)
            KO_LOG(KO_LOG_WARNING, "Cannot find agent to extend: %s", extends->c_str());
    } else if (ko_findAgent(configuration, &key) == nullptr) {
        // Reached when the configuration has no agent of this name. For a repeated name the first
        // definition stands: currentAgent remains null, and the options of the second are dropped.
        AgentEntry *agent = ko_addAgent(configuration);
        if (agent != nullptr) {
            setText(agent->agentName, *name);
            if (const Attribute type = attribute(attributes, "type")) setText(agent->agentType, *type);
            const Attribute size = attribute(attributes, "dataChannelSize");
            // An absent dataChannelSize is stored as 0.
            agent->dataChannelSize = size ? parseSizeValue(size->c_str()) : 0;
            if (const Attribute logFile = attribute(attributes, "logFile")) setText(agent->logFile, *logFile);
            const Attribute client = attribute(attributes, "client");
            // Only the exact word HEADLESS sets the flag; a missing client attribute gives 0.
            agent->headless = (client && *client == "HEADLESS") ? 1 : 0;
        }
        state.currentAgent = agent;
    }
    // Reached on all paths once the key has been filled; the returns above come before that.
    ko_destroyKOSTRING(&key);
}

void readOption(ReaderState &state, int enclosing, xercesc::AttributeList &attributes) {
    const Attribute type = attribute(attributes, "type");
    const Attribute name = attribute(attributes, "name");
    const Attribute value = attribute(attributes, "value");
    if (!type || !name || !value) return;
    // The selection also changes the current configuration, which endElement clears when the
    // Option closes.
    const std::string context = configurationName(selectConfiguration(state, attributes, true));
    Option *option = nullptr;
    // The directly enclosing element decides the owner: an agent, a service or, under either root
    // element, the global list. Under anything else, Application included, the option is dropped.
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
    // Cleared first, so that a rejected element leaves no earlier application for its children to
    // attach to.
    state.currentApplication = nullptr;
    const Attribute executable = attribute(attributes, "executable");
    const Attribute path = attribute(attributes, "path");
    const Attribute location = attribute(attributes, "location");
    if (!executable || !path || !location) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    if (configuration == nullptr) return;
    const std::string context = configurationName(configuration);
    // Expansion comes before the lookup because applications are compared by their expanded
    // executable: two differently written values that expand to the same text count as one
    // application.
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
            // An extended application gets just the new location. Its path stays as it was,
            // although the element must still carry a path attribute.
            setText(application->location, expandedLocation);
            state.currentApplication = application;
        }
    } else if (ko_findApplication(configuration, &key) == nullptr) {
        // As with agents, the first definition of an executable in a configuration wins; a
        // repeated one leaves currentApplication null.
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
    // Applies only directly inside an Application that was accepted.
    if (!value || enclosing != kApplication || state.currentApplication == nullptr) return;
    const Attribute positionText = attribute(attributes, "position");
    Parameter *parameter = ko_addApplicationParameter(state.currentApplication);
    if (parameter == nullptr) return;
    setText(parameter->value,
            expandValue(*value, configurationName(state.currentConfiguration), state.variables));
    // The position is merely stored with the parameter; nothing is joined here, unlike a Variable,
    // whose position also goes into the variable table.
    parameter->position = parsePosition(positionText ? positionText->c_str() : nullptr);
}

void readService(ReaderState &state, xercesc::AttributeList &attributes) {
    // Nulled before the checks, so that options in a Service without a name or path are not given
    // to the service before it.
    state.currentService = nullptr;
    const Attribute name = attribute(attributes, "name");
    const Attribute path = attribute(attributes, "path");
    if (!name || !path) return;
    Configuration *configuration = selectConfiguration(state, attributes, true);
    const std::string context = configurationName(configuration);
    // There is no search for an existing service here, so a repeated name asks for another entry,
    // in contrast to agents and applications.
    Service *service = ko_addService(configuration);
    if (service == nullptr) return;
    setText(service->name, expandValue(*name, context, state.variables));
    setText(service->path, expandValue(*path, context, state.variables));
    state.currentService = service;
}

// Runs at the start tag, so the required plug-ins are asked for, in the order listed, before this
// element's own children are handled.
void readPluginConfiguration(ReaderState &state, xercesc::AttributeList &attributes) {
    const Attribute required = attribute(attributes, "requires");
    if (!required) return;
    for (const std::string &name : splitNames(*required, kMaxRequires)) {
        KO_LOG(KO_LOG_DEBUG, "This plugin is dependent on %s", name.c_str());
        if (!loadPluginByName(name)) {
            // The first failure ends the loop: if the second of three names cannot be loaded, the
            // third is not tried. The zero status then makes startElement skip the rest of the
            // elements.
            state.parseStatus = 0;
            return;
        }
    }
}

void readPlugin(ReaderState &state, xercesc::AttributeList &attributes) {
    // Expanded in the "default" context whatever configuration is current. The root has a single
    // pluginPath, so a later Plugin element replaces the value of an earlier one.
    if (const Attribute path = attribute(attributes, "path"))
        setTextPointer(state.root->pluginPath, expandValue(*path, "default", state.variables));
}

}  // namespace koconfig

// Activating a configuration: its environment variables applied to the process environment.
#include "activation.h"

#include "configvalues.h"
#include "koconfig.h"
#include "modeltext.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Switches the process environment from one configuration to another. Activation first puts back
// the variables that earlier activations changed, then applies the base configuration's variables
// and finally the configuration's own, so later settings build on earlier ones. Before a variable
// is changed, its value goes into a process-wide list, which the next activation restores from.
#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigBinding2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

// For every variable a configuration has set: the value it had before
// (nullopt when it was unset), so a later activation starts from the
// daemon's own environment again.
std::vector<std::pair<std::string, std::optional<std::string>>> &remembered() {
    static std::vector<std::pair<std::string, std::optional<std::string>>> list;
    return list;
}

// Entries stay in the list after being put back, so a name keeps its first recorded value through
// any number of activations.
void restoreRemembered() {
    for (const auto &[name, value] : remembered()) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// The first record wins. If a variable holds X and two configurations in a chain prepend to it, X
// is kept, not the half-built value seen by the second.
void remember(const std::string &name) {
    for (const auto &entry : remembered())
        if (entry.first == name) return;
    // Copied at once, because a later setenv may invalidate the pointer. Unset and empty are kept
    // apart, so an unset variable is removed again rather than left empty.
    const char *current = std::getenv(name.c_str());
    remembered().emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
}

Configuration *findConfiguration(AgentControllerConfiguration *root, const std::string &name) {
    if (root->configurations == nullptr) return nullptr;
    for (ConfigurationListNode *node = root->configurations->first; node; node = node->next)
        if (node->configuration && textOf(node->configuration->name) == name) return node->configuration;
    return nullptr;
}

void applyVariable(const Variable &variable) {
    const std::string name = textOf(variable.name);
    const std::string value = textOf(variable.value);
    const char *currentText = std::getenv(name.c_str());
    const std::string current = currentText ? currentText : "";
    std::string result;
    // An empty current value adds no separator: an empty element of a path
    // list would mean the current directory.
    switch (variable.position) {
    // With a current value of B and a new value of A, prepending gives A, separator, B and
    // appending gives B, separator, A.
    case kPrepend: result = current.empty() ? value : value + kListSeparator + current; break;
    case kAppend: result = current.empty() ? value : current + kListSeparator + value; break;
    default: result = value; break;
    }
    // setenv refuses such names. Testing before remember() keeps them out of the restore list.
    if (name.empty() || name.find('=') != std::string::npos) {
        KO_LOG(KO_LOG_WARNING, "Cannot set environment variable '%s': not a valid name", name.c_str());
        return;
    }
    remember(name);
    if (::setenv(name.c_str(), result.c_str(), 1) != 0) {
        KO_LOG(KO_LOG_WARNING, "Cannot set environment variable '%s'", name.c_str());
        return;
    }
    if (variable.position == kPrepend || variable.position == kAppend)
        KO_LOG(KO_LOG_DEBUG, "Successfully set %s = %s", name.c_str(), result.c_str());
}

void applyVariables(AgentControllerConfiguration *root, Configuration *configuration,
                    std::set<Configuration *> &applying) {
    // The set stops circular bases. If A is based on B and B on A, activating A enters A, then B,
    // then returns at the second A; B's variables are applied, then A's.
    if (configuration->variables == nullptr || !applying.insert(configuration).second) return;
    if (KOSTRING *base = configuration->variables->base) {
        Configuration *baseConfiguration = findConfiguration(root, textOf(*base));
        if (baseConfiguration != nullptr && baseConfiguration != configuration)
            applyVariables(root, baseConfiguration, applying);
    }
    for (VariableListNode *node = configuration->variables->first; node; node = node->next)
        if (node->variable) applyVariable(*node->variable);
}

}  // namespace

void activateConfiguration(AgentControllerConfiguration *root, Configuration *configuration) {
    if (root == nullptr || configuration == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Error loading configuration");
        return;
    }
    // Without this, activating the same configuration twice would prepend or append its values a
    // second time.
    restoreRemembered();
    root->activeConfiguration = configuration;
    const std::string name = textOf(configuration->name);
    KO_LOG(KO_LOG_INFORMATION, "Active configuration set to: %s", name.c_str());
    std::set<Configuration *> applying;
    applyVariables(root, configuration, applying);
    KO_LOG(KO_LOG_INFORMATION, "Loaded configuration: %s", name.c_str());
}

}  // namespace koconfig

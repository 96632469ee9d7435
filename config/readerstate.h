// The configuration reader's state, shared by every file read for one root.
#ifndef KOCONFIG_READERSTATE_H
#define KOCONFIG_READERSTATE_H

#include "configvalues.h"
#include "kotypes.h"

#include <cstddef>
#include <string>
#include <vector>

namespace koconfig {

// Context codes of the recognised elements.
enum ElementCode : int {
    kAgentControllerConfiguration = 0,
    kAgentControllerEnvironment = 1,
    kAgent = 2,
    kAllow = 3,
    kApplication = 4,
    kDeny = 5,
    kGroup = 6,
    kGroupDefinition = 7,
    kHosts = 8,
    kMember = 9,
    kOption = 10,
    kParameter = 11,
    kPluginConfiguration = 12,
    kPlugin = 13,
    kSecurity = 14,
    kService = 15,
    kUserDefinition = 16,
    kVariable = 17,
    kUnrecognised = -1
};

inline constexpr std::size_t kContextStackLimit = 100;

// What the reader remembers while building one root: shared by every file
// read for it, also by plug-in files read while another file is open.
struct ReaderState {
    AgentControllerConfiguration *root = nullptr;
    int parseStatus = 1;                 // 0 after a fatal error or a failed required plug-in
    std::vector<int> contextStack;       // at most kContextStackLimit codes
    Configuration *currentConfiguration = nullptr;
    AgentEntry *currentAgent = nullptr;
    Application *currentApplication = nullptr;
    Service *currentService = nullptr;
    Group *currentGroup = nullptr;
    std::string activeConfigurationName = "default";
    VariableTable variables;
};

// The single reader state of the process. Not thread-safe: configuration is
// read on one thread during start-up.
ReaderState &readerState();

// Starts reading for root afresh: an empty reader state (parse status 1,
// no open elements, no variables, active configuration "default") and no
// plug-in counted as loaded (defined by the start-up code).
void resetReaderState(AgentControllerConfiguration *root);

// Loads a plug-in by name for a PluginConfiguration's `requires`; true on
// success (defined by the start-up code).
bool loadPluginByName(const std::string &name);

}  // namespace koconfig

#endif

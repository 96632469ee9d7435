// Activating a configuration: its environment variables applied to the process environment.
#ifndef KOCONFIG_ACTIVATION_H
#define KOCONFIG_ACTIVATION_H

#include "kotypes.h"

namespace koconfig {

// Puts back the values the environment had before any configuration changed
// it, makes the configuration the root's active one and applies its
// variables (those of its base configuration first). Logs what it does.
// Not thread-safe: the environment belongs to the whole process.
void activateConfiguration(AgentControllerConfiguration *root, Configuration *configuration);

}  // namespace koconfig

#endif

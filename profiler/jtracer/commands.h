// commands.h: the agent's handler of controller commands.
#pragma once

#include "kocommon.h"

namespace jtracer {

// Handles one command (the binding library's listener thread). Always 0.
int handleCommand(Command *command);

} // namespace jtracer

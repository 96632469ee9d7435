// agent.cpp: the agent's process-wide state.
#include "agent.h"

namespace jtracer {

AgentState &agentState() {
    static AgentState &s = *new AgentState; // never destroyed (see options.cpp)
    return s;
}

} // namespace jtracer

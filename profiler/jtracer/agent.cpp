// agent.cpp: the agent's process-wide state.
#include "agent.h"

namespace jtracer {

AgentState &agentState() {
    static AgentState s;
    return s;
}

} // namespace jtracer

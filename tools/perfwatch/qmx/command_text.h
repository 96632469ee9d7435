// The controller's custom commands to perfwatch, as text.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

// "MONITOR ON", "MONITOR OFF", "WAIT <ms>", "TREE", "EXPAND <id>",
// "COLLAPSE <id>", "WATCH <pid>", "UNWATCH <pid>", "FINISH". Keywords are
// case-insensitive; surrounding blanks and line ends are ignored.
struct ControlCommand {
    enum Kind { Invalid, MonitorOn, MonitorOff, Wait, Tree, Expand, Collapse, Watch, Unwatch, Finish };
    Kind kind = Invalid;
    int64_t number = 0;  // Wait: milliseconds; Watch, Unwatch: process id
    std::string id;      // Expand, Collapse
    std::string error;   // Invalid: why
};

constexpr int64_t kMinimumWaitMs = 10;
constexpr int64_t kMaximumWaitMs = 86400000;

ControlCommand parseControlCommand(const std::string &text);

}  // namespace qmx

// svcadmin's pieces: argument trimming and the systemd unit of a service.
#pragma once

#include <string>

namespace svcadmin {

// Removes trailing blanks, double quotes, single quotes and path separators
// (any mix, repeatedly), never the first character.
std::string trimArgument(std::string value);

// True when name may name a service: a systemd unit name of letters,
// digits and "_.:-", not beginning with '.', at most 200 bytes.
bool serviceNameValid(const std::string &name);

// The directory holding the unit files: $KO_SERVICE_UNIT_DIR, default
// /etc/systemd/system.
std::string unitDirectory();

// The unit file text of a service whose program is programPath (absolute).
// Empty when the path cannot be written into a unit (control bytes).
std::string unitText(const std::string &name, const std::string &programPath);

// Writes <unit dir>/<name>.service (refusing to replace one that exists)
// and enables it for multi-user.target. An empty string, or the reason of
// the failure.
std::string installUnit(const std::string &name, const std::string &programPath);
// Stops the service when systemd runs, then removes its unit file and its
// enablement. An empty string, or the reason of the failure.
std::string removeUnit(const std::string &name);

}  // namespace svcadmin

// svcadmin add <service name> <install path> | remove <service name>
//
// add: writes the service's systemd unit (program <install path>/bin/koservice,
// started at boot) and records the install directory under the service's name
// in the registry store, where koservice looks itself up. remove: stops and
// removes the unit and the registry value (and the key with its last value).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ko_platform_registry.h"
#include "svcadmin.h"

namespace {

namespace platform = ko::platform;

constexpr const char *kProgramSuffix = "/bin/koservice";
// The longest program path a service entry takes, terminator included.
constexpr std::size_t kProgramPathMax = 256;

constexpr int kFailure = 255;

void usage() {
    std::printf("Usage:\n");
    std::printf("\t\tTo add the service:  svcadmin  add <service name> <install path>\n");
    std::printf("\t\tTo remove the service:  svcadmin  remove <service name>\n");
}

int fail(const std::string &reason) {
    std::fprintf(stderr, "svcadmin: %s\n", reason.c_str());
    return kFailure;
}

int add(const std::string &name, const std::string &install) {
    if (!svcadmin::serviceNameValid(name))
        return fail("invalid service name '" + name + "' (letters, digits and _.:- only)");
    if (install.empty() || install.front() != '/') return fail("the install path must be absolute: " + install);
    std::string program = install + kProgramSuffix;
    if (program.size() + 1 > kProgramPathMax) return fail("the install path is too long: " + install);
    if (std::string reason = svcadmin::installUnit(name, program); !reason.empty()) return fail(reason);
    if (platform::Status set = platform::registrySetValue(platform::kServiceRegistryKey, name, install); !set.ok()) {
        std::string reason = std::string("cannot record the service in ") + platform::registryRoot() + ": " +
                             std::strerror(set.error);
        (void)svcadmin::removeUnit(name);
        return fail(reason);
    }
    return 0;
}

int remove(const std::string &name) {
    if (!svcadmin::serviceNameValid(name)) return fail("invalid service name '" + name + "'");
    if (std::string reason = svcadmin::removeUnit(name); !reason.empty()) return fail(reason);
    const char *key = platform::kServiceRegistryKey;
    platform::Status deleted = platform::registryDeleteValue(key, name);
    if (!deleted.ok() && deleted.error != ENOENT)
        return fail(std::string("cannot remove the registry value: ") + std::strerror(deleted.error));
    std::vector<std::pair<std::string, std::string>> remaining;
    if (platform::registryEnumerateValues(key, &remaining).ok() && remaining.empty())
        (void)platform::registryDeleteKey(key);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        usage();
        return kFailure;
    }
    std::string command = argv[1];
    if (command == "add") {
        if (argc != 4) {
            usage();
            return kFailure;
        }
        return add(svcadmin::trimArgument(argv[2]), svcadmin::trimArgument(argv[3]));
    }
    if (command == "remove") {
        if (argc != 3) {
            usage();
            return kFailure;
        }
        return remove(svcadmin::trimArgument(argv[2]));
    }
    std::fprintf(stderr, "svcadmin: unknown command '%s'\n", argv[1]);
    return kFailure;
}

// Trimming of command-line arguments and the service-name rule.
#include "svcadmin.h"

namespace svcadmin {

// Cleans up command-line arguments and decides which service names are acceptable; trimming turns
// /opt/ko/" into /opt/ko but leaves a lone / as it is.
std::string trimArgument(std::string value) {
    while (value.size() > 1) {
        char last = value.back();
        if (last != ' ' && last != '"' && last != '\'' && last != '/' && last != '\\') break;
        value.pop_back();
    }
    return value;
}

bool serviceNameValid(const std::string &name) {
    // The name becomes part of unit file paths, so with '/' also refused below it cannot lead out
    // of the unit directory.
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace svcadmin

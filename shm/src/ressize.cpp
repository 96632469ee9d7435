// ressize.cpp: the process-local table of segment sizes by resource name,
// and the host object names of segments.
#include <climits>
#include <map>
#include <mutex>

#include "shm_internal.h"

namespace koshm {
namespace {

std::mutex &tableMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, uint32_t> &table() {
    static std::map<std::string, uint32_t> t;
    return t;
}
const char *resourceOrDefault(const char *name) {
    return name != nullptr ? name : OSSMEM_DEFAULT_RESOURCE;
}

}  // namespace

bool objectName(const char *resource, std::string &out) {
    const char *name = resourceOrDefault(resource);
    if (std::strchr(name, '/') != nullptr) return false;
    out = std::string("/") + OSSMEM_NAME_PREFIX + name;
    return out.size() <= NAME_MAX;
}

// Empties the table (a new ring buffer registers its own size afresh).
void resetResSizes() {
    std::lock_guard<std::mutex> lock(tableMutex());
    table().clear();
}

}  // namespace koshm

extern "C" {

KO_EXPORT void ossIPCMemSetResSize(const char *name, uint32_t size) {
    std::lock_guard<std::mutex> lock(koshm::tableMutex());
    koshm::table().emplace(koshm::resourceOrDefault(name), size == 0 ? OSSMEM_DEFAULT_SIZE : size);
}

KO_EXPORT uint32_t ossIPCMemGetResSize(const char *name) {
    std::lock_guard<std::mutex> lock(koshm::tableMutex());
    auto it = koshm::table().find(koshm::resourceOrDefault(name));
    return it == koshm::table().end() ? OSSMEM_DEFAULT_SIZE : it->second;
}

}  // extern "C"

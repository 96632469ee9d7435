/* koplatform: the registry store, a small file-backed key/value store.
 *
 * The root directory is $KO_REGISTRY_DIR (default /etc/quillet/registry). A
 * key is a path of directories under it ("SOFTWARE/Vantor/Quillet/Service");
 * a value is a file in the key's directory, named by the value name and
 * holding the value's data. Writes are atomic (temporary file, then rename),
 * so a reader sees the old or the new data, never a part.
 *
 * Value names must be plain file names (not empty, no '/', not "." or "..",
 * not beginning with '.'): others fail with EINVAL.
 */
#ifndef KO_PLATFORM_REGISTRY_H
#define KO_PLATFORM_REGISTRY_H

#include <string>
#include <utility>
#include <vector>

#include "ko_platform_status.h"

namespace ko::platform {

/* The key under which the services record their install directories. */
constexpr const char *kServiceRegistryKey = "SOFTWARE/Vantor/Quillet/Service";

/* The store's root directory. */
std::string registryRoot();

/* True when name may name a value. */
bool registryValueNameValid(const std::string &name);

/* Reads the data of a value. ENOENT when the key or the value is missing. */
Status registryReadValue(const std::string &key, const std::string &name, std::string *data);
/* Sets a value, creating the key as needed. */
Status registrySetValue(const std::string &key, const std::string &name, const std::string &data);
/* Deletes a value. ENOENT when it does not exist. */
Status registryDeleteValue(const std::string &key, const std::string &name);
/* Every value of the key as (name, data), in index order (by name). ENOENT
 * when the key does not exist. */
Status registryEnumerateValues(const std::string &key, std::vector<std::pair<std::string, std::string>> *values);
/* Deletes an empty key (its directory). ENOTEMPTY while it holds values. */
Status registryDeleteKey(const std::string &key);

}  // namespace ko::platform

#endif

// The registry store: keys are directories under the store's root, values
// are files in them, written atomically.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ko_platform_registry.h"

namespace ko::platform {

namespace {

// Values are small (install directories); a file larger than this is not
// one of ours.
constexpr off_t kValueMax = 64 * 1024;

// The key is joined as given, so callers check it with keyValid first; the join itself would let
// ".." lead out of the root.
std::string keyPath(const std::string &key) { return registryRoot() + "/" + key; }

// Splits the key at each '/' and rejects the whole key if one part is empty, "." or "..", so a
// checked key names a directory below the root and never the root itself.
bool keyValid(const std::string &key) {
    if (key.empty() || key.front() == '/') return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the second pass starts at 2,
    // equal to the size, and finds an empty part. For "a" start becomes 2, past the size, and the
    // loop ends.
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        std::string part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Creates each missing level from the top down: "/etc/x" gives "/etc", then "/etc/x". The search
// begins at start + 1 to step over the slash that ended the previous prefix. A level that exists
// already is accepted, so repeated calls succeed.
Status makeDirectories(const std::string &path) {
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start + 1);
        if (end == std::string::npos) end = path.size();
        prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return Status::failure(errno);
        start = end;
    }
    return Status::success();
}

}  // namespace

// The environment is read at each call, so a changed KO_REGISTRY_DIR takes effect at the next
// operation. An empty variable counts as unset, and a root of "/" keeps its slash.
std::string registryRoot() {
    const char *root = std::getenv("KO_REGISTRY_DIR");
    std::string path = root != nullptr && root[0] != '\0' ? root : "/etc/quillet/registry";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Refusing a leading dot covers "." and ".." and also keeps the ".tmp." files of registrySetValue
// out of reads and listings. An embedded NUL would cut the path short at c_str() and name another
// file.
bool registryValueNameValid(const std::string &name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// *data is assigned only after the whole file has been read, so a failed call leaves the caller's
// string as it was.
Status registryReadValue(const std::string &key, const std::string &name, std::string *data) {
    if (!keyValid(key) || !registryValueNameValid(name)) return Status::failure(EINVAL);
    std::string path = keyPath(key) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Status::failure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kValueMax) {
        int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return Status::failure(S_ISREG(info.st_mode) ? EFBIG : error);
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return Status::failure(error);
        }
        if (got == 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
        // The size is checked again while reading because the file can grow after fstat. Exactly
        // kValueMax bytes are still accepted.
        if (static_cast<off_t>(content.size()) > kValueMax) {
            ::close(fd);
            return Status::failure(EFBIG);
        }
    }
    ::close(fd);
    *data = std::move(content);
    return Status::success();
}

// Writes a temporary file beside the value and renames it into place, so a reader opens either the
// old content or the new, never a partial file. Missing key directories are created on the way;
// empty data makes an empty file.
Status registrySetValue(const std::string &key, const std::string &name, const std::string &data) {
    if (!keyValid(key) || !registryValueNameValid(name)) return Status::failure(EINVAL);
    std::string directory = keyPath(key);
    if (Status made = makeDirectories(directory); !made.ok()) return made;
    std::string temporary = directory + "/.tmp." + name + "." + std::to_string(::getpid());
    // O_TRUNC clears what an interrupted write may have left under the same temporary name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Status::failure(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A short write just continues from done; a write of zero bytes is treated as EIO, since
        // retrying it could loop for ever.
        if (put <= 0) {
            int error = put < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Status::failure(error);
        }
        done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return Status::failure(error);
    }
    // The rename comes after the sync, so the final name is not given to data that is still
    // unwritten. It replaces an existing value, and works in one step because both names are in
    // the same directory.
    if (::rename(temporary.c_str(), (directory + "/" + name).c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return Status::failure(error);
    }
    return Status::success();
}

Status registryDeleteValue(const std::string &key, const std::string &name) {
    if (!keyValid(key) || !registryValueNameValid(name)) return Status::failure(EINVAL);
    if (::unlink((keyPath(key) + "/" + name).c_str()) != 0) return Status::failure(errno);
    return Status::success();
}

// Lists the key's readable values sorted by name, because readdir gives no useful order. When the
// key cannot be opened, *values keeps its old content.
Status registryEnumerateValues(const std::string &key, std::vector<std::pair<std::string, std::string>> *values) {
    if (!keyValid(key)) return Status::failure(EINVAL);
    DIR *directory = ::opendir(keyPath(key).c_str());
    if (directory == nullptr) return Status::failure(errno);
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (registryValueNameValid(name)) names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    values->clear();
    for (const std::string &name : names) {
        std::string data;
        // A value removed meanwhile, or a directory, is not a value.
        if (registryReadValue(key, name, &data).ok()) values->emplace_back(name, std::move(data));
    }
    return Status::success();
}

// rmdir removes only an empty directory, so a key that still holds values or subkeys is refused
// and nothing in it is lost.
Status registryDeleteKey(const std::string &key) {
    if (!keyValid(key)) return Status::failure(EINVAL);
    if (::rmdir(keyPath(key).c_str()) != 0) return Status::failure(errno);
    return Status::success();
}

}  // namespace ko::platform

// The collector's state file: see state.h.
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "batch.h"

namespace kocollect {

namespace {

// Keeps the collector's progress in a text file: the last number written per channel, the ranges
// reported missing, and the committed length of each output file. saveState writes a head line and
// then one entry per line; loadState accepts only that form and names the line it refuses. Names
// are checked on loading because the paths are later opened by Output::recover. A save goes
// through a temporary file and a rename, so a reader finds either the old state or the new one,
// not a mixture.
constexpr const char *kHead = "kocollect-state 1";

bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before anything is written gives EINTR; the same bytes are then
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool parseCount(const std::string &text, uint64_t *value) {
    // Nineteen digits make at most 9999999999999999999, which is below 2^64, so the sum cannot
    // overflow.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// "k.state" gives ".", "/k.state" gives "/" and "/var/k.state" gives "/var".
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Accepts exactly host/pid/agent.trcxml, such as "hostA/42/main.trcxml". Output::openPath splits
// such a path without checking it, so this is where "..", empty parts and extra slashes must be
// stopped.
bool isOutputPath(const std::string &relative) {
    size_t first = relative.find('/');
    if (first == std::string::npos) return false;
    size_t second = relative.find('/', first + 1);
    if (second == std::string::npos || relative.find('/', second + 1) != std::string::npos) return false;
    std::string host = relative.substr(0, first), pid = relative.substr(first + 1, second - first - 1),
                file = relative.substr(second + 1);
    const std::string suffix = ".trcxml";
    // A bare ".trcxml" is refused too, as it leaves no agent name.
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string agent = file.substr(0, file.size() - suffix.size());
    uint64_t ignored = 0;
    return isSafeToken(host) && isSafeToken(agent) && pid.size() <= 10 && parseCount(pid, &ignored);
}

bool loadState(const std::string &path, CollectorState *state, std::string *error) {
    *state = CollectorState();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet means a first run: the empty state set above is the right answer.
        if (errno == ENOENT) return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream in(content);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Returns false in every case, so a check can set the message and leave with one return.
        auto fail = [&](const std::string &why) {
            *error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        if (number == 1) {
            if (line != kHead) return fail("not a kocollect state file");
            continue;
        }
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string kind, name, count, extra;
        // A field that is not there stays empty, and parseCount refuses empty text.
        fields >> kind >> name >> count;
        uint64_t value = 0, upTo = 0;
        if (name.empty() || !parseCount(count, &value)) return fail("malformed line");
        if (kind == "missing") {
            std::string last;
            fields >> last;
            // addMissing would silently ignore a zero start or reversed bounds, so they are
            // refused here as damage.
            if (!parseCount(last, &upTo) || value == 0 || upTo < value) return fail("malformed line");
        }
        if (fields >> extra) return fail("malformed line");
        // A repeated channel line replaces the earlier value, while missing lines add up through
        // addMissing, which sorts and merges them whatever their order.
        if (kind == "channel" || kind == "missing") {
            if (!isUuidText(name)) return fail("not a channel UUID: " + name);
            if (kind == "channel")
                state->lastSeq[name] = value;
            else
                addMissing(&state->missing[name], SeqRange{value, upTo});
        } else if (kind == "file") {
            if (!isOutputPath(name)) return fail("not an output file path: " + name);
            state->committedSize[name] = value;
        } else {
            return fail("unknown entry " + kind);
        }
    }
    return true;
}

bool saveState(const std::string &path, const CollectorState &state, std::string *error) {
    // Fields are separated by single spaces, for example "missing <uuid> 4 6", which works because
    // none of the names loadState accepts may hold a blank.
    std::string text = std::string(kHead) + "\n";
    for (const auto &[channel, seq] : state.lastSeq) text += "channel " + channel + " " + std::to_string(seq) + "\n";
    for (const auto &[channel, ranges] : state.missing)
        for (const SeqRange &range : ranges)
            text += "missing " + channel + " " + std::to_string(range.first) + " " + std::to_string(range.last) + "\n";
    for (const auto &[file, size] : state.committedSize) text += "file " + file + " " + std::to_string(size) + "\n";
    // Lies beside the target, since rename replaces a file in one step only within one file
    // system.
    std::string temporary = path + ".tmp";
    // O_TRUNC clears what a save cut short may have left under this name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // The content has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    int saved = errno;
    // close stands first in the condition so that it runs even when writing failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // ok still true means the rename failed, so its errno is the one to report.
        if (ok) saved = errno;
        *error = "cannot write " + path + ": " + std::strerror(saved);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must outlast a crash of the machine too.
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new state is already in place by now, so a directory that cannot be opened does not fail
    // the save.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace kocollect

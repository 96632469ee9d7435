/* The child programs of the launcher's e2e tests, built into the test
 * program itself: when the daemon starts the test program with
 * KO_LAUNCH_CHILD_MODE in its environment, it acts as that child before
 * GoogleTest's main runs and exits. The test programs name their own file
 * (/proc/self/exe) as the applications' path.
 *
 * Modes:
 *   report  writes its argv to $KO_CHILD_REPORT.argv, its environment to
 *           $KO_CHILD_REPORT.env and its working directory to
 *           $KO_CHILD_REPORT.cwd (NUL-separated, each file made whole by a
 *           rename; .argv last), then exits 0
 *   echo    copies every line of standard input to standard output as
 *           "out:<line>" and to standard error as "err:<line>"; exits 0 at
 *           the end of its input
 *   flood   writes $KO_CHILD_BYTES bytes (byte i = i % 251) to standard
 *           output, exits 0
 *   orphan  starts a process of its own and exits at once; that process
 *           keeps the standard handles, waits until $KO_CHILD_RELEASE
 *           exists (at most 30 s), writes "late output\n" and exits
 *   hold    makes the file $KO_CHILD_READY (when given), waits until the
 *           file $KO_CHILD_RELEASE exists (or the daemon is gone), then
 *           exits with code $KO_CHILD_EXIT_CODE (default 0)
 */
#ifndef KO_E2E_LAUNCH_CHILD_H
#define KO_E2E_LAUNCH_CHILD_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace kochild {

/* Byte i of the flood child's output. */
inline char floodByte(std::size_t i) { return static_cast<char>(i % 251); }

inline bool writeAll(int fd, const char *bytes, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline void writeList(const std::string &path, const std::vector<std::string> &items) {
    std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        for (const std::string &item : items) out << item << '\0';
    }
    std::rename(temporary.c_str(), path.c_str());
}

/* argv as the kernel gave it (the test program's main has not run yet). */
inline std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

inline int run(const std::string &mode) {
    if (mode == "report") {
        const char *report = std::getenv("KO_CHILD_REPORT");
        if (report == nullptr) return 2;
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        writeList(std::string(report) + ".env", environment);
        char cwd[4096];
        writeList(std::string(report) + ".cwd", {::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""});
        writeList(std::string(report) + ".argv", ownArguments());
        return 0;
    }
    if (mode == "echo") {
        std::string line;
        char c;
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, &c, 1)) == 1) {
            line += c;
            if (c != '\n') continue;
            std::string out = "out:" + line;
            std::string err = "err:" + line;
            writeAll(STDOUT_FILENO, out.data(), out.size());
            writeAll(STDERR_FILENO, err.data(), err.size());
            line.clear();
        }
        return 0;
    }
    if (mode == "flood") {
        const char *count = std::getenv("KO_CHILD_BYTES");
        std::size_t total = count != nullptr ? std::strtoull(count, nullptr, 10) : 0;
        std::vector<char> block(251 * 256);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = floodByte(i);
        // block.size() is a multiple of 251, so every block continues the
        // pattern where the previous one ended.
        for (std::size_t done = 0; done < total;) {
            std::size_t n = std::min(block.size(), total - done);
            if (!writeAll(STDOUT_FILENO, block.data(), n)) return 3;
            done += n;
        }
        return 0;
    }
    if (mode == "orphan") {
        pid_t pid = ::fork();
        if (pid != 0) return pid > 0 ? 0 : 4;
        const char *release = std::getenv("KO_CHILD_RELEASE");
        struct stat st {};
        for (int i = 0; i < 3000 && release != nullptr && ::stat(release, &st) != 0; ++i) ::usleep(10 * 1000);
        const char late[] = "late output\n";
        writeAll(STDOUT_FILENO, late, sizeof late - 1);
        return 0;
    }
    if (mode == "hold") {
        const char *release = std::getenv("KO_CHILD_RELEASE");
        const char *code = std::getenv("KO_CHILD_EXIT_CODE");
        if (const char *ready = std::getenv("KO_CHILD_READY")) writeList(ready, {});
        // A test that fails before the release must not leave the child
        // behind: it also ends when the daemon that started it is gone.
        const pid_t parent = ::getppid();
        struct stat st {};
        while (release != nullptr && ::stat(release, &st) != 0 && ::getppid() == parent) ::usleep(10 * 1000);
        return code != nullptr ? std::atoi(code) : 0;
    }
    return 125;
}

struct ChildEntry {
    ChildEntry() {
        const char *mode = std::getenv("KO_LAUNCH_CHILD_MODE");
        if (mode != nullptr) ::_exit(run(mode));
    }
};

/* One per test program: runs before main. */
inline ChildEntry childEntry;

/* The test program's own path, to configure as the applications' path. */
inline std::string selfPath() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace kochild

#endif

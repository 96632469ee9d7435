// What the two recording test libraries share: where they write what
// perfwatch calls. Every line of $PWTEST_DIR/calls.log is
// "<milliseconds> <event> [details]", written with one write() so the two
// libraries' lines never mix; the monotonic clock is the same for the test
// and both libraries.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pwtest {

inline std::string directory() {
    const char *dir = std::getenv("PWTEST_DIR");
    return dir != nullptr ? dir : ".";
}

inline long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline void appendFile(const std::string &name, const std::string &bytes) {
    int fd = ::open((directory() + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
    (void)ignored;
    ::close(fd);
}

__attribute__((format(printf, 1, 2))) inline void record(const char *format, ...) {
    char line[4096];
    int used = std::snprintf(line, sizeof line, "%lld ", nowMs());
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, arguments);
    va_end(arguments);
    std::string text(line);
    text += '\n';
    appendFile("calls.log", text);
}

}  // namespace pwtest

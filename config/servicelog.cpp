// The service log: SERVER_MSG records kept in memory until servicelog.log is open, then appended.
#include "servicelog.h"

#include "koconfig.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace koconfig::servicelog {
namespace {

constexpr std::size_t kInitialPending = 16384;
// Records that cannot be written yet (no file, or the file fails) are kept up
// to this much; beyond it the oldest whole records are dropped, so a daemon
// whose log directory is unwritable does not grow without bound.
constexpr std::size_t kPendingLimit = 32u * 1024u * 1024u;
constexpr const char *kLogFileName = "/servicelog.log";

struct LogState {
    std::mutex mutex;
    std::string pending;
    int fd = -1;
    // Read without the mutex: a record below the level costs every thread
    // that logs it no lock and no formatting.
    std::atomic<int> level{1};
    int detail = 0;
};

// Never destroyed: threads may still log while the process exits.
LogState &state() {
    static LogState *s = new LogState;
    return *s;
}

const char *severityFragment(int severity) {
    switch (severity) {
    case KO_LOG_DEBUG: return "\"DEBUG\" text=\"";
    case KO_LOG_INFORMATION: return "\"INFORMATION\" text=\"";
    case KO_LOG_WARNING: return "\"WARNING\" text=\"";
    case KO_LOG_SEVERE: return "\"SEVERE\" text=\"";
    default: return "";
    }
}

// Appends text so that it cannot end the attribute or start a new record:
// markup characters become entities and control bytes other than tab go.
void appendEscaped(std::string &out, const char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (c >= 32 || c == '\t') out += static_cast<char>(c);
            break;
        }
    }
}

std::string formatMessage(const char *format, va_list args) {
    char small[8192];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
    std::string big(static_cast<std::size_t>(needed) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(static_cast<std::size_t>(needed));
    return big;
}

void appendRecord(LogState &s, const char *file, int32_t line, int32_t severity,
                  const char *format, va_list args) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char head[128];
    const int headLength = std::snprintf(head, sizeof head,
        "<SERVER_MSG time=\"%d:%d:%d:%d:%d:%d\" severity=", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string message = formatMessage(format, args);

    std::string record;
    record.reserve(static_cast<std::size_t>(headLength) + message.size() + 64);
    record.append(head, static_cast<std::size_t>(headLength));
    record += severityFragment(severity);
    appendEscaped(record, message.data(), message.size());
    if (s.detail == 1) {
        record += "\" file=\"";
        if (file != nullptr) appendEscaped(record, file, std::char_traits<char>::length(file));
        record += "\" line=\"";
        record += std::to_string(line);
    }
    record += "\"/>\n";

    if (s.pending.size() + record.size() > kPendingLimit) {
        // Drop the oldest whole records to make room, a quarter of the limit
        // more than needed, so that a long stretch without a file moves the
        // held text once in a while rather than for every new record.
        std::size_t cut = 0;
        const std::size_t excess = s.pending.size() + record.size() - kPendingLimit + kPendingLimit / 4;
        while (cut < s.pending.size() && cut < excess) {
            const std::size_t nl = s.pending.find('\n', cut);
            cut = (nl == std::string::npos) ? s.pending.size() : nl + 1;
        }
        s.pending.erase(0, cut);
    }
    s.pending += record;
}

// Writes what is pending in as few write() calls as the kernel allows; the
// unwritten rest stays pending when the file fails.
void flushPending(LogState &s) {
    if (s.fd < 0 || s.pending.empty()) return;
    std::size_t done = 0;
    while (done < s.pending.size()) {
        const ssize_t n = ::write(s.fd, s.pending.data() + done, s.pending.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    s.pending.erase(0, done);
}

}  // namespace

void prepareStart() {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pending.capacity() < kInitialPending) s.pending.reserve(kInitialPending);
    s.level.store(KO_LOG_INFORMATION, std::memory_order_relaxed);
    s.detail = 0;
}

int openFile(const std::string &directory) {
    const std::string path = directory + kLogFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const int error = (fd < 0) ? errno : 0;
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
    if (fd >= 0) flushPending(s);
    return error;
}

void setLevel(int level, int detail) {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.level.store(level, std::memory_order_relaxed);
    s.detail = detail;
}

void closeFile() {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) {
        flushPending(s);
        ::close(s.fd);
        s.fd = -1;
    }
}

}  // namespace koconfig::servicelog

using koconfig::servicelog::LogState;

extern "C" KO_EXPORT void ko_logServiceMessageV(const char *file, int32_t line, int32_t severity,
                                                const char *format, va_list args) {
    LogState &s = koconfig::servicelog::state();
    if (format == nullptr || severity < s.level.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    koconfig::servicelog::appendRecord(s, file, line, severity, format, args);
    koconfig::servicelog::flushPending(s);
}

extern "C" KO_EXPORT void ko_logServiceMessage(const char *file, int32_t line, int32_t severity,
                                               const char *format, ...) {
    va_list args;
    va_start(args, format);
    ko_logServiceMessageV(file, line, severity, format, args);
    va_end(args);
}

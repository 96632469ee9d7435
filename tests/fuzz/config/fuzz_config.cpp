// libFuzzer target for the configuration reader: arbitrary bytes as a
// serviceconfig.xml must be read or refused without a fault, a leak or
// unbounded recursion, by the real parser with the reader's own settings.
//
// Each input is written to serviceconfig.xml in a private temporary
// directory and read into a fresh root; the service log goes to /dev/null
// (servicelog.log there is a link to it), so a run leaves nothing behind but
// that directory, which is removed at exit. Nothing is activated into the
// environment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "configfile.h"
#include "koconfig.h"
#include "readerstate.h"
#include "servicelog.h"

namespace {

std::string &workDirectory() {
    static std::string directory;
    return directory;
}

void removeWorkDirectory() {
    std::error_code ignored;
    if (!workDirectory().empty()) std::filesystem::remove_all(workDirectory(), ignored);
}

bool prepare() {
    char pattern[] = "/tmp/ko-fuzz-config-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    workDirectory() = pattern;
    std::atexit(removeWorkDirectory);
    const std::string log = workDirectory() + "/servicelog.log";
    if (::symlink("/dev/null", log.c_str()) != 0) return false;
    if (koconfig::servicelog::openFile(workDirectory()) != 0) return false;
    // Every severity, so that formatting and escaping of all records run.
    koconfig::servicelog::setLevel(KO_LOG_DEBUG, 1);
    return true;
}

bool writeInput(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = prepare();
    if (!ready) std::abort();
    const std::string path = workDirectory() + "/serviceconfig.xml";
    if (!writeInput(path, data, size)) std::abort();

    // A fresh root releases the previous one with everything read into it.
    AgentControllerConfiguration *root = ko_newAgentControllerConfiguration();
    if (root == nullptr) std::abort();
    koconfig::resetReaderState(root);
    const bool read = koconfig::readConfigurationFile(path);
    // A file read without failure leaves no element open.
    if (read && !koconfig::readerState().contextStack.empty()) {
        std::fprintf(stderr, "context stack not empty after a complete read\n");
        std::abort();
    }
    return 0;
}

// A temporary directory for a test's traces and reports, removed at the end
// unless KO_E2E_KEEP is set.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kotrace_test {

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/kotrace-test-XXXXXX";
        const char *made = mkdtemp(name);
        path = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        if (std::getenv("KO_E2E_KEEP") == nullptr && path != "/tmp") {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

}  // namespace kotrace_test

// The configuration-directory lookup: KOSERVER_HOME, absolute and relative
// program paths, and the length limits of the 1024-byte buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"

namespace {

class DaemonConfigDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        const char *home = std::getenv("KOSERVER_HOME");
        if (home != nullptr) savedHome_ = home, hadHome_ = true;
        ::unsetenv("KOSERVER_HOME");
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
        savedCwd_ = cwd;
    }
    void TearDown() override {
        if (hadHome_) ::setenv("KOSERVER_HOME", savedHome_.c_str(), 1);
        else ::unsetenv("KOSERVER_HOME");
        ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
    }
    // Runs the lookup on path; returns the result and leaves the buffer.
    int lookup(const std::string &path) {
        std::memset(buffer_, 'X', sizeof(buffer_));
        std::strcpy(buffer_, path.c_str());
        return findConfigurationDirectory(buffer_, 1024);
    }
    char buffer_[1024 + 16];
    std::string savedHome_, savedCwd_;
    bool hadHome_ = false;
};

TEST_F(DaemonConfigDirectory, derivesTheDirectoryFromTheProgramPath) {
    ASSERT_EQ(::chdir("/tmp"), 0);
    struct Case {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/q/bin/koserver", "/q/bin/../config"},
        {"bin/koserver", "/tmp/bin/../config"},
        {"koserver", "/tmp/../config"},
        {"/q/koserver.d/bin/koserver", "/q/../config"},  // cut at the first "koserver"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(lookup(c.path), 0);
        EXPECT_STREQ(buffer_, c.expected);
    }
}

TEST_F(DaemonConfigDirectory, usesKoserverHomeWhenSet) {
    ::setenv("KOSERVER_HOME", "/opt/quillet", 1);
    ASSERT_EQ(lookup("/anything/without/the/name"), 0);
    EXPECT_STREQ(buffer_, "/opt/quillet/config");
}

TEST_F(DaemonConfigDirectory, refusesWhatDoesNotFitAndPathsWithoutTheProgramName) {
    std::string home1016 = "/" + std::string(1015, 'h');
    ::setenv("KOSERVER_HOME", home1016.c_str(), 1);
    ASSERT_EQ(lookup("x"), 0);
    EXPECT_EQ(std::strlen(buffer_), 1023u);
    EXPECT_EQ(std::string(buffer_), home1016 + "/config");
    EXPECT_EQ(buffer_[1024], 'X');  // nothing written past the buffer

    std::string home1017 = home1016 + "h";
    ::setenv("KOSERVER_HOME", home1017.c_str(), 1);
    EXPECT_EQ(lookup("x"), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 80u);

    ::unsetenv("KOSERVER_HOME");
    EXPECT_EQ(lookup("/usr/bin/something"), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 512u);

    // An absolute directory of 1015 characters plus "../config" would need
    // 1025 bytes: refused rather than written past the buffer.
    std::string longDir = "/" + std::string(1014, 'd');
    EXPECT_EQ(lookup(longDir + "koserver"), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 80u);
    EXPECT_EQ(buffer_[1024], 'X');
    // 1016 characters in front of the name: too long.
    EXPECT_EQ(lookup(longDir + "dkoserver"), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 80u);
    // 1012 characters fit: 1012 + "../config" = 1021.
    std::string fits = "/" + std::string(1011, 'd');
    ASSERT_EQ(lookup(fits + "koserver"), 0);
    EXPECT_EQ(std::string(buffer_), fits + "../config");
}

}  // namespace

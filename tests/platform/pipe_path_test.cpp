// Pipe names onto socket paths: the pipe directory, the QDXAC folder and the
// limits of names and paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ko_platform_pipe.h"

namespace {

using namespace ko::platform;

// The tests map pipe names to paths and compare the result or the error code with the expected
// one. Each test gets a fresh temporary directory through KO_PIPE_DIR, which a test may change or
// unset midway to see how the path follows it. TearDown clears the variable and removes the
// directory with whatever the test created in it.
class PlatformPipePath : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char dir[] = "/tmp/koplatform-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("KO_PIPE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KO_PIPE_DIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(PlatformPipePath, nameGoesUnderQdxacOfThePipeDirectory) {
    std::string path;
    ASSERT_TRUE(pipePath("komaster", &path).ok());
    EXPECT_EQ(path, dir_ + "/QDXAC/komaster");
    setenv("KO_PIPE_DIR", (dir_ + "//").c_str(), 1);
    ASSERT_TRUE(pipePath("komaster", &path).ok());
    EXPECT_EQ(path, dir_ + "/QDXAC/komaster");
    unsetenv("KO_PIPE_DIR");
    ASSERT_TRUE(pipePath("komaster", &path).ok());
    EXPECT_EQ(path, "/tmp/QDXAC/komaster");
}

TEST_F(PlatformPipePath, limitsAndUnsafeNames) {
    struct Case {
        std::string name;
        int error;
    };
    std::string path;
    // On Linux sun_path holds 108 bytes, one of them for the terminating null. The directory takes
    // 22 characters and /QDXAC/ takes 7, which leaves 107 - 29 = 78 for the name: 78 fits and 79
    // is refused.
    size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - (dir_ + "/QDXAC/").size();
    const Case cases[] = {
        {std::string(kPipeNameMax + 1, 'a'), ENAMETOOLONG},
        {std::string(room + 1, 'a'), ENAMETOOLONG},
        {"", EINVAL},
        {"a/b", EINVAL},
        {"..", EINVAL},
        {".", EINVAL},
    };
    for (const Case &c : cases) EXPECT_EQ(pipePath(c.name.c_str(), &path).error, c.error) << c.name;
    EXPECT_EQ(pipePath(nullptr, &path).error, EINVAL);
    EXPECT_TRUE(pipePath(std::string(room, 'a').c_str(), &path).ok());  // exactly fits
}

TEST_F(PlatformPipePath, createMakesAWorldWritableStickyDirectory) {
    int handle = -1;
    ASSERT_TRUE(namedPipeCreate("first", &handle).ok());
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/QDXAC").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the comparison is
    // exact.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(namedPipeIsServer(handle));
    EXPECT_TRUE(namedPipeClose(handle).ok());
    EXPECT_FALSE(namedPipeIsServer(handle));
}

}  // namespace

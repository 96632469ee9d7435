// The registry store: values set, read, listed in index order and deleted
// under a root of the test's own; names that are no plain file names are
// refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ko_platform_registry.h"

namespace platform = ko::platform;

namespace {

// Each test works in a temporary root named by KO_REGISTRY_DIR, and the first one confirms that
// the store resolves to it. That test takes one key through its life: absent, filled, overwritten,
// listed, emptied and deleted, where each step relies on the state the one before it left. The
// second test passes malformed value names and keys and expects EINVAL for each.
class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ko-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("KO_REGISTRY_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KO_REGISTRY_DIR");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

// The slashes make this a nested path: the first test looks for the key as a directory of the same
// relative path below the root.
constexpr const char *kKey = "SOFTWARE/Vantor/Quillet/Service";

}  // namespace

TEST_F(RegistryStore, setReadEnumerateAndDelete) {
    EXPECT_EQ(platform::registryRoot(), root_);
    std::vector<std::pair<std::string, std::string>> values;
    // Nothing has been set yet, so the key does not exist, and listing it is an error and not an
    // empty result.
    EXPECT_EQ(platform::registryEnumerateValues(kKey, &values).error, ENOENT);

    // zeta is set before alpha on purpose for the listing below, where alpha comes first: the
    // order follows the names and not the insertion.
    ASSERT_TRUE(platform::registrySetValue(kKey, "zeta", "/opt/z").ok());
    ASSERT_TRUE(platform::registrySetValue(kKey, "alpha", "/opt/a").ok());
    ASSERT_TRUE(platform::registrySetValue(kKey, "alpha", "/opt/a2").ok());  // replaced whole
    std::string data;
    ASSERT_TRUE(platform::registryReadValue(kKey, "alpha", &data).ok());
    EXPECT_EQ(data, "/opt/a2");
    EXPECT_EQ(platform::registryReadValue(kKey, "missing", &data).error, ENOENT);

    ASSERT_TRUE(platform::registryEnumerateValues(kKey, &values).ok());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], std::make_pair(std::string("alpha"), std::string("/opt/a2")));
    EXPECT_EQ(values[1], std::make_pair(std::string("zeta"), std::string("/opt/z")));

    // A key that still holds values is not deleted, so both values have to go first.
    EXPECT_EQ(platform::registryDeleteKey(kKey).error, ENOTEMPTY);
    ASSERT_TRUE(platform::registryDeleteValue(kKey, "alpha").ok());
    ASSERT_TRUE(platform::registryDeleteValue(kKey, "zeta").ok());
    // Deleting a value twice is reported and not silently accepted.
    EXPECT_EQ(platform::registryDeleteValue(kKey, "zeta").error, ENOENT);
    ASSERT_TRUE(platform::registryDeleteKey(kKey).ok());
    struct stat info {};
    EXPECT_NE(::stat((root_ + "/" + kKey).c_str(), &info), 0);
}

TEST_F(RegistryStore, refusesNamesThatAreNoPlainFileNames) {
    for (const char *name : {"", ".", "..", "../escape", "a/b", ".hidden"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform::registrySetValue(kKey, name, "x").error, EINVAL);
        std::string data;
        EXPECT_EQ(platform::registryReadValue(kKey, name, &data).error, EINVAL);
    }
    // Unlike a value name, a key may contain slashes, but it may not be empty, start with a slash,
    // or have a parent or empty component.
    for (const char *key : {"", "/abs", "a/../b", "a//b"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(platform::registrySetValue(key, "v", "x").error, EINVAL);
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

// svcadmin add/remove: the unit file, its enablement and the registry value
// (trimming, usage, refusals), and the unit checked by systemd-analyze and
// systemctl --root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the built svcadmin as a child process and judges it by exit status, captured output and the
// files it leaves. Every test gets a new temporary directory from SetUp(), and run() passes the
// unit and registry locations in it to the child through the environment. The path helpers then
// look at the same places from the test's side. The unit directory lies inside a root tree so that
// systemctl --root can work on it as well.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// The status stays -1 when the program could not be started or died of a signal; a normal exit
// gives 0 to 255, so the two cannot be confused.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so tests that need a file to be gone ask
// fs::exists() instead.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

class Svcadmin : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ko-svcadmin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        root_ = dir_ + "/root";
        units_ = root_ + "/etc/systemd/system";
        registry_ = dir_ + "/registry";
        // Only the unit directory is created. The registry is merely named, because untouched()
        // takes its existence as a sign that the tool wrote something.
        fs::create_directories(units_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs program with the arguments and the test's unit and registry dirs.
    Result run(const std::string &program, const std::vector<std::string> &arguments) {
        // The argv pointers refer to the strings in this vector, so it must be complete before
        // they are collected and must outlive the spawn.
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // This list replaces the test's own environment instead of adding to it, so variables set
        // by whoever runs the tests do not reach the child.
        std::vector<std::string> environment{"KO_SERVICE_UNIT_DIR=" + units_, "KO_REGISTRY_DIR=" + registry_,
                                             "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SYSTEMD_LOG_LEVEL=err"};
        std::vector<char *> envp;
        for (std::string &entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files, not pipes, so a child that prints a lot cannot block while the
        // test sits in waitpid(). Truncation matters because every run within a test reuses the
        // same two files.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        Result result;
        // posix_spawnp() reports failure by returning an error number, not -1, so only 0 means
        // that there is a child to wait for.
        if (::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(out);
        result.err = slurp(err);
        return result;
    }
    Result svcadmin(const std::vector<std::string> &arguments) { return run(KO_SVCADMIN_PATH, arguments); }

    std::string value(const std::string &name) { return slurp(keyDir() + "/" + name); }
    std::string keyDir() { return registry_ + "/SOFTWARE/Vantor/Quillet/Service"; }
    std::string unit(const std::string &name) { return units_ + "/" + name + ".service"; }
    // Nothing in the unit dir and the registry: the tool changed nothing.
    bool untouched() { return fs::is_empty(units_) && !fs::exists(registry_); }

    std::string dir_, root_, units_, registry_;
};

// Compared with standard output as a whole, so tabs, double spaces and the final line feed all
// count.
const char *const kUsage =
    "Usage:\n"
    "\t\tTo add the service:  svcadmin  add <service name> <install path>\n"
    "\t\tTo remove the service:  svcadmin  remove <service name>\n";

}  // namespace

// The install path is given with four extra characters at its end, a slash, a double quote, a
// single quote and a space, and all must be gone from both the registry value and the unit.
TEST_F(Svcadmin, addTrimsTheInstallPathAndWritesUnitAndValue) {
    std::string install = dir_ + "/w";
    // The shell form of a quoted install path with a trailing separator
    // and a stray quote.
    Result added = svcadmin({"add", "q", install + "/\"' "});
    EXPECT_EQ(added.status, 0) << added.err;
    // An exact comparison: the value file holds the path alone, without a line feed.
    EXPECT_EQ(value("q"), install);
    std::string text = slurp(unit("q"));
    EXPECT_NE(text.find("ExecStart=\"" + install + "/bin/koservice\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"CLASSPATH=" + install + "/java/secureserver.jar:" + install +
                        "/java/fileserver.jar\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    // Enablement is a link in the target's wants directory; is_symlink() looks at the link itself
    // and does not follow it.
    EXPECT_TRUE(fs::is_symlink(units_ + "/multi-user.target.wants/q.service"));

    // A second add of the same name fails and changes nothing.
    Result again = svcadmin({"add", "q", dir_ + "/other"});
    EXPECT_EQ(again.status, 255);
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    // Still the first path, so the refused add did not overwrite the value on its way to the
    // error.
    EXPECT_EQ(value("q"), install);
}

// Two services are needed to see both sides of the rule: the key survives the first removal and
// goes with the second.
TEST_F(Svcadmin, removingTheLastServiceDeletesTheKey) {
    ASSERT_EQ(svcadmin({"add", "one", dir_ + "/a"}).status, 0);
    ASSERT_EQ(svcadmin({"add", "two", dir_ + "/b"}).status, 0);
    EXPECT_EQ(svcadmin({"remove", "one"}).status, 0);
    EXPECT_FALSE(fs::exists(unit("one")));
    EXPECT_FALSE(fs::exists(units_ + "/multi-user.target.wants/one.service"));
    EXPECT_FALSE(fs::exists(keyDir() + "/one"));
    EXPECT_EQ(value("two"), dir_ + "/b");  // the key stays with the other value

    EXPECT_EQ(svcadmin({"remove", "two\""}).status, 0);  // trimmed like add
    EXPECT_FALSE(fs::exists(keyDir()));
    EXPECT_FALSE(fs::exists(unit("two")));

    Result missing = svcadmin({"remove", "two"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.err.find("no service two"), std::string::npos);
}

TEST_F(Svcadmin, wrongUsageAndRefusedInputChangeNothing) {
    // With usage set, standard output must be the full usage text, otherwise it must be empty. A
    // non-empty error is a fragment to find on standard error; an empty one leaves standard error
    // unchecked.
    struct Case {
        std::vector<std::string> arguments;
        bool usage;
        std::string error;
    };
    const Case cases[] = {
        {{}, true, ""},
        {{"add"}, true, ""},
        {{"add", "q"}, true, ""},  // no install path
        {{"add", "q", "/w", "extra"}, true, ""},
        {{"remove", "q", "extra"}, true, ""},
        {{"Add", "q", "/w"}, false, "unknown command 'Add'"},  // command words are exact
        {{"add", "q", "relative/path"}, false, "must be absolute"},
        {{"add", "q", "\"/w"}, false, "must be absolute"},
        {{"add", "q", "/" + std::string(241, 'x')}, false, "too long"},  // 242 + 14 + NUL > 256
        {{"add", "../q", "/w"}, false, "invalid service name"},
        {{"add", "q r", "/w"}, false, "invalid service name"},
        {{"add", "q", "/w/a\nb"}, false, "control characters"},
    };
    // The cases share one fixture directory, so a case that wrote something would also make the
    // later untouched() checks fail.
    for (const Case &c : cases) {
        // Names the case in failure messages; the size checks keep the empty and one-word argument
        // lists from being read past their end.
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments[0] + " " +
                                                                      (c.arguments.size() > 1 ? c.arguments[1] : ""));
        Result result = svcadmin(c.arguments);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, c.usage ? kUsage : "");
        if (!c.error.empty()) {
            EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        }
        EXPECT_TRUE(untouched());
    }
    // The longest install path that fits (241 + "/bin/koservice" + NUL = 256 bytes).
    EXPECT_EQ(svcadmin({"add", "q", "/" + std::string(240, 'x')}).status, 0);
}

TEST_F(Svcadmin, unitPassesSystemdsOfflineChecks) {
    // In a unit file a space separates words and a percent sign starts a specifier, so this path
    // passes only if the tool both quotes and escapes it.
    std::string install = dir_ + "/with space%1";
    fs::create_directories(install + "/bin");
    // The unit's program has to exist for the check below, so the built koservice is linked to the
    // place where ExecStart expects it.
    fs::create_symlink(KO_SERVICE_PATH, install + "/bin/koservice");
    // Comes before the skip, so the add itself is tested even where systemd-analyze is missing.
    ASSERT_EQ(svcadmin({"add", "checked", install}).status, 0);

    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    Result verified = run("systemd-analyze", {"verify", unit("checked")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Any mention of the program on standard error counts as a complaint, even when the exit
    // status is 0.
    EXPECT_EQ(verified.err.find("koservice"), std::string::npos) << verified.err;  // program found, quoted right

    // With --root systemctl works on the unit files below that directory, where units_ lies. The
    // add has already made the link, so enabling has to accept the existing one.
    Result enabled = run("systemctl", {"--root=" + root_, "enable", "checked.service"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    Result state = run("systemctl", {"--root=" + root_, "is-enabled", "checked.service"});
    EXPECT_EQ(state.out, "enabled\n") << state.err;
}

// Launching configured applications: the command line and the environment
// the child really gets, its working directory, arguments passed as data
// (never through a shell), and launches that must fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "ko_e2e.h"
#include "launch/launch_child.h"
#include "launch/launch_support.h"

using namespace koe2e;
using namespace kolaunch;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One daemon for the whole suite, configured with one application per
// command-line rule; every application runs this test program as a child.
class LauncherStart : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The directories are made before the daemon
    // starts because Located names one of them in its configuration, while the other is used only
    // through a request.
    static void SetUpTestSuite() {
        work_ = new TempDir();
        makeDirectories(work_->path() + "/located");
        makeDirectories(work_->path() + "/requested");
        const std::string self = kochild::selfPath();
        DaemonOptions options;
        // These are the daemon's own values, on which the environment test builds: /w becomes
        // /w:/app through the application's variable, and /d becomes /c:/d through the client's.
        options.environment = {"KO_BASE=/w", "KO_CLIENT_PREPENDED=/d"};
        // In EnvApp the two KO_TWICE variables have KO_BASE between them, so joining them into 1:2
        // has to go by name and not by being neighbours.
        options.body +=
            applicationXml("Plain", self) +
            applicationXml("Append", self, "<Parameter value=\"-v\" position=\"append\"/>") +
            applicationXml("Prepend", self, "<Parameter value=\"-v\" position=\"prepend\"/>") +
            applicationXml("Replace", self, "<Parameter value=\"-v\" position=\"replace\"/>") +
            applicationXml("EnvApp", self,
                           "<Variable name=\"KO_TWICE\" value=\"1\" position=\"append\"/>"
                           "<Variable name=\"KO_BASE\" value=\"/app\" position=\"append\"/>"
                           "<Variable name=\"KO_TWICE\" value=\"2\" position=\"append\"/>") +
            applicationXml("Located", self, "", work_->path() + "/located") +
            applicationXml("Missing", "/nonexistent/ko-missing-program");
        daemon_ = new Daemon(options);
    }
    static void TearDownTestSuite() {
        // The daemon goes first, as its configuration refers to paths inside the directory.
        delete daemon_;
        delete work_;
    }

    // The daemon is shared but the client is new for each test, so its inbox starts without the
    // replies to other tests' launches. The count of zero in the last test depends on that.
    void SetUp() override { client_ = std::make_unique<Client>(*daemon_); }

    // Launches a report child; returns the reply and fills argv, env and cwd
    // from the child's own report.
    Received launchReport(LaunchRequest request, std::vector<std::string> *argv,
                          std::vector<std::string> *env = nullptr, std::string *cwd = nullptr) {
        // The directory outlives a single test, so each launch needs a report name of its own;
        // otherwise the files of an earlier child could be read as this one's. The counter is
        // static because a new fixture object is made for every test.
        std::string report = work_->path() + "/report" + std::to_string(++reports_);
        request.context = static_cast<uint32_t>(reports_);
        // The helper's variables go in front so that those of the test stay last in the request.
        // The environment test relies on this when it expects KO_META to be the final entry. The
        // request is a by-value copy, so a caller that reuses its own does not collect these
        // entries.
        request.environment.insert(request.environment.begin(),
                                   {"KO_LAUNCH_CHILD_MODE=report", "KO_CHILD_REPORT=" + report});
        client_->send(launchCommand(request));
        Received launched = client_->waitFor(CMD_PROCESS_LAUNCHED, request.context);
        // Without a reply the output arguments stay untouched, so callers must check the result
        // before they use them.
        if (!launched) return launched;
        auto args = readList(report + ".argv");
        EXPECT_TRUE(args) << "the child wrote no report";
        if (args) *argv = *args;
        // A missing environment report becomes an empty list, and a missing or empty directory
        // report an empty string. The caller's comparisons have to catch these, as only a missing
        // argv report is flagged here.
        if (env != nullptr) *env = readList(report + ".env").value_or(std::vector<std::string>{});
        if (cwd != nullptr) {
            auto dir = readList(report + ".cwd");
            *cwd = dir && !dir->empty() ? dir->front() : "";
        }
        return launched;
    }

    static TempDir *work_;
    static Daemon *daemon_;
    static int reports_;
    std::unique_ptr<Client> client_;
};

TempDir *LauncherStart::work_ = nullptr;
Daemon *LauncherStart::daemon_ = nullptr;
int LauncherStart::reports_ = 0;

struct CommandLineCase {
    const char *executable;
    std::string arguments;
    std::vector<std::string> expected;  // after argv[0]
};

TEST_F(LauncherStart, childGetsTheConfiguredCommandLineSplitLikeAShellWould) {
    const std::string d = work_->path();
    // Replace drops what the client sent, and Append with empty arguments yields just -v, with no
    // empty argument before it. In the quoting case '' survives as an empty argument and the tab
    // separates like a space, which makes seven in all. In the shell case the unquoted $(touch
    // ...) splits at its space into two arguments, while the single-quoted one stays whole.
    const CommandLineCase cases[] = {
        {"Plain", "", {}},
        {"Plain", "a b", {"a", "b"}},
        {"Append", "a b", {"a", "b", "-v"}},
        {"Prepend", "a b", {"-v", "a", "b"}},
        {"Replace", "a b", {"-v"}},
        {"Append", "", {"-v"}},
        // Quoting as a user would write it for a shell.
        {"Plain",
         "\"two words\" 'single \"quoted\"' back\\ slash \"say \\\"hi\\\"\" '' tab\tx",
         {"two words", "single \"quoted\"", "back slash", "say \"hi\"", "", "tab", "x"}},
        // Shell syntax is plain data: nothing is substituted or run.
        {"Plain",
         "$(touch " + d + "/x1) `touch " + d + "/x2` ; touch " + d + "/x3 | touch " + d + "/x4 && touch " + d +
             "/x5 '$(touch " + d + "/x6)' $HOME *",
         {"$(touch", d + "/x1)", "`touch", d + "/x2`", ";", "touch", d + "/x3", "|", "touch", d + "/x4", "&&",
          "touch", d + "/x5", "$(touch " + d + "/x6)", "$HOME", "*"}},
    };
    for (const CommandLineCase &c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " [" + c.arguments + "]");
        std::vector<std::string> argv;
        LaunchRequest request;
        request.executable = c.executable;
        request.arguments = c.arguments;
        Received launched = launchReport(request, &argv);
        ASSERT_TRUE(launched);
        // The reply repeats the arguments as the client sent them, without the configured
        // parameter: for Append with "a b" it says "a b" although the child gets a, b and -v.
        EXPECT_EQ(textOf(launched->info.process_launched.arguments), c.arguments);
        // The comparison below starts at begin() + 1, which needs at least one element.
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(argv[0], kochild::selfPath());
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.expected);
    }
    // The touch commands in the shell case point into the work directory, so any substitution or
    // command actually run would leave one of these files behind.
    for (const char *made : {"/x1", "/x2", "/x3", "/x4", "/x5", "/x6"}) EXPECT_FALSE(exists(d + made)) << made;
}

TEST_F(LauncherStart, childSeesTheDaemonEnvironmentChangedByTheVariables) {
    const std::string d = work_->path();
    LaunchRequest request;
    request.executable = "EnvApp";
    // NOEQUALS has no '=' and is expected to be dropped without failing the launch. KO_META stands
    // last so that its place in the child's environment can be checked as well.
    request.environment = {"KO_CLIENT_PREPENDED=/c", "KO_NEW=fresh", "NOEQUALS", "KO_META=$(touch " + d + "/x7);`touch " + d + "/x8`"};
    std::vector<std::string> argv, env;
    Received launched = launchReport(request, &argv, &env);
    ASSERT_TRUE(launched);

    auto has = [&](const std::string &entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    // An entry that is not found gets the position env.size(), behind all real ones, so the order
    // checks count only together with the has() checks on the same entries.
    auto position = [&](const std::string &entry) { return std::find(env.begin(), env.end(), entry) - env.begin(); };
    // A client variable of a name the daemon has is put in front with ':'.
    EXPECT_TRUE(has("KO_CLIENT_PREPENDED=/c:/d"));
    // An application variable appends to the daemon's value.
    EXPECT_TRUE(has("KO_BASE=/w:/app"));
    // Two application variables of a new name make one entry; new names
    // come after the daemon's entries, in the order of the variables.
    EXPECT_TRUE(has("KO_TWICE=1:2"));
    EXPECT_TRUE(has("KO_NEW=fresh"));
    EXPECT_LT(position("KO_BASE=/w:/app"), position("KO_TWICE=1:2"));
    EXPECT_LT(position("KO_TWICE=1:2"), position("KO_NEW=fresh"));
    EXPECT_EQ(env.back(), "KO_META=$(touch " + d + "/x7);`touch " + d + "/x8`");
    EXPECT_FALSE(has("NOEQUALS"));
    // Finding KO_TWICE=1:2 would not rule out a second entry of that name, so entries are counted
    // by their prefix; rfind with position 0 matches only at the start.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string &e) { return e.rfind("KO_TWICE=", 0) == 0; }),
              1);
    // The names continue after x6 because the command-line test uses x1 to x6 in the same
    // directory.
    EXPECT_FALSE(exists(d + "/x7"));
    EXPECT_FALSE(exists(d + "/x8"));

    // The reply carries exactly the environment the child got.
    EXPECT_EQ(listOf(launched->info.process_launched.environment), env);
}

TEST_F(LauncherStart, childRunsInTheRequestedOrConfiguredDirectory) {
    std::vector<std::string> argv;
    std::string cwd;
    LaunchRequest request;
    request.executable = "Located";
    ASSERT_TRUE(launchReport(request, &argv, nullptr, &cwd));
    EXPECT_EQ(cwd, work_->path() + "/located");

    // The same request now also carries a location, which must win over the directory configured
    // for Located.
    request.location = work_->path() + "/requested";
    ASSERT_TRUE(launchReport(request, &argv, nullptr, &cwd));
    EXPECT_EQ(cwd, work_->path() + "/requested");
}

TEST_F(LauncherStart, refusedOrFailedLaunchesReportQMX002AndRegisterNothing) {
    struct FailureCase {
        const char *executable;
        const char *arguments;
        const char *logged;
    };
    // The launches fail at different points: a name that is not configured, a configured program
    // that does not exist (2 is ENOENT), and a quote that is never closed. The client gets the
    // same QMX002 message for all three, so the reason is looked for in the daemon's log.
    const FailureCase cases[] = {
        {"NotListed", "", "Illegal process name: NotListed.  This process must be specified in serviceconfig.xml"},
        {"Missing", "", "Launching process failed, platform specific error is 2. Path=/nonexistent/ko-missing-program"},
        {"Plain", "\"unterminated", "the arguments cannot be split"},
    };
    uint32_t context = 900;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.executable);
        // A fresh endpoint for each case makes sure that the connection accepted and closed below
        // belongs to this request.
        ConsoleEndpoint console;
        LaunchRequest request;
        request.context = ++context;
        request.executable = c.executable;
        request.arguments = c.arguments;
        request.consolePort = console.port();
        client_->send(launchCommand(request));
        Received error = client_->waitFor(CMD_ERROR_STRING, context);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX002");
        EXPECT_EQ(textOf(error->info.error_string.message), "Process Launch Failed");
        EXPECT_TRUE(daemon_->waitForLog(c.logged));
        // A console made for the request is closed again.
        ASSERT_TRUE(console.accept());
        EXPECT_TRUE(console.waitClosed());
    }
    // The waits above look only for errors of a given context, so the whole inbox is searched for
    // a launch reply that may have come in addition to an error.
    std::vector<uint32_t> tags = client_->inbox().tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), static_cast<uint32_t>(CMD_PROCESS_LAUNCHED)), 0);
}

}  // namespace

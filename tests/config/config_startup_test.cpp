// Service start: missing and broken files, the log directory, plug-ins, activation, and the bundled sample.
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

using namespace kotest;

namespace {

// An absent path, a directory and a FIFO must all be reported as the same open error.
TEST(ConfigStartup, missingServiceConfigGives513AndLogsNothing) {
    ConfigDir dir;
    EXPECT_EQ(-1, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_CONFIG_OPEN), ko_getLastErrorMajor());
    // The start gives up before any log file is created in this directory.
    EXPECT_FALSE(fs::exists(dir.logFile()));

    fs::create_directories(dir.serviceConfig());  // a directory of that name
    EXPECT_EQ(-1, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_CONFIG_OPEN), ko_getLastErrorMajor());
    fs::remove(dir.serviceConfig());
    ASSERT_EQ(0, ::mkfifo(dir.serviceConfig().c_str(), 0600));  // must not block the start
    EXPECT_EQ(-1, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_CONFIG_OPEN), ko_getLastErrorMajor());

    // Only the return value is checked for a null directory, while the overlong one below must
    // also set its own error code.
    EXPECT_EQ(-1, ko_processServiceStartConfiguration(nullptr, nullptr, nullptr));
    const std::string tooLong(5000, 'd');
    EXPECT_EQ(-1, ko_processServiceStartConfiguration(nullptr, nullptr, tooLong.c_str()));
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_RESULT_TOO_LONG), ko_getLastErrorMajor());
}

// Content that must be rejected as a whole, with the line that the parser is expected to blame.
struct BrokenCase {
    const char *name;
    const char *content;
    int line;  // line of the diagnostic, -1 for any
};

class ConfigStartupBroken : public ::testing::TestWithParam<BrokenCase> {};

// The log must tell the failure in order: the start, the parse error with its position, then the
// failed start.
TEST_P(ConfigStartupBroken, failsWith515AndLogsWhereParsingStopped) {
    const BrokenCase &c = GetParam();
    ConfigDir dir;
    dir.write(c.content);
    EXPECT_EQ(-1, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_CONFIG_PARSE), ko_getLastErrorMajor());
    const std::string log = dir.log();
    const auto starting = log.find("\"INFORMATION\" text=\"Service starting\"");
    const auto failed = log.find("\"SEVERE\" text=\"Server failed to start\"");
    ASSERT_NE(std::string::npos, starting) << log;
    ASSERT_NE(std::string::npos, failed) << log;
    std::smatch m;
    // The path goes into the pattern unescaped, so its dots match any character. The message part
    // must be non-empty and may not contain a quote, which keeps the match inside one record.
    const std::regex severe("\"SEVERE\" text=\"Severe error while parsing file=" + dir.serviceConfig().string() +
                            " line=(\\d+) column=(\\d+) message=[^\"]+\"/>");
    ASSERT_TRUE(std::regex_search(log, m, severe)) << log;
    // The empty file passes -1, because only the presence of a diagnostic matters there and not
    // its line.
    if (c.line >= 0) {
        EXPECT_EQ(c.line, std::stoi(m[1]));
    }
    // The match position and the two find results are offsets into the same string, so they
    // compare directly.
    EXPECT_GT(static_cast<std::size_t>(m.position(0)), starting);
    EXPECT_LT(static_cast<std::size_t>(m.position(0)), failed);
    EXPECT_NE(std::string::npos, log.find("\"SEVERE\" text=\"Failure parsing config file\""));
    // Nothing of the broken file reached the configuration.
    EXPECT_EQ(0u, agentCount("default"));
    EXPECT_EQ(0u, ruleCount());
    // The unclosedElement case sets port to 1 on its first line, well before the error, yet the
    // root must still show the default 10002. Its agent and its host rule must be absent as well,
    // so nothing may be applied while the file is still being parsed.
    EXPECT_EQ(10002u, root()->port);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigStartupBroken,
    ::testing::Values(
        BrokenCase{"unclosedElement",
                   "<AgentControllerConfiguration port=\"1\">\n  <Agent name=\"x\"/>\n  <Hosts><Allow host=\"ALL\"/>\n"
                   "</AgentControllerConfiguration>\n", 4},
        BrokenCase{"badAttribute", "<AgentControllerConfiguration>\n<Agent name=x/>\n</AgentControllerConfiguration>", 2},
        BrokenCase{"notXml", "this is not a configuration file", 1},
        BrokenCase{"empty", "", -1},
        BrokenCase{"trailingGarbage", "<AgentControllerConfiguration/>\n<Agent name=\"x\"/>\n", 2},
        BrokenCase{"controlCharacters", "<Agent name=\"x\">\x01\x02</Agent>", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigStartup, unwritableLogDirectoryGives514AndKeepsRecordsForLater) {
    ConfigDir dir;
    const fs::path missing = dir.base() / "no" / "such" / "dir";
    dir.write(debugConfig("<Agent name=\"kept\"/>", "loggingDirectory=\"" + missing.string() + "\""));
    // A log that cannot be opened does not stop the service: the start returns 0, the agent is
    // loaded, and only the last error tells of the problem.
    ASSERT_EQ(0, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_LOG_OPEN), ko_getLastErrorMajor());
    EXPECT_NE(nullptr, findAgent("default", "kept"));
    EXPECT_FALSE(fs::exists(dir.logFile()));
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "while-unwritable");

    // The next log that opens receives everything held in memory, in order.
    ConfigDir next;
    next.write(debugConfig(""));
    ASSERT_EQ(0, next.start());
    const std::string log = next.log();
    // This finds the earliest occurrence, which should be the held record of the first start. Had
    // that record been lost, the hit would be the second start's own, which follows the held
    // message, and the order check would fail.
    const auto started = log.find("Service started successfully");
    const auto held = log.find("while-unwritable");
    // The search begins at the held message to skip the first start's "Service starting" record,
    // which was held too and stands before it.
    const auto restarting = log.find("Service starting", held == std::string::npos ? 0 : held);
    ASSERT_NE(std::string::npos, started) << log;
    ASSERT_NE(std::string::npos, held) << log;
    EXPECT_LT(started, held);
    EXPECT_NE(std::string::npos, restarting);
}

TEST(ConfigStartup, opensTheLogInTheConfiguredLoggingDirectory) {
    ConfigDir dir;
    const fs::path logs = dir.base() / "logs";
    fs::create_directories(logs);
    dir.write(debugConfig("", "loggingDirectory=\"" + logs.string() + "\""));
    ASSERT_EQ(0, dir.start());
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "into-the-logging-directory");
    const std::string log = readFile(logs / "servicelog.log");
    // Records from before the file opened come first, then the later ones.
    const auto starting = log.rfind("text=\"Service starting\"");
    // Records held from earlier tests may include other starts, so the search runs forward from
    // the last one. A failed step yields npos, and searching from npos yields npos again, so the
    // later checks fail too.
    const auto started = log.find("text=\"Service started successfully\"", starting);
    const auto later = log.find("into-the-logging-directory", started);
    EXPECT_NE(std::string::npos, starting) << log;
    EXPECT_NE(std::string::npos, started) << log;
    EXPECT_NE(std::string::npos, later) << log;
    // Nothing may be written at the usual place once another logging directory is configured.
    EXPECT_FALSE(fs::exists(dir.logFile()));
}

// Both the configuration and the log fail here, and the log's error is the one the caller sees.
TEST(ConfigStartup, brokenFileWithUnopenableLogGives514) {
    ConfigDir dir;
    dir.write("<AgentControllerConfiguration>");
    // A directory that bears the log's name makes opening it as a file fail.
    fs::create_directories(dir.logFile());  // servicelog.log cannot be opened
    EXPECT_EQ(-1, dir.start());
    EXPECT_EQ(static_cast<uint32_t>(KO_ERR_LOG_OPEN), ko_getLastErrorMajor());
    // fs::remove deletes a directory only when it is empty, which this one still is.
    fs::remove(dir.logFile());
    ko_processServiceStopConfiguration();
    // Flush what was held into a fresh log so later tests start clean.
    ConfigDir drain;
    // Held records belong to the process and not to a ConfigDir, so without this start they would
    // turn up in the log of whichever test opens the next one.
    drain.write("<AgentControllerConfiguration/>");
    ASSERT_EQ(0, drain.start());
    EXPECT_NE(std::string::npos, drain.log().find("Server failed to start"));
}

// Tests write their plug-in files under dir_ first and then call start(), which points the
// configuration at plugins_.
class ConfigPlugins : public ::testing::Test {
protected:
    void SetUp() override { plugins_ = (dir_.base() / "plugins").string(); }
    // plugins_ is read at this moment, so a test can change it beforehand to aim the service at
    // another directory. The result is that of the service start.
    int32_t start(const std::string &extra = "") {
        dir_.write(debugConfig("<Plugin path=\"" + plugins_ + "\"/>" + extra));
        return dir_.start();
    }
    ConfigDir dir_;
    std::string plugins_;
};

// a needs c, and b needs c and a, so c, a, b is the only valid order, whichever directory entry is
// visited first. Each plug-in adds one option, and the option list therefore shows the load order.
TEST_F(ConfigPlugins, loadsEachPluginOnceAndRequiredOnesFirst) {
    dir_.writePlugin("a", R"(<PluginConfiguration requires="c"><Option type="p" name="from" value="a"/></PluginConfiguration>)");
    dir_.writePlugin("b", R"(<PluginConfiguration requires="c, a"><Option type="p" name="from" value="b"/></PluginConfiguration>)");
    dir_.writePlugin("c", R"(<PluginConfiguration><Option type="p" name="from" value="c"/>
                             <Agent name="pluginAgent"/></PluginConfiguration>)");
    ASSERT_EQ(0, start());
    EXPECT_EQ((std::vector<std::string>{"p/from=c", "p/from=a", "p/from=b"}), options(root()->globalOptions));
    // An agent declared in a plug-in lands in the default configuration, and only once although c
    // is requested repeatedly.
    EXPECT_EQ(1u, agentCount("default"));
    const std::string log = dir_.log();
    // The closing quote in the search text ends the plug-in name, so longer names that begin with
    // c would not count.
    EXPECT_EQ(1u, count(log, "Successfully loaded plugin: c\""));
    EXPECT_EQ(1u, count(log, "Successfully loaded plugin: a\""));
    // c is asked for by a, by b and by the pass over the directory. One of these requests loads
    // it, so at least two must find it already loaded.
    EXPECT_GE(count(log, "\"DEBUG\" text=\"Plugin c already loaded\""), 2u);
    EXPECT_NE(std::string::npos, log.find("This plugin is dependent on c"));
    EXPECT_NE(std::string::npos, log.find("\"DEBUG\" text=\"Using plugin directory " + plugins_ + "\""));
}

// Each bad plug-in must fail on its own, with a warning, while the good one loads and the service
// starts.
TEST_F(ConfigPlugins, failsPluginCyclesAndBrokenPluginsButStarts) {
    dir_.writePlugin("x", R"(<PluginConfiguration requires="y"><Option type="p" name="from" value="x"/></PluginConfiguration>)");
    dir_.writePlugin("y", R"(<PluginConfiguration requires="x"><Option type="p" name="from" value="y"/></PluginConfiguration>)");
    dir_.writePlugin("self", R"(<PluginConfiguration requires="self"><Option type="p" name="from" value="self"/></PluginConfiguration>)");
    dir_.writePlugin("broken", R"(<PluginConfiguration><Option type="p" name="from" value="broken"/><Agent>)");
    dir_.writePlugin("needsMissing", R"(<PluginConfiguration requires="nowhere"><Option type="p" name="from" value="nm"/></PluginConfiguration>)");
    dir_.writePlugin("good", R"(<PluginConfiguration><Option type="p" name="from" value="good"/></PluginConfiguration>)");
    // This plug-in directory has no configuration file at all, which is a different failure from
    // the unclosed element in broken.
    fs::create_directories(dir_.base() / "plugins" / "empty");
    fs::create_directories(dir_.base() / "plugins" / "fifo" / "config");
    // Opening a FIFO for reading normally waits for a writer, so a plain open of this file would
    // hang the start.
    ASSERT_EQ(0, ::mkfifo((dir_.base() / "plugins" / "fifo" / "config" / "pluginconfig.xml").c_str(), 0600));
    writeFile(dir_.base() / "plugins" / "notADirectory", "x");
    ASSERT_EQ(0, start());
    // Each failed plug-in that has a readable file declares its option before or apart from the
    // fault, as broken does ahead of its unclosed Agent. None of those options may remain.
    EXPECT_EQ((std::vector<std::string>{"p/from=good"}), options(root()->globalOptions));
    const std::string log = dir_.log();
    // nowhere has no directory of its own; it is on the list because needsMissing requires it.
    for (const char *name : {"x", "y", "self", "broken", "needsMissing", "empty", "nowhere", "fifo"})
        EXPECT_NE(std::string::npos, log.find(std::string("\"WARNING\" text=\"Failed to load plugin: ") + name + "\""))
            << name;
    // A plain file among the plug-in directories is passed over without a warning.
    EXPECT_EQ(std::string::npos, log.find("Failed to load plugin: notADirectory"));
    // The message spells out the whole cycle, and its arrows appear as -&gt; because the log
    // escapes angle brackets.
    EXPECT_NE(std::string::npos, log.find("Plugin x requires itself (x -&gt; y -&gt; x)"));
    EXPECT_NE(std::string::npos, log.find("Plugin self requires itself (self -&gt; self)"));
    EXPECT_NE(std::string::npos, log.find("Severe error while parsing file=" + plugins_ + "/broken/config/pluginconfig.xml line=1"));
    EXPECT_NE(std::string::npos, log.find("Severe error while parsing file=" + plugins_ + "/empty/config/pluginconfig.xml line=0"));
    EXPECT_NE(std::string::npos, log.find("Service started successfully"));
}

TEST_F(ConfigPlugins, refusesRequirementChainsDeeperThanTheLimit) {
    // p0 requires p1 and so on up to p69, so p0 depends on 69 others in one chain, more than the
    // limit of 64.
    constexpr int kChain = 70;
    for (int i = 0; i < kChain; ++i) {
        // The last plug-in requires nothing, which ends the chain: p68 gets requires="p69", and
        // p69 gets no attribute.
        const std::string required = (i + 1 < kChain) ? " requires=\"p" + std::to_string(i + 1) + "\"" : "";
        dir_.writePlugin("p" + std::to_string(i), "<PluginConfiguration" + required + "><Option type=\"p\" name=\"n\" value=\"" +
                                                     std::to_string(i) + "\"/></PluginConfiguration>");
    }
    ASSERT_EQ(0, start());
    const std::string log = dir_.log();
    // On failure only the first 2000 characters are printed, because a chain this long fills the
    // log with messages.
    EXPECT_NE(std::string::npos, log.find("is required through more than 64 plugins")) << log.substr(0, 2000);
    // The tail of the chain loads on its own when the directory reaches it.
    EXPECT_NE(std::string::npos, log.find("Successfully loaded plugin: p69\""));
    EXPECT_NE(std::string::npos, log.find("Failed to load plugin: p0\""));
}

TEST_F(ConfigPlugins, warnsAboutAMissingPluginDirectory) {
    // SetUp has already set plugins_, and the new value takes effect because start() writes the
    // configuration afterwards. A missing directory gives a warning and does not fail the start.
    plugins_ = (dir_.base() / "absent").string();
    ASSERT_EQ(0, start());
    EXPECT_NE(std::string::npos, dir_.log().find("\"WARNING\" text=\"Cannot find plugin directory " + plugins_ + "\""));
    EXPECT_NE(std::string::npos, dir_.log().find("Service started successfully"));
}

TEST(ConfigActivation, activatesDefaultEvenWhenTheFileNeverNamesIt) {
    ConfigDir dir;
    dir.write(debugConfig("<AgentControllerEnvironment configuration=\"other\"><Variable name=\"KOCT_OTHER\" value=\"1\"/></AgentControllerEnvironment>"));
    // The variable belongs to the configuration other, which is not activated, so it must still be
    // unset after the start.
    ScopedEnv other("KOCT_OTHER", nullptr);
    ASSERT_EQ(0, dir.start());
    ASSERT_NE(nullptr, root()->activeConfiguration);
    EXPECT_EQ("default", text(root()->activeConfiguration->name));
    EXPECT_EQ(nullptr, std::getenv("KOCT_OTHER"));
    EXPECT_NE(std::string::npos, dir.log().find("\"INFORMATION\" text=\"Active configuration set to: default\""));
    EXPECT_NE(std::string::npos, dir.log().find("\"INFORMATION\" text=\"Loaded configuration: default\""));

    ConfigDir named;
    // activeConfiguration names something that the file never defines, and it still has to become
    // the active configuration.
    named.write(debugConfig("", "activeConfiguration=\"neverDefined\""));
    ASSERT_EQ(0, named.start());
    ASSERT_NE(nullptr, root()->activeConfiguration);
    EXPECT_EQ("neverDefined", text(root()->activeConfiguration->name));
}

// Joining onto an unset or empty variable must give the bare value. A stray colon would add an
// empty element, which search paths such as PATH treat as the current directory.
TEST(ConfigActivation, appliesVariablesByPositionWithoutEmptyListElements) {
    // The starting values have to be in place before dir.start(), since prepend and append build
    // on what the environment holds at that time.
    ScopedEnv unsetAppend("KOCT_UNSET_APPEND", nullptr);
    ScopedEnv unsetPrepend("KOCT_UNSET_PREPEND", nullptr);
    ScopedEnv empty("KOCT_EMPTY", "");
    ScopedEnv existing("KOCT_EXISTING", "/base");
    ScopedEnv replaced("KOCT_REPLACED", "old");
    ScopedEnv inactive("KOCT_INACTIVE", nullptr);
    ConfigDir dir;
    dir.write(debugConfig(R"(
      <AgentControllerEnvironment configuration="prod">
        <Variable name="KOCT_UNSET_APPEND" value="/tools" position="append"/>
        <Variable name="KOCT_UNSET_PREPEND" value="/first" position="prepend"/>
        <Variable name="KOCT_EMPTY" value="/e"/>
        <Variable name="KOCT_EXISTING" value="/pre" position="prepend"/>
        <Variable name="KOCT_EXISTING" value="/post" position="append"/>
        <Variable name="KOCT_REPLACED" value="new" position="replace"/>
      </AgentControllerEnvironment>
      <AgentControllerEnvironment><Variable name="KOCT_INACTIVE" value="x"/></AgentControllerEnvironment>
    )", "activeConfiguration=\"prod\""));
    ASSERT_EQ(0, dir.start());
    // KOCT_EXISTING starts as /base, becomes /pre:/base through the prepend and then
    // /pre:/base:/post through the append. KOCT_EMPTY names no position and yields /e without a
    // separator.
    const std::pair<const char *, const char *> expected[] = {
        {"KOCT_UNSET_APPEND", "/tools"}, {"KOCT_UNSET_PREPEND", "/first"}, {"KOCT_EMPTY", "/e"},
        {"KOCT_EXISTING", "/pre:/base:/post"}, {"KOCT_REPLACED", "new"},
    };
    for (const auto &[name, value] : expected) {
        const char *actual = std::getenv(name);
        ASSERT_NE(nullptr, actual) << name;
        EXPECT_STREQ(value, actual) << name;
    }
    // Its element has no configuration attribute and so is not part of prod, the active
    // configuration.
    EXPECT_EQ(nullptr, std::getenv("KOCT_INACTIVE"));
    EXPECT_NE(std::string::npos, dir.log().find("\"DEBUG\" text=\"Successfully set KOCT_EXISTING = /pre:/base:/post\""));

    // A second start begins again from the daemon's own environment.
    ASSERT_EQ(0, dir.start());
    // If the second start built on the first one's result, this would read
    // /pre:/pre:/base:/post:/post, and the variable below /tools:/tools.
    EXPECT_STREQ("/pre:/base:/post", std::getenv("KOCT_EXISTING"));
    EXPECT_STREQ("/tools", std::getenv("KOCT_UNSET_APPEND"));
}

TEST(ConfigActivation, keepsTheRootBetweenCallsAndPassesShmSizes) {
    AgentControllerConfiguration *first = ko_newAgentControllerConfiguration();
    ASSERT_NE(nullptr, first);
    // The getter must hand back the very object just created, not a copy.
    EXPECT_EQ(first, ko_getAgentControllerConfiguration());
    // These are the values before any file is read; 10002 is also what the broken-file cases
    // expect to find untouched.
    EXPECT_EQ(10002u, first->port);
    EXPECT_EQ(3u, first->loggingLevel);
    EXPECT_NE(nullptr, first->hosts);
    EXPECT_NE(nullptr, first->configurations);
    // The size must come back unchanged, including zero and the largest 32-bit value.
    for (uint32_t size : {0u, 131072u, 0xFFFFFFFFu}) EXPECT_EQ(size, ko_validateSystemShmMax(size));
}

TEST(ConfigSample, bundledConfigurationParsesWithoutAWarning) {
    ConfigDir dir;
    // The service runs on a copy, so its log goes into the test's own directory and not into the
    // distributed one.
    fs::copy(KO_DIST_CONFIG_DIR, dir.config(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The sample's paths are expected to resolve under this directory, as the checks on
    // app->location and LD_LIBRARY_PATH show, so it must be set before the start.
    ScopedEnv home("KOSERVER_HOME", dir.base().c_str());
    ScopedEnv libraryPath("LD_LIBRARY_PATH", nullptr);
    ASSERT_EQ(0, dir.start());
    // Records held from earlier tests in this process come before the start.
    const std::string whole = dir.log();
    const auto starting = whole.rfind("text=\"Service starting\"");
    ASSERT_NE(std::string::npos, starting) << whole;
    // Earlier tests log warnings and severe errors on purpose; without this cut their held records
    // would spoil the zero counts below.
    const std::string log = whole.substr(starting);
    EXPECT_EQ(0u, count(log, "severity=\"WARNING\"")) << log;
    EXPECT_EQ(0u, count(log, "severity=\"SEVERE\"")) << log;
    EXPECT_NE(std::string::npos, log.find("Successfully loaded plugin: sample")) << log;

    EXPECT_EQ(10002u, root()->port);
    EXPECT_EQ(1u, root()->loggingLevel);
    EXPECT_EQ(2u, ruleCount());
    // Addresses are passed as four bytes with the most significant first. The sample's two rules
    // must accept the loopback address, giving 1, and refuse a remote one, giving 0.
    const uint8_t loopback[4] = {127, 0, 0, 1}, remote[4] = {192, 0, 2, 1};
    EXPECT_EQ(1, ko_checkHost(root()->hosts, loopback));
    EXPECT_EQ(0, ko_checkHost(root()->hosts, remote));
    Application *app = findApplication("default", "SampleApp");
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(dir.base().string() + "/java", text(app->location));
    AgentEntry *profiler = findAgent("default", "Java Profiling Agent");
    ASSERT_NE(nullptr, profiler);
    EXPECT_EQ("Profiler", text(profiler->agentType));
    EXPECT_NE(nullptr, findAgent("default", "Sample Logging Agent"));
    // The variable was unset before the start, so the expected value is the lib directory alone,
    // with no colon.
    EXPECT_STREQ((dir.base().string() + "/lib").c_str(), std::getenv("LD_LIBRARY_PATH"));
}

}  // namespace

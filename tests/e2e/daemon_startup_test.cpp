// koserver start-up: where it finds its configuration, what it prints when
// it cannot start, and a second daemon on a port already in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

// The text ends in a newline and each line is indented to sit under "Resolution:  ". Cases 512,
// 513 and 514 append it to their own first resolution line and compare the result with standard
// error exactly, so a changed space here fails all three.
const char *const kHomeLines =
    "             to the install directory of the server. This\n"
    "             environment variable is used by the server to\n"
    "             locate the configuration files and other elements included\n"
    "             in the install.\n";

// The port attribute is a placeholder. Tests look for the 8 characters port="0" and replace them
// with a real port, so that spelling must stay in the text exactly once and unchanged.
const std::string kMinimalConfig =
    "<?xml version=\"1.0\"?>\n<AgentControllerConfiguration port=\"0\" loggingLevel=\"DEBUG\">"
    "<Hosts><Allow host=\"ALL\"/></Hosts></AgentControllerConfiguration>\n";

}  // namespace

// The configuration directory is the program's directory followed by
// "../config", for absolute and for relative program paths.
TEST(DaemonStartup, findsConfigurationBesideTheProgramDirectory) {
    // Paths are kept relative to a temporary root, which does not exist until the loop runs, so
    // each row is completed with root.path() there.
    struct Case {
        const char *name;
        std::string argv0;      // relative to the temporary root unless absolute
        bool absolute;
        std::string cwd;        // relative to the temporary root
        std::string configDir;  // where serviceconfig.xml and the log must be
    };
    // In the last row the daemon runs in /w as x/bin/koserver, so its program directory is
    // /w/x/bin and "../config" leads to /w/x/config. The expected directory thus follows the
    // program and not the working directory.
    const Case cases[] = {
        {"absolute", "/q/bin/koserver", true, "", "/q/config"},
        {"relative", "bin/koserver", false, "/w", "/w/config"},
        {"relative with subdirectory", "x/bin/koserver", false, "/w", "/w/x/config"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        makeDirectories(root.path() + c.configDir);
        makeDirectories(root.path() + c.cwd);
        // ".." needs the program's directory to exist.
        std::string programDir = c.argv0.substr(0, c.argv0.rfind('/'));
        // An absolute row makes root/q/bin. A relative row puts its working directory in between,
        // so "bin" under "/w" makes root/w/bin.
        makeDirectories(root.path() + (c.absolute ? "" : c.cwd + "/") + programDir);
        uint16_t port = freePort();
        std::string config = kMinimalConfig;
        // The count 8 is the length of port="0", quotes included. The number written here must
        // equal options.port below, since the daemon reads the one and the test's clients are
        // given the other.
        config.replace(config.find("port=\"0\""), 8, "port=\"" + std::to_string(port) + "\"");
        writeFile(root.path() + c.configDir + "/serviceconfig.xml", config);

        DaemonOptions options;
        // The test has written its own configuration file, and KOSERVER_HOME has to stay unset, or
        // the daemon would not need to search from its program path.
        options.writeConfig = false;
        options.setHome = false;
        options.port = port;
        // A relative argv0 is passed on unchanged, so that it has meaning only together with the
        // working directory set on the next line.
        options.argv0 = c.absolute ? root.path() + c.argv0 : c.argv0;
        options.workingDirectory = root.path() + (c.cwd.empty() ? "/" : c.cwd);
        Daemon daemon(options);
        // The log is read once and without waiting, so the start must be complete when the Daemon
        // constructor returns. Finding the log here also shows that it is written beside the
        // configuration file.
        EXPECT_NE(readFile(root.path() + c.configDir + "/servicelog.log").find("Service started successfully"),
                  std::string::npos);
        EXPECT_TRUE(daemonAnswers(daemon));
    }
}

// KOSERVER_HOME of the longest length whose configuration directory still
// fits (1016 characters: "/config" makes 1023) is used as it stands; one
// character more is the internal error of the next test.
TEST(DaemonStartup, usesTheLongestKoserverHomeThatFits) {
    TempDir root;
    // The path grows by one slash and at most 200 letters a round, which keeps each directory name
    // under the usual 255 character limit. From a root of 20 characters, four rounds of 201 reach
    // 824, and the last adds a slash and 191 letters to make 1016.
    std::string home = root.path();
    while (home.size() < 1016) home += "/" + std::string(std::min<std::size_t>(200, 1016 - home.size() - 1), 'h');
    // A temporary root already longer than 1016 characters skips the loop and is caught here.
    ASSERT_EQ(home.size(), 1016u);
    makeDirectories(home + "/config");
    uint16_t port = freePort();
    std::string config = kMinimalConfig;
    config.replace(config.find("port=\"0\""), 8, "port=\"" + std::to_string(port) + "\"");
    writeFile(home + "/config/serviceconfig.xml", config);

    DaemonOptions options;
    options.writeConfig = false;
    options.setHome = false;
    options.port = port;
    options.environment.push_back("KOSERVER_HOME=" + home);
    // The 512 case below uses this same path without KOSERVER_HOME and fails, so a successful
    // start here can only come from the variable.
    options.argv0 = "/opt/some/program";  // the path alone would not do
    Daemon daemon(options);
    EXPECT_NE(readFile(home + "/config/servicelog.log").find("Service started successfully"), std::string::npos);
    EXPECT_TRUE(daemonAnswers(daemon));
}

// Every start-up failure prints its reason exactly and exits with -1.
TEST(DaemonStartup, printsTheDiagnosticsOfEachFailureAndExitsWithMinusOne) {
    const std::string head = "Couldn't start Quillet Data Server\n";
    struct Case {
        const char *name;
        // Runs on fresh options before the daemon is made. It is not the hook of the same name
        // inside DaemonOptions, which receives the configuration directory and puts files there.
        std::function<void(DaemonOptions &)> prepare;
        std::string expected;
    };
    // The file exists and can be read, which gets past failure 513, but its XML breaks off inside
    // a tag, so parsing must fail.
    auto brokenConfig = [](DaemonOptions &o) {
        o.writeConfig = false;
        o.prepare = [](const std::string &dir) {
            writeFile(dir + "/serviceconfig.xml", "<AgentControllerConfiguration><broken");
        };
    };
    const Case cases[] = {
        {"512 no install location",
         [](DaemonOptions &o) {
             o.setHome = false;
             o.argv0 = "/opt/some/program";
         },
         head + "Reason:  KOSERVER_HOME not set.\n"
                "Resolution:  The KOSERVER_HOME environment variable must be set\n" + kHomeLines},
        {"513 no configuration file", [](DaemonOptions &o) { o.writeConfig = false; },
         head + "Reason:  Cannot locate configuration file.\n"
                "Resolution:  1.  The KOSERVER_HOME environment variable must be set\n" + kHomeLines +
             "\n"
             "             2.  The file KOSERVER_HOME/config/serviceconfig.xml must both\n"
             "             exist and be readable by the user launching the server.\n"},
        {"514 log cannot be opened",
         [](DaemonOptions &o) {
             // The configuration is as broken as in case 515, yet the expected reason is the log.
             // The row therefore also fixes which of the two failures is reported when both are
             // present.
             o.writeConfig = false;
             o.prepare = [](const std::string &dir) {
                 writeFile(dir + "/serviceconfig.xml", "<AgentControllerConfiguration><broken");
                 makeDirectories(dir + "/servicelog.log");  // a directory cannot be opened as the log
             };
         },
         head + "Reason:  Cannot open log file.\n"
                "Resolution:  1.  The KOSERVER_HOME environment variable must be set\n" + kHomeLines +
             "\n"
             "             2.  If the logging directory has not been overridden in the\n"
             "             configuration file then the user launching the server\n"
             "             must have write access to the directory KOSERVER_HOME/config\n"
             "             or the file KOSERVER_HOME/config/servicelog.log.\n"
             "             3. If the configuration file is corrupt or invalid the server\n"
             "             will attempt to log to servicelog.log\n"},
        {"515 parse failure", brokenConfig,
         head + "Reason:  Configuration file parsing failed\n"
                "Resolution:  1. Examine the messages in servicelog.log to determine\n"
                "             where parsing failed.\n"
                "             2. Make sure you have created a valid configuration file\n"
                "             KOSERVER_HOME/config/serviceconfig.xml\n"
                "             by running the SetConfig script.\n"},
        {"80 internal error",
         [](DaemonOptions &o) {
             // Adding "/config" to 1017 characters makes 1024, one more than fits. The directory
             // is never created, so the length has to be noticed before the search for a
             // configuration file, which would give failure 513.
             o.setHome = false;
             o.environment.push_back("KOSERVER_HOME=/" + std::string(1016, 'h'));  // 1017 characters
         },
         head + "Reason:  An internal error occured. Major=80.  Minor=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        // These daemons never become ready, so waiting for that would hold up or fail the
        // constructor.
        options.waitUntilReady = false;
        c.prepare(options);
        Daemon daemon(options);
        // A process hands only the low 8 bits of its exit status to its parent, so -1 arrives as
        // 255.
        EXPECT_EQ(daemon.waitForExit(), 255);
        // The whole text is compared, so an extra line on standard error fails the case as well.
        EXPECT_EQ(daemon.standardError(), c.expected);
        EXPECT_EQ(daemon.standardOutput(), "");
    }
}

// A second daemon on a port in use prints and logs the bind failure, then
// says why on standard error and ends with 255 instead of running on
// without clients.
TEST(DaemonStartup, secondDaemonOnTheSamePortReportsTheBindFailureAndEnds) {
    Daemon first;
    DaemonOptions options;
    // The first daemon stays alive to the end of the test and keeps the port taken.
    options.port = first.port();
    options.waitUntilReady = false;
    Daemon second(options);
    EXPECT_EQ(second.waitForExit(), 255);
    // This fragment is searched for in both the service log and standard output, which may carry
    // other text around it. Standard error is compared whole further down.
    std::string expected = "using port " + std::to_string(first.port()) +
                           ". Make sure the port is free and no other QMX is using the same port.";
    EXPECT_NE(second.serviceLog().find("Cannot bind to client handling socket"), std::string::npos);
    EXPECT_NE(second.serviceLog().find(expected), std::string::npos);
    EXPECT_NE(second.standardOutput().find("Cannot bind to client handling socket"), std::string::npos);
    EXPECT_NE(second.standardOutput().find(expected), std::string::npos);
    EXPECT_EQ(second.standardError(), "Couldn't start Quillet Data Server\n"
                                      "Reason:  Cannot bind to the client port " + std::to_string(first.port()) +
                                          ": Address already in use.\n"
                                          "Resolution:  Make sure the port is free and no other QMX is using the "
                                          "same port.\n");
    // The failed start must leave the daemon that owns the port serving its clients.
    EXPECT_TRUE(daemonAnswers(first));
}

// A second daemon whose pipe directory another daemon serves cannot create
// the agent pipe: it says so and ends; the first keeps its pipe.
TEST(DaemonStartup, secondDaemonOnTheSamePipeDirectoryReportsThePipeAndEnds) {
    Daemon first;
    DaemonOptions options;
    options.waitUntilReady = false;
    // Only the pipe directory is taken from the first daemon. The port is not copied as in the
    // previous test, so the clash is over the pipe.
    options.environment = {"KO_PIPE_DIR=" + first.pipeDirectory()};
    Daemon second(options);
    EXPECT_EQ(second.waitForExit(), 255);
    EXPECT_EQ(second.standardError(), "Couldn't start Quillet Data Server\n"
                                      "Reason:  Cannot create the agent pipe komaster in " +
                                          first.pipeDirectory() + "/QDXAC: Address already in use.\n"
                                          "Resolution:  Another QMX may be using the pipe; give each QMX a pipe "
                                          "directory\n             of its own (KO_PIPE_DIR).\n");
    EXPECT_TRUE(second.waitForLog("Cannot create the agent pipe komaster"));
    // A new agent has to go through the agent pipe to register, so the configuration it gets back
    // shows that the second daemon neither removed nor replaced the first one's pipe.
    FakeAgent agent(first, "stillServed");
    ASSERT_TRUE(agent.registerWithDaemon());
    EXPECT_TRUE(static_cast<bool>(agent.waitFor(CMD_AGENT_CONFIGURATION)));
}

// --help and --version print and end; no daemon starts (no log is made).
TEST(DaemonStartup, helpAndVersionPrintAndEnd) {
    struct Case {
        const char *option;
        const char *output;
    };
    for (const Case &c : {Case{"--help", "Usage: koserver [--help | --version]"}, Case{"--version", "koserver "}}) {
        SCOPED_TRACE(c.option);
        TempDir home;
        std::string out = home.path() + "/out.txt";
        // The shell sets KOSERVER_HOME for this one command and sends standard output to a file.
        // The program is run directly, without the Daemon class, because it is expected to end by
        // itself.
        std::string command = "KOSERVER_HOME=" + home.path() + " " + KO_SERVER_PATH + " " + c.option + " > " + out;
        EXPECT_EQ(std::system(command.c_str()), 0);
        // Calling rfind with position 0 tests only the start of the text, so whatever follows the
        // prefix, such as a version number, is left open.
        EXPECT_EQ(readFile(out).rfind(c.output, 0), 0u) << readFile(out);
        // Nothing creates a config directory in this home, so the check relies on readFile giving
        // an empty string for a missing file.
        EXPECT_EQ(readFile(home.path() + "/config/servicelog.log"), "");
    }
}

// Started from its install tree without KOSERVER_HOME, the daemon takes the
// install directory for %KOSERVER_HOME% in its configuration, as if the
// variable were set to it.
TEST(DaemonStartup, installDirectoryStandsInForAnUnsetKoserverHome) {
    TempDir root;
    const std::string install = root.path() + "/install";
    makeDirectories(install + "/bin");
    makeDirectories(install + "/config");
    makeDirectories(install + "/work");
    uint16_t port = freePort();
    // The placeholder stands in two places, the application's location and the value of a
    // variable, and the test checks each of them separately below.
    writeFile(install + "/config/serviceconfig.xml",
              "<?xml version=\"1.0\"?>\n<AgentControllerConfiguration port=\"" + std::to_string(port) +
                  "\" loggingLevel=\"DEBUG\"><Hosts><Allow host=\"ALL\"/></Hosts>"
                  "<Application configuration=\"default\" executable=\"App\" path=\"/bin/true\" "
                  "location=\"%KOSERVER_HOME%/work\">"
                  "<Variable name=\"KO_INSTALL\" value=\"%KOSERVER_HOME%/java\" position=\"replace\"/>"
                  "</Application></AgentControllerConfiguration>\n");
    DaemonOptions options;
    options.writeConfig = false;
    options.setHome = false;
    options.port = port;
    // The program directory is install/bin, so its parent is what must replace %KOSERVER_HOME%.
    options.argv0 = install + "/bin/koserver";
    Daemon daemon(options);
    Client client(daemon);
    MessagePtr message = koe2e::newMessage();
    // The reference points into the message, so the fields set through it are part of what is
    // sent. They must be filled in before the send.
    KOCmdLaunchProcess &launch = addCommand(message.get(), CMD_LAUNCH_PROCESS)->info.launch_process;
    launch.context = 4;
    // This is the name given by the executable attribute in the configuration, not a path. The
    // daemon finds /bin/true through it.
    setText(&launch.executable, "App");
    ASSERT_TRUE(client.send(message));
    auto launched = client.waitFor(CMD_PROCESS_LAUNCHED, 4);
    ASSERT_TRUE(launched);
    std::vector<std::string> environment;
    const KOStringList &list = launched->info.process_launched.environment;
    // The strings in the reply carry a length, so they are copied into std::string to be compared
    // as whole NAME=value entries.
    for (uint32_t i = 0; i < list.count; ++i) environment.push_back(textOf(*list.data[i]));
    EXPECT_NE(std::find(environment.begin(), environment.end(), "KO_INSTALL=" + install + "/java"), environment.end());
    // The process is launched once the reply is sent; so is its record.
    EXPECT_NE(readFile(install + "/config/servicelog.log").find("in location " + install + "/work"),
              std::string::npos);
}

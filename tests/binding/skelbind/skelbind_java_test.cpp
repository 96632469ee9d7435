// Agents written in Java against the real daemon: a JVM runs a probe agent
// on RemoteComponentSkeleton (libskelbind.so); a protocol client attaches,
// monitors, sends commands and receives what the agent sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../fake_daemon.h"
#include "ko_e2e.h"
#include "line_process.h"
#include "unit_listener.h"

using namespace koe2e;
using kotest::LineProcess;
using kotest::Unit;
using kotest::UnitListener;

namespace {

// Starts a JVM with the probe's class and the agent name as its one argument. KO_PIPE_DIR in its
// environment leads it to the pipes of the daemon under test. It returns without waiting for the
// JVM to come up, so callers must wait for a line of the probe's output before they rely on it.
std::unique_ptr<LineProcess> startProbe(const std::string &pipeDirectory, const std::string &name) {
    return std::make_unique<LineProcess>(
        std::vector<std::string>{KO_JAVA, "-Xcheck:jni", "-Dquillet.library.dir=" KO_SKELBIND_DIR,
                                 "-cp", KO_AGENT_JAR ":" KO_PROBE_JAR,
                                 "org.vantor.quillet.internal.execution.remote.SkeletonProbe", name},
        std::vector<std::string>{"KO_PIPE_DIR=" + pipeDirectory});
}

// Two lower-case digits for a byte, so "hi" followed by 00 and 01 becomes 68690001. The probe's
// commands and answers are lines of text; in this form bytes such as NUL or a newline can pass
// through them.
std::string hex(const std::string &bytes) {
    std::string out;
    char digits[3];
    // The loop variable must be unsigned: where char is signed, c3 would be widened to ffffffc3,
    // and the three-byte buffer would keep only "ff" of it.
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", c);
        out += digits;
    }
    return out;
}

// Gives the code units as they lie in memory, in the host's byte order. size() counts units of two
// bytes: u"ab" gives 4 bytes, and an emoji outside the basic plane is a surrogate pair and gives 4
// bytes by itself.
std::string utf16(const std::u16string &text) {
    return std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2);
}

// Collects standard output only and ignores the exit status. If the command cannot be started the
// result is empty, which the caller's search for a text then reports as a failure.
std::string run(const std::string &command) {
    std::string output;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// Appends to the body that DaemonOptions starts with, so the default settings stay in force beside
// the agents given here.
DaemonOptions withAgents(const std::string &agents) {
    DaemonOptions options;
    options.body += agents;
    return options;
}

// Suites in lower case so that `ctest -R skelbind` selects them.
class skelbind_java : public testing::Test {
protected:
    // A registered probe attached to the client.
    std::unique_ptr<LineProcess> attachedProbe(Daemon &daemon, Client &client, const std::string &name,
                                               uint32_t context) {
        // The order matters: the probe must be known to the daemon, which its ACTIVE line shows,
        // before a client can attach to it by process id and name. The context comes back in the
        // daemon's answer, which is how the wait below finds the right one.
        auto probe = startProbe(daemon.pipeDirectory(), name);
        probe->send("register");
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a failure the probe is still returned, and the test goes on with it.
        EXPECT_TRUE(probe->waitFor("ACTIVE ")) << probe->transcript();
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, context, probe->pid(), name));
        EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, context));
        return probe;
    }

    // -Xcheck:jni reports misuse of the JNI on standard output.
    static void expectCleanJni(LineProcess &probe) {
        // Looks only at the lines the probe has printed so far, so the tests call it last, after
        // BYE, when the warnings of the whole run can be seen.
        for (const std::string &line : probe.lines()) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    }

    // Runs a probe command and waits until the probe has done it.
    static void perform(LineProcess &probe, const std::string &command) {
        // The probe answers with DONE and the first word of the command: "log8 early" waits for
        // "DONE log8", and "second", which has no space, is taken whole. A failed assertion leaves
        // only this helper, and the calling test continues.
        ASSERT_TRUE(probe.send(command));
        ASSERT_TRUE(probe.waitFor("DONE " + command.substr(0, command.find(' ')))) << probe.transcript();
    }
};

TEST_F(skelbind_java, registersIsListedAndGetsItsConfiguration) {
    Daemon daemon(withAgents("<Agent name=\"javaProbe\"><Option type=\"color\" name=\"sky\" value=\"blue\"/>"
                             "<Option type=\"t\" name=\"n\" value=\"v\"/></Agent>"));
    auto probe = startProbe(daemon.pipeDirectory(), "javaProbe");
    probe->send("register");
    auto uuid = probe->waitFor("UUID ");
    ASSERT_TRUE(uuid) << probe->transcript();
    // The prefix "UUID " has 5 characters and the textual UUID 36.
    EXPECT_EQ(uuid->size(), 5u + 36u);
    // The number is the index of the agent's native record, 0 for the first agent of the process.
    // After deregistering, the probe prints -1 and false instead.
    EXPECT_EQ(probe->waitFor("MECHANISM "), "MECHANISM 0 true");
    auto active = probe->waitFor("ACTIVE ");
    ASSERT_TRUE(active) << probe->transcript();
    // The node UUID is the agent's identity, the JVM UUID the process's; the
    // entries arrive in order, as the class the native library makes.
    const std::string entry = "org.vantor.quillet.internal.execution.local.control.AgentConfigurationEntry:";
    // "ACTIVE node=" is 12 characters long, so the first 48 characters of the line hold the prefix
    // and the 36 of the UUID, which must be the one printed at registration.
    EXPECT_EQ(active->substr(0, 12 + 36), "ACTIVE node=" + uuid->substr(5));
    EXPECT_NE(active->find(" config=[" + entry + "color sky=blue;" + entry + "t n=v;]"), std::string::npos)
        << *active;

    // Asks the daemon through the command-line tool as well, so the listing is checked apart from
    // what the probe says of itself. Name, UUID and type are expected with tabs between them.
    std::string agents = run(std::string(KO_KOCTL) + " -p " + std::to_string(daemon.port()) + " agents -l " +
                             std::to_string(probe->pid()));
    EXPECT_NE(agents.find("javaProbe\t" + uuid->substr(5) + "\tProbe"), std::string::npos) << agents;

    // Registering the registered object again changes nothing.
    probe->send("register");
    // An unchanged UUID shows that the existing registration was kept; a registration made anew
    // would bring a UUID of its own.
    EXPECT_EQ(probe->waitFor("UUID "), *uuid);
    EXPECT_EQ(probe->waitFor("MECHANISM "), "MECHANISM 0 true");

    perform(*probe, "deregister");
    EXPECT_EQ(probe->waitFor("MECHANISM "), "MECHANISM -1 false");
    Client client(daemon);
    // 99 stands for "no answer", so that a lost reply cannot pass for an empty list.
    auto list = [&] {
        client.send(processCommand(CMD_QUERY_AGENT_LIST, 3, probe->pid()));
        auto answer = client.waitFor(CMD_AGENT_LIST, 3);
        return answer ? answer->info.agent_list.agentNames.count : 99u;
    };
    // The daemon learns of the deregistration some time after the probe has printed its line, so
    // the list is polled, with 20 ms between up to 200 tries. The check after the loop asks once
    // more and decides the result.
    for (int i = 0; i < 200 && list() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(list(), 0u);
}

TEST_F(skelbind_java, logsByteForByteWhileMonitoredAndReceivesCommands) {
    Daemon daemon(withAgents("<Agent name=\"javaProbe\"/>"));
    Client client(daemon);
    UnitListener data;
    auto probe = attachedProbe(daemon, client, "javaProbe", 10);

    // Nothing is written before monitoring starts.
    for (const char *early : {"log8 early", "log16 early", "logbytes 00ff", "logutf8 6869"}) perform(*probe, early);

    client.send(startRemote(11, probe->pid(), "javaProbe", data.port()));
    // The probe logs "first words" from inside its setLogging callback, so that unit comes before
    // anything the test logs on the same connection.
    ASSERT_TRUE(probe->waitFor("LOGGING true")) << probe->transcript() << daemon.serviceLog();
    perform(*probe, "log16 h\xc3\xa9llo \xf0\x9f\x98\x80");  // UTF-8 on standard input: héllo and one emoji
    perform(*probe, "logbytes 00ff7f0a0d");
    // log8 writes one byte for a character: the two UTF-8 bytes c3 a9 typed here are read as one é
    // and leave as the single byte e9, in a unit of kind BYTES.
    perform(*probe, "log8 caf\xc3\xa9");
    perform(*probe, "logutf8 " + hex("gr\xc3\xbc\xc3\x9f"));
    perform(*probe, "big 70000");
    // The letters repeat every 26 bytes so that a byte lost or doubled at the cut would show. The
    // first unit takes 65535 bytes, and the second holds the remaining 4465 and begins with 'p',
    // since 65535 % 26 is 15.
    std::string big;
    for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i % 26);
    // The strings with a NUL inside are built with an explicit length; from the literal alone, the
    // one that starts with 00 would be empty.
    std::vector<Unit> expected = {
        {KOTRANSPORT_UTF8, "first words"},  // logged from the setLogging callback
        {KOTRANSPORT_UTF16, utf16(u"h\u00e9llo \U0001F600")},
        {KOTRANSPORT_BYTES, std::string("\x00\xff\x7f\x0a\x0d", 5)},
        {KOTRANSPORT_BYTES, "caf\xe9"},
        {KOTRANSPORT_UTF8, "gr\xc3\xbc\xc3\x9f"},
        {KOTRANSPORT_BYTES, big.substr(0, 65535)},  // more than a unit holds: two units, in order
        {KOTRANSPORT_BYTES, big.substr(65535)},
    };
    // The comparison covers order and content from the very first unit, so it also proves that
    // none of the four early messages was kept and sent later.
    EXPECT_EQ(data.waitUnits(0, expected.size()), expected);

    // Commands from the client arrive as incomingCommand with the right objects.
    client.send(customCommand(CMD_CUSTOM, 12, probe->pid(), "javaProbe", std::string("hi\0\x01", 4)));
    // The four bytes come back in hexadecimal, which shows that the NUL in the middle did not end
    // the data on its way into Java.
    EXPECT_EQ(probe->waitFor("COMMAND "), "COMMAND CustomCommand 68690001");
    client.send(customCommand(CMD_BINARY_CUSTOM, 13, probe->pid(), "javaProbe", std::string("\xff\x00", 2)));
    EXPECT_EQ(probe->waitFor("COMMAND "), "COMMAND BinaryCustomCommand ff00");
    client.send(nvPair(14, probe->pid(), "javaProbe", "filter", "include", "com.example.*"));
    EXPECT_EQ(probe->waitFor("COMMAND "), "COMMAND SetNVPairCommand filter|include|com.example.*");

    // What the agent sends reaches the client.
    perform(*probe, "send hello controller");
    auto custom = client.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(custom);
    EXPECT_EQ(textOf(custom->info.custom.data), "hello controller");
    EXPECT_EQ(textOf(custom->info.custom.agentName), "javaProbe");
    EXPECT_EQ(custom->info.custom.processId, probe->pid());
    perform(*probe, "sendbytes 00010203");
    custom = client.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(custom);
    // Built from pointer and length because the data begin with a NUL; read as a C string they
    // would look empty.
    EXPECT_EQ(std::string(custom->info.custom.data.data, custom->info.custom.data.length), std::string("\0\1\2\3", 4));
    perform(*probe, "sendbinary fffe");
    auto binary = client.waitFor(CMD_BINARY_CUSTOM);
    ASSERT_TRUE(binary);
    EXPECT_EQ(textOf(binary->info.binary_custom.data), "\xff\xfe");

    // Stop: the agent lets go of the channel and the daemon's flusher ends.
    client.send(agentCommand(CMD_STOP_MONITOR, 15, probe->pid(), "javaProbe"));
    ASSERT_TRUE(probe->waitFor("LOGGING false"));
    EXPECT_TRUE(data.waitClosed(0));
    // Until its flusher has ended, the daemon would reuse the old channel.
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    perform(*probe, "log8 between");

    // A new start makes a new channel and a new data connection.
    client.send(startRemote(16, probe->pid(), "javaProbe", data.port()));
    ASSERT_TRUE(probe->waitFor("LOGGING true")) << probe->transcript() << daemon.serviceLog();
    perform(*probe, "log8 again");
    // The listener numbers connections from 0 in the order it accepts them, so 1 is the one made
    // by the second start. It opens with "first words" again because the callback runs for this
    // start too.
    EXPECT_EQ(data.waitUnits(1, 2), (std::vector<Unit>{{KOTRANSPORT_UTF8, "first words"}, {KOTRANSPORT_BYTES, "again"}}));
    // Asking for 0 units does not wait for more; it returns what the first connection has
    // received, still the seven units from before the stop.
    EXPECT_EQ(data.waitUnits(0, 0).size(), expected.size());  // "between" went nowhere

    client.send(agentCommand(CMD_DETACH_FROM_AGENT, 17, probe->pid(), "javaProbe"));
    EXPECT_TRUE(probe->waitFor("DETACHED"));
    EXPECT_EQ(data.error(), "");
    // The end of its input makes the probe finish by itself and print BYE, so its output is
    // complete when the JNI check reads it.
    probe->closeInput();
    EXPECT_TRUE(probe->waitFor("BYE"));
    expectCleanJni(*probe);
}

TEST_F(skelbind_java, detachingStopsMonitoringAndTheNextClientGetsTheData) {
    Daemon daemon(withAgents("<Agent name=\"javaProbe\"/>"));
    Client client(daemon);
    UnitListener data;
    auto probe = attachedProbe(daemon, client, "javaProbe", 1);
    client.send(startRemote(2, probe->pid(), "javaProbe", data.port()));
    ASSERT_TRUE(probe->waitFor("LOGGING true"));
    // Detaching stops monitoring first.
    client.send(agentCommand(CMD_DETACH_FROM_AGENT, 3, probe->pid(), "javaProbe"));
    ASSERT_TRUE(probe->waitFor("LOGGING false"));
    ASSERT_TRUE(probe->waitFor("DETACHED"));
    EXPECT_TRUE(data.waitClosed(0));
    // The next client's monitoring gets a new channel and the data.
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 4, probe->pid(), "javaProbe"));
    // The same connection plays the next client: it has detached and attaches again under the new
    // context 4.
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 4));
    client.send(startRemote(5, probe->pid(), "javaProbe", data.port()));
    ASSERT_TRUE(probe->waitFor("LOGGING true")) << probe->transcript();
    perform(*probe, "log8 for the new client");
    EXPECT_EQ(data.waitUnits(1, 2),
              (std::vector<Unit>{{KOTRANSPORT_UTF8, "first words"}, {KOTRANSPORT_BYTES, "for the new client"}}));
}

TEST_F(skelbind_java, logsToTheConfiguredFileForALocalStart) {
    // Declared before the daemon, so it is destroyed after it: the directory is still there while
    // the daemon shuts down.
    TempDir files;
    // None of the three directories exists yet, so the test passes only if they are made along
    // with the file.
    const std::string logFile = files.path() + "/not/yet/there/probe.log";
    Daemon daemon(withAgents("<Agent name=\"fileProbe\" logFile=\"" + logFile + "\"/>"));
    Client client(daemon);
    auto probe = attachedProbe(daemon, client, "fileProbe", 1);
    perform(*probe, "log8 too early");
    client.send(startLocal(2, probe->pid(), "fileProbe"));
    ASSERT_TRUE(probe->waitFor("LOGGING true")) << daemon.serviceLog();
    perform(*probe, "log8 one");
    perform(*probe, "logbytes 0001ff");
    perform(*probe, "log16 ab");
    perform(*probe, "logutf8 " + hex("\xc3\xa9t\xc3\xa9"));
    client.send(agentCommand(CMD_STOP_MONITOR, 3, probe->pid(), "fileProbe"));
    ASSERT_TRUE(probe->waitFor("LOGGING false"));
    // The file is complete only when the flusher has ended. Reading it right after LOGGING false
    // could miss the last messages.
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    // A newline follows each message whatever its kind, and the bytes are otherwise unchanged: 00
    // 01 ff becomes 00 01 ff 0a, and the UTF-16 "ab" is four bytes and then a single 0a. "too
    // early" is absent because it was logged before the start.
    EXPECT_EQ(readFile(logFile), "first words\none\n" + std::string("\0\1\xff\n", 4) + utf16(u"ab") +
                                     "\n\xc3\xa9t\xc3\xa9\n")
        << probe->transcript() << daemon.serviceLog();
}

TEST_F(skelbind_java, availabilityFollowsTheDaemon) {
    // Lives outside the lambda that fills it, and is declared before the daemon so that it
    // outlasts both the callback and the daemon.
    std::unique_ptr<LineProcess> probe;
    DaemonOptions options = withAgents("<Agent name=\"early\"/>");
    // The agent starts before the daemon, with the daemon's pipe directory.
    options.prepare = [&probe](const std::string &configDirectory) {
        // The Daemon object does not exist yet at this point, so its pipeDirectory() cannot be
        // asked; the path is worked out from the configuration directory beside it.
        probe = startProbe(configDirectory + "/../pipes", "early");
        probe->send("register");
        ASSERT_TRUE(probe->waitFor("INACTIVE")) << probe->transcript();
        // The native record is made without a daemon. Being registered in the process and being
        // active with the daemon are separate states.
        EXPECT_TRUE(probe->waitFor("MECHANISM 0 true"));
    };
    auto daemon = std::make_unique<Daemon>(options);
    // An assertion that fails inside the callback leaves only the callback. This one stops the
    // test if the probe was never started, before the pointer is used.
    ASSERT_TRUE(probe);
    // No second "register" was sent: the agent finds the daemon by itself once it is up.
    ASSERT_TRUE(probe->waitFor("ACTIVE ")) << probe->transcript();
    Client client(*daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 1, probe->pid(), "early"));
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));
    daemon->stop();
    EXPECT_TRUE(probe->waitFor("INACTIVE")) << probe->transcript();
}

TEST_F(skelbind_java, aSecondSkeletonOfTheSameNameTakesOverTheAgent) {
    Daemon daemon(withAgents("<Agent name=\"shared\"/>"));
    Client client(daemon);
    auto probe = attachedProbe(daemon, client, "shared", 1);
    // Makes the probe create another skeleton under the same name in the same JVM; the lines about
    // it start with SECOND.
    perform(*probe, "second");
    auto second = probe->waitFor("SECOND UUID ");
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(" MECHANISM 0"), std::string::npos) << *second;  // the same record and index
    ASSERT_TRUE(probe->waitFor("SECOND ACTIVE "));
    // No new attach was sent. The daemon announces the agent again under context 1, that of the
    // first attach.
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));  // the client stays attached
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 2, probe->pid()));
    auto list = client.waitFor(CMD_AGENT_LIST, 2);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 1u);
    // Commands now reach the second skeleton.
    client.send(customCommand(CMD_CUSTOM, 3, probe->pid(), "shared", "to whom"));
    EXPECT_EQ(probe->waitFor("SECOND COMMAND "), "SECOND COMMAND CustomCommand " + hex("to whom"));
    probe->closeInput();
    EXPECT_TRUE(probe->waitFor("BYE"));
    expectCleanJni(*probe);
}

}  // namespace

namespace {

TEST(skelbind_example, theExampleAgentAnswersPingAndTicksWhileMonitored) {
    DaemonOptions options;
    options.body += "<Agent name=\"Example Java Agent\"><Option type=\"example\" name=\"interval\" value=\"50\"/></Agent>";
    Daemon daemon(options);
    LineProcess agent({KO_JAVA, "-Dquillet.library.dir=" KO_SKELBIND_DIR, "-cp", KO_AGENT_JAR ":" KO_EXAMPLE_JAR,
                       "org.vantor.quillet.example.ExampleAgent"},
                      {"KO_PIPE_DIR=" + daemon.pipeDirectory()});
    // This line proves two things before the client attaches: the agent is in touch with the
    // daemon, and the option value 50 from the configuration has replaced its interval.
    ASSERT_TRUE(agent.waitFor("example agent: interval is now 50 ms")) << agent.transcript();
    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 1, agent.pid(), "Example Java Agent"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));
    client.send(customCommand(CMD_CUSTOM, 2, agent.pid(), "Example Java Agent", "ping"));
    auto pong = client.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(pong);
    EXPECT_EQ(textOf(pong->info.custom.data), "pong");

    UnitListener data;
    client.send(startRemote(3, agent.pid(), "Example Java Agent", data.port()));
    std::vector<Unit> ticks = data.waitUnits(0, 3);
    // Fatal, because the loop below indexes the first three entries.
    ASSERT_GE(ticks.size(), 3u) << agent.transcript();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ticks[i].kind, KOTRANSPORT_UTF8);
        // rfind from position 0 can match only at the very start, so a result of 0 means that the
        // unit begins with this text. Ticks count from 1, hence i + 1.
        EXPECT_EQ(ticks[i].bytes.rfind("tick " + std::to_string(i + 1) + " at 20", 0), 0u) << ticks[i];
    }
    // Ctrl-C (or a kill) deregisters it.
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitFor("example agent: deregistered"));
    EXPECT_TRUE(client.waitFor(CMD_AGENT_INACTIVE, 1));
}

}  // namespace

namespace {

TEST(skelbind_java_messages, logEntriesReachTheClientAndAnUnreachablePeerIsReported) {
    DaemonOptions options;
    options.body += "<Agent name=\"javaProbe\"/>";
    options.listenAddress = "127.0.0.1";  // so that the peer 127.0.0.2 is a closed port
    Daemon daemon(options);
    Client client(daemon);
    auto probe = startProbe(daemon.pipeDirectory(), "javaProbe");
    probe->send("register");
    ASSERT_TRUE(probe->waitFor("ACTIVE "));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 1, probe->pid(), "javaProbe"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));

    probe->send("error disk almost full");
    auto error = client.waitFor(CMD_ERROR_STRING);
    ASSERT_TRUE(error);
    EXPECT_EQ(textOf(error->info.error_string.message), "disk almost full");
    EXPECT_EQ(textOf(error->info.error_string.messageId), "PROBE001");
    EXPECT_EQ(error->info.error_string.severity, 3u);
    EXPECT_EQ(textOf(error->info.error_string.agentName), "javaProbe");

    probe->send("peer");
    EXPECT_TRUE(probe->waitFor("PEER_UNREACHABLE")) << probe->transcript() << daemon.serviceLog();
}

}  // namespace

namespace {

// Against the kobind tests' stand-in daemon, which sends what the real one
// never does: a remote start, after which the agent connects to the data
// socket itself.
TEST(skelbind_java_remote, aRemoteStartConnectsAndAStopThenStartConnectsAgain) {
    TempDir pipes;
    // The stand-in daemon's pipes are found through KO_PIPE_DIR.
    struct PipeDirectory {
        explicit PipeDirectory(const std::string &path) { ::setenv("KO_PIPE_DIR", path.c_str(), 1); }
        ~PipeDirectory() { ::unsetenv("KO_PIPE_DIR"); }
    } pipeDirectory(pipes.path());
    // Must come after the variable is set. Destruction runs the other way round: the daemon goes
    // first, then the variable, then the directory.
    kotest::FakeDaemon daemon;
    ASSERT_TRUE(daemon.serving());
    auto probe = startProbe(pipes.path(), "remoteProbe");
    probe->send("register");
    kotest::MessagePtr registration = daemon.next();
    ASSERT_TRUE(registration) << probe->transcript();
    Command *reg = kotest::firstCommand(registration);
    ASSERT_EQ(reg->tag, static_cast<uint32_t>(CMD_REGISTER_AGENT));
    // The agent's pipe is found by the UUID from its registration, and it has to be open before
    // the configuration or a command can be sent to the agent.
    ASSERT_TRUE(daemon.openAgent(kotest::text(reg->info.register_agent.agentUUID)));
    ASSERT_TRUE(daemon.sendConfiguration(*reg, "node-7", {{"kind", "level", "3"}}));
    auto active = probe->waitFor("ACTIVE ");
    ASSERT_TRUE(active);
    EXPECT_NE(active->find("control.AgentConfigurationEntry:kind level=3;"), std::string::npos) << *active;

    UnitListener data;
    auto send = [&](uint32_t tag, const std::string &agent, const std::function<void(Command &)> &fill) {
        Command *command = nullptr;
        kotest::MessagePtr message = kotest::newMessage(tag, &command);
        std::memset(&command->info, 0, sizeof(command->info));
        // The name is written through stop_monitor whatever the tag is. This relies on the agent
        // commands sent here having the name at the same place, after the context and process id.
        ko_createKOSTRING(&command->info.stop_monitor.agentName, agent.c_str());
        // Passing {} gives an empty std::function, and calling one would throw; commands that need
        // only the name use this.
        if (fill) fill(*command);
        ASSERT_TRUE(daemon.sendToAgent(message.get()));
    };
    auto start = [&](const std::string &agent) {
        send(CMD_START_MONITOR_REMOTE, agent, [&](Command &c) {
            c.info.start_monitor_remote.ipAddress = 0x0100007f;
            c.info.start_monitor_remote.port = data.port();
        });
    };
    start("notThisAgent");  // addressed to another agent: nothing
    start("remoteProbe");
    ASSERT_TRUE(probe->waitFor("LOGGING true")) << probe->transcript();
    probe->send("log8 direct");
    EXPECT_EQ(data.waitUnits(0, 2), (std::vector<Unit>{{KOTRANSPORT_UTF8, "first words"}, {KOTRANSPORT_BYTES, "direct"}}));
    send(CMD_STOP_MONITOR, "remoteProbe", {});
    ASSERT_TRUE(probe->waitFor("LOGGING false"));
    EXPECT_TRUE(data.waitClosed(0));
    start("remoteProbe");
    ASSERT_TRUE(probe->waitFor("LOGGING true"));
    probe->send("log8 again");
    // The second connection starts with "first words", so the message just logged is the last of
    // its two units.
    EXPECT_EQ(data.waitUnits(1, 2).back(), (Unit{KOTRANSPORT_BYTES, "again"}));
    // One connection for each of the two starts addressed to this agent; the start for
    // notThisAgent opened none.
    EXPECT_EQ(data.accepted(), 2);

    send(CMD_PEER_UNREACHABLE, "remoteProbe", {});
    EXPECT_TRUE(probe->waitFor("PEER_UNREACHABLE"));
    // The daemon goes away: the agent hears that the controller is gone.
    daemon.stop();
    EXPECT_TRUE(probe->waitFor("INACTIVE")) << probe->transcript();
}

}  // namespace

// The perfwatch program with two recording libraries: command line, start-up
// and its failures, the maps it creates, the loop's timing, observations,
// the tree, escaping and the output buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "perfwatch_support.h"
#include "recorder_log.h"

using namespace pwtest;
using namespace std::chrono_literals;

namespace {

// Runs perfwatch as a child process against recording libraries, then checks what they logged,
// what was sent and what was printed. A test writes input files, starts the program with control
// variables preset, steers it through commands, and waits for log events before judging a result.
// Positions in the call log are carried from one wait to the next, so an old event cannot satisfy
// a later wait. Looping runs end when DC_FINISHED becomes 1, after which the exit status is read.
// A wait returns as soon as its event appears, so the long kWait costs time only on failure.
constexpr Millis kWait = 10s;

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Runs perfwatch until its first tick has sent something, then finishes it.
int runOneTick(PerfwatchRun &run, const std::vector<std::string> &arguments) {
    // The row has to exist before the start because the first tick may read it at once. In verbose
    // mode it is printed as NUMRESULTS = 1 and --[a,1]--.
    run.writeFile("results.txt", "a\t1\n");
    run.start(arguments, {"PWTEST_INITIAL=DC_MONITORING=1,DC_WAITTIME=10"});
    // -2 cannot be mistaken for an exit status (0 to 255) or for the -1 of waitExit. The child is
    // still running at this return; the destructor of run kills it.
    if (!run.waitForEvent("send", kWait)) return -2;
    run.command("put DC_FINISHED 1");
    return run.waitExit();
}

TEST(PerfwatchCommandLineTest, librariesAndVerboseFollowTheArgumentsInOrder) {
    // Empty arguments are skipped and -v may stand anywhere. Of the rest, the first names the
    // resource library and the second the communications library; a missing name keeps its
    // default, and a third, such as "extra", has no effect.
    struct Case {
        std::vector<std::string> arguments;
        std::string resource, communications;
        bool verbose;
    } cases[] = {
        {{}, "libperfsrc.so", "libqmx.so", false},
        {{"librec.so"}, "librec.so", "libqmx.so", false},
        {{"rec.dll"}, "rec.dll", "libqmx.so", false},  // looked up as librec.so
        {{"-v", "librec.so", "libcomm.so"}, "librec.so", "libcomm.so", true},
        {{"librec.so", "-v", "comm", "extra"}, "librec.so", "comm", true},
        {{"", "librec.so", "", "libcomm.so", "-v"}, "librec.so", "libcomm.so", true},
    };
    for (const Case &c : cases) {
        // A new run per case has its own directory, so the output of one case cannot satisfy the
        // next.
        PerfwatchRun run;
        EXPECT_EQ(runOneTick(run, c.arguments), 0) << run.standardOutput() << run.standardError();
        const std::string out = run.standardOutput();
        EXPECT_TRUE(contains(out, "Using Resource DLL \"" + c.resource + "\", Communications DLL \"" +
                                      c.communications + "\"\n"))
            << out;
        // Compared with c.verbose instead of just expected, so a quiet run that prints its results
        // fails as well.
        EXPECT_EQ(contains(out, "NUMRESULTS = 1, results="), c.verbose) << out;
        EXPECT_EQ(contains(out, "--[a,1]--\n"), c.verbose) << out;
    }
}

TEST(PerfwatchCommandLineTest, helpPrintsTheUsageAndLoadsNothing) {
    const std::string usage =
        "perfwatch\n\n"
        "Usage:   perfwatch [-v] [Resource DLL] [Communications DLL]\n"
        "Default: perfwatch libperfsrc.so libqmx.so\n"
        "\n-v\t: Enable verbose output\n";
    // The last case puts -h behind -v and a library name. Nothing may be called even then, so the
    // arguments have to be read to the end before a library is used.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"-v", "librec.so", "-h"}}) {
        PerfwatchRun run;
        run.start(arguments);
        EXPECT_EQ(run.waitExit(), 0);
        EXPECT_EQ(run.standardOutput(), usage);
        EXPECT_TRUE(run.calls().empty());
    }
}

TEST(PerfwatchStartupTest, failuresPrintTheirMessagesAndEndWithMinusOne) {
    // output is searched for in standard output and dialog in standard error; an empty dialog
    // leaves standard error unchecked. The libcomm.so case names a library that loads but lacks
    // the five resource functions, so their names are listed ahead of the message.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string output, dialog;
    } cases[] = {
        {{"libnosuch.so"}, {}, "Error encountered: libnosuch.so is not a valid DLL\n", "Error Loading resourceDLL\n"},
        {{"libcomm.so"}, {},
         "resStartup\nresShutdown\ngetTree\ngetResults\ngetAgentName\n"
         "Unable to load function(s) from Resource DLL.\n",
         "Error Loading Functions (RESOURCEDLL)\n"},
        {{"librec.so", "nosuch.dll"}, {}, "Error encountered: nosuch.dll is not a valid DLL\n",
         "Error Loading commDLL\n"},
        {{"librec.so", "librec.so"}, {}, "Unable to load function(s) from Communications DLL.\n",
         "Error Loading Functions (COMDLL)\n"},
        {{}, {"PWTEST_STARTUP_FAIL=1"}, "Failed to start up Communications\n", ""},
        {{}, {"PWTEST_SHUTDOWN_FAIL=1", "PWTEST_INITIAL=DC_FINISHED=1"}, "Failed to shut down Communications agent\n",
         ""},
    };
    for (const Case &c : cases) {
        PerfwatchRun run;
        run.start(c.arguments, c.environment);
        // An exit status keeps the low 8 bits, so -1 arrives as 255. That also keeps it apart from
        // the -1 waitExit gives for a timeout or a death by signal.
        EXPECT_EQ(run.waitExit(), 255) << c.output;
        EXPECT_TRUE(contains(run.standardOutput(), c.output)) << run.standardOutput();
        if (!c.dialog.empty()) {
            EXPECT_TRUE(contains(run.standardError(), c.dialog)) << run.standardError();
        }
    }
}

TEST(PerfwatchStartupTest, callsTheLibrariesInOrderWithTheSameMapsAndTheInitialControlVariables) {
    PerfwatchRun run;
    // With DC_FINISHED preset the loop ends without a tick, which is why the list below has no
    // get-results, get-tree or send.
    run.start({}, {"PWTEST_INITIAL=DC_FINISHED=1"});
    ASSERT_EQ(run.waitExit(), 0) << run.standardError();
    std::vector<Call> calls = run.calls();
    std::vector<std::string> events;
    for (const Call &c : calls) events.push_back(c.event);
    // The agent name is passed on before either side starts. The communications side starts first
    // and stops last, so it is up for the whole time in which the resource side could send.
    EXPECT_EQ(events, (std::vector<std::string>{"get-agent-name", "set-agent-name", "transfer-startup", "layout",
                                                "initial", "initial", "initial", "initial", "collection-startup",
                                                "collection-shutdown", "transfer-shutdown"}));
    ASSERT_EQ(calls.size(), 11u);
    // The resource library got the communications library's DC_SendMessage.
    const std::string send = calls[0].details.substr(calls[0].details.find('=') + 1);
    // Call 0 was logged by the resource library and call 2 by the communications library, so this
    // compares one function as seen from both sides.
    EXPECT_TRUE(contains(calls[2].details, "send=" + send)) << calls[2].details;
    EXPECT_EQ(calls[1].details, "recorder");
    // Both libraries got the same three maps.
    const std::string maps = calls[2].details.substr(0, calls[2].details.find(" send="));
    // Call 8 logs the maps alone while call 2 adds the send part behind them, hence the cut at "
    // send=" before comparing.
    EXPECT_EQ(calls[8].details, maps);
    // The control map as created: 11 buckets, 4 entries, threshold 8.
    EXPECT_EQ(calls[3].details.rfind("control 11 4 8 ", 0), 0u) << calls[3].details;
    // These are the values perfwatch itself put in. DC_FINISHED is recorded as 0 although this run
    // presets it to 1, so the recording happens before the preset takes effect.
    EXPECT_EQ(calls[4].details, "DC_MONITORING 0");
    EXPECT_EQ(calls[5].details, "DC_FINISHED 0");
    EXPECT_EQ(calls[6].details, "DC_WAITTIME 3000");
    EXPECT_EQ(calls[7].details, "DC_TREE_REQUESTED 0");
    const std::string out = run.standardOutput();
    EXPECT_TRUE(contains(out, "perfwatch received agentname of recorder\n"));
    EXPECT_TRUE(contains(out, "Allocating buffer\n"));
}

// The control map seen through its raw layout from the library's side:
// growth to 23 buckets at the 9th entry, each node in its hash's bucket.
TEST(PerfwatchMapsTest, theControlMapGrowsAtTheNinthEntryAsTheLibrariesSeeIt) {
    PerfwatchRun run;
    run.start({});
    // The 4 control variables from start-up and these 4 make 8 entries, which equals the threshold
    // and must not yet cause growth.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run.commandAndWait("put extra" + std::to_string(i) + " 1"));
    ASSERT_TRUE(run.commandAndWait("dump control"));
    ASSERT_TRUE(run.commandAndWait("put extra4 1"));
    ASSERT_TRUE(run.commandAndWait("dump control"));
    std::vector<std::string> layouts;
    for (const Call &c : run.calls())
        if (c.event == "layout") layouts.push_back(c.details);
    // One layout comes from start-up and one from each dump. Waiting for each command to finish
    // keeps them in that order.
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(layouts[1].rfind("control 11 8 8 ", 0), 0u) << layouts[1];
    // 11 buckets become 2 * 11 + 1 = 23, the entry count is 9 and the new threshold is 17.
    const std::string grown = "control 23 9 17 ";
    ASSERT_EQ(layouts[2].rfind(grown, 0), 0u) << layouts[2];
    // "<bucket>:<key>#<hash>,..." : every key's bucket is its hash modulo 23.
    std::regex node("(\\d+):|,?([^ ,#:]+)#(-?\\d+)");
    // A match with group 1 is a bucket header and applies to the nodes after it; otherwise groups
    // 2 and 3 hold a key and its signed hash. Starting at -1 makes a node listed ahead of a header
    // fail the comparison.
    int bucket = -1, nodes = 0;
    for (std::sregex_iterator it(layouts[2].begin() + static_cast<long>(grown.size()), layouts[2].end(), node), end; it != end; ++it) {
        if ((*it)[1].matched) {
            bucket = std::stoi((*it)[1]);
            continue;
        }
        const long long hash = std::stoll((*it)[3]);
        // The mask clears the sign bit so that a negative hash still gives a bucket from 0 to 22.
        // A hash of -1 becomes 2147483647, and that modulo 23 is 5.
        EXPECT_EQ(static_cast<int>((static_cast<uint32_t>(hash) & 0x7FFFFFFFu) % 23u), bucket) << (*it)[2];
        ++nodes;
    }
    // The iterator passes over text that does not fit the pattern, so the count is needed to show
    // that no node was skipped.
    EXPECT_EQ(nodes, 9);
    run.command("put DC_FINISHED 1");
    EXPECT_EQ(run.waitExit(), 0);
}

TEST(PerfwatchLoopTest, eachTickSendsExactlyTheObservationsInOrder) {
    PerfwatchRun run;
    run.writeFile("results.txt", "cpu/user\t12.5\nmem/total\t2048\nload\t0.25\n");
    run.start({}, {"PWTEST_INITIAL=DC_MONITORING=1,DC_WAITTIME=50"});
    size_t at = 0;
    for (int tick = 0; tick < 3; ++tick) {
        // at is both the start of the search and the place for the found index. Stepping past it
        // makes the next round wait for a new send.
        ASSERT_TRUE(run.waitForEvent("send", kWait, at, &at)) << tick;
        ++at;
    }
    run.command("put DC_FINISHED 1");
    ASSERT_EQ(run.waitExit(), 0);
    // The \1 demands the time of the first element again, so the observations of one tick share
    // one timestamp. regex_match has to consume the whole message, which rules out extra, missing
    // or reordered elements.
    const std::regex expected(
        "<ContiguousObservation memberDescriptor=\"cpu/user\" time=\"(\\d+)\" value=\"12.5\" />\n"
        "<ContiguousObservation memberDescriptor=\"mem/total\" time=\"\\1\" value=\"2048\" />\n"
        "<ContiguousObservation memberDescriptor=\"load\" time=\"\\1\" value=\"0.25\" />\n");
    const std::vector<std::string> sent = run.sent();
    // More ticks may run before the finish command is read, so the count has a lower bound only.
    ASSERT_GE(sent.size(), 3u);
    for (const std::string &message : sent) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, expected)) << message;
        const long long time = std::stoll(match[1]);
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
        // A minute leaves room for a slow machine, yet a time given in seconds would miss by far
        // more.
        EXPECT_LT(std::llabs(now - time), 60000) << "milliseconds since 1970";
    }
    for (const Call &c : run.calls()) {
        if (c.event == "send") {
            EXPECT_TRUE(contains(c.details, "reserved=0")) << c.details;
        }
    }
}

// The tree: all six element forms; roots on the first tree after monitoring
// starts, an expanded node's children once, everything again after
// monitoring was off; the second map cleared while it is off.
TEST(PerfwatchLoopTest, theTreeSendsEachIdOnceUntilMonitoringIsSwitchedOff) {
    PerfwatchRun run;
    // Without results the observations add no text, so the joined messages can be compared with
    // the tree exactly.
    run.writeFile("results.txt", "");
    // The columns are parent, id, name, description, help and counter flag. An empty parent makes
    // a root, an empty description gives the self-closing form, and a nonzero flag gives a
    // CounterDescriptor, with 7 working like 1.
    run.writeFile("tree.txt",
                  "\troot\tRoot\tThe root\thelp r\t0\n"
                  "\tplainRoot\tPlain\t\thelp p\t0\n"
                  "\tcounterRoot\tCR\tA root counter\thelp c\t1\n"
                  "\tbareCounter\tBC\t\thelp b\t7\n"
                  "root\tchild\tChild\tA child\thelp ch\t0\n"
                  "root\tbare\tBare\t\thelp ba\t0\n"
                  "root\tcount\tCount\tA counter\thelp co\t1\n"
                  "root\tcountBare\tCB\t\thelp cb\t1\n"
                  "child\tgrandchild\tGC\t\thelp g\t1\n");
    run.start({"-v"}, {"PWTEST_INITIAL=DC_WAITTIME=50"});
    ASSERT_TRUE(run.commandAndWait("second leftover"));
    // Monitoring off: the ticks request a tree and clear the second map.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.commandAndWait("count second"));
    // The count has already been logged when the command is done, so a timeout of 0 is enough:
    // waitForCall searches the log once before it looks at the clock.
    EXPECT_TRUE(run.waitForCall([](const Call &c) { return c.event == "count" && c.details == "second 0"; }, 0ms));

    auto treeMessages = [&](size_t from) {
        // Each tree tick sends observations (empty here), then the tree.
        std::vector<std::string> sent = run.sent();
        // The min keeps the start inside the list when it is shorter than from; the result is then
        // empty.
        return std::vector<std::string>(sent.begin() + static_cast<long>(std::min(from, sent.size())), sent.end());
    };
    // Waits for the next get-tree at or after *at and then for the first send behind it. On
    // success *at points past both, ready for the next tree.
    auto waitForTree = [&](size_t *at) {
        size_t index = 0;
        if (!run.waitForEvent("get-tree", kWait, *at, &index)) return false;
        *at = index + 1;
        // The comma expression moves *at and yields true. If the send does not come, && skips it
        // and *at stays just behind the get-tree.
        return run.waitForEvent("send", kWait, *at, &index).has_value() && (*at = index + 1, true);
    };
    // Taken before monitoring is switched on, so the first get-tree that follows cannot be missed.
    size_t at = run.callCount();
    ASSERT_TRUE(run.commandAndWait("put DC_MONITORING 1"));
    ASSERT_TRUE(waitForTree(&at));
    std::vector<std::string> sent = run.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(),
              "<Descriptor id=\"root\" name=\"Root\" >\n<description>The root</description>\n</Descriptor>\n"
              "<Descriptor id=\"plainRoot\" name=\"Plain\" />\n"
              "<CounterDescriptor id=\"counterRoot\" name=\"CR\" >\n<description>A root counter</description>\n"
              "</CounterDescriptor>\n"
              "<CounterDescriptor id=\"bareCounter\" name=\"BC\" />\n");

    // Asked again: nothing new. Expanded: the children, once.
    size_t before = run.sent().size();
    ASSERT_TRUE(run.commandAndWait("put DC_TREE_REQUESTED 1"));
    ASSERT_TRUE(waitForTree(&at));
    ASSERT_TRUE(run.commandAndWait("expand root"));
    ASSERT_TRUE(run.commandAndWait("put DC_TREE_REQUESTED 1"));
    ASSERT_TRUE(waitForTree(&at));
    ASSERT_TRUE(run.commandAndWait("put DC_TREE_REQUESTED 1"));
    ASSERT_TRUE(waitForTree(&at));
    std::string trees;
    // The messages of all three requests are joined, so a root sent again or a child sent twice
    // would show up in the text.
    for (const std::string &m : treeMessages(before)) trees += m;
    // grandchild is absent because its parent, child, was not expanded.
    EXPECT_EQ(trees,
              "<Descriptor parent=\"root\" id=\"child\" name=\"Child\" >\n<description>A child</description>\n"
              "</Descriptor>\n"
              "<Descriptor parent=\"root\" id=\"bare\" name=\"Bare\" />\n"
              "<CounterDescriptor parent=\"root\" id=\"count\" name=\"Count\" >\n"
              "<description>A counter</description>\n</CounterDescriptor>\n"
              "<CounterDescriptor parent=\"root\" id=\"countBare\" name=\"CB\" />\n");
    EXPECT_TRUE(contains(run.standardOutput(), ", child, Child, (help), help ch\n")) << run.standardOutput();
    // This counts the rows of tree.txt, 9 with grandchild, and not the 8 descriptors that have
    // been sent.
    EXPECT_TRUE(contains(run.standardOutput(), "9 descriptors, total bytes = 0k\n\n"));

    // Off, then on: roots and the expanded node's children again, once.
    ASSERT_TRUE(run.commandAndWait("put DC_MONITORING 0"));
    // Several 50 ms ticks have to see monitoring off. Without the pause it could go off and on
    // between two ticks and nothing would be sent again.
    std::this_thread::sleep_for(300ms);
    before = run.sent().size();
    ASSERT_TRUE(run.commandAndWait("put DC_MONITORING 1"));
    ASSERT_TRUE(waitForTree(&at));
    trees.clear();
    for (const std::string &m : treeMessages(before)) trees += m;
    // A multiset keeps duplicates, so an id sent twice makes the comparison fail.
    std::multiset<std::string> ids;
    std::vector<Element> elements;
    std::string error;
    ASSERT_TRUE(parseElements(trees, &elements, &error)) << error;
    for (Element &e : elements) ids.insert(e.attributes["id"]);
    // root is not expanded a second time, yet its four children return with the four roots: the
    // expansion outlasts the time with monitoring off.
    EXPECT_EQ(ids, (std::multiset<std::string>{"root", "plainRoot", "counterRoot", "bareCounter", "child", "bare",
                                                "count", "countBare"}));
    run.command("put DC_FINISHED 1");
    EXPECT_EQ(run.waitExit(), 0);
}

TEST(PerfwatchLoopTest, namesAndValuesWithMarkupQuotesAndHighBytesStayWellFormed) {
    PerfwatchRun run;
    // The literal is split after \xac because a hex escape takes every hex digit that follows, and
    // the 5 would become part of it. After \x01 no split is needed, since x is not a hex digit.
    run.writeFile("results.txt",
                  "proc/a<b>&c\tsay \"hi\"\n"
                  "proc/'q'\t\xe2\x82\xac" "5\n"
                  "ctl\x01x\tv\n");
    run.writeFile("tree.txt", "\tr&<d>\tname \"x\" & <y>\tdesc <b>&amp;</b> \xff\thelp\t1\n");
    run.start({}, {"PWTEST_INITIAL=DC_MONITORING=1,DC_TREE_REQUESTED=1,DC_WAITTIME=50"});
    // get-tree is logged before the tree text goes out. The tick is completed before perfwatch
    // ends, so the messages are read after the exit.
    ASSERT_TRUE(run.waitForEvent("get-tree", kWait));
    run.command("put DC_FINISHED 1");
    ASSERT_EQ(run.waitExit(), 0);
    std::string all;
    for (const std::string &m : run.sent()) all += m;
    EXPECT_TRUE(contains(all, "value=\"say _hi_\"")) << all;  // a quote becomes an underscore
    std::vector<Element> elements;
    std::string error;
    // Parsing proves the text well-formed and also undoes the escaping, so the values below can be
    // compared with the raw input.
    ASSERT_TRUE(parseElements(all, &elements, &error)) << error << "\n" << all;
    ASSERT_GE(elements.size(), 4u);
    EXPECT_EQ(elements[0].attributes["memberDescriptor"], "proc/a<b>&c");
    EXPECT_EQ(elements[0].attributes["value"], "say _hi_");
    EXPECT_EQ(elements[1].attributes["memberDescriptor"], "proc/_q_");
    // The three bytes before the 5 are replaced one by one, which gives three spaces.
    EXPECT_EQ(elements[1].attributes["value"], "   5");
    EXPECT_EQ(elements[2].attributes["memberDescriptor"], "ctl x");
    auto found = std::find_if(elements.begin(), elements.end(),
                              [](const Element &e) { return e.name == "CounterDescriptor"; });
    ASSERT_NE(found, elements.end());
    Element &tree = *found;
    EXPECT_EQ(tree.attributes["id"], "r&<d>");
    EXPECT_EQ(tree.attributes["name"], "name _x_ & <y>");
    // The &amp; of the input is plain text and has to be escaped itself, or it would come back as
    // a bare &. The last of the two spaces stands for the \xff byte.
    EXPECT_EQ(tree.text, "desc <b>&amp;</b>  ");
}

TEST(PerfwatchLoopTest, largeOutputIsSentInPiecesOfAbout10KAndAHugeElementWhole) {
    PerfwatchRun run;
    std::string results;
    for (int i = 0; i < 600; ++i) results += "counter/" + std::to_string(i) + "\t" + std::to_string(i * 7) + "\n";
    const std::string huge(300000, 'h');  // larger than the 204,800-byte buffer
    results += "huge\t" + huge + "\n";
    run.writeFile("results.txt", results);
    run.start({}, {"PWTEST_INITIAL=DC_MONITORING=1,DC_WAITTIME=200"});
    ASSERT_TRUE(run.waitForEvent("get-results", kWait));
    ASSERT_TRUE(run.commandAndWait("put DC_FINISHED 1"));
    ASSERT_EQ(run.waitExit(), 0);
    const std::vector<std::string> sent = run.sent();
    ASSERT_GE(sent.size(), 5u);
    // One tick's messages: all but the last piece exceed 10,240 bytes by less
    // than one element; together they are every element in order.
    std::string tick;
    size_t pieces = 0;
    for (const std::string &m : sent) {
        tick += m;
        ++pieces;
        // Stops at the end of the first tick, as later ticks send the same elements again. The
        // message holding the huge value is exempt from the size limits.
        if (contains(m, huge)) break;
        EXPECT_GT(m.size(), 10240u);
        // The longest of these elements has 91 bytes: counter/599 with value 4193 and a 13-digit
        // time. A piece that goes out once it passes 10,240 bytes therefore stays below 10,360.
        EXPECT_LT(m.size(), 10240u + 120u);
    }
    std::vector<Element> elements;
    std::string error;
    ASSERT_TRUE(parseElements(tick, &elements, &error)) << error;
    ASSERT_EQ(elements.size(), 601u);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(elements[static_cast<size_t>(i)].attributes["value"], std::to_string(i * 7));
    EXPECT_EQ(elements[600].attributes["value"], huge);
}

// Wait times above 2000 ms are napped in 500 ms steps that re-read the
// period; shorter ones are slept in one go.
TEST(PerfwatchLoopTest, aChangedPeriodIsSeenWithinANapAndShortPeriodsAreSleptInOneGo) {
    PerfwatchRun run;
    run.writeFile("results.txt", "a\t1\n");
    run.start({}, {"PWTEST_INITIAL=DC_MONITORING=1,DC_WAITTIME=2600"});
    size_t at = 0;
    ASSERT_TRUE(run.waitForEvent("get-results", kWait, 0, &at));
    // Raised during the naps of the next tick: no tick at 2600 ms.
    ASSERT_TRUE(run.commandAndWait("put DC_WAITTIME 60000"));
    // 3500 ms is well past the old period of 2600 ms, so a tick still following that period would
    // be caught. Starting at at + 1 leaves out the tick already found.
    EXPECT_FALSE(run.waitForEvent("get-results", 3500ms, at + 1));
    // Lowered: the next nap (at most 500 ms away) sees it.
    const long long lowered = nowMs();
    ASSERT_TRUE(run.commandAndWait("put DC_WAITTIME 1500"));
    auto next = run.waitForEvent("get-results", kWait, at + 1, &at);
    ASSERT_TRUE(next);
    // More than 1500 ms have passed since the last tick, so the lowered period is already over
    // when it is read. What remains is one nap of up to 500 ms plus slack.
    EXPECT_LT(next->ms - lowered, 1500) << "seen at the next nap";
    // 1500 ms is slept in one go: raising it once that sleep has begun does
    // not delay this tick. The pause lets perfwatch finish the tick and
    // read the period for the next one first.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.commandAndWait("put DC_WAITTIME 60000"));
    // Had the raised period been read during the sleep, the tick would be a minute away and this 5
    // s wait would fail.
    auto slept = run.waitForEvent("get-results", 5s, at + 1);
    ASSERT_TRUE(slept);
    // 100 ms below the period allows for jitter between the logged times.
    EXPECT_GE(slept->ms - next->ms, 1400);
    run.command("put DC_FINISHED 1");
    EXPECT_EQ(run.waitExit(), 0);
}

}  // namespace

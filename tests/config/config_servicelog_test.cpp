// Service log: record format, level, escaping, records held until the file opens, concurrent writers.
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace kotest;

namespace {

// The fragment stops right after severity=, so each pattern appended to it supplies the quoted
// level and the rest of the record. Month to second accept one or two digits, so padded and
// unpadded numbers both match.
const std::string kTime = R"(<SERVER_MSG time="\d{4}:\d{1,2}:\d{1,2}:\d{1,2}:\d{1,2}:\d{1,2}" severity=)";

// The log's lines that contain marker.
std::vector<std::string> linesWith(const std::string &log, const std::string &marker) {
    std::vector<std::string> out;
    for (const std::string &line : lines(log))
        if (line.find(marker) != std::string::npos) out.push_back(line);
    return out;
}

// One logging call and the record it must produce; rootAttributes are extra attributes for the
// root element of the configuration.
struct FormatCase {
    const char *name;
    const char *rootAttributes;
    int severity;
    const char *expectedTail;  // regex after the time fragment
};

class ConfigServiceLogFormat : public ::testing::TestWithParam<FormatCase> {};

// The log is read back right after the call, so the record has to be in the file by the time
// ko_logServiceMessage returns.
TEST_P(ConfigServiceLogFormat, writesOneWholeRecordPerCall) {
    const FormatCase &c = GetParam();
    ConfigDir dir;
    dir.write(debugConfig("", c.rootAttributes));
    ASSERT_EQ(0, dir.start());
    ko_logServiceMessage("module.cpp", 42, c.severity, "marker %s-%d", "abc", 7);
    const auto found = linesWith(dir.log(), "marker abc-7");
    ASSERT_EQ(1u, found.size()) << dir.log();
    // regex_match has to cover the entire line, so stray text before or after the record fails the
    // case.
    EXPECT_TRUE(std::regex_match(found[0], std::regex(kTime + c.expectedTail))) << found[0];
}

// The source file and line number are expected only with loggingDetail HIGH. Severity 7 has no
// level name, and there the message is expected directly after severity=. The lambda turns name
// into the test's suffix, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, ConfigServiceLogFormat,
    ::testing::Values(
        FormatCase{"debug", "", 0, R"("DEBUG" text="marker abc-7"/>)"},
        FormatCase{"information", "", 1, R"("INFORMATION" text="marker abc-7"/>)"},
        FormatCase{"warning", "", 2, R"("WARNING" text="marker abc-7"/>)"},
        FormatCase{"severe", "", 3, R"("SEVERE" text="marker abc-7"/>)"},
        FormatCase{"severityOutOfRange", "", 7, R"(marker abc-7"/>)"},
        FormatCase{"highDetail", "loggingDetail=\"HIGH\"", 2,
                   R"("WARNING" text="marker abc-7" file="module.cpp" line="42"/>)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigServiceLog, writesOnlyRecordsAtOrAboveTheConfiguredLevel) {
    ConfigDir dir;
    dir.write("<AgentControllerConfiguration loggingLevel=\"WARNING\"/>");
    ASSERT_EQ(0, dir.start());
    ko_logServiceMessage("t", 1, KO_LOG_DEBUG, "level-debug");
    ko_logServiceMessage("t", 1, KO_LOG_INFORMATION, "level-information");
    ko_logServiceMessage("t", 1, KO_LOG_WARNING, "level-warning");
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "level-severe");
    // A null format has no expected text; the call only has to return without crashing.
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, nullptr);
    const std::string log = dir.log();
    EXPECT_EQ(std::string::npos, log.find("level-debug"));
    EXPECT_EQ(std::string::npos, log.find("level-information"));
    EXPECT_NE(std::string::npos, log.find("level-warning"));
    EXPECT_NE(std::string::npos, log.find("level-severe"));
    // Start-up records come before the level is known, at INFORMATION.
    EXPECT_NE(std::string::npos, log.find("text=\"Service starting\""));
}

TEST(ConfigServiceLog, writesLongMessagesWhole) {
    ConfigDir dir;
    dir.write(debugConfig(""));
    ASSERT_EQ(0, dir.start());
    // The fixed parts "long:" and ":end" add 9 characters, so the formatted messages run from 8200
    // to 100009 characters.
    for (std::size_t length : {8191u, 8192u, 10000u, 100000u}) {
        const std::string message(length, 'x');
        ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "long:%s:end", message.c_str());
        // Both ends are part of the search text, so a cut, split or repeated message fails, and a
        // shorter message cannot match inside a longer one.
        EXPECT_EQ(1u, count(dir.log(), "long:" + message + ":end")) << length;
    }
}

TEST(ConfigServiceLog, escapesTextThatCouldForgeRecords) {
    struct Case {
        const char *input;
        const char *written;
    };
    // Quotes, angle brackets and ampersands become entities, tabs stay, and newline, carriage
    // return and bell are dropped. The forged record therefore stays inside the text of a single
    // line. In the last row the percent signs arrive as argument data and must not be formatted a
    // second time.
    const Case cases[] = {
        {"plain text stays", "plain text stays"},
        {"a \"quote\"", "a &quot;quote&quot;"},
        {"<tag> & </tag>", "&lt;tag&gt; &amp; &lt;/tag&gt;"},
        {"x\"/>\n<SERVER_MSG time=\"1:1:1:1:1:1\" severity=\"SEVERE\" text=\"forged",
         "x&quot;/&gt;&lt;SERVER_MSG time=&quot;1:1:1:1:1:1&quot; severity=&quot;SEVERE&quot; text=&quot;forged"},
        {"tab\tkept, cr\r bell\a gone", "tab\tkept, cr bell gone"},
        {"100% %s %n", "100% %s %n"},
    };
    ConfigDir dir;
    dir.write(debugConfig(""));
    ASSERT_EQ(0, dir.start());
    // The brackets mark both ends of the input, so a leftover control character next to either one
    // makes the lookup below fail.
    for (const Case &c : cases) ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "[%s]", c.input);
    const std::vector<std::string> all = lines(dir.log());
    for (const Case &c : cases) {
        const auto found = linesWith(dir.log(), std::string("[") + c.written + "]");
        ASSERT_EQ(1u, found.size()) << c.input;
        EXPECT_TRUE(std::regex_match(found[0], std::regex(kTime + "\"SEVERE\" text=\"\\[.*\\]\"/>")))
            << found[0];
    }
    // rfind with position 0 is a starts-with test. A newline that got through would leave a line
    // without the record head.
    for (const std::string &line : all) EXPECT_EQ(0u, line.rfind("<SERVER_MSG time=", 0)) << line;
}

TEST(ConfigServiceLog, keepsRecordsInMemoryUntilTheNextFileOpens) {
    ConfigDir first;
    first.write(debugConfig(""));
    ASSERT_EQ(0, first.start());
    // Stopping closes the first log, so the next two records have no file to go to.
    ASSERT_EQ(0, ko_processServiceStopConfiguration());
    // The spelling "successfuly" is part of the text being matched; changing it here alone breaks
    // the test.
    EXPECT_NE(std::string::npos, first.log().find("\"SEVERE\" text=\"Service stopped successfuly\""));
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "held-one");
    ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "held-two");
    EXPECT_EQ(std::string::npos, first.log().find("held-one"));

    ConfigDir second;
    second.write(debugConfig(""));
    ASSERT_EQ(0, second.start());
    const std::string log = second.log();
    // Held records must come out in the order they were logged and ahead of the new start's own
    // records. If held-two were missing, its position would be npos, the largest value, and the
    // second comparison would fail.
    const auto one = log.find("held-one"), two = log.find("held-two"),
               starting = log.find("Service starting");
    ASSERT_NE(std::string::npos, one) << log;
    EXPECT_LT(one, two);
    EXPECT_LT(two, starting);
}

TEST(ConfigServiceLog, holdsOnlyTheNewestWholeRecordsWhileNoFileIsOpen) {
    ConfigDir unwritable;
    // The parent directories do not exist, so the log cannot be opened; the start still returns 0
    // and reports the problem only through the last error.
    const fs::path missing = unwritable.base() / "no" / "such" / "dir";
    unwritable.write(debugConfig("", "loggingDirectory=\"" + missing.string() + "\""));
    ASSERT_EQ(0, unwritable.start());
    ASSERT_EQ(static_cast<uint32_t>(KO_ERR_LOG_OPEN), ko_getLastErrorMajor());
    // About 48 MiB of records: more than the log holds in memory.
    const std::string filler(8 * 1024, 'f');
    // 6000 records with 8 KiB of filler come to about 47 MiB, while the log read back must stay
    // under 40 MiB, so the oldest records have to be dropped.
    constexpr int kRecords = 6000;
    for (int i = 0; i < kRecords; ++i)
        ko_logServiceMessage("t", 1, KO_LOG_SEVERE, "held-%d %s", i, filler.c_str());

    ConfigDir next;
    next.write(debugConfig(""));
    ASSERT_EQ(0, next.start());
    const std::string log = next.log();
    EXPECT_LT(log.size(), 40u * 1024 * 1024);
    EXPECT_EQ(std::string::npos, log.find("text=\"held-0 "));
    // What was kept is the newest records, whole, in order, with no gap.
    int previous = -1;
    for (const std::string &line : lines(log)) {
        const auto at = line.find("text=\"held-");
        if (at == std::string::npos) continue;
        // The marker text="held- is 11 characters long, so the number starts at at + 11, and stoi
        // stops at the space after it.
        const int number = std::stoi(line.substr(at + 11));
        // The first record found may carry any number, since how many were dropped is not fixed;
        // from then on each must be one higher.
        if (previous >= 0) {
            EXPECT_EQ(previous + 1, number);
        }
        previous = number;
        EXPECT_EQ(0u, line.rfind("<SERVER_MSG time=", 0));
        // The closing "/> is 3 characters, so this checks that the line ends with it.
        EXPECT_EQ(line.size() - 3, line.rfind("\"/>"));
        EXPECT_EQ(1u, count(line, filler));
    }
    // This also fails when no held record was found, because previous would still be -1.
    EXPECT_EQ(kRecords - 1, previous);
}

TEST(ConfigServiceLog, appendsToAnExistingFileCreatedForTheOwnerOnly) {
    ConfigDir dir;
    dir.write(debugConfig(""));
    writeFile(dir.logFile(), "earlier line\n");
    ::chmod(dir.logFile().c_str(), 0600);
    ASSERT_EQ(0, dir.start());
    // The old content must still open the file, so the service appends and does not truncate.
    EXPECT_EQ(0u, dir.log().rfind("earlier line\n", 0));

    ConfigDir fresh;
    fresh.write(debugConfig(""));
    ASSERT_EQ(0, fresh.start());
    struct stat info {};
    ASSERT_EQ(0, ::stat(fresh.logFile().c_str(), &info));
    // The mask keeps only the permission bits, dropping the file type that st_mode also carries.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(std::string::npos, fresh.log().find('\r'));
}

TEST(ConfigServiceLog, recordsFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 1500;
    ConfigDir dir;
    dir.write(debugConfig(""));
    ASSERT_EQ(0, dir.start());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                // Some records are longer than the first formatting area.
                const std::string padding(static_cast<std::size_t>((i % 7 == 0) ? 9000 : i % 50), 'p');
                // Record 7 gets 9000 padding characters, record 8 gets 8 and record 50 gets none,
                // so short and long writes compete.
                ko_logServiceMessage("worker", t, KO_LOG_INFORMATION, "worker %d record %d %s end", t, i,
                                     padding.c_str());
            }
        });
    }
    for (auto &thread : threads) thread.join();

    // std::regex recurses per character, so only the head is matched by it.
    const std::regex head(kTime + R"("INFORMATION" text="worker (\d+) record (\d+) )");
    // Holds the (worker, record) pairs already seen, to expose both duplicates and losses.
    std::set<std::pair<int, int>> seen;
    for (const std::string &line : lines(dir.log())) {
        if (line.find("text=\"worker ") == std::string::npos) continue;
        // The head takes at most 89 characters here, with four-digit record numbers, so 120 are
        // enough and the regex never sees the long padding.
        const std::string start = line.substr(0, 120);
        std::smatch m;
        // match_continuous anchors the search at the start of the line, so text from another
        // record in front of the head fails.
        ASSERT_TRUE(std::regex_search(start, m, head, std::regex_constants::match_continuous))
            << start;
        // The head includes the space after the record number, so rest begins with the padding, or
        // directly with " end" when there is none.
        const std::string rest = line.substr(static_cast<std::size_t>(m.length(0)));
        const std::size_t pads = rest.find_first_not_of('p');
        ASSERT_NE(std::string::npos, pads) << start;
        // Text from another thread inside the padding would end the run of p early and show up
        // here.
        EXPECT_EQ(" end\"/>", rest.substr(pads)) << start;
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second);
    }
    // 8 threads times 1500 records gives 12000 distinct pairs; fewer means that records were lost.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRecords), seen.size());
}

}  // namespace

// The collector's check of an exported batch: what passes becomes the sink
// form exactly; every malformed or hostile batch is refused whole, with a
// reason, and names no unsafe path.
#include <gtest/gtest.h>

#include <map>

#include "batch.h"
#include "kotransport.h"
#include "options.h"

using namespace kocollect;

namespace {

// A well-formed UUID text of 36 characters. Tests shared in this file use it both as the
// Ko-Channel that passes and as the base for a broken one.
const std::string kChannel = "0f8e2b4c-1d2e-4f60-8a9b-0123456789ab";

// Frames bytes as one unit: the encoded header, then the content. A test can make the header lie
// about the length through claimed; UINT32_MAX means the true size. For example unit("<b/>", 5)
// announces five bytes and carries four.
std::string unit(const std::string &bytes, uint32_t claimed = UINT32_MAX) {
    unsigned char header[KOTRANSPORT_UNIT_HEADER_SIZE];
    kotransport_encodeUnitHeader(header, KOTRANSPORT_UTF8, claimed == UINT32_MAX ? bytes.size() : claimed);
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + bytes;
}

// A message that passes the check as it stands: two units, Ko-Units 2, and identity headers that
// agree with the subject. A test changes one thing and checks again, so a refusal can be laid to
// that change.
struct Published {
    std::string subject = "ko.hostA.4711.agent_1";
    // A multimap, because a message may carry the same header name twice and one of the refusal
    // cases needs exactly that.
    std::multimap<std::string, std::string> headers = {
        {"Ko-Host", "hostA"},       {"Ko-Pid", "4711"},  {"Ko-Agent", "agent 1"},
        {"Ko-Channel", kChannel},   {"Ko-Seq", "7"},     {"Ko-Units", "2"}};
    std::string payload = unit("<a/>") + unit("<b x=\"1\"/>");

    // Runs the check on the fields as they are at the time of the call, so a test may change them
    // and call it again.
    CheckedBatch check() const {
        // The lookup answers with how often the header occurs and hands out its first value. The
        // count lets the check tell absent (0), present (1) and ambiguous (2) apart; on 0 the
        // value is left untouched.
        HeaderLookup lookup = [this](const char *name, std::string *value) {
            auto range = headers.equal_range(name);
            int count = 0;
            for (auto it = range.first; it != range.second; ++it)
                if (count++ == 0) *value = it->second;
            return count;
        };
        return checkBatch(subject, lookup, payload);
    }
    // Erases first, since emplace on a multimap would add a second entry and turn a changed value
    // into a duplicate header.
    Published &set(const std::string &name, const std::string &value) {
        headers.erase(name);
        headers.emplace(name, value);
        return *this;
    }
};

}  // namespace

TEST(KocollectBatch, aGoodBatchBecomesItsUnitsEachFollowedByALineFeed) {
    Published m;
    CheckedBatch batch = m.check();
    ASSERT_TRUE(batch.ok) << batch.problem;
    EXPECT_EQ(batch.output, "<a/>\n<b x=\"1\"/>\n");
    EXPECT_EQ(batch.units, 2u);
    EXPECT_EQ(batch.seq, 7u);
    EXPECT_EQ(batch.channel, kChannel);
    // The path comes from the subject's tokens: the file is agent_1, while Ko-Agent says "agent
    // 1". The two agree because the header is compared in its token form.
    EXPECT_EQ(batch.relativePath(), "hostA/4711/agent_1.trcxml");

    // Empty units, binary bytes and the largest unit pass through unchanged;
    // a longer prefix does not matter.
    m.subject = "fleet.eu.ko.hostA.4711.agent_1";
    std::string big(65535, '\0');
    // The middle unit holds a line feed of its own. Units are cut by their length and not by
    // content, so it must come out as it went in.
    m.payload = unit("") + unit(std::string("\x01\n\xff", 3)) + unit(big);
    // Ko-Units has to follow the payload, or the batch would be refused for a count that
    // disagrees.
    m.set("Ko-Units", "3");
    batch = m.check();
    ASSERT_TRUE(batch.ok) << batch.problem;
    // The leading line feed is the empty unit: no bytes, but still its terminator.
    EXPECT_EQ(batch.output, "\n" + std::string("\x01\n\xff\n", 4) + big + "\n");
    // Identity headers are optional; when present they must agree.
    m.headers.erase("Ko-Host");
    m.headers.erase("Ko-Agent");
    m.headers.erase("Ko-Pid");
    // Ko-Units may be absent as well. Ko-Channel and Ko-Seq stay, because a batch without either
    // is refused.
    m.headers.erase("Ko-Units");
    EXPECT_TRUE(m.check().ok);
}

TEST(KocollectBatch, malformedOrHostileBatchesAreRefusedWhole) {
    // One way to spoil a good message; the name identifies the case when an expectation fails.
    struct Case {
        const char *name;
        std::function<void(Published &)> change;
    };
    std::string good = unit("<a/>");
    // Some cases also drop a header so that another check cannot hide the one meant: the bad pids
    // drop Ko-Pid, the overlong host drops Ko-Host, and the empty payload drops Ko-Units. A host
    // token ".." cannot exist as such, since the dot separates tokens; it shows up as empty
    // tokens.
    std::vector<Case> cases = {
        {"bad marker", [&](Published &m) { m.payload = good + "XX" + good.substr(2); }},
        {"bad version", [&](Published &m) { m.payload = good + good; m.payload[good.size() + 2] = 9; }},
        {"length past the payload", [&](Published &m) { m.payload = good + unit("<b/>", 5); }},
        {"cut inside a header", [&](Published &m) { m.payload = good + good.substr(0, 6); }},
        {"trailing byte", [&](Published &m) { m.payload = good + good + "x"; }},
        {"empty payload", [&](Published &m) { m.payload.clear(); m.headers.erase("Ko-Units"); }},
        {"Ko-Units disagrees (cut at a unit boundary)", [&](Published &m) { m.payload = good; }},
        {"host token ..", [](Published &m) { m.subject = "ko.....4711.agent_1"; }},
        {"empty host token", [](Published &m) { m.subject = "ko..4711.agent_1"; }},
        {"slash in host token", [](Published &m) { m.subject = "ko.a/b.4711.agent_1"; }},
        {"agent token with a space", [](Published &m) { m.subject = "ko.hostA.4711.agent 1"; }},
        {"wildcard token", [](Published &m) { m.subject = "ko.*.4711.agent_1"; }},
        {"too few tokens", [](Published &m) { m.subject = "hostA.4711.agent_1"; }},
        {"pid not decimal", [](Published &m) { m.subject = "ko.hostA.47a1.agent_1"; m.headers.erase("Ko-Pid"); }},
        {"pid too large", [](Published &m) { m.subject = "ko.hostA.99999999999.agent_1"; m.headers.erase("Ko-Pid"); }},
        {"overlong token", [](Published &m) { m.subject = "ko." + std::string(201, 'h') + ".4711.agent_1"; m.headers.erase("Ko-Host"); }},
        {"Ko-Host names another host", [](Published &m) { m.set("Ko-Host", "../../etc"); }},
        {"Ko-Agent names another agent", [](Published &m) { m.set("Ko-Agent", "other"); }},
        {"Ko-Pid names another process", [](Published &m) { m.set("Ko-Pid", "1"); }},
        {"no Ko-Channel", [](Published &m) { m.headers.erase("Ko-Channel"); }},
        {"Ko-Channel not a UUID", [](Published &m) { m.set("Ko-Channel", "../x"); }},
        {"two Ko-Channel", [](Published &m) { m.headers.emplace("Ko-Channel", kChannel); }},
        {"no Ko-Seq", [](Published &m) { m.headers.erase("Ko-Seq"); }},
        {"Ko-Seq zero", [](Published &m) { m.set("Ko-Seq", "0"); }},
        {"Ko-Seq negative", [](Published &m) { m.set("Ko-Seq", "-3"); }},
        {"Ko-Seq overflows", [](Published &m) { m.set("Ko-Seq", "99999999999999999999"); }},
    };
    for (const auto &c : cases) {
        // A fresh message per case, so that changes do not add up.
        Published m;
        c.change(m);
        CheckedBatch batch = m.check();
        EXPECT_FALSE(batch.ok) << c.name;
        EXPECT_FALSE(batch.problem.empty()) << c.name;
        // Units before the bad one must not leak out: with a bad second marker the first unit is
        // sound, yet the output stays empty.
        EXPECT_TRUE(batch.output.empty()) << c.name;
    }
}

TEST(KocollectBatch, tokensFiltersAndNames) {
    // A dot would split the host into several subject tokens, so it is replaced too.
    EXPECT_EQ(subjectToken("host.example.com"), "host_example_com");
    EXPECT_EQ(subjectToken(".."), "__");
    // An empty name still yields a token, as an empty one would be refused in a subject.
    EXPECT_EQ(subjectToken(""), "_");
    // Replacement goes byte by byte: the two bytes of the UTF-8 letter at the end become two
    // underscores.
    EXPECT_EQ(subjectToken("a/b c\xc3\xa9"), "a_b_c__");
    // Escape, line feed and delete each become a question mark, so text from a message cannot
    // steer a terminal or start a new log line.
    EXPECT_EQ(printable("ko.\x1b[2J.1\n\x7f"), "ko.?[2J.1??");
    EXPECT_TRUE(isUuidText(kChannel));
    // Still 36 characters, but the dashes have moved by one place and the last character is no hex
    // digit, so the right length alone is not enough.
    EXPECT_FALSE(isUuidText(kChannel.substr(1) + "g"));
    for (const char *good : {"ko.>", "ko.*.*.*", "ko.hostA.4711.agent", ">", "a.*.b"})
        EXPECT_TRUE(isSubjectFilter(good)) << good;
    // A wildcard must be a whole token, and ">" must be the last one; empty tokens are refused at
    // either end and in the middle.
    for (const char *bad : {"", "ko.", ".ko", "ko..a", "ko.>.a", "ko.a*", "ko.a b", "ko.>x"})
        EXPECT_FALSE(isSubjectFilter(bad)) << bad;
    EXPECT_TRUE(isConsumerName("collector-1_a"));
    // The durable becomes part of the state file's name, so dots and slashes are refused.
    EXPECT_FALSE(isConsumerName("a.b"));
    EXPECT_FALSE(isConsumerName("../x"));
    EXPECT_FALSE(isConsumerName(""));
}

TEST(KocollectBatch, commandLine) {
    // Takes the arguments by value because argv needs writable character data; the strings live
    // until parseOptions has returned.
    auto parse = [](std::vector<std::string> args, CollectorSettings *settings, std::string *error) {
        std::vector<char *> argv = {const_cast<char *>("kocollect")};
        for (auto &arg : args) argv.push_back(arg.data());
        return parseOptions(static_cast<int>(argv.size()), argv.data(), settings, error);
    };
    CollectorSettings s;
    std::string error;
    ASSERT_EQ(parse({"-d", "c1", "-o", "/tmp/x", "ko.>"}, &s, &error), ParseResult::Run) << error;
    EXPECT_EQ(s.consumer.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
    EXPECT_EQ(s.consumer.stream, "KO");
    // Without a state option the path is built from the output directory and the durable, which
    // keeps collectors with different durables apart.
    EXPECT_EQ(s.statePath, "/tmp/x/.kocollect-c1.state");
    // -1 stands for no --once: the collector does not end when idle.
    EXPECT_EQ(s.idleExitMs, -1);
    EXPECT_EQ(s.gapWaitMs, 5000);
    EXPECT_EQ(s.holdBytes, 64u << 20);
    // The same settings object is used again, so the empty output directory checked below also
    // shows that the "/tmp/x" of the first parse does not survive.
    ASSERT_EQ(parse({"-s", "nats://a:1,nats://b:2", "--stream", "S", "-d", "c", "--once", "1.5", "--batch", "8",
                     "--ack-wait", "2", "--gap-wait", "0.25", "--hold-bytes", "1000", "-", "ko.h.*.*"}, &s, &error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(s.consumer.servers, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
    EXPECT_EQ(s.outputDirectory, "");
    // Standard output has no directory to keep a state file in, so there is none.
    EXPECT_EQ(s.statePath, "");
    // Times are given in seconds, fractions allowed, and kept in milliseconds: 1.5 becomes 1500
    // and 0.25 becomes 250.
    EXPECT_EQ(s.idleExitMs, 1500);
    EXPECT_EQ(s.consumer.batch, 8);
    EXPECT_EQ(s.consumer.ackWaitMs, 2000);
    EXPECT_EQ(s.gapWaitMs, 250);
    EXPECT_EQ(s.holdBytes, 1000u);
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"-o", "/tmp/x", "ko.>"},                  // no durable
             {"-d", "a.b", "-o", "/tmp/x", "ko.>"},     // durable not a name
             {"-d", "c", "ko.>"},                       // no output
             {"-d", "c", "-o", "/tmp/x", "-", "ko.>"},  // two outputs
             {"-d", "c", "-o", "/tmp/x"},               // no filter
             {"-d", "c", "-o", "/tmp/x", "ko..x"},      // not a filter
             {"-d", "c", "-o", "/tmp/x", "--once", "soon", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "--bogus", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "--gap-wait", "-1", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "--hold-bytes", "-5", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "--hold-bytes", "1k", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "--hold-bytes", "99999999999999999999", "ko.>"},
             {"-d", "c", "-o", "/tmp/x", "ko.>", "ko.x"}}) {
        EXPECT_EQ(parse(bad, &s, &error), ParseResult::Usage) << bad.size();
        EXPECT_FALSE(error.empty());
    }
}

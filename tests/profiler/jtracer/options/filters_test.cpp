// Filters and triggers: patterns, verdicts, pending/active lists, the
// package separator and the two files, as tables of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filters.h"

using namespace jtracer;

namespace {

// Sink for diagnostics the tests do not look at. The readers want a FILE to report to, and this
// keeps their messages out of the test output.
struct NullErr {
    FILE *f = std::fopen("/dev/null", "w");
    ~NullErr() { std::fclose(f); }
};

// The pending and active lists and the package separator outlive a single test, so they are reset
// on both sides of it. Without that, a leftover filter or an already decided separator would
// change the verdicts of the next test.
class Filters : public ::testing::Test {
protected:
    void SetUp() override { resetFilters(); }
    void TearDown() override { resetFilters(); }
    NullErr err;
};

TEST_F(Filters, PatternKinds) {
    struct {
        const char *written, *text;
        PatternKind kind;
        const char *name;
        bool matches;
    } cases[] = {
        {"java/lang/String", "java/lang/String", PatternKind::Exact, "java/lang/String", true},
        {"java/lang/String", "java/lang/String", PatternKind::Exact, "java/lang/StringBuilder", false},
        {"*Test", "Test", PatternKind::Prefix, "my/FooTest", true},
        {"*Test", "Test", PatternKind::Prefix, "my/TestFoo", false},
        {"java/*", "java/", PatternKind::Suffix, "java/lang/String", true},
        {"java/*", "java/", PatternKind::Suffix, "javax/Foo", false},
        {"a*b", "a*b", PatternKind::Exact, "a*b", true},
        {"a*b", "a*b", PatternKind::Exact, "axb", false},
        {"*", "", PatternKind::Prefix, "anything", true},
        {"", "", PatternKind::Exact, "", true},
        {"Java/*", "Java/", PatternKind::Suffix, "java/lang", false},
    };
    for (auto &c : cases) {
        Pattern p = Pattern::parse(c.written);
        EXPECT_EQ(p.text, c.text) << c.written;
        EXPECT_EQ(p.kind, c.kind) << c.written;
        EXPECT_EQ(p.matches(c.name), c.matches) << c.written << " vs " << c.name;
    }
    EXPECT_STREQ(patternKindEchoName(PatternKind::Prefix), "PREFIX");
    EXPECT_STREQ(patternKindEchoName(PatternKind::Suffix), "SUFFIX");
    // A pattern without a leading or trailing star is echoed as NONE, not under its enumerator
    // name.
    EXPECT_STREQ(patternKindEchoName(PatternKind::Exact), "NONE");
}

TEST_F(Filters, VerdictsFromAFilterFile) {
    // Reading a text also commits it, so no commitFilters call is needed before the verdicts.
    // Lines with the same class pattern become one entry whose rules keep the order of the file.
    readFilterText("java.* * EXCLUDE\n"
                   "sun.* * EXCLUDE\n"
                   "ko.work.Calc compute EXCLUDE\n"
                   "ko.work.Calc * INCLUDE\n"
                   "ko.work.Only secret EXCLUDE\n"
                   "*Test * EXCLUDE\n",
                   err.f);
    struct {
        const char *cls, *method;
        bool classIn, methodIn;
    } cases[] = {
        {"java/lang/String", "length", false, false}, // dotted pattern, slash names
        {"sun/misc/Unsafe", "getInt", false, false},
        {"javax/swing/JFrame", "show", true, true},
        {"ko/work/Calc", "compute", true, false}, // first rule of the entry decides
        {"ko/work/Calc", "add", true, true},
        {"ko/work/Only", "secret", true, false}, // method-only entry: no class verdict
        {"ko/work/Only", "open", true, true},
        {"ko/work/FooTest", "run", false, false},
        {"ko/work/Other", "run", true, true},
    };
    EXPECT_EQ(packageSeparator(), '/');
    // A name that no rule covers is included. For ko/work/Calc the class is in because of its "*"
    // rule, yet compute is out because its own rule comes before that one; add passes the first
    // rule by and is taken by "*".
    for (auto &c : cases) {
        EXPECT_EQ(classVerdict(c.cls), c.classIn) << c.cls;
        EXPECT_EQ(methodVerdict(c.cls, c.method), c.methodIn) << c.cls << "." << c.method;
    }
    auto active = activeFilters();
    // Six lines give five entries, since the two ko.work.Calc lines share one. It is the third in
    // file order, which is why active[2] holds two rules.
    ASSERT_EQ(active.size(), 5u);
    EXPECT_EQ(active[0].cls.text, "java/");
    EXPECT_EQ(active[0].cls.kind, PatternKind::Suffix);
    EXPECT_EQ(active[2].rules.size(), 2u);
}

TEST_F(Filters, SixthRuleDroppedAndFirstModeKept) {
    // An entry holds five rules: m0 to m4 fill it and m5 is dropped.
    for (int i = 0; i < 6; ++i)
        addFilter("a/B", ("m" + std::to_string(i)).c_str(), false);
    addFilter("a/B", "m0", true); // same pattern, other mode: the first stays
    addFilter("a/B", "*", true);  // a seventh rule: dropped too
    ASSERT_TRUE(commitFilters());
    auto active = activeFilters();
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(active[0].rules.size(), 5u);
    EXPECT_FALSE(active[0].rules[0].include);
    EXPECT_FALSE(methodVerdict("a/B", "m0"));
    // The rule for m5 was dropped and so was the later "*", so nothing covers this method and the
    // default, included, applies.
    EXPECT_TRUE(methodVerdict("a/B", "m5"));
    EXPECT_TRUE(classVerdict("a/B"));
    // same text with another kind is another entry
    addFilter("a/B*", "", false);
    // "a/B*" and "a/B" both reduce to the text "a/B", but one is Suffix and the other Exact, so
    // they are not merged. The count of two also shows that the earlier commit emptied the pending
    // list.
    addFilter("a/B", "", false);
    auto pending = pendingFilters();
    EXPECT_EQ(pending.size(), 2u);
}

TEST_F(Filters, CommitReplacesAndEmptyCommitKeeps) {
    addFilter("x/*", "*", false);
    ASSERT_TRUE(commitFilters());
    EXPECT_FALSE(classVerdict("x/A"));
    EXPECT_FALSE(commitFilters()); // nothing pending: the active list stays
    EXPECT_FALSE(classVerdict("x/A"));
    // Commands only fill the pending list; verdicts change at the next commit, which replaces the
    // active list as a whole instead of adding to it.
    setFilterCommand("y.*", "EXCLUDE");
    setFilterCommand("z.*", "include"); // not INCLUDE: excludes
    ASSERT_TRUE(commitFilters());
    EXPECT_TRUE(classVerdict("x/A")); // the earlier filter stopped applying
    EXPECT_FALSE(classVerdict("y/A"));
    EXPECT_FALSE(classVerdict("z/A"));
}

TEST_F(Filters, SetMethodFilterSplitsAtTheFirstSpace) {
    // The text before the space is the class pattern and the rest is the method, so this command
    // and the "*" one below end up as two rules of one entry. Their order matters: compute must
    // come first to be excluded.
    setMethodFilterCommand("ko.work.Calc compute", "EXCLUDE");
    setMethodFilterCommand("ko.work.Calc", "EXCLUDE"); // no space: ignored
    setMethodFilterCommand("ko.work.Calc *", "INCLUDE");
    ASSERT_TRUE(commitFilters());
    EXPECT_FALSE(methodVerdict("ko/work/Calc", "compute"));
    EXPECT_TRUE(methodVerdict("ko/work/Calc", "add"));
    EXPECT_TRUE(classVerdict("ko/work/Calc"));
    ASSERT_EQ(activeFilters().size(), 1u);
}

TEST_F(Filters, DottedSeparatorRewritesActivePatterns) {
    readFilterText("java.* * EXCLUDE\n", err.f);
    EXPECT_EQ(activeFilters()[0].cls.text, "java/");
    // The first class name seen settles the separator. Filters may have been loaded before that,
    // so the patterns already active are rewritten too; otherwise "java/" would never match
    // "java.lang.String".
    decidePackageSeparator("java.lang.Object");
    EXPECT_EQ(packageSeparator(), '.');
    EXPECT_EQ(activeFilters()[0].cls.text, "java.");
    EXPECT_FALSE(classVerdict("java.lang.String"));
    addFilter("ko/work/*", "*", false); // added afterwards: `/` becomes `.`
    commitFilters();
    EXPECT_FALSE(classVerdict("ko.work.A"));
    decidePackageSeparator("a/b/C"); // decided once
    EXPECT_EQ(packageSeparator(), '.');
}

TEST_F(Filters, SlashNamesKeepTheSlashSeparator) {
    decidePackageSeparator("java/lang/Object");
    EXPECT_EQ(packageSeparator(), '/');
    // The separator is decided once, so the second name would have no effect without this reset.
    resetFilters();
    decidePackageSeparator("Main"); // neither: stays `/`
    EXPECT_EQ(packageSeparator(), '/');
}

TEST_F(Filters, ManyFiltersAndTriggersGrowWithoutLoss) {
    std::string f, t;
    for (int i = 0; i < 250; ++i) {
        f += "p" + std::to_string(i) + "/* * EXCLUDE\n";
        t += "m" + std::to_string(i) + " p/C" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    readFilterText(f, err.f);
    readTriggerText(t, err.f);
    ASSERT_EQ(activeFilters().size(), 250u);
    ASSERT_EQ(activeTriggers().size(), 250u);
    // Steps of 37 sample seven entries from 0 to 222, spread over the early and late parts of the
    // lists. Each trigger's count equals its index, so a mixed-up entry would show.
    for (int i = 0; i < 250; i += 37) {
        EXPECT_FALSE(classVerdict("p" + std::to_string(i) + "/X"));
        EXPECT_EQ(triggerCount("p/C" + std::to_string(i), "m" + std::to_string(i)), i);
    }
}

TEST_F(Filters, TriggerCounts) {
    // Trigger lines put the method before the class, the reverse of filter lines, whereas
    // triggerCount takes the class first. A count of 0 is a real trigger and differs from
    // kNeverTriggers, which means that no line matched.
    readTriggerText("compute ko.work.Calc 0\n"
                    "* ko.work.Any 5\n"
                    "run * 2\n",
                    err.f);
    EXPECT_EQ(triggerCount("ko/work/Calc", "compute"), 0); // fires on the first entry
    EXPECT_EQ(triggerCount("ko/work/Calc", "add"), kNeverTriggers);
    EXPECT_EQ(triggerCount("ko/work/Any", "whatever"), 5);
    EXPECT_EQ(triggerCount("x/Y", "run"), 2);
    EXPECT_EQ(triggerCount("x/Y", "walk"), kNeverTriggers);
    // a file without valid triggers keeps the active ones
    readTriggerText("only two\n", err.f);
    EXPECT_EQ(triggerCount("ko/work/Calc", "compute"), 0);
}

TEST_F(Filters, MalformedFilesLoseOnlyTheBadEntry) {
    std::string longPattern(300, 'a');
    FILE *cap = std::tmpfile();
    readFilterText(longPattern + " * EXCLUDE\nb/* * EXCLUDE\nc/* *", cap);
    readTriggerText("m a/B many\nn a/C 3\n", cap);
    std::fflush(cap);
    EXPECT_GT(std::ftell(cap), 0); // every skip was reported
    std::fclose(cap);
    auto active = activeFilters();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].cls.text, "b/");
    EXPECT_EQ(triggerCount("a/B", "m"), kNeverTriggers);
    EXPECT_EQ(triggerCount("a/C", "n"), 3);
}

TEST_F(Filters, MissingFilesChangeNothing) {
    // A filter has to be active beforehand, or a failed read that emptied the list would go
    // unnoticed.
    addFilter("k/*", "*", false);
    commitFilters();
    readFilterFile("/nonexistent/filters.txt", err.f);
    readTriggerFile("/nonexistent/triggers.txt", err.f);
    EXPECT_FALSE(classVerdict("k/A"));
    EXPECT_TRUE(activeTriggers().empty());
}

} // namespace

// Command lines of launched applications: built from the configured
// parameters, and split into argument words without any shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application_fixture.h"
#include "launcher.h"

namespace {

// One parameter() call on the test application. The order of the rows matters, because positions
// are applied one after another.
struct ParameterRow {
    std::string value;
    uint32_t position;
};

// The arguments are a plain pointer, not a string, because one case passes null. The name becomes
// part of the generated test name, so it has to be unique and free of blanks and punctuation.
struct CommandLineCase {
    const char *name;
    const char *arguments;
    std::vector<ParameterRow> parameters;
    std::string expected;
};

class LauncherCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(LauncherCommandLine, quotesThePathAndAppliesParametersInOrder) {
    const CommandLineCase &c = GetParam();
    kotest::TestApplication application("/x/app");
    // Traced for replaceThenAppend: "a" becomes "-p a", the replace leaves "-r", and the append
    // gives "-r -e".
    for (const ParameterRow &p : c.parameters) application.parameter(p.value, p.position);
    EXPECT_EQ(buildCommandLine(application.get(), c.arguments), c.expected);
}

// One blank follows the quoted path even without arguments. Joining adds its own blank even if the
// other side is empty: appending -v to nothing gives two blanks after the path, prepending it
// leaves one at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherCommandLine,
    ::testing::Values(
        CommandLineCase{"append", "a b", {{"-v", KO_POSITION_APPEND}}, "\"/x/app\" a b -v"},
        CommandLineCase{"prepend", "a b", {{"-v", KO_POSITION_PREPEND}}, "\"/x/app\" -v a b"},
        CommandLineCase{"replace", "a b", {{"-v", KO_POSITION_REPLACE}}, "\"/x/app\" -v"},
        CommandLineCase{"nothing", "", {}, "\"/x/app\" "},
        CommandLineCase{"nullArguments", nullptr, {}, "\"/x/app\" "},
        CommandLineCase{"appendToNothing", "", {{"-v", KO_POSITION_APPEND}}, "\"/x/app\"  -v"},
        CommandLineCase{"prependToNothing", "", {{"-v", KO_POSITION_PREPEND}}, "\"/x/app\" -v "},
        // Later prepends go in front of earlier ones; a replace drops what
        // came before it, later parameters apply to its result.
        CommandLineCase{"twoPrepends", "a", {{"-1", KO_POSITION_PREPEND}, {"-2", KO_POSITION_PREPEND}},
                        "\"/x/app\" -2 -1 a"},
        CommandLineCase{"replaceThenAppend", "a",
                        {{"-p", KO_POSITION_PREPEND}, {"-r", KO_POSITION_REPLACE}, {"-e", KO_POSITION_APPEND}},
                        "\"/x/app\" -r -e"},
        // A long line grows the buffer without losing anything.
        CommandLineCase{"long", "a", {{std::string(300, 'p'), KO_POSITION_APPEND}},
                        "\"/x/app\" a " + std::string(300, 'p')}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

TEST(LauncherCommandLine, argumentsStartRightAfterTheQuotedPath) {
    kotest::TestApplication application("/some where/app");
    std::string line = buildCommandLine(application.get(), "x y");
    // The offset takes the bare path length and covers the two quotes and the blank as well: the
    // path has 15 characters, so the arguments start at 18.
    EXPECT_EQ(line.substr(commandLineArgumentsOffset(std::string("/some where/app").size())), "x y");
}

struct SplitCase {
    const char *name;
    std::string text;
    std::vector<std::string> words;
};

class LauncherArgumentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LauncherArgumentSplit, givesTheWordsAShellWouldWithoutExpanding) {
    const SplitCase &c = GetParam();
    std::vector<std::string> words;
    std::string error;
    // A failed split ends the case here and prints its message, so the words are compared only
    // after a success.
    ASSERT_TRUE(splitArguments(c.text, &words, &error)) << error;
    EXPECT_EQ(words, c.words);
}

// Inside double quotes \$ gives $ but \a keeps its backslash; single quotes keep every backslash.
// Quotes alone do not separate words, yet an empty pair still yields an empty word.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherArgumentSplit,
    ::testing::Values(
        SplitCase{"empty", "", {}},
        SplitCase{"blanksOnly", " \t\n ", {}},
        SplitCase{"plain", "a  b\tc", {"a", "b", "c"}},
        SplitCase{"doubleQuotedBlank", "\"a b\" c", {"a b", "c"}},
        SplitCase{"singleQuotedLiteral", "'a \"b\" \\n $x'", {"a \"b\" \\n $x"}},
        SplitCase{"escapesInDoubleQuotes", "\"q\\\"x\\\\y\\$z\\a\"", {"q\"x\\y$z\\a"}},
        SplitCase{"unquotedBackslash", "a\\ b c\\\"d", {"a b", "c\"d"}},
        SplitCase{"emptyWords", "\"\" '' x", {"", "", "x"}},
        SplitCase{"adjacentPartsJoin", "a\"b c\"'d'e", {"ab cde"}},
        SplitCase{"metacharactersAreData", "; $(touch /tmp/x) `id` | && > <", {";", "$(touch", "/tmp/x)", "`id`", "|", "&&", ">", "<"}},
        SplitCase{"quotedMetacharacters", "\"$(touch /tmp/x)\"", {"$(touch /tmp/x)"}}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

TEST(LauncherArgumentSplit, refusesUnterminatedQuotesAndATrailingBackslash) {
    // The last text does end in a quote, but the backslash escapes it, so the opening quote is
    // still unclosed.
    for (const std::string text : {"\"a b", "a 'b", "a\\", "\"a\\\""}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(splitArguments(text, &words, &error)) << text;
        // Returning false is not enough: the caller must also get a message.
        EXPECT_FALSE(error.empty()) << text;
    }
}

}  // namespace

// Environment of launched applications: the daemon's environment changed
// and extended by the application's variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_fixture.h"
#include "launcher.h"

namespace {

struct VariableRow {
    std::string name;
    std::string value;
    uint32_t position;
};

struct EnvironmentCase {
    const char *name;
    std::vector<std::string> base;
    std::vector<VariableRow> variables;
    std::vector<std::string> expected;
};

class LauncherEnvironmentBlock : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(LauncherEnvironmentBlock, changesAndExtendsTheBase) {
    const EnvironmentCase &c = GetParam();
    kotest::TestApplication application("/x/app");
    for (const VariableRow &v : c.variables) application.variable(v.name, v.value, v.position);
    EXPECT_EQ(buildEnvironmentBlock(application.get(), c.base), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LauncherEnvironmentBlock,
    ::testing::Values(
        EnvironmentCase{"unchanged", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
        EnvironmentCase{"prepend", {"PATH=/w", "B=2"}, {{"PATH", "/t", KO_POSITION_PREPEND}}, {"PATH=/t:/w", "B=2"}},
        EnvironmentCase{"append", {"PATH=/w"}, {{"PATH", "/t", KO_POSITION_APPEND}}, {"PATH=/w:/t"}},
        EnvironmentCase{"replace", {"PATH=/w"}, {{"PATH", "/t", KO_POSITION_REPLACE}}, {"PATH=/t"}},
        // Names are case-sensitive here: Path is another variable than PATH.
        EnvironmentCase{"caseSensitive", {"PATH=/w"}, {{"Path", "/t", KO_POSITION_PREPEND}}, {"PATH=/w", "Path=/t"}},
        // A name that is only a prefix of an entry's name does not match it.
        EnvironmentCase{"prefixIsNoMatch", {"PATHX=/w"}, {{"PATH", "/t", KO_POSITION_PREPEND}},
                        {"PATHX=/w", "PATH=/t"}},
        EnvironmentCase{"newNameAtTheEnd", {"A=1"}, {{"NEW", "v", KO_POSITION_APPEND}}, {"A=1", "NEW=v"}},
        EnvironmentCase{"twoNewOfOneNameJoin", {"A=1"},
                        {{"X", "1", KO_POSITION_APPEND}, {"Y", "y", KO_POSITION_APPEND}, {"X", "2", KO_POSITION_APPEND}},
                        {"A=1", "X=1:2", "Y=y"}},
        // Several variables of one existing name apply one after another.
        EnvironmentCase{"severalInOrder", {"P=0"},
                        {{"P", "a", KO_POSITION_APPEND}, {"P", "b", KO_POSITION_PREPEND}, {"P", "c", KO_POSITION_APPEND}},
                        {"P=b:0:a:c"}},
        EnvironmentCase{"replaceThenAppend", {"P=0"},
                        {{"P", "r", KO_POSITION_REPLACE}, {"P", "a", KO_POSITION_APPEND}}, {"P=r:a"}},
        EnvironmentCase{"emptyValue", {"E="}, {{"E", "v", KO_POSITION_PREPEND}}, {"E=v:"}},
        // Entries without '=' are kept as they are and never match.
        EnvironmentCase{"entryWithoutEquals", {"ODD", "A=1"}, {{"ODD", "v", KO_POSITION_REPLACE}},
                        {"ODD", "A=1", "ODD=v"}},
        // Values keep shell metacharacters as plain data.
        EnvironmentCase{"metacharacters", {}, {{"M", "$(touch /tmp/x);`id`|", KO_POSITION_APPEND}},
                        {"M=$(touch /tmp/x);`id`|"}}),
    [](const ::testing::TestParamInfo<EnvironmentCase> &info) { return std::string(info.param.name); });

TEST(LauncherEnvironmentBlock, currentEnvironmentIsTheProcessEnvironment) {
    ::setenv("KO_LAUNCHER_UNIT_PROBE", "v=1", 1);
    std::vector<std::string> environment = currentEnvironment();
    EXPECT_NE(std::find(environment.begin(), environment.end(), "KO_LAUNCHER_UNIT_PROBE=v=1"), environment.end());
    ::unsetenv("KO_LAUNCHER_UNIT_PROBE");
}

}  // namespace

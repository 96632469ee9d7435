// The controller's command texts to perfwatch's agent library: what each
// becomes, and what is refused.
#include <gtest/gtest.h>

#include "command_text.h"

namespace {

using qmx::ControlCommand;

// Runs a table of command texts through qmx::parseControlCommand and compares the kind, number, id
// and error of each result with its row. Keywords match in either case and surrounding white space
// is dropped, while a space inside an id stays. Rows are independent, and since the checks are
// EXPECTs, a failing row does not stop the later ones.
TEST(CommandTextTest, eachTextBecomesItsCommandOrIsRefused) {
    // The WAIT rows pin both ends of the range: 10 and 86400000 are accepted, 9 and 86400001 are
    // refused.
    struct Case {
        const char *text;
        ControlCommand::Kind kind;
        int64_t number;
        const char *id;
    } cases[] = {
        {"MONITOR ON", ControlCommand::MonitorOn, 0, ""},
        {"  monitor off \n", ControlCommand::MonitorOff, 0, ""},
        {"WAIT 1000", ControlCommand::Wait, 1000, ""},
        {"wait\t10", ControlCommand::Wait, 10, ""},
        {"WAIT 86400000", ControlCommand::Wait, 86400000, ""},
        {"TREE", ControlCommand::Tree, 0, ""},
        {"TREE\0", ControlCommand::Tree, 0, ""},
        {"EXPAND machine/cpu", ControlCommand::Expand, 0, "machine/cpu"},
        {"EXPAND machine/network/eth 0 ", ControlCommand::Expand, 0, "machine/network/eth 0"},
        {"COLLAPSE machine", ControlCommand::Collapse, 0, "machine"},
        {"WATCH 4242", ControlCommand::Watch, 4242, ""},
        {"UNWATCH 1", ControlCommand::Unwatch, 1, ""},
        {"FINISH", ControlCommand::Finish, 0, ""},
        // Refused: unknown words, missing, malformed or out-of-range arguments.
        {"", ControlCommand::Invalid, 0, ""},
        {"RESUME", ControlCommand::Invalid, 0, ""},
        {"MONITOR", ControlCommand::Invalid, 0, ""},
        {"MONITOR MAYBE", ControlCommand::Invalid, 0, ""},
        {"WAIT", ControlCommand::Invalid, 0, ""},
        {"WAIT 9", ControlCommand::Invalid, 0, ""},
        {"WAIT 0", ControlCommand::Invalid, 0, ""},
        {"WAIT -100", ControlCommand::Invalid, 0, ""},
        {"WAIT 1000ms", ControlCommand::Invalid, 0, ""},
        {"WAIT 86400001", ControlCommand::Invalid, 0, ""},
        {"WAIT 99999999999999999999999", ControlCommand::Invalid, 0, ""},
        {"EXPAND", ControlCommand::Invalid, 0, ""},
        {"WATCH 0", ControlCommand::Invalid, 0, ""},
        {"WATCH self", ControlCommand::Invalid, 0, ""},
        {"FINISH NOW", ControlCommand::Invalid, 0, ""},
    };
    for (const Case &c : cases) {
        const ControlCommand command = qmx::parseControlCommand(c.text);
        EXPECT_EQ(command.kind, c.kind) << '"' << c.text << '"';
        // A refused command must not leak its argument: "WAIT 9" has to give number 0, not 9.
        EXPECT_EQ(command.number, c.kind == ControlCommand::Invalid ? 0 : c.number) << c.text;
        EXPECT_EQ(command.id, c.id) << c.text;
        // An error text is present exactly when the kind is Invalid, so callers may test either
        // one.
        EXPECT_EQ(command.error.empty(), c.kind != ControlCommand::Invalid) << c.text;
    }
}

}  // namespace

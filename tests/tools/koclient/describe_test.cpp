// Builders, the one-line printer and command contexts.
#include <cstring>

#include <gtest/gtest.h>

#include "koclient.h"

using namespace koclient;

namespace {

// Encodes one command and decodes it again, as the daemon would see it.
CommandPtr roundTrip(CommandPtr command) {
    MessagePtr message = makeMessage(std::move(command));
    std::vector<uint8_t> bytes = encode(*message);
    // The decoder is given the number of bytes at hand as its limit, and the raw message it
    // returns is owned by MessagePtr from here on.
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), static_cast<uint32_t>(bytes.size())));
    // Null stands for a failed decode as well as for a message that does not hold exactly one
    // command.
    if (!decoded || decoded->commandCount != 1) return nullptr;
    // Takes the command out of the message. The message's own pointer is cleared next, since
    // otherwise both owners would free the same command.
    CommandPtr out(decoded->first->command);
    decoded->first->command = nullptr;
    return out;
}

TEST(KoclientDescribe, printsTagNameAndEveryMember) {
    LaunchRequest launch;
    launch.context = 4;
    launch.executable = "/bin/echo";
    launch.arguments = "hi";
    launch.environment = {"A=1", "B=2"};
    launch.agents = {"probe"};

    CommandPtr list = makeCommand(CMD_PROCESS_LIST);
    list->info.process_list.context = 2;
    static uint32_t ids[] = {10, 20};
    uint32_t *idPointers[] = {&ids[0], &ids[1]};
    // The list is a count and an array of pointers to the ids, here borrowed from local storage.
    // The line is therefore printed at once and the list emptied again, and this command stays out
    // of the cases below, which are encoded and freed.
    list->info.process_list.processIds = {2, idPointers};
    const std::string listLine = describe(*list);
    list->info.process_list.processIds = {0, nullptr};  // borrowed: not freed

    struct Case {
        CommandPtr command;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({queryProcessList(7), "CMD_QUERY_PROCESS_LIST context=7"});
    // Quotes and line breaks in the data are escaped, so a command takes one line whatever text it
    // carries.
    cases.push_back({custom(1, 42, "probe", "say \"hi\"\n"),
                     "CMD_CUSTOM context=1 processId=42 agentName=\"probe\" data=\"say \\\"hi\\\"\\n\""});
    // The password is replaced by a fixed word, so a printed trace does not reveal it.
    cases.push_back({authenticate("alice", "s3cret"), "CMD_AUTHENTICATE user=\"alice\" password=(hidden)"});
    // The length 2 is given because the first byte is zero, which would end a plain C string and
    // leave it empty. Binary data prints as hex, here 00ff.
    cases.push_back({binaryCustom(1, 2, "a", std::string("\x00\xff", 2)),
                     "CMD_BINARY_CUSTOM context=1 processId=2 agentName=\"a\" data=<00ff>"});
    cases.push_back({launchProcess(launch),
                     "CMD_LAUNCH_PROCESS context=4 consoleAddress=0.0.0.0 consolePort=0 executable=\"/bin/echo\" "
                     "arguments=\"hi\" location=\"\" environment=[\"A=1\",\"B=2\"] agents=[\"probe\"]"});
    // The address prints from its lowest byte up: 0x7F, 0x00, 0x00, 0x01 gives 127.0.0.1.
    cases.push_back({startMonitorRemote(3, 9, "probe", 0x0100007F, 4000),
                     "CMD_START_MONITOR_REMOTE context=3 processId=9 agentName=\"probe\" ipAddress=127.0.0.1 port=4000"});
    CommandPtr peer = makeCommand(CMD_PEER_MONITOR_REQUEST);
    // Here an address is a string of four raw bytes. Its length is passed because the bytes
    // include zeros.
    ko_createKOSTRING3(&peer->info.peer_monitor.sourceAddress, "\x7f\x00\x00\x01", 4);
    ko_createKOSTRING3(&peer->info.peer_monitor.peerAddress, "\x0a\x00\x00\x02", 4);
    peer->info.peer_monitor.peerProcessId = 5;
    cases.push_back({std::move(peer),
                     "CMD_PEER_MONITOR_REQUEST context=0 processId=0 agentName=\"\" sourceAddress=127.0.0.1 "
                     "peerProcessId=5 peerAgent=\"\" peerAddress=10.0.0.2"});
    // A tag without a known name prints as its number and must still pass through encoding and
    // decoding.
    cases.push_back({makeCommand(77), "tag 77"});
    // The cases are not const because each command is moved into roundTrip; its first description
    // has to be checked before that.
    for (Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(c.command);
        EXPECT_EQ(describe(*c.command), c.expected);
        // What a builder makes survives the wire: the decoded copy prints the same.
        CommandPtr back = roundTrip(std::move(c.command));
        ASSERT_TRUE(back);
        EXPECT_EQ(describe(*back), c.expected);
    }
    EXPECT_EQ(listLine, "CMD_PROCESS_LIST context=2 processIds=[10,20]");
}

TEST(KoclientDescribe, cutsLongTextsAndNamesTheirSize) {
    // The printed line must stay below 300 characters although the data has 1000, and it still
    // names the full size.
    CommandPtr command = custom(1, 1, "a", std::string(1000, 'z'));
    const std::string line = describe(*command);
    EXPECT_NE(line.find("...(1000 bytes)"), std::string::npos);
    EXPECT_LT(line.size(), 300u);
}

TEST(KoclientDescribe, entriesAndWholeMessages) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 5));
    // Passing null makes the message supply a command of its own to fill in. It is cleared next,
    // before the tag and the members in use are set.
    Command *properties = ko_addCommandToMessage(message.get(), nullptr);
    std::memset(properties, 0, sizeof *properties);
    properties->tag = CMD_PROPERTY_LIST;
    properties->info.property_list.context = 8;
    // Unlike the borrowed ids in the test above, the array and its entry come from ko_malloc and
    // are left for the message to release.
    auto **entries = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *)));
    entries[0] = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
    ko_createKOSTRING(&entries[0]->type, "t");
    ko_createKOSTRING(&entries[0]->name, "n");
    ko_createKOSTRING(&entries[0]->value, "v");
    properties->info.property_list.entries = {1, entries};
    // release() gives up the pointer, so the message becomes the command's only owner.
    ko_addCommandToMessage(message.get(), queryProcessList(1).release());
    EXPECT_EQ(describe(*message),
              "message type=1 ticket=5: CMD_PROPERTY_LIST context=8 entries=[{type=\"t\" name=\"n\" value=\"v\"}]; "
              "CMD_QUERY_PROCESS_LIST context=1");
}

TEST(KoclientDescribe, contextOfCommands) {
    CommandPtr failed = makeCommand(CMD_AUTHENTICATION_FAILED);
    failed->info.authentication_failed.context = 1;
    CommandPtr notice = makeCommand(CMD_CONTROLLER_AVAILABLE);
    EXPECT_EQ(contextOf(*queryAgentList(11, 2)), 11u);
    EXPECT_EQ(contextOf(*custom(12, 2, "a", "b")), 12u);
    EXPECT_EQ(contextOf(*queryPropertyList(13, "n", "t", "u")), 13u);
    EXPECT_EQ(contextOf(*failed), 1u);
    // A command without a context yields no value and not 0, because 0 is a context in its own
    // right. The same holds for a tag that is not known.
    EXPECT_EQ(contextOf(*authenticate("u", "p")), std::nullopt);
    EXPECT_EQ(contextOf(*notice), std::nullopt);
    EXPECT_EQ(contextOf(*makeCommand(77)), std::nullopt);
}

}  // namespace

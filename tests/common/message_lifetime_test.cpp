// Ownership of messages and commands: the deep flag of ko_destroyMessage,
// ko_destroyCommand, and commands built without a message. The sanitizer
// build's leak check proves that a deep destroy releases everything.
#include <gtest/gtest.h>

#include "kocommon.h"
#include "message_support.h"

using namespace kotest;

namespace {

// Builds a two-command message, encodes it and decodes it again, so that the tests work on memory
// the decoder allocated. The caller owns the result and must destroy it; the source message and
// the encoded bytes are gone by then. The tests take that sample apart in both ways: a deep
// destroy that takes the commands along, and a shallow one after which they are still used and
// destroyed singly. The rest covers commands without a message, the links between commands, and
// acknowledgements.
Message *decodedSample() {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 4));
    ko_createKOSTRING(&message->key, "");  // an empty key that owns a one-byte block
    Command *c = ko_addCommandToMessage(message.get(), nullptr);
    c->tag = CMD_AGENT_LIST;
    ko_createKOSTRING(&c->info.agent_list.processName, "proc");
    c->info.agent_list.agentNames.count = 2;
    c->info.agent_list.agentNames.data = static_cast<KOSTRING **>(ko_malloc(2 * sizeof(KOSTRING *)));
    // The empty name here and the empty entry type below have the decoder allocate for zero-length
    // strings inside lists too, not just for the key.
    c->info.agent_list.agentNames.data[0] = newString("");
    c->info.agent_list.agentNames.data[1] = newString("b");
    Command *p = ko_addCommandToMessage(message.get(), nullptr);
    p->tag = CMD_PROPERTY_LIST;
    p->info.property_list.entries.count = 1;
    p->info.property_list.entries.data = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *)));
    p->info.property_list.entries.data[0] = newEntry("", "n", "v");
    Bytes bytes = encode(message.get());
    return ko_readMessageFromBufferBounded(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(CommonMessageLifetime, deepDestroyReleasesAllTheDecoderAllocated) {
    Message *decoded = decodedSample();
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->commandCount, 2u);
    // A decoded empty key is still a terminated string.
    ASSERT_NE(decoded->key.data, nullptr);
    EXPECT_EQ(decoded->key.length, 0u);
    EXPECT_EQ(decoded->key.data[0], '\0');
    ko_destroyMessage(decoded, 1);  // leak-checked in the sanitizer build
}

TEST(CommonMessageLifetime, shallowDestroyLeavesTheCommandsUsable) {
    Message *decoded = decodedSample();
    ASSERT_NE(decoded, nullptr);
    // The pointers are collected now because after the shallow destroy the message and its list
    // can no longer be used to reach the commands.
    std::vector<Command *> borrowed = commands(decoded);
    // Forward the first command in a new message built around it.
    Message *forward = ko_createMessage(KO_MESSAGE_CONTROL, 5);
    // The given command is linked in as it is, not copied, so for a while both messages refer to
    // it.
    ASSERT_EQ(ko_addCommandToMessage(forward, borrowed[0]), borrowed[0]);
    Bytes bytes = encode(forward);
    // Shallow, because decoded still links this command; a deep destroy would free it here and the
    // checks below would read freed memory.
    ko_destroyMessage(forward, 0);
    EXPECT_EQ(text(borrowed[0]->info.agent_list.processName), "proc");
    // Decoding gives this message commands of its own, so its destruction doesn't touch the
    // borrowed ones.
    MessagePtr again(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(again);
    EXPECT_EQ(text(again->first->command->info.agent_list.processName), "proc");

    // From here on the test is the only owner of both commands, and the loop at the end must
    // destroy each exactly once.
    ko_destroyMessage(decoded, 0);
    EXPECT_EQ(text(*borrowed[0]->info.agent_list.agentNames.data[1]), "b");
    EXPECT_EQ(text(borrowed[1]->info.property_list.entries.data[0]->value), "v");
    for (Command *command : borrowed) ko_destroyCommand(command);
}

TEST(CommonMessageLifetime, commandWithoutMessageIsZeroedAndUnlinked) {
    Command *command = ko_addCommandToMessage(nullptr, nullptr);
    ASSERT_NE(command, nullptr);
    command->tag = CMD_LAUNCH_PROCESS;
    // Members never set are empty, so releasing them is safe.
    EXPECT_EQ(command->info.launch_process.environment.data, nullptr);
    ko_createKOSTRING(&command->info.launch_process.executable, "x");
    ko_destroyCommand(command);
    // Null is accepted by both destroy functions, so cleanup code needs no check of its own.
    ko_destroyCommand(nullptr);
    ko_destroyMessage(nullptr, 1);
}

TEST(CommonMessageLifetime, listCountAndLinksFollowAdditions) {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    Command *a = ko_addCommandToMessage(message, nullptr);
    Command *b = ko_addCommandToMessage(message, nullptr);
    a->tag = b->tag = CMD_QUERY_PROCESS_LIST;
    EXPECT_EQ(message->commandCount, 2u);
    // The message holds list nodes that point to the commands; the previous and next links are in
    // the nodes. Additions go to the end, and both outer links stay null.
    EXPECT_EQ(message->first->command, a);
    EXPECT_EQ(message->last->command, b);
    EXPECT_EQ(message->first->next, message->last);
    EXPECT_EQ(message->last->previous, message->first);
    EXPECT_EQ(message->first->previous, nullptr);
    EXPECT_EQ(message->last->next, nullptr);
    ko_destroyMessage(message, 1);
}

TEST(CommonMessageLifetime, acknowledgementDestroy) {
    // An acknowledgement carries no commands, so both settings of the flag must release it
    // completely.
    ko_destroyMessage(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 1), 1);
    ko_destroyMessage(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 1), 0);
}

}  // namespace

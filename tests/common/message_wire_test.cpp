// Byte-exact wire format of messages and the encoder's checks.
#include <gtest/gtest.h>

#include <cstring>

#include "kocommon.h"
#include "message_support.h"

using namespace kotest;

namespace {

// Pins down the wire format with literal bytes, offsets and sizes, and checks what the encoder
// does when the buffer is too small. Typically a test builds a message, adds commands with
// addCommand(), fills members through info, encodes, and then looks at the bytes or decodes them
// again; a few start from hand-made bytes instead. The tag set by addCommand() decides how info is
// read, so tag and member have to match. Sizes build on 28 bytes of header and 4 for each tag.
Command *addCommand(Message *message, uint32_t tag) {
    Command *command = ko_addCommandToMessage(message, nullptr);
    command->tag = tag;
    return command;
}

TEST(CommonMessageWire, queryProcessListIsThe36ByteExample) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    addCommand(message.get(), CMD_QUERY_PROCESS_LIST)->info.query_process_list.context = 7;
    // Seven header words, then tag 0x11 and context 7: 28 + 4 + 4 = 36 bytes, which is the 0x24 in
    // the fifth word.
    const Bytes expected = {0x81, 0x77, 0x88, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(encode(message.get()), expected);
    EXPECT_EQ(message->length, 36u);
}

TEST(CommonMessageWire, fiveLetterStringTakesTwelveBytesWithPadding) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    ko_createKOSTRING(&addCommand(message.get(), CMD_AUTHENTICATION_SUCCESSFUL)
                           ->info.authentication_successful.user,
                      "abcde");
    Bytes bytes = encode(message.get());
    ASSERT_EQ(bytes.size(), 28u + 4u + 12u);
    const Bytes expected = {0x00, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.end()), expected);
}

// The encoder skips the padding without writing it. The zeros that other tests expect there come
// from encode(), which hands over a zero-filled buffer; here 0xEE takes their place.
TEST(CommonMessageWire, padBytesAreLeftAsTheBufferHeldThem) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    ko_createKOSTRING(&addCommand(message.get(), CMD_CONTROLLER_AVAILABLE)
                           ->info.controller_available.agentName,
                      "a");
    uint32_t length = ko_determineMessageLength(message.get());
    Bytes bytes(length, 0xEE);
    ASSERT_EQ(ko_writeMessageToBuffer(bytes.data(), length, message.get()), int32_t(length));
    // The count fills bytes 32 to 35, the letter is at 36, and 37 to 39 are padding.
    EXPECT_EQ(bytes[36], 'a');
    EXPECT_EQ(bytes[37], 0xEE);
    EXPECT_EQ(bytes[39], 0xEE);
}

// An acknowledgement ends after magic, version, type and ticket. It has no length field, key or
// command count, so the decoder reports 0 commands.
TEST(CommonMessageWire, acknowledgementIsSixteenBytes) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 0x01020304));
    EXPECT_EQ(ko_determineMessageLength(message.get()), 16u);
    const Bytes expected = {0x81, 0x77, 0x88, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    Bytes bytes(16, 0);
    ASSERT_EQ(ko_writeMessageToBuffer(bytes.data(), 16, message.get()), 16);
    EXPECT_EQ(bytes, expected);
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), 16));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, 0u);
    EXPECT_EQ(decoded->ticket, 0x01020304u);
    EXPECT_EQ(decoded->commandCount, 0u);
}

TEST(CommonMessageWire, emptyControlMessageIsTwentyEightBytes) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 9));
    EXPECT_EQ(message->length, 20u);  // before the length is determined
    Bytes bytes = encode(message.get());
    EXPECT_EQ(bytes.size(), 28u);
    EXPECT_EQ(get32(bytes, 16), 28u);
    EXPECT_EQ(get32(bytes, 24), 0u);
}

// Type 2 is neither an acknowledgement (0) nor a control message (1). A refused type gives null,
// and a null message has the length 0 instead of crashing.
TEST(CommonMessageWire, createMessageRefusesOtherTypes) {
    EXPECT_EQ(ko_createMessage(2, 0), nullptr);
    EXPECT_EQ(ko_determineMessageLength(nullptr), 0u);
}

TEST(CommonMessageWire, stringSizesFollowThePadding) {
    // encoded is 4 for the count plus the length rounded up to a multiple of four: 5 letters give
    // 4 + 8 = 12, while 4 letters need no padding and give 8.
    struct Case {
        uint32_t length;
        uint32_t encoded;
    };
    for (Case c : {Case{0, 4}, Case{1, 8}, Case{4, 8}, Case{5, 12}}) {
        MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
        std::string value(c.length, 'x');
        ko_createKOSTRING(&addCommand(message.get(), CMD_AUTHENTICATION_SUCCESSFUL)
                               ->info.authentication_successful.user,
                          value.c_str());
        EXPECT_EQ(ko_determineMessageLength(message.get()), 32u + c.encoded) << c.length;
    }
    // A string with null data is encoded as an empty one.
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    Command *command = addCommand(message.get(), CMD_AUTHENTICATION_SUCCESSFUL);
    // The length 5 must not be believed when data is null: the encoder writes a count of 0, so the
    // message has 28 + 4 + 4 = 36 bytes.
    command->info.authentication_successful.user = KOSTRING{5, nullptr};
    Bytes bytes = encode(message.get());
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(get32(bytes, 32), 0u);
}

// One entry {type T, name N, value V} in both entry-carrying tags.
struct EntryOrderCase {
    uint32_t tag;
    const char *wireOrder;  // the three strings as they appear on the wire
};

class CommonMessageEntryOrder : public ::testing::TestWithParam<EntryOrderCase> {};

TEST_P(CommonMessageEntryOrder, wireOrderDiffersAndDecodingRestoresTypeNameValue) {
    const EntryOrderCase &c = GetParam();
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    Command *command = addCommand(message.get(), c.tag);
    KOEntryList *entries = c.tag == CMD_PROPERTY_LIST ? &command->info.property_list.entries
                                                       : &command->info.agent_configuration.entries;
    command->info.property_list.context = 3;  // context is the first member of both
    entries->count = 1;
    entries->data = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *)));
    entries->data[0] = newEntry("T", "N", "V");

    Bytes bytes = encode(message.get());
    Bytes expectedTail;
    put32(expectedTail, 1);  // entry count
    // Each letter of wireOrder becomes a string of its own. "NTV" gives three strings of 8 bytes
    // (count, letter, three zeros), so the tail is 4 + 24 = 28 bytes.
    for (const char *p = c.wireOrder; *p != '\0'; ++p) putString(expectedTail, std::string(1, *p));
    // Keeps the iterator below from stepping before the first byte.
    ASSERT_GE(bytes.size(), expectedTail.size());
    EXPECT_EQ(Bytes(bytes.end() - expectedTail.size(), bytes.end()), expectedTail);

    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    Command *back = decoded->first->command;
    const KOEntryList &list = c.tag == CMD_PROPERTY_LIST ? back->info.property_list.entries
                                                         : back->info.agent_configuration.entries;
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(text(list.data[0]->type), "T");
    EXPECT_EQ(text(list.data[0]->name), "N");
    EXPECT_EQ(text(list.data[0]->value), "V");
}

INSTANTIATE_TEST_SUITE_P(BothTags, CommonMessageEntryOrder,
                         ::testing::Values(EntryOrderCase{CMD_PROPERTY_LIST, "NTV"},
                                           EntryOrderCase{CMD_AGENT_CONFIGURATION, "TNV"}));

TEST(CommonMessageWire, agentListDecodesContextProcessNameCountNames) {
    Bytes bytes = controlHeader(0, 1);
    put32(bytes, CMD_AGENT_LIST);
    put32(bytes, 11);  // context
    put32(bytes, 4242);  // processId
    putString(bytes, "java");
    put32(bytes, 2);
    putString(bytes, "jtracer");
    putString(bytes, "logger");
    bytes = finish(bytes);
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    const KOCmdAgentList &list = decoded->first->command->info.agent_list;
    EXPECT_EQ(list.context, 11u);
    EXPECT_EQ(list.processId, 4242u);
    EXPECT_EQ(text(list.processName), "java");
    ASSERT_EQ(list.agentNames.count, 2u);
    EXPECT_EQ(text(*list.agentNames.data[0]), "jtracer");
    EXPECT_EQ(text(*list.agentNames.data[1]), "logger");
    // Encoding the result again gives the same 76 bytes, so nothing was lost on the way in.
    EXPECT_EQ(encode(decoded.get()), bytes);
}

TEST(CommonMessageWire, binaryPayloadWithNulBytesSurvivesAndDecodedStringsEndInNul) {
    // Seven bytes without a terminator, so sizeof is the exact length. ko_createKOSTRING3() takes
    // that length; a C string would end at the first byte, which is NUL.
    const char payload[] = {'\0', 'a', '\0', '\0', 'b', '\x7f', '\xff'};
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    Command *command = addCommand(message.get(), CMD_BINARY_CUSTOM);
    ko_createKOSTRING3(&command->info.binary_custom.data, payload, sizeof(payload));
    ko_createKOSTRING(&command->info.binary_custom.agentName, "agent");
    Bytes bytes = encode(message.get());
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    const KOSTRING &data = decoded->first->command->info.binary_custom.data;
    ASSERT_EQ(data.length, sizeof(payload));
    EXPECT_EQ(std::memcmp(data.data, payload, sizeof(payload)), 0);
    // The decoder adds a NUL behind the counted bytes, so text can also be used as a C string.
    EXPECT_EQ(data.data[data.length], '\0');
    const KOSTRING &name = decoded->first->command->info.binary_custom.agentName;
    EXPECT_EQ(name.data[name.length], '\0');
}

TEST(CommonMessageWire, keyIsCarriedAndDecoded) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 5));
    ko_createKOSTRING(&message->key, "k3y");
    Bytes bytes = encode(message.get());
    // The key's count word is already part of the 28 bytes; its three letters and one padding byte
    // add 4.
    ASSERT_EQ(bytes.size(), 32u);
    MessagePtr decoded(ko_readMessageFromBuffer(bytes.data()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text(decoded->key), "k3y");
    EXPECT_EQ(decoded->length, 32u);
}

TEST(CommonMessageWire, commandsKeepTheirOrder) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    // CMD_QUERY_PROCESS_LIST occurs twice, so commands that share a tag must be neither merged nor
    // moved together.
    const uint32_t tags[] = {CMD_PROCESS_EXITED, CMD_QUERY_PROCESS_LIST, CMD_KILL_PROCESS,
                             CMD_CONTROLLER_UNAVAILABLE, CMD_QUERY_PROCESS_LIST};
    for (uint32_t tag : tags) addCommand(message.get(), tag);
    Bytes bytes = encode(message.get());
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->commandCount, std::size(tags));
    std::vector<Command *> list = commands(decoded.get());
    ASSERT_EQ(list.size(), std::size(tags));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->tag, tags[i]);
    // The list is linked both ways; last and previous are not covered by commands(), which follows
    // next.
    EXPECT_EQ(decoded->last->command->tag, CMD_QUERY_PROCESS_LIST);
    EXPECT_EQ(decoded->last->previous->command->tag, CMD_CONTROLLER_UNAVAILABLE);
}

TEST(CommonMessageWire, reTaggedAuthenticateSendsUserOrItsLength) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    // The structs in info share their storage. With the tag changed, the same bytes are read as
    // the struct of the new tag: user lies where it did, and the password is not sent.
    Command *command = addCommand(message.get(), CMD_AUTHENTICATE);
    ko_createKOSTRING(&command->info.authenticate.user, "alice");
    ko_createKOSTRING(&command->info.authenticate.password, "secret");

    command->tag = CMD_AUTHENTICATION_SUCCESSFUL;
    Bytes success = encode(message.get());
    ASSERT_EQ(success.size(), 28u + 4u + 12u);
    EXPECT_EQ(get32(success, 32), 5u);
    EXPECT_EQ(std::string(success.begin() + 36, success.begin() + 41), "alice");

    // The context of this tag falls on the length of user, the first field of KOSTRING, so 5 for
    // "alice" is sent.
    command->tag = CMD_AUTHENTICATION_FAILED;
    Bytes failed = encode(message.get());
    ASSERT_EQ(failed.size(), 36u);
    EXPECT_EQ(get32(failed, 32), 5u);  // the user name's byte length
    command->tag = CMD_AUTHENTICATE;  // so the deep destroy frees both strings
}

TEST(CommonMessageWire, tagsOutsideTheTableAreTheTagAlone) {
    Bytes bytes = controlHeader(0, 3);
    // A decoder that knows no members for 5 and 200 goes straight on to the next tag; the context
    // 77 of the third command arrives only if it moved on by 4 bytes each time.
    put32(bytes, 5);
    put32(bytes, 200);
    put32(bytes, CMD_QUERY_PROCESS_LIST);
    put32(bytes, 77);
    bytes = finish(bytes);
    MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    std::vector<Command *> list = commands(decoded.get());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->tag, 5u);
    EXPECT_EQ(list[1]->tag, 200u);
    EXPECT_EQ(list[2]->tag, CMD_QUERY_PROCESS_LIST);
    EXPECT_EQ(list[2]->info.query_process_list.context, 77u);
    EXPECT_EQ(encode(decoded.get()), bytes);
}

TEST(CommonMessageWire, commandNames) {
    EXPECT_STREQ(ko_commandName(CMD_CUSTOM), "CMD_CUSTOM");
    EXPECT_STREQ(ko_commandName(CMD_FILE_LOCATION), "CMD_FILE_LOCATION");
    EXPECT_STREQ(ko_commandName(CMD_PEER_UNREACHABLE), "CMD_PEER_UNREACHABLE");
    EXPECT_EQ(ko_commandName(5), nullptr);
    EXPECT_EQ(ko_commandName(113), nullptr);
    EXPECT_EQ(ko_commandName(0xFFFFFFFF), nullptr);
}

// The encoder reports a buffer too small with -1 and last error 0/0, and never
// writes past the size it was given, whatever that size.
TEST(CommonMessageEncoder, neverWritesPastTheBuffer) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 1));
    ko_createKOSTRING(&message->key, "key");
    Command *command = addCommand(message.get(), CMD_CUSTOM);
    ko_createKOSTRING(&command->info.custom.agentName, "agent");
    ko_createKOSTRING(&command->info.custom.data, "payload data");
    // 72 bytes: 28 of header, 4 for the key's text, 4 of tag, 4 each for context and process id,
    // 12 for "agent" and 16 for the payload. The loop then tries the sizes 0 to 71, which cut the
    // message at every place.
    uint32_t length = ko_determineMessageLength(message.get());
    for (uint32_t size = 0; size < length; ++size) {
        Bytes buffer(length + 8, 0xA5);
        // Starting from 99/99 shows that the failing call itself sets 0/0.
        ko_setLastError(99, 99);
        EXPECT_EQ(ko_writeMessageToBuffer(buffer.data(), size, message.get()), -1) << size;
        EXPECT_EQ(ko_getLastErrorMajor(), 0u);
        EXPECT_EQ(ko_getLastErrorMinor(), 0u);
        // Bytes before size may have been written already; only those from size on have to keep
        // 0xA5.
        for (uint32_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xA5) << "size " << size << " wrote byte " << i;
    }
    Bytes exact(length, 0);
    EXPECT_EQ(ko_writeMessageToBuffer(exact.data(), length, message.get()), int32_t(length));
}

TEST(CommonMessageEncoder, acknowledgementNeedsOnlySixteenBytes) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 1));
    Bytes buffer(16, 0);
    EXPECT_EQ(ko_writeMessageToBuffer(buffer.data(), 15, message.get()), -1);
    EXPECT_EQ(ko_writeMessageToBuffer(buffer.data(), 16, message.get()), 16);
}

}  // namespace

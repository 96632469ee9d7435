// Every tag of the command table, member by member: the encoded bytes follow
// this test's own description of each tag (typed independently of the
// library's table), and decoding gives back every member.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kocommon.h"
#include "message_support.h"

using namespace kotest;

namespace {

// Checks the encoder and decoder against a hand-written layout of each listed command tag.
// allTags() gives the members of a tag in wire order, each as a kind and a byte offset into
// Command, so one fill() and one expectSameMembers() serve them all through at(). fill() stores a
// fresh value from Values in each member and returns the bytes it expects; the tests put these
// behind controlHeader() and the tag, compare them with encode(), then decode and compare with the
// message that was filled. K decides how a member is stored and laid out.
enum class K { Num, Str, Strs, Nums, EntNTV, EntTNV };

// kind must match the real type at offset, because at() reinterprets the bytes there without a
// check: a Num is read as uint32_t, a Str as KOSTRING.
struct M {
    K kind;
    size_t offset;
};

struct TagCase {
    uint32_t tag;
    std::vector<M> members;
};

// Each macro records a kind and the distance of a field from the start of Command. A misspelt
// field fails to compile, while a wrong kind does not.
#define NUM(u, f) M{K::Num, offsetof(Command, info.u.f)}
#define STR(u, f) M{K::Str, offsetof(Command, info.u.f)}
#define STRS(u, f) M{K::Strs, offsetof(Command, info.u.f)}
#define NUMS(u, f) M{K::Nums, offsetof(Command, info.u.f)}

std::vector<M> agentMembers(size_t context, size_t processId, size_t agentName) {
    return {M{K::Num, context}, M{K::Num, processId}, M{K::Str, agentName}};
}
#define AGENT(u) \
    agentMembers(offsetof(Command, info.u.context), offsetof(Command, info.u.processId), \
                 offsetof(Command, info.u.agentName))
#define INFO(u)                                                                            \
    {NUM(u, context), NUM(u, processId), STR(u, processUUID), STR(u, agentName),           \
     STR(u, agentUUID), STR(u, agentType)}
#define PEER(u)                                                                            \
    {NUM(u, context), NUM(u, processId), STR(u, agentName), STR(u, sourceAddress),         \
     NUM(u, peerProcessId), STR(u, peerAgent), STR(u, peerAddress)}

// The list is built on the first call and lives until the program ends, so tests may hold
// references into it. Members stand in wire order. Tags 42 and 50 both carry entries but use
// different kinds, since the name goes before the type in one and after it in the other.
const std::vector<TagCase> &allTags() {
    static const std::vector<TagCase> cases = {
        {1, {STR(authenticate, user), STR(authenticate, password)}},
        {2, {NUM(authentication_failed, context)}},
        {3, {STR(authentication_successful, user)}},
        {4, {NUM(security_required, mode), NUM(security_required, securePort)}},
        {16,
         {NUM(launch_process, context), NUM(launch_process, consoleAddress),
          NUM(launch_process, consolePort), STR(launch_process, executable),
          STR(launch_process, arguments), STR(launch_process, location),
          STRS(launch_process, environment), STRS(launch_process, agents)}},
        {17, {NUM(query_process_list, context)}},
        {18, {NUM(query_agent_list, context), NUM(query_agent_list, processId)}},
        {19, AGENT(register_agent_interest)},
        {20, AGENT(attach)},
        {21, AGENT(detach)},
        {22,
         {NUM(start_monitor_remote, context), NUM(start_monitor_remote, processId),
          STR(start_monitor_remote, agentName), NUM(start_monitor_remote, ipAddress),
          NUM(start_monitor_remote, port)}},
        {23,
         {NUM(start_monitor_local, context), NUM(start_monitor_local, processId),
          STR(start_monitor_local, agentName), STR(start_monitor_local, bufferName)}},
        {24, AGENT(stop_monitor)},
        {25,
         {NUM(set_nv_pair, context), NUM(set_nv_pair, processId), STR(set_nv_pair, agentName),
          STR(set_nv_pair, type), STR(set_nv_pair, name), STR(set_nv_pair, value)}},
        {26,
         {NUM(custom, context), NUM(custom, processId), STR(custom, agentName),
          STR(custom, data)}},
        {27, {NUM(kill_process, context), NUM(kill_process, processId)}},
        {28, AGENT(query_agent_details)},
        {29,
         {NUM(binary_custom, context), NUM(binary_custom, processId),
          STR(binary_custom, agentName), STR(binary_custom, data)}},
        {30,
         {NUM(query_property_list, context), STR(query_property_list, name),
          STR(query_property_list, type), STR(query_property_list, agentUUID)}},
        {31, {NUM(manage_file, context), NUM(manage_file, operation), STR(manage_file, fileName)}},
        {32,
         {NUM(process_launched, context), NUM(process_launched, processId),
          STR(process_launched, processUUID), STR(process_launched, executable),
          STR(process_launched, arguments), STRS(process_launched, environment)}},
        {33, {NUM(process_list, context), NUMS(process_list, processIds)}},
        {34,
         {NUM(agent_list, context), NUM(agent_list, processId), STR(agent_list, processName),
          STRS(agent_list, agentNames)}},
        {35, INFO(agent_active)},
        {36, INFO(agent_inactive)},
        {37,
         {NUM(error_string, context), NUM(error_string, processId), STR(error_string, agentName),
          NUM(error_string, severity), STR(error_string, messageId),
          STR(error_string, message)}},
        {40, INFO(agent_details)},
        {41, {NUM(process_exited, context), NUM(process_exited, processId)}},
        {42,
         {NUM(property_list, context),
          M{K::EntNTV, offsetof(Command, info.property_list.entries)}}},
        {43, AGENT(query_agent_state)},
        {44, AGENT(agent_attached)},
        {45, AGENT(agent_detached)},
        {49,
         {NUM(register_agent, context), NUM(register_agent, processId),
          STR(register_agent, processUUID), STR(register_agent, agentName),
          STR(register_agent, agentUUID), STR(register_agent, agentType),
          STR(register_agent, extra)}},
        {50,
         {NUM(agent_configuration, context), NUM(agent_configuration, processId),
          STR(agent_configuration, processUUID), STR(agent_configuration, agentName),
          STR(agent_configuration, agentUUID), STR(agent_configuration, agentType),
          STR(agent_configuration, nodeUUID),
          M{K::EntTNV, offsetof(Command, info.agent_configuration.entries)}}},
        {80, {STR(controller_available, agentName)}},
        {81, {STR(controller_unavailable, agentName)}},
        {97, PEER(peer_monitor)},
        {98, PEER(peer_monitor)},
        {99, PEER(peer_monitor)},
        {112, {NUM(file_location, context), NUM(file_location, port), STR(file_location, name)}},
    };
    return cases;
}

// Reaches a member by its byte offset from the start of Command. T has to be the type that really
// lies there; the caller picks it by the member's kind.
template <typename T>
T &at(Command *command, size_t offset) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(command) + offset);
}

// Distinct values per member, with string lengths cycling through 0..6 so
// every padding case occurs.
struct Values {
    // Numbers count up by one from here, so no two number members of a message hold the same value
    // and a swap is noticed. The four bytes 10 20 30 00 differ from one another, so a wrong byte
    // order shows too.
    uint32_t next = 0x10203000;
    int stringIndex = 0;
    uint32_t number() { return next++; }
    // The length is taken before the increment and the letters after it. The first call gives an
    // empty string, the second "c" (length 1, letter 2), the third "de", the fourth "efg"; the
    // eighth is empty again.
    std::string string() {
        int n = stringIndex++ % 7;
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (stringIndex + i) % 26));
        return s;
    }
};

// Fills command's members; returns the bytes this test expects on the wire
// for the members (after the tag).
Bytes fill(Command *command, const TagCase &c, Values &values, uint32_t listLength) {
    // The members start at a four-byte boundary of the message, because the header takes 28 bytes
    // and the tag 4. putString() pads by the size of this separate vector, and only for this
    // reason is that the same padding as in the full message.
    Bytes wire;
    for (const M &m : c.members) {
        switch (m.kind) {
        case K::Num: {
            uint32_t v = values.number();
            at<uint32_t>(command, m.offset) = v;
            put32(wire, v);
            break;
        }
        case K::Str: {
            std::string s = values.string();
            ko_createKOSTRING3(&at<KOSTRING>(command, m.offset), s.data(),
                               static_cast<uint32_t>(s.size()));
            putString(wire, s);
            break;
        }
        case K::Strs: {
            auto &list = at<KOStringList>(command, m.offset);
            list.count = listLength;
            // One slot more than needed, so that a list length of 0 still asks for a block of
            // non-zero size. The spare slot is left unset and lies beyond count.
            list.data = static_cast<KOSTRING **>(ko_malloc(sizeof(KOSTRING *) * (listLength + 1)));
            put32(wire, listLength);
            for (uint32_t i = 0; i < listLength; ++i) {
                std::string s = values.string();
                list.data[i] = newString(s);
                putString(wire, s);
            }
            break;
        }
        case K::Nums: {
            auto &list = at<KONumberList>(command, m.offset);
            list.count = listLength;
            list.data = static_cast<uint32_t **>(ko_malloc(sizeof(uint32_t *) * (listLength + 1)));
            put32(wire, listLength);
            for (uint32_t i = 0; i < listLength; ++i) {
                list.data[i] = static_cast<uint32_t *>(ko_malloc(sizeof(uint32_t)));
                *list.data[i] = values.number();
                put32(wire, *list.data[i]);
            }
            break;
        }
        case K::EntNTV:
        case K::EntTNV: {
            auto &list = at<KOEntryList>(command, m.offset);
            list.count = listLength;
            list.data = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *) * (listLength + 1)));
            put32(wire, listLength);
            for (uint32_t i = 0; i < listLength; ++i) {
                // The prefixes keep the three strings apart even when values.string() returns an
                // empty one, so a swap cannot pass. A fresh Values gives type "t", name "nc" and
                // value "vde" for the first entry.
                std::string type = "t" + values.string();
                std::string name = "n" + values.string();
                std::string value = "v" + values.string();
                list.data[i] = newEntry(type, name, value);
                if (m.kind == K::EntNTV) {
                    putString(wire, name);
                    putString(wire, type);
                } else {
                    putString(wire, type);
                    putString(wire, name);
                }
                putString(wire, value);
            }
            break;
        }
        }
    }
    return wire;
}

void expectSameString(const KOSTRING &decoded, const KOSTRING &original, const std::string &where) {
    EXPECT_EQ(text(decoded), text(original)) << where;
    ASSERT_NE(decoded.data, nullptr) << where;  // decoded strings always have a block
    // The terminator sits at index length, one past the counted bytes, so a decoded block holds at
    // least length + 1 bytes.
    EXPECT_EQ(decoded.data[decoded.length], '\0') << where;
}

// Walks the same member list that fill() used, so original has to be a command filled from this
// same c. The caller checks the tag.
void expectSameMembers(Command *decoded, Command *original, const TagCase &c) {
    for (size_t i = 0; i < c.members.size(); ++i) {
        const M &m = c.members[i];
        std::string where = "tag " + std::to_string(c.tag) + " member " + std::to_string(i);
        switch (m.kind) {
        case K::Num:
            EXPECT_EQ(at<uint32_t>(decoded, m.offset), at<uint32_t>(original, m.offset)) << where;
            break;
        case K::Str:
            expectSameString(at<KOSTRING>(decoded, m.offset), at<KOSTRING>(original, m.offset),
                             where);
            break;
        case K::Strs: {
            auto &a = at<KOStringList>(decoded, m.offset);
            auto &b = at<KOStringList>(original, m.offset);
            // The counts must agree before the loop, which indexes both arrays with a.count. On a
            // mismatch the ASSERT leaves the function, so later members of this tag go unchecked.
            ASSERT_EQ(a.count, b.count) << where;
            for (uint32_t e = 0; e < a.count; ++e) expectSameString(*a.data[e], *b.data[e], where);
            break;
        }
        case K::Nums: {
            auto &a = at<KONumberList>(decoded, m.offset);
            auto &b = at<KONumberList>(original, m.offset);
            ASSERT_EQ(a.count, b.count) << where;
            for (uint32_t e = 0; e < a.count; ++e) EXPECT_EQ(*a.data[e], *b.data[e]) << where;
            break;
        }
        case K::EntNTV:
        case K::EntTNV: {
            auto &a = at<KOEntryList>(decoded, m.offset);
            auto &b = at<KOEntryList>(original, m.offset);
            ASSERT_EQ(a.count, b.count) << where;
            for (uint32_t e = 0; e < a.count; ++e) {
                expectSameString(a.data[e]->type, b.data[e]->type, where + " type");
                expectSameString(a.data[e]->name, b.data[e]->name, where + " name");
                expectSameString(a.data[e]->value, b.data[e]->value, where + " value");
            }
            break;
        }
        }
    }
}

class CommonMessageRoundTrip : public ::testing::TestWithParam<uint32_t> {};

// Takes one tag at a time through a message with a single command. Tag 1 as a case: 28 bytes of
// header, 4 of tag, an empty user (4) and the password "c" (4 + 1 + 3 padding) make 44 bytes.
TEST_P(CommonMessageRoundTrip, everyTagEncodesAsDescribedAndDecodesMemberByMember) {
    const uint32_t listLength = GetParam();
    for (const TagCase &c : allTags()) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        ASSERT_NE(ko_commandName(c.tag), nullptr);
        Values values;
        // The ticket is derived from the tag, 48 for tag 16 say, so that it differs from the tag
        // and from one message to the next.
        MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, c.tag * 3));
        Command *command = ko_addCommandToMessage(message.get(), nullptr);
        command->tag = c.tag;
        Bytes expected = controlHeader(c.tag * 3, 1);
        put32(expected, c.tag);
        Bytes members = fill(command, c, values, listLength);
        expected.insert(expected.end(), members.begin(), members.end());
        expected = finish(expected);

        EXPECT_EQ(ko_determineMessageLength(message.get()), expected.size());
        Bytes bytes = encode(message.get());
        ASSERT_EQ(bytes, expected);

        MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->ticket, c.tag * 3);
        EXPECT_EQ(decoded->length, expected.size());
        ASSERT_EQ(decoded->commandCount, 1u);
        ASSERT_EQ(decoded->first->command->tag, c.tag);
        expectSameMembers(decoded->first->command, command, c);
    }
}

// A length of 0 covers the bare count, 1 a single element and 3 several with different padding.
// Tags without a list run the same way each time.
INSTANTIATE_TEST_SUITE_P(ListLengths, CommonMessageRoundTrip, ::testing::Values(0u, 1u, 3u));

// One Values serves all the commands, so the numbers stay distinct across the whole message and a
// command decoded at the wrong place is noticed.
TEST(CommonMessageRoundTrip, allTagsInOneMessage) {
    Values values;
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 1));
    std::vector<Command *> originals;
    for (const TagCase &c : allTags()) {
        Command *command = ko_addCommandToMessage(message.get(), nullptr);
        command->tag = c.tag;
        (void)fill(command, c, values, 2);
        originals.push_back(command);
    }
    Bytes bytes = encode(message.get());
    // This reader gets no size, so where the message ends has to follow from the bytes themselves.
    MessagePtr decoded(ko_readMessageFromBuffer(bytes.data()));
    ASSERT_TRUE(decoded);
    std::vector<Command *> back = commands(decoded.get());
    ASSERT_EQ(back.size(), allTags().size());
    for (size_t i = 0; i < back.size(); ++i) {
        ASSERT_EQ(back[i]->tag, allTags()[i].tag);
        expectSameMembers(back[i], originals[i], allTags()[i]);
    }
}

TEST(CommonMessageRoundTrip, tagsWithoutMembersAreTheTagAlone) {
    // The values lie around the gaps of the table: 0 before 1, 5 and 15 between 4 and 16, 38 and
    // 39 between 37 and 40, 46 and 48 between 45 and 49, 113 after 112. The last two are the
    // largest signed and the largest unsigned 32-bit value.
    for (uint32_t tag : {0u, 5u, 15u, 38u, 39u, 46u, 48u, 51u, 79u, 82u, 96u, 100u, 111u, 113u,
                         0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(ko_commandName(tag), nullptr);
        MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
        ko_addCommandToMessage(message.get(), nullptr)->tag = tag;
        Bytes bytes = encode(message.get());
        // 28 bytes of header and the tag's own 4; the tag therefore starts at offset 28.
        ASSERT_EQ(bytes.size(), 32u);
        EXPECT_EQ(get32(bytes, 28), tag);
        MessagePtr decoded(ko_readMessageFromBufferBounded(bytes.data(), bytes.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->first->command->tag, tag);
    }
}

}  // namespace

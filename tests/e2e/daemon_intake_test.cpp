// Message intake: several messages in one read, garbage before a message,
// messages larger than the intake buffer, and messages split across reads.
#include <gtest/gtest.h>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

std::vector<char> bytesOf(const MessagePtr &message) { return encode(message.get()); }

}  // namespace

TEST(DaemonIntake, handlesTwoMessagesOfOneWriteInOrder) {
    Daemon daemon;
    Client client(daemon);
    // Both requests go out in a single send, and their contexts, 1 and 2, are what tells the two
    // replies apart below.
    std::vector<char> both = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 1));
    std::vector<char> second = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 2));
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(client.sendBytes(both.data(), both.size()));
    // The replies are taken in arrival order rather than looked up by context, so swapped answers
    // would fail the context checks.
    auto first = client.next();
    auto next = client.next();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->tag, uint32_t{CMD_PROCESS_LIST});
    EXPECT_EQ(first->info.process_list.context, 1u);
    EXPECT_EQ(next->info.process_list.context, 2u);
}

TEST(DaemonIntake, dropsGarbageBeforeAMessageSilently) {
    Daemon daemon;
    Client client(daemon);
    // The last two garbage bytes are also the first two of a frame's opening 0x81 0x77 0x88 0x80.
    // The real message then starts with 0x81 where 0x88 would have to follow, so the daemon must
    // give up the false start without losing the true one.
    std::vector<char> bytes = {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', char(0x81), char(0x77)};
    std::vector<char> message = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 9));
    bytes.insert(bytes.end(), message.begin(), message.end());
    ASSERT_TRUE(client.sendBytes(bytes.data(), bytes.size()));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 9));
    EXPECT_EQ(daemon.countLog("Message has invalid format"), 0);
}

TEST(DaemonIntake, readsALargeMessageArrivingInPiecesIntoOneBuffer) {
    Daemon daemon;
    Client client(daemon);
    // 28 header + 4 tag + 4 context + (4 + 4948) name + (4 + 1 + 3) type + 4 uuid = 5000 bytes.
    std::vector<char> bytes = bytesOf(propertyQuery(5, std::string(4948, 'n'), "*", ""));
    ASSERT_EQ(bytes.size(), 5000u);
    // Offsets run 0, 1024, 2048, 3072 and 4096, so four full pieces are followed by a last one of
    // 904 bytes.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 1024) {
        ASSERT_TRUE(client.sendBytes(bytes.data() + offset, std::min<std::size_t>(1024, bytes.size() - offset)));
        std::this_thread::sleep_for(20ms);  // let the pieces arrive separately
    }
    auto reply = client.waitFor(CMD_PROPERTY_LIST, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->info.property_list.entries.count, 0u);
    // Together the two counts say that there was one resize and that it went straight to the full
    // message size, not up in steps as pieces came in.
    EXPECT_EQ(daemon.countLog("Overflow, resizing to 5000"), 1);
    EXPECT_EQ(daemon.countLog("Overflow, resizing"), 1);
    EXPECT_TRUE(client.sync());
}

TEST(DaemonIntake, completesAMessageSplitAfterTwentyBytes) {
    Daemon daemon;
    Client client(daemon);
    std::vector<char> bytes = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 4));
    // Twenty bytes end exactly behind the length field: 8 leading bytes, then type, ticket and
    // length of 4 each. The daemon can know the size but has neither the rest of the header nor a
    // command.
    ASSERT_TRUE(client.sendBytes(bytes.data(), 20));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(client.waitFor(CMD_PROCESS_LIST, 4, 100ms));
    ASSERT_TRUE(client.sendBytes(bytes.data() + 20, bytes.size() - 20));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 4));
}

TEST(DaemonIntake, skipsAMessageThatDoesNotDecodeAndGoesOn) {
    Daemon daemon;
    Client client(daemon);
    std::vector<char> bad = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 1));
    // Byte 11 is the low byte of the big-endian type word at offsets 8 to 11. The length at 16 to
    // 19 stays correct, so the end of the bad message can still be found.
    bad[11] = 7;  // message type 7
    std::vector<char> good = bytesOf(contextCommand(CMD_QUERY_PROCESS_LIST, 2));
    bad.insert(bad.end(), good.begin(), good.end());
    ASSERT_TRUE(client.sendBytes(bad.data(), bad.size()));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 2));
    EXPECT_FALSE(client.waitFor(CMD_PROCESS_LIST, 1, 0ms));
    EXPECT_EQ(daemon.countLog("Message has invalid format,  Ignoring it."), 1);
}

// Building, encoding and framing protocol messages for the tests, and the
// inbox that keeps what a test received.
#include <arpa/inet.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ko_e2e.h"

namespace koe2e {

MessagePtr newMessage() { return MessagePtr(ko_createMessage(KO_MESSAGE_CONTROL, 0)); }

// The command belongs to the message, so the pointer must not be used after the message is gone.
// Fields a builder does not set stay zero.
Command *addCommand(Message *message, uint32_t tag) {
    Command *command = ko_addCommandToMessage(message, nullptr);
    // Zeroing wipes the tag as well, so the tag has to be set afterwards.
    std::memset(command, 0, sizeof(*command));
    command->tag = tag;
    return command;
}

// The length is passed along instead of relying on a terminator, because values may contain zero
// bytes, as the result of octets does.
void setText(KOSTRING *target, const std::string &value) {
    ko_createKOSTRING3(target, value.data(), static_cast<uint32_t>(value.size()));
}

// Returns a copy that does not depend on the KOSTRING's lifetime. Null data, as in a zero-filled
// command, reads as an empty string.
std::string textOf(const KOSTRING &s) {
    return s.data != nullptr ? std::string(s.data, s.length) : std::string();
}

std::vector<char> encode(Message *message) {
    std::vector<uint8_t> bytes = koclient::encode(*message);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// The context is written through query_process_list whatever the tag is, so the tag must be one
// whose command keeps its context in the same place.
MessagePtr contextCommand(uint32_t tag, uint32_t context) {
    MessagePtr message = newMessage();
    addCommand(message.get(), tag)->info.query_process_list.context = context;
    return message;
}

// As in contextCommand, one member serves several tags: they must share the placement of context
// and processId in kill_process.
MessagePtr processCommand(uint32_t tag, uint32_t context, uint32_t pid) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    command->info.kill_process.context = context;
    command->info.kill_process.processId = pid;
    return message;
}

// Fills the attach member for every tag, so it suits only commands laid out as context, process id
// and agent name in the same places.
MessagePtr agentCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    command->info.attach.context = context;
    command->info.attach.processId = pid;
    setText(&command->info.attach.agentName, agent);
    return message;
}

MessagePtr startRemote(uint32_t context, uint32_t pid, const std::string &agent, uint32_t port) {
    MessagePtr message = newMessage();
    KOCmdStartMonitorRemote &info = addCommand(message.get(), CMD_START_MONITOR_REMOTE)->info.start_monitor_remote;
    info.context = context;
    info.processId = pid;
    setText(&info.agentName, agent);
    info.ipAddress = 0x0100007f;  // the daemon uses the client's own address anyway
    info.port = port;
    return message;
}

MessagePtr startLocal(uint32_t context, uint32_t pid, const std::string &agent) {
    MessagePtr message = newMessage();
    KOCmdStartMonitorLocal &info = addCommand(message.get(), CMD_START_MONITOR_LOCAL)->info.start_monitor_local;
    info.context = context;
    info.processId = pid;
    setText(&info.agentName, agent);
    setText(&info.bufferName, "");
    return message;
}

// Written through the custom member for each tag passed. The data goes in with its explicit
// length, so it need not be printable text.
MessagePtr customCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent,
                         const std::string &data) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    command->info.custom.context = context;
    command->info.custom.processId = pid;
    setText(&command->info.custom.agentName, agent);
    setText(&command->info.custom.data, data);
    return message;
}

MessagePtr nvPair(uint32_t context, uint32_t pid, const std::string &agent, const std::string &type,
                  const std::string &name, const std::string &value) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_SET_NV_PAIR);
    KOCmdSetNVPair &nv = command->info.set_nv_pair;
    nv.context = context;
    nv.processId = pid;
    setText(&nv.agentName, agent);
    setText(&nv.type, type);
    setText(&nv.name, name);
    setText(&nv.value, value);
    return message;
}

MessagePtr propertyQuery(uint32_t context, const std::string &name, const std::string &type,
                         const std::string &agentUUID) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_QUERY_PROPERTY_LIST);
    KOCmdQueryPropertyList &query = command->info.query_property_list;
    query.context = context;
    setText(&query.name, name);
    setText(&query.type, type);
    setText(&query.agentUUID, agentUUID);
    return message;
}

MessagePtr manageFile(uint32_t context, uint32_t operation, const std::string &name) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_MANAGE_FILE);
    command->info.manage_file.context = context;
    command->info.manage_file.operation = operation;
    setText(&command->info.manage_file.fileName, name);
    return message;
}

MessagePtr authenticate(const std::string &user, const std::string &password) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_AUTHENTICATE);
    setText(&command->info.authenticate.user, user);
    setText(&command->info.authenticate.password, password);
    return message;
}

MessagePtr errorString(uint32_t context, uint32_t pid, const std::string &agent, uint32_t severity,
                       const std::string &id, const std::string &text) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), CMD_ERROR_STRING);
    KOCmdErrorString &error = command->info.error_string;
    error.context = context;
    error.processId = pid;
    setText(&error.agentName, agent);
    error.severity = severity;
    setText(&error.messageId, id);
    setText(&error.message, text);
    return message;
}

// The peer address is expected in the four-byte form that octets returns, not as dotted text; it
// is stored here unchanged.
MessagePtr peerCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent,
                       uint32_t peerPid, const std::string &peerAgent, const std::string &peerAddress) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    KOCmdPeerMonitor &peer = command->info.peer_monitor;
    peer.context = context;
    peer.processId = pid;
    setText(&peer.agentName, agent);
    // Sent empty, so a test using this builder supplies no source address of its own.
    setText(&peer.sourceAddress, "");
    peer.peerProcessId = peerPid;
    setText(&peer.peerAgent, peerAgent);
    setText(&peer.peerAddress, peerAddress);
    return message;
}

std::string octets(const std::string &dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted.c_str(), &address);
    return std::string(reinterpret_cast<const char *>(&address.s_addr), 4);
}

void Inbox::add(koclient::CommandPtr command) {
    // Takes over ownership together with the pointer's deleter, so the command is released the
    // right way once the inbox and all Received copies are gone.
    std::shared_ptr<Command> shared(std::move(command));
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{Received{std::move(shared)}});
    // Wakes every waiter, since they may want different tags; waking just one could pick a thread
    // that this command does not interest.
    changed_.notify_all();
}

// Runs on the calling thread and blocks until the stream ends, so callers that must go on give it
// a thread of its own. It does not close the descriptor.
void readInto(int fd, Inbox &inbox, bool closeAtEnd) {
    // Each stream has its own reader, which keeps an incomplete message between reads. Sharing one
    // among connections would mix their bytes.
    koclient::FrameReader reader;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        // A receive error counts as the end of the stream, just like an orderly close.
        if (got <= 0) break;
        reader.feed(buffer, static_cast<std::size_t>(got));
        // One read may complete several messages or none, so the reader is drained before the next
        // recv. A message of 5000 bytes, for example, needs at least two reads of this 4096-byte
        // buffer.
        while (koclient::MessagePtr message = reader.next()) {
            // The commands outlive their message, which is destroyed after each round. Clearing
            // the node's pointer keeps the message from freeing a command that the inbox now owns.
            for (KOCommandNode *node = message->first; node != nullptr; node = node->next) {
                inbox.add(koclient::CommandPtr(node->command));
                node->command = nullptr;  // now the inbox's
            }
        }
    }
    if (closeAtEnd) inbox.close();
}

// Commands already stored remain available: waitFor and next search the entries before they look
// at closed_.
void Inbox::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// Searches from the oldest entry on and marks the match as taken. With tags 20, 21, 20 stored,
// waiting for 21 takes the second entry and leaves both others for later calls.
Received Inbox::waitFor(uint32_t tag, Millis timeout, Predicate match) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixed once, so commands that do not match cannot prolong the wait by waking it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (Entry &entry : entries_) {
            if (entry.taken || entry.received.command->tag != tag) continue;
            // The predicate runs with the mutex held, so it must not call methods of this inbox,
            // which would lock the same mutex again. It may see the same command several times, as
            // each wake-up repeats the search.
            if (match && !match(*entry.received.command)) continue;
            entry.taken = true;
            return entry.received;
        }
        // Checked only after the search, so a command that arrived just before the close is still
        // found. With nothing more to come, waiting out the time-out would be pointless.
        if (closed_) return Received{};
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the wake-up and the time-out may coincide.
            for (Entry &entry : entries_) {
                if (entry.taken || entry.received.command->tag != tag) continue;
                if (match && !match(*entry.received.command)) continue;
                entry.taken = true;
                return entry.received;
            }
            return Received{};
        }
    }
}

// Shares the taken marks with waitFor: if 20 and 21 arrived and waitFor took 21, next returns 20,
// and a further call waits for a new command.
Received Inbox::next(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (Entry &entry : entries_) {
            if (entry.taken) continue;
            entry.taken = true;
            return entry.received;
        }
        if (closed_) return Received{};
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return Received{};
    }
}

bool Inbox::waitClosed(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so an inbox closed earlier returns true at once, and
    // wake-ups from add do not end the wait. True does not mean that all commands were taken.
    return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

// Taking a command only marks its entry and nothing is removed, so the result is the whole history
// in arrival order.
std::vector<uint32_t> Inbox::tags() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> result;
    for (const Entry &entry : entries_) result.push_back(entry.received.command->tag);
    return result;
}

// Counts taken entries too, so the number never falls and a test can compare two calls to see
// whether anything arrived in between.
std::size_t Inbox::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace koe2e

// Building, encoding and framing protocol messages for the tests, and the
// inbox that keeps what a test received.
#include <arpa/inet.h>

#include <cstring>

#include "ko_e2e.h"

namespace koe2e {

MessagePtr newMessage() { return MessagePtr(ko_createMessage(KO_MESSAGE_CONTROL, 0)); }

Command *addCommand(Message *message, uint32_t tag) {
    Command *command = ko_addCommandToMessage(message, nullptr);
    std::memset(command, 0, sizeof(*command));
    command->tag = tag;
    return command;
}

void setText(KOSTRING *target, const std::string &value) {
    ko_createKOSTRING3(target, value.data(), static_cast<uint32_t>(value.size()));
}

std::string textOf(const KOSTRING &s) {
    return s.data != nullptr ? std::string(s.data, s.length) : std::string();
}

std::vector<char> encode(Message *message) {
    uint32_t length = ko_determineMessageLength(message);
    std::vector<char> bytes(length, 0);
    int32_t written = ko_writeMessageToBuffer(bytes.data(), length, message);
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

MessagePtr contextCommand(uint32_t tag, uint32_t context) {
    MessagePtr message = newMessage();
    addCommand(message.get(), tag)->info.query_process_list.context = context;
    return message;
}

MessagePtr processCommand(uint32_t tag, uint32_t context, uint32_t pid) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    command->info.kill_process.context = context;
    command->info.kill_process.processId = pid;
    return message;
}

MessagePtr agentCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    command->info.attach.context = context;
    command->info.attach.processId = pid;
    setText(&command->info.attach.agentName, agent);
    return message;
}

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

MessagePtr peerCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent,
                       uint32_t peerPid, const std::string &peerAgent, const std::string &peerAddress) {
    MessagePtr message = newMessage();
    Command *command = addCommand(message.get(), tag);
    KOCmdPeerMonitor &peer = command->info.peer_monitor;
    peer.context = context;
    peer.processId = pid;
    setText(&peer.agentName, agent);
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

std::vector<Message *> Framer::feed(const char *bytes, std::size_t length) {
    static const unsigned char kMagic[4] = {0x81, 0x77, 0x88, 0x80};
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    std::vector<Message *> complete;
    for (;;) {
        // Drop anything in front of a frame start.
        std::size_t start = 0;
        while (start + 4 <= buffer_.size() && std::memcmp(buffer_.data() + start, kMagic, 4) != 0) ++start;
        if (start + 4 > buffer_.size()) start = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
        if (buffer_.size() < 24) break;
        const auto *p = reinterpret_cast<const unsigned char *>(buffer_.data());
        uint32_t frame = (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
        if (frame < 24 || frame > KO_MESSAGE_MAX_LENGTH) {
            ++malformed_;
            buffer_.erase(buffer_.begin(), buffer_.begin() + 4);
            continue;
        }
        if (buffer_.size() < frame) break;
        Message *message = ko_readMessageFromBufferBounded(buffer_.data(), frame);
        if (message != nullptr)
            complete.push_back(message);
        else
            ++malformed_;
        buffer_.erase(buffer_.begin(), buffer_.begin() + frame);
    }
    return complete;
}

void Inbox::add(Message *message) {
    std::vector<std::shared_ptr<Command>> commands;
    for (KOCommandNode *node = message->first; node != nullptr; node = node->next)
        commands.emplace_back(node->command, [](Command *c) { ko_destroyCommand(c); });
    ko_destroyMessage(message, 0);  // the commands live on in the inbox
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    for (auto &command : commands) entries_.push_back(Entry{Received{std::move(command)}});
    changed_.notify_all();
}

void Inbox::add(std::shared_ptr<Command> command) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    entries_.push_back(Entry{Received{std::move(command)}});
    changed_.notify_all();
}

void Inbox::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

Received Inbox::waitFor(uint32_t tag, Millis timeout, Predicate match) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (Entry &entry : entries_) {
            if (entry.taken || entry.received.command->tag != tag) continue;
            if (match && !match(*entry.received.command)) continue;
            entry.taken = true;
            return entry.received;
        }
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
    return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

std::vector<uint32_t> Inbox::tags() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> result;
    for (const Entry &entry : entries_) result.push_back(entry.received.command->tag);
    return result;
}

std::size_t Inbox::messageCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

}  // namespace koe2e

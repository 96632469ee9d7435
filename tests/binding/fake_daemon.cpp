// The fake daemon of the kobind tests (see fake_daemon.h).
#include "fake_daemon.h"

#include <cstring>

namespace kotest {

namespace {

// Widening each byte to uint32_t before shifting keeps a first byte of 0x80 or more out of the
// sign bit of int. The bytes 00 00 01 2c give 256 + 44 = 300.
uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// The buffer is sized by the computed length and then cut to what was really written. A failed
// write leaves an empty vector, which sendToAgent reports as false.
std::vector<unsigned char> encode(Message *message) {
    uint32_t length = ko_determineMessageLength(message);
    std::vector<unsigned char> bytes(length, 0);
    int32_t written = ko_writeMessageToBuffer(bytes.data(), length, message);
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

// The pointer stored in *command belongs to the returned message, so it must not be used after
// that message is destroyed.
MessagePtr newMessage(uint32_t tag, Command **command) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    *command = ko_addCommandToMessage(message.get(), nullptr);
    (*command)->tag = tag;
    return message;
}

MessagePtr customMessage(const std::string &agentName, const std::string &data, uint32_t context) {
    Command *c = nullptr;
    MessagePtr message = newMessage(CMD_CUSTOM, &c);
    c->info.custom.context = context;
    c->info.custom.processId = 1;
    ko_createKOSTRING(&c->info.custom.agentName, agentName.c_str());
    // Passing pointer and length keeps NUL bytes inside data; agentName, passed as a C string,
    // ends at its first NUL.
    ko_createKOSTRING3(&c->info.custom.data, data.data(), static_cast<uint32_t>(data.size()));
    return message;
}

FakeDaemon::FakeDaemon() {
    master_ = ko_createNamedPipe("komaster");
    // Without a pipe no thread starts, and serving() stays false.
    if (master_ != KO_INVALID_PIPE) thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() { stop(); }

void FakeDaemon::stop() {
    closeAgent();
    if (master_ == KO_INVALID_PIPE) return;
    // Set before the pipe is closed, so that serve(), once woken, sees the flag and leaves instead
    // of retrying. The join would otherwise not return.
    stopping_ = true;
    ko_closeNamedPipe(master_);  // wakes the accept or read
    if (thread_.joinable()) thread_.join();
    master_ = KO_INVALID_PIPE;
}

void FakeDaemon::serve() {
    // The connect call takes the handle by address, so the loop hands it a copy and leaves master_
    // for stop() to close.
    KO_PIPE pipe = master_;
    std::vector<unsigned char> chunk(4096);
    while (!stopping_) {
        if (ko_connectToNamedPipe(&pipe) != 1) {
            if (stopping_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (stopping_) break;
        ++connections_;
        std::vector<unsigned char> bytes;
        // Reading goes on until the agent closes its connection or the read fails. Nothing is
        // parsed before that, so next() cannot see a message while its writer stays connected.
        for (;;) {
            uint32_t got = 0;
            int32_t n = ko_readFromNamedPipe(pipe, chunk.data(), 0, static_cast<uint32_t>(chunk.size()), &got);
            if (n < 1) break;
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        }
        if (stopping_) break;
        ko_disconnectFromNamedPipe(pipe);
        // The agent writes whole messages, one after another.
        std::size_t at = 0;
        // The length field sits at offset 16 of each message and counts the whole message. A
        // length below 28 or past the collected bytes ends parsing for this connection, because
        // the start of the next message is then unknown: with 40 bytes left, a length of 44 stops
        // the loop.
        while (bytes.size() - at >= 24) {
            uint32_t length = be32(&bytes[at + 16]);
            if (length < 28 || length > bytes.size() - at) break;
            Message *message = ko_readMessageFromBufferBounded(&bytes[at], length);
            // Advancing before the null check lets the loop step over a message the reader rejects
            // and go on with the one behind it.
            at += length;
            if (message == nullptr) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(message);
            arrived_.notify_all();
        }
    }
}

MessagePtr FakeDaemon::next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers messages queued before this call, so an earlier notification is
    // not lost.
    if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return nullptr;
    MessagePtr message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool FakeDaemon::openAgent(const std::string &agentUUID) {
    // Only one agent pipe is held at a time. If the open fails, agent_ is invalid and later sends
    // return false.
    closeAgent();
    agent_ = ko_openNamedPipe(agentUUID.c_str());
    return agent_ != KO_INVALID_PIPE;
}

bool FakeDaemon::sendBytes(const void *bytes, std::size_t count) {
    if (agent_ == KO_INVALID_PIPE) return false;
    uint32_t written = 0;
    // A short write counts as failure, just like an error.
    return ko_writeToNamedPipe(agent_, bytes, 0, static_cast<uint32_t>(count), &written) ==
           static_cast<int32_t>(count);
}

bool FakeDaemon::sendToAgent(Message *message) {
    std::vector<unsigned char> bytes = encode(message);
    return !bytes.empty() && sendBytes(bytes.data(), bytes.size());
}

void FakeDaemon::closeAgent() {
    if (agent_ != KO_INVALID_PIPE) ko_closeNamedPipe(agent_);
    agent_ = KO_INVALID_PIPE;
}

bool FakeDaemon::sendConfiguration(const Command &registration, const std::string &nodeUUID,
                                   const std::vector<std::vector<std::string>> &entries) {
    // The registration must hold a register-agent command. Its identity fields are copied back so
    // that the answer names the same agent and process; openAgent must have succeeded first, or
    // the send fails.
    const KOCmdRegisterAgent &r = registration.info.register_agent;
    Command *c = nullptr;
    MessagePtr message = newMessage(CMD_AGENT_CONFIGURATION, &c);
    KOCmdAgentConfiguration &a = c->info.agent_configuration;
    a.context = 0;
    a.processId = r.processId;
    ko_copyKOSTRING(&a.processUUID, &r.processUUID);
    ko_copyKOSTRING(&a.agentName, &r.agentName);
    ko_copyKOSTRING(&a.agentUUID, &r.agentUUID);
    ko_copyKOSTRING(&a.agentType, &r.agentType);
    ko_createKOSTRING(&a.nodeUUID, nodeUUID.c_str());
    a.entries.count = static_cast<uint32_t>(entries.size());
    // The extra slot keeps the request above zero bytes when entries is empty. Each entry must
    // hold at least three strings, in the order type, name, value.
    a.entries.data = static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *) * (entries.size() + 1)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
        ko_createKOSTRING(&entry->type, entries[i][0].c_str());
        ko_createKOSTRING(&entry->name, entries[i][1].c_str());
        ko_createKOSTRING(&entry->value, entries[i][2].c_str());
        a.entries.data[i] = entry;
    }
    return sendToAgent(message.get());
}

}  // namespace kotest

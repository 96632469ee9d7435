// Building the messages and commands a client sends.
#include <cstring>

#include "koclient.h"

namespace koclient {
namespace {

// The length is passed on its own because a string_view need not end in a zero byte. Zero bytes
// inside the text therefore count too: the three characters a, zero, b give length 3. The cast
// keeps 32 bits, so text has to be shorter than 4 GiB.
void setText(KOSTRING &target, std::string_view text) {
    ko_createKOSTRING3(&target, text.data(), static_cast<uint32_t>(text.size()));
}

// Resets the list before anything else, so an empty vector, or an array that could not be
// allocated, leaves a count of 0 with a null pointer.
void setList(KOStringList &list, const std::vector<std::string> &items) {
    list.count = 0;
    list.data = nullptr;
    if (items.empty()) return;
    list.data = static_cast<KOSTRING **>(ko_malloc(items.size() * sizeof(KOSTRING *)));
    if (list.data == nullptr) return;
    // The count doubles as the write index: it is read for the slot and then raised, so three
    // items fill slots 0 to 2 and leave it at 3.
    for (const std::string &item : items)
        list.data[list.count++] = ko_createKOSTRING4(item.data(), static_cast<uint32_t>(item.size()));
}

// Writes through the attach member whatever the tag is, so pass only tags that fieldsOf reads
// through attach. Any other tag would have its fields laid out differently from what was filled in
// here.
CommandPtr agentCommand(uint32_t tag, uint32_t context, uint32_t processId, std::string_view agentName) {
    CommandPtr command = makeCommand(tag);
    if (!command) return command;
    command->info.attach.context = context;  // every KOCmdAgent tag shares this layout
    command->info.attach.processId = processId;
    setText(command->info.attach.agentName, agentName);
    return command;
}

}  // namespace

// Called with two nulls, ko_addCommandToMessage attaches nothing and serves as the allocator for a
// command. A null result is handed on, which is why the builders test the pointer before they
// touch info.
CommandPtr makeCommand(uint32_t tag) {
    CommandPtr command(ko_addCommandToMessage(nullptr, nullptr));
    if (!command) return command;
    // Makes every field that a builder leaves alone read as zero or null. It has to come before
    // the tag is set, or it would wipe the tag.
    std::memset(command.get(), 0, sizeof(Command));
    command->tag = tag;
    return command;
}

// Null commands are skipped, and an empty vector gives a message without commands. The result is
// null when the message cannot be created or a command cannot be added.
MessagePtr makeMessage(std::vector<CommandPtr> commands, uint32_t ticket) {
    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, ticket));
    if (!message) return message;
    for (CommandPtr &command : commands) {
        if (!command) continue;
        // Ownership is given up only after the add has succeeded. On failure the CommandPtr still
        // frees its command, and the early return also drops the message with the commands added
        // so far.
        if (ko_addCommandToMessage(message.get(), command.get()) == nullptr) return nullptr;
        (void)command.release();  // the message owns it now
    }
    return message;
}

// The vector is filled by push_back because a braced list would copy the command, which a sole
// owner does not allow.
MessagePtr makeMessage(CommandPtr command, uint32_t ticket) {
    std::vector<CommandPtr> commands;
    commands.push_back(std::move(command));
    return makeMessage(std::move(commands), ticket);
}

// Works in two passes, first measuring and then writing into a buffer of that size. An empty
// vector means failure, and Client::send relies on that.
std::vector<uint8_t> encode(Message &message) {
    uint32_t length = ko_determineMessageLength(&message);
    std::vector<uint8_t> bytes(length, 0);
    // A measured length of 0 counts as a failure without calling the writer on an empty buffer.
    int32_t written = length == 0 ? -1 : ko_writeMessageToBuffer(bytes.data(), length, &message);
    if (written <= 0) return {};
    // Cuts off what was measured but not written: with 120 bytes measured and 112 written, 112
    // remain and no padding zeros get sent.
    bytes.resize(static_cast<size_t>(written));
    return bytes;
}

// Has no context to set, unlike the query builders below.
CommandPtr authenticate(std::string_view user, std::string_view password) {
    CommandPtr command = makeCommand(CMD_AUTHENTICATE);
    if (!command) return command;
    setText(command->info.authenticate.user, user);
    setText(command->info.authenticate.password, password);
    return command;
}

// The caller picks the context, and Client::waitFor can filter incoming commands on the same
// number.
CommandPtr queryProcessList(uint32_t context) {
    CommandPtr command = makeCommand(CMD_QUERY_PROCESS_LIST);
    if (command) command->info.query_process_list.context = context;
    return command;
}

CommandPtr queryAgentList(uint32_t context, uint32_t processId) {
    CommandPtr command = makeCommand(CMD_QUERY_AGENT_LIST);
    if (!command) return command;
    command->info.query_agent_list.context = context;
    command->info.query_agent_list.processId = processId;
    return command;
}

// This builder and the five after it differ only in their tag; agentCommand does the filling.
CommandPtr registerAgentInterest(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_REGISTER_AGENT_INTEREST, context, processId, agentName);
}
CommandPtr attachToAgent(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_ATTACH_TO_AGENT, context, processId, agentName);
}
CommandPtr detachFromAgent(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_DETACH_FROM_AGENT, context, processId, agentName);
}
CommandPtr stopMonitor(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_STOP_MONITOR, context, processId, agentName);
}
CommandPtr queryAgentDetails(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_QUERY_AGENT_DETAILS, context, processId, agentName);
}
CommandPtr queryAgentState(uint32_t context, uint32_t processId, std::string_view agentName) {
    return agentCommand(CMD_QUERY_AGENT_STATE, context, processId, agentName);
}

// Address and port are stored as given, with no byte order conversion here.
CommandPtr startMonitorRemote(uint32_t context, uint32_t processId, std::string_view agentName,
                              uint32_t ipAddress, uint32_t port) {
    CommandPtr command = makeCommand(CMD_START_MONITOR_REMOTE);
    if (!command) return command;
    KOCmdStartMonitorRemote &info = command->info.start_monitor_remote;
    info.context = context;
    info.processId = processId;
    setText(info.agentName, agentName);
    info.ipAddress = ipAddress;
    info.port = port;
    return command;
}

// Needs its own layout for bufferName, which agentCommand would leave unset.
CommandPtr startMonitorLocal(uint32_t context, uint32_t processId, std::string_view agentName,
                             std::string_view bufferName) {
    CommandPtr command = makeCommand(CMD_START_MONITOR_LOCAL);
    if (!command) return command;
    KOCmdStartMonitorLocal &info = command->info.start_monitor_local;
    info.context = context;
    info.processId = processId;
    setText(info.agentName, agentName);
    setText(info.bufferName, bufferName);
    return command;
}

// The four texts have the same type, so the compiler will not notice swapped arguments. Here type
// comes before name, while queryPropertyList takes name first.
CommandPtr setNVPair(uint32_t context, uint32_t processId, std::string_view agentName,
                     std::string_view type, std::string_view name, std::string_view value) {
    CommandPtr command = makeCommand(CMD_SET_NV_PAIR);
    if (!command) return command;
    KOCmdSetNVPair &info = command->info.set_nv_pair;
    info.context = context;
    info.processId = processId;
    setText(info.agentName, agentName);
    setText(info.type, type);
    setText(info.name, name);
    setText(info.value, value);
    return command;
}

namespace {
// The two tags fill identical fields; only the tag tells a reader whether data is text or raw
// bytes, as fieldsOf shows.
CommandPtr customCommand(uint32_t tag, uint32_t context, uint32_t processId, std::string_view agentName,
                         std::string_view data) {
    CommandPtr command = makeCommand(tag);
    if (!command) return command;
    KOCmdCustom &info = command->info.custom;  // CMD_BINARY_CUSTOM shares the layout
    info.context = context;
    info.processId = processId;
    setText(info.agentName, agentName);
    setText(info.data, data);
    return command;
}
}  // namespace

CommandPtr custom(uint32_t context, uint32_t processId, std::string_view agentName, std::string_view data) {
    return customCommand(CMD_CUSTOM, context, processId, agentName, data);
}
// Build the view with an explicit length. Made from a plain char pointer it would stop at the
// first zero, so the bytes 1, 0, 2 would shrink to one byte.
CommandPtr binaryCustom(uint32_t context, uint32_t processId, std::string_view agentName,
                        std::string_view bytes) {
    return customCommand(CMD_BINARY_CUSTOM, context, processId, agentName, bytes);
}

CommandPtr killProcess(uint32_t context, uint32_t processId) {
    CommandPtr command = makeCommand(CMD_KILL_PROCESS);
    if (!command) return command;
    command->info.kill_process.context = context;
    command->info.kill_process.processId = processId;
    return command;
}

CommandPtr queryPropertyList(uint32_t context, std::string_view name, std::string_view type,
                             std::string_view agentUUID) {
    CommandPtr command = makeCommand(CMD_QUERY_PROPERTY_LIST);
    if (!command) return command;
    KOCmdQueryPropertyList &info = command->info.query_property_list;
    info.context = context;
    setText(info.name, name);
    setText(info.type, type);
    setText(info.agentUUID, agentUUID);
    return command;
}

// The operation number is passed through without a range check.
CommandPtr manageFile(uint32_t context, uint32_t operation, std::string_view fileName) {
    CommandPtr command = makeCommand(CMD_MANAGE_FILE);
    if (!command) return command;
    command->info.manage_file.context = context;
    command->info.manage_file.operation = operation;
    setText(command->info.manage_file.fileName, fileName);
    return command;
}

// An empty environment or agents vector becomes a list with count 0 and null data.
CommandPtr launchProcess(const LaunchRequest &request) {
    CommandPtr command = makeCommand(CMD_LAUNCH_PROCESS);
    if (!command) return command;
    KOCmdLaunchProcess &info = command->info.launch_process;
    info.context = request.context;
    info.consoleAddress = request.consoleAddress;
    info.consolePort = request.consolePort;
    setText(info.executable, request.executable);
    setText(info.arguments, request.arguments);
    setText(info.location, request.location);
    setList(info.environment, request.environment);
    setList(info.agents, request.agents);
    return command;
}

}  // namespace koclient

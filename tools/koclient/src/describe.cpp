// One-line descriptions of commands and messages, and command contexts.
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "koclient.h"

namespace koclient {
namespace {

enum class Kind { Number, Text, Bytes, Secret, Texts, Numbers, Entries };

struct Field {
    const char *name;
    Kind kind;
    size_t offset;  // from the start of the Command record
};

#define KO_AT(member) offsetof(Command, info.member)

// The members of every tag that has some, in wire order.
std::vector<Field> fieldsOf(uint32_t tag) {
    switch (tag) {
    case CMD_AUTHENTICATE:
        return {{"user", Kind::Text, KO_AT(authenticate.user)},
                {"password", Kind::Secret, KO_AT(authenticate.password)}};
    case CMD_AUTHENTICATION_FAILED:
        return {{"context", Kind::Number, KO_AT(authentication_failed.context)}};
    case CMD_AUTHENTICATION_SUCCESSFUL:
        return {{"user", Kind::Text, KO_AT(authentication_successful.user)}};
    case CMD_SECURITY_REQUIRED:
        return {{"mode", Kind::Number, KO_AT(security_required.mode)},
                {"securePort", Kind::Number, KO_AT(security_required.securePort)}};
    case CMD_LAUNCH_PROCESS:
        return {{"context", Kind::Number, KO_AT(launch_process.context)},
                {"consoleAddress", Kind::Number, KO_AT(launch_process.consoleAddress)},
                {"consolePort", Kind::Number, KO_AT(launch_process.consolePort)},
                {"executable", Kind::Text, KO_AT(launch_process.executable)},
                {"arguments", Kind::Text, KO_AT(launch_process.arguments)},
                {"location", Kind::Text, KO_AT(launch_process.location)},
                {"environment", Kind::Texts, KO_AT(launch_process.environment)},
                {"agents", Kind::Texts, KO_AT(launch_process.agents)}};
    case CMD_QUERY_PROCESS_LIST:
        return {{"context", Kind::Number, KO_AT(query_process_list.context)}};
    case CMD_QUERY_AGENT_LIST:
    case CMD_KILL_PROCESS:
    case CMD_PROCESS_EXITED:
        return {{"context", Kind::Number, KO_AT(query_agent_list.context)},
                {"processId", Kind::Number, KO_AT(query_agent_list.processId)}};
    case CMD_REGISTER_AGENT_INTEREST:
    case CMD_ATTACH_TO_AGENT:
    case CMD_DETACH_FROM_AGENT:
    case CMD_STOP_MONITOR:
    case CMD_QUERY_AGENT_DETAILS:
    case CMD_QUERY_AGENT_STATE:
    case CMD_AGENT_ATTACHED:
    case CMD_AGENT_DETACHED:
        return {{"context", Kind::Number, KO_AT(attach.context)},
                {"processId", Kind::Number, KO_AT(attach.processId)},
                {"agentName", Kind::Text, KO_AT(attach.agentName)}};
    case CMD_START_MONITOR_REMOTE:
        return {{"context", Kind::Number, KO_AT(start_monitor_remote.context)},
                {"processId", Kind::Number, KO_AT(start_monitor_remote.processId)},
                {"agentName", Kind::Text, KO_AT(start_monitor_remote.agentName)},
                {"ipAddress", Kind::Number, KO_AT(start_monitor_remote.ipAddress)},
                {"port", Kind::Number, KO_AT(start_monitor_remote.port)}};
    case CMD_START_MONITOR_LOCAL:
        return {{"context", Kind::Number, KO_AT(start_monitor_local.context)},
                {"processId", Kind::Number, KO_AT(start_monitor_local.processId)},
                {"agentName", Kind::Text, KO_AT(start_monitor_local.agentName)},
                {"bufferName", Kind::Text, KO_AT(start_monitor_local.bufferName)}};
    case CMD_SET_NV_PAIR:
        return {{"context", Kind::Number, KO_AT(set_nv_pair.context)},
                {"processId", Kind::Number, KO_AT(set_nv_pair.processId)},
                {"agentName", Kind::Text, KO_AT(set_nv_pair.agentName)},
                {"type", Kind::Text, KO_AT(set_nv_pair.type)},
                {"name", Kind::Text, KO_AT(set_nv_pair.name)},
                {"value", Kind::Text, KO_AT(set_nv_pair.value)}};
    case CMD_CUSTOM:
    case CMD_BINARY_CUSTOM:
        return {{"context", Kind::Number, KO_AT(custom.context)},
                {"processId", Kind::Number, KO_AT(custom.processId)},
                {"agentName", Kind::Text, KO_AT(custom.agentName)},
                {"data", tag == CMD_CUSTOM ? Kind::Text : Kind::Bytes, KO_AT(custom.data)}};
    case CMD_QUERY_PROPERTY_LIST:
        return {{"context", Kind::Number, KO_AT(query_property_list.context)},
                {"name", Kind::Text, KO_AT(query_property_list.name)},
                {"type", Kind::Text, KO_AT(query_property_list.type)},
                {"agentUUID", Kind::Text, KO_AT(query_property_list.agentUUID)}};
    case CMD_MANAGE_FILE:
        return {{"context", Kind::Number, KO_AT(manage_file.context)},
                {"operation", Kind::Number, KO_AT(manage_file.operation)},
                {"fileName", Kind::Text, KO_AT(manage_file.fileName)}};
    case CMD_PROCESS_LAUNCHED:
        return {{"context", Kind::Number, KO_AT(process_launched.context)},
                {"processId", Kind::Number, KO_AT(process_launched.processId)},
                {"processUUID", Kind::Text, KO_AT(process_launched.processUUID)},
                {"executable", Kind::Text, KO_AT(process_launched.executable)},
                {"arguments", Kind::Text, KO_AT(process_launched.arguments)},
                {"environment", Kind::Texts, KO_AT(process_launched.environment)}};
    case CMD_PROCESS_LIST:
        return {{"context", Kind::Number, KO_AT(process_list.context)},
                {"processIds", Kind::Numbers, KO_AT(process_list.processIds)}};
    case CMD_AGENT_LIST:
        return {{"context", Kind::Number, KO_AT(agent_list.context)},
                {"processId", Kind::Number, KO_AT(agent_list.processId)},
                {"processName", Kind::Text, KO_AT(agent_list.processName)},
                {"agentNames", Kind::Texts, KO_AT(agent_list.agentNames)}};
    case CMD_AGENT_ACTIVE:
    case CMD_AGENT_INACTIVE:
    case CMD_AGENT_DETAILS:
        return {{"context", Kind::Number, KO_AT(agent_active.context)},
                {"processId", Kind::Number, KO_AT(agent_active.processId)},
                {"processUUID", Kind::Text, KO_AT(agent_active.processUUID)},
                {"agentName", Kind::Text, KO_AT(agent_active.agentName)},
                {"agentUUID", Kind::Text, KO_AT(agent_active.agentUUID)},
                {"agentType", Kind::Text, KO_AT(agent_active.agentType)}};
    case CMD_ERROR_STRING:
        return {{"context", Kind::Number, KO_AT(error_string.context)},
                {"processId", Kind::Number, KO_AT(error_string.processId)},
                {"agentName", Kind::Text, KO_AT(error_string.agentName)},
                {"severity", Kind::Number, KO_AT(error_string.severity)},
                {"messageId", Kind::Text, KO_AT(error_string.messageId)},
                {"message", Kind::Text, KO_AT(error_string.message)}};
    case CMD_PROPERTY_LIST:
        return {{"context", Kind::Number, KO_AT(property_list.context)},
                {"entries", Kind::Entries, KO_AT(property_list.entries)}};
    case CMD_REGISTER_AGENT:
        return {{"context", Kind::Number, KO_AT(register_agent.context)},
                {"processId", Kind::Number, KO_AT(register_agent.processId)},
                {"processUUID", Kind::Text, KO_AT(register_agent.processUUID)},
                {"agentName", Kind::Text, KO_AT(register_agent.agentName)},
                {"agentUUID", Kind::Text, KO_AT(register_agent.agentUUID)},
                {"agentType", Kind::Text, KO_AT(register_agent.agentType)},
                {"extra", Kind::Text, KO_AT(register_agent.extra)}};
    case CMD_AGENT_CONFIGURATION:
        return {{"context", Kind::Number, KO_AT(agent_configuration.context)},
                {"processId", Kind::Number, KO_AT(agent_configuration.processId)},
                {"processUUID", Kind::Text, KO_AT(agent_configuration.processUUID)},
                {"agentName", Kind::Text, KO_AT(agent_configuration.agentName)},
                {"agentUUID", Kind::Text, KO_AT(agent_configuration.agentUUID)},
                {"agentType", Kind::Text, KO_AT(agent_configuration.agentType)},
                {"nodeUUID", Kind::Text, KO_AT(agent_configuration.nodeUUID)},
                {"entries", Kind::Entries, KO_AT(agent_configuration.entries)}};
    case CMD_CONTROLLER_AVAILABLE:
    case CMD_CONTROLLER_UNAVAILABLE:
        return {{"agentName", Kind::Text, KO_AT(controller_available.agentName)}};
    case CMD_PEER_MONITOR_REQUEST:
    case CMD_PEER_MONITOR_FORWARD:
    case CMD_PEER_UNREACHABLE:
        return {{"context", Kind::Number, KO_AT(peer_monitor.context)},
                {"processId", Kind::Number, KO_AT(peer_monitor.processId)},
                {"agentName", Kind::Text, KO_AT(peer_monitor.agentName)},
                {"sourceAddress", Kind::Bytes, KO_AT(peer_monitor.sourceAddress)},
                {"peerProcessId", Kind::Number, KO_AT(peer_monitor.peerProcessId)},
                {"peerAgent", Kind::Text, KO_AT(peer_monitor.peerAgent)},
                {"peerAddress", Kind::Bytes, KO_AT(peer_monitor.peerAddress)}};
    case CMD_FILE_LOCATION:
        return {{"context", Kind::Number, KO_AT(file_location.context)},
                {"port", Kind::Number, KO_AT(file_location.port)},
                {"name", Kind::Text, KO_AT(file_location.name)}};
    default:
        return {};
    }
}

#undef KO_AT

template <typename T>
const T &at(const Command &command, size_t offset) {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&command) + offset);
}

constexpr size_t kShownBytes = 120;
constexpr size_t kShownItems = 32;

void appendQuoted(std::string &out, const KOSTRING &string) {
    const size_t length = string.data == nullptr ? 0 : string.length;
    const size_t shown = length < kShownBytes ? length : kShownBytes;
    out += '"';
    for (size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(string.data[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    if (shown < length) out += "...(" + std::to_string(length) + " bytes)";
}

void appendBytes(std::string &out, const KOSTRING &string) {
    const size_t length = string.data == nullptr ? 0 : string.length;
    const size_t shown = length < kShownBytes / 2 ? length : kShownBytes / 2;
    out += '<';
    for (size_t i = 0; i < shown; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(string.data[i]));
        out += hex;
    }
    out += '>';
    if (shown < length) out += "...(" + std::to_string(length) + " bytes)";
}

template <typename List, typename Each>
void appendList(std::string &out, const List &list, Each each) {
    out += '[';
    const uint32_t shown = list.count < kShownItems ? list.count : static_cast<uint32_t>(kShownItems);
    for (uint32_t i = 0; i < shown; ++i) {
        if (i > 0) out += ',';
        if (list.data == nullptr || list.data[i] == nullptr)
            out += "null";
        else
            each(*list.data[i]);
    }
    if (shown < list.count) out += ",...(" + std::to_string(list.count) + " items)";
    out += ']';
}

}  // namespace

std::string text(const KOSTRING &string) {
    return string.data == nullptr ? std::string() : std::string(string.data, string.length);
}

std::optional<uint32_t> contextOf(const Command &command) {
    for (const Field &field : fieldsOf(command.tag))
        if (field.kind == Kind::Number && std::string_view(field.name) == "context")
            return at<uint32_t>(command, field.offset);
    return std::nullopt;
}

std::string describe(const Command &command) {
    const char *name = ko_commandName(command.tag);
    std::string out = name != nullptr ? name : "tag " + std::to_string(command.tag);
    for (const Field &field : fieldsOf(command.tag)) {
        out += ' ';
        out += field.name;
        out += '=';
        switch (field.kind) {
        case Kind::Number: out += std::to_string(at<uint32_t>(command, field.offset)); break;
        case Kind::Text: appendQuoted(out, at<KOSTRING>(command, field.offset)); break;
        case Kind::Bytes: appendBytes(out, at<KOSTRING>(command, field.offset)); break;
        case Kind::Secret: out += "(hidden)"; break;
        case Kind::Texts:
            appendList(out, at<KOStringList>(command, field.offset),
                       [&out](const KOSTRING &item) { appendQuoted(out, item); });
            break;
        case Kind::Numbers:
            appendList(out, at<KONumberList>(command, field.offset),
                       [&out](const uint32_t &item) { out += std::to_string(item); });
            break;
        case Kind::Entries:
            appendList(out, at<KOEntryList>(command, field.offset), [&out](const KOEntry &entry) {
                out += "{type=";
                appendQuoted(out, entry.type);
                out += " name=";
                appendQuoted(out, entry.name);
                out += " value=";
                appendQuoted(out, entry.value);
                out += '}';
            });
            break;
        }
    }
    return out;
}

std::string describe(const Message &message) {
    std::string out = "message type=" + std::to_string(message.type) + " ticket=" + std::to_string(message.ticket);
    if (message.type != KO_MESSAGE_CONTROL) return out;
    out += ':';
    bool first = true;
    for (const KOCommandNode *node = message.first; node != nullptr; node = node->next) {
        if (node->command == nullptr) continue;
        out += first ? " " : "; ";
        out += describe(*node->command);
        first = false;
    }
    return out;
}

}  // namespace koclient

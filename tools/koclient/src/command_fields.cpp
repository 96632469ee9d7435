// The members of every command tag, in wire order.
#include "command_fields.h"

#include <cstddef>

#include "kocommon.h"

namespace koclient {

// The offset is counted from the start of Command, not of info, so a reader adds it directly to
// the address of the command. If info began at byte 8 and a member lay 4 bytes into its struct,
// the result would be 12.
#define KO_AT(member) offsetof(Command, info.member)

// Builds the table for one tag. An offset carries no type, so the compiler cannot check that a
// Kind fits the member it points at; both have to be changed together. The order of the entries
// matters as well, so a new member belongs at its wire position and not simply at the end.
std::vector<Field> fieldsOf(uint32_t tag) {
    switch (tag) {
    // The password has a Kind of its own, which lets code walking the table tell it from ordinary
    // text. There is no context entry, matching the authenticate builder.
    case CMD_AUTHENTICATE:
        return {{"user", Kind::Text, KO_AT(authenticate.user)},
                {"password", Kind::Secret, KO_AT(authenticate.password)}};
    // The context is the number that Client::enqueue compares with 0 to recognise the server's
    // prompt.
    case CMD_AUTHENTICATION_FAILED:
        return {{"context", Kind::Number, KO_AT(authentication_failed.context)}};
    case CMD_AUTHENTICATION_SUCCESSFUL:
        return {{"user", Kind::Text, KO_AT(authentication_successful.user)}};
    // Neither a context nor a process is listed, only two plain numbers.
    case CMD_SECURITY_REQUIRED:
        return {{"mode", Kind::Number, KO_AT(security_required.mode)},
                {"securePort", Kind::Number, KO_AT(security_required.securePort)}};
    // Covers the eight fields that launchProcess fills, in the same order. The two string lists at
    // the end are Texts, while arguments is a single Text.
    case CMD_LAUNCH_PROCESS:
        return {{"context", Kind::Number, KO_AT(launch_process.context)},
                {"consoleAddress", Kind::Address, KO_AT(launch_process.consoleAddress)},
                {"consolePort", Kind::Number, KO_AT(launch_process.consolePort)},
                {"executable", Kind::Text, KO_AT(launch_process.executable)},
                {"arguments", Kind::Text, KO_AT(launch_process.arguments)},
                {"location", Kind::Text, KO_AT(launch_process.location)},
                {"environment", Kind::Texts, KO_AT(launch_process.environment)},
                {"agents", Kind::Texts, KO_AT(launch_process.agents)}};
    case CMD_QUERY_PROCESS_LIST:
        return {{"context", Kind::Number, KO_AT(query_process_list.context)}};
    // All three tags are read through query_agent_list, yet killProcess writes through
    // kill_process. This works only while context and processId sit at the same offsets in both
    // structs, so a change to one has to be made in the other.
    case CMD_QUERY_AGENT_LIST:
    case CMD_KILL_PROCESS:
    case CMD_PROCESS_EXITED:
        return {{"context", Kind::Number, KO_AT(query_agent_list.context)},
                {"processId", Kind::Number, KO_AT(query_agent_list.processId)}};
    // The first six tags are the ones agentCommand fills through attach; the last two have no
    // builder in builders.cpp. A tag that gains a further field has to leave this group and get
    // its own case.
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
    // Starts with the same three fields as the attach group, but needs its own case because
    // address and port would otherwise be left out.
    case CMD_START_MONITOR_REMOTE:
        return {{"context", Kind::Number, KO_AT(start_monitor_remote.context)},
                {"processId", Kind::Number, KO_AT(start_monitor_remote.processId)},
                {"agentName", Kind::Text, KO_AT(start_monitor_remote.agentName)},
                {"ipAddress", Kind::Address, KO_AT(start_monitor_remote.ipAddress)},
                {"port", Kind::Number, KO_AT(start_monitor_remote.port)}};
    // Differs from the remote form only after agentName, with one buffer name in place of address
    // and port.
    case CMD_START_MONITOR_LOCAL:
        return {{"context", Kind::Number, KO_AT(start_monitor_local.context)},
                {"processId", Kind::Number, KO_AT(start_monitor_local.processId)},
                {"agentName", Kind::Text, KO_AT(start_monitor_local.agentName)},
                {"bufferName", Kind::Text, KO_AT(start_monitor_local.bufferName)}};
    // Here type precedes name, as in the parameters of setNVPair.
    case CMD_SET_NV_PAIR:
        return {{"context", Kind::Number, KO_AT(set_nv_pair.context)},
                {"processId", Kind::Number, KO_AT(set_nv_pair.processId)},
                {"agentName", Kind::Text, KO_AT(set_nv_pair.agentName)},
                {"type", Kind::Text, KO_AT(set_nv_pair.type)},
                {"name", Kind::Text, KO_AT(set_nv_pair.name)},
                {"value", Kind::Text, KO_AT(set_nv_pair.value)}};
    // Both tags use the same offset for data and only the Kind depends on the tag: CMD_CUSTOM
    // gives Text and CMD_BINARY_CUSTOM gives Bytes, so raw bytes are not taken for text.
    case CMD_CUSTOM:
    case CMD_BINARY_CUSTOM:
        return {{"context", Kind::Number, KO_AT(custom.context)},
                {"processId", Kind::Number, KO_AT(custom.processId)},
                {"agentName", Kind::Text, KO_AT(custom.agentName)},
                {"data", tag == CMD_CUSTOM ? Kind::Text : Kind::Bytes, KO_AT(custom.data)}};
    // Here name precedes type, the reverse of CMD_SET_NV_PAIR, so entries cannot be copied from
    // one case to the other.
    case CMD_QUERY_PROPERTY_LIST:
        return {{"context", Kind::Number, KO_AT(query_property_list.context)},
                {"name", Kind::Text, KO_AT(query_property_list.name)},
                {"type", Kind::Text, KO_AT(query_property_list.type)},
                {"agentUUID", Kind::Text, KO_AT(query_property_list.agentUUID)}};
    case CMD_MANAGE_FILE:
        return {{"context", Kind::Number, KO_AT(manage_file.context)},
                {"operation", Kind::Number, KO_AT(manage_file.operation)},
                {"fileName", Kind::Text, KO_AT(manage_file.fileName)}};
    // Not a mirror of CMD_LAUNCH_PROCESS: it adds the process id and UUID, and has no console,
    // location or agents fields.
    case CMD_PROCESS_LAUNCHED:
        return {{"context", Kind::Number, KO_AT(process_launched.context)},
                {"processId", Kind::Number, KO_AT(process_launched.processId)},
                {"processUUID", Kind::Text, KO_AT(process_launched.processUUID)},
                {"executable", Kind::Text, KO_AT(process_launched.executable)},
                {"arguments", Kind::Text, KO_AT(process_launched.arguments)},
                {"environment", Kind::Texts, KO_AT(process_launched.environment)}};
    // Numbers marks a list held in one member, as opposed to Number for a single value.
    case CMD_PROCESS_LIST:
        return {{"context", Kind::Number, KO_AT(process_list.context)},
                {"processIds", Kind::Numbers, KO_AT(process_list.processIds)}};
    // One process name is followed by a list of agent names, hence Text and then Texts.
    case CMD_AGENT_LIST:
        return {{"context", Kind::Number, KO_AT(agent_list.context)},
                {"processId", Kind::Number, KO_AT(agent_list.processId)},
                {"processName", Kind::Text, KO_AT(agent_list.processName)},
                {"agentNames", Kind::Texts, KO_AT(agent_list.agentNames)}};
    // The three tags are read through agent_active. They cannot join the attach group, because
    // processUUID comes between processId and agentName.
    case CMD_AGENT_ACTIVE:
    case CMD_AGENT_INACTIVE:
    case CMD_AGENT_DETAILS:
        return {{"context", Kind::Number, KO_AT(agent_active.context)},
                {"processId", Kind::Number, KO_AT(agent_active.processId)},
                {"processUUID", Kind::Text, KO_AT(agent_active.processUUID)},
                {"agentName", Kind::Text, KO_AT(agent_active.agentName)},
                {"agentUUID", Kind::Text, KO_AT(agent_active.agentUUID)},
                {"agentType", Kind::Text, KO_AT(agent_active.agentType)}};
    // The severity number sits between texts, so the order here is not grouped by Kind.
    case CMD_ERROR_STRING:
        return {{"context", Kind::Number, KO_AT(error_string.context)},
                {"processId", Kind::Number, KO_AT(error_string.processId)},
                {"agentName", Kind::Text, KO_AT(error_string.agentName)},
                {"severity", Kind::Number, KO_AT(error_string.severity)},
                {"messageId", Kind::Text, KO_AT(error_string.messageId)},
                {"message", Kind::Text, KO_AT(error_string.message)}};
    // Entries is the Kind for the property entries; CMD_AGENT_CONFIGURATION ends with one too.
    case CMD_PROPERTY_LIST:
        return {{"context", Kind::Number, KO_AT(property_list.context)},
                {"entries", Kind::Entries, KO_AT(property_list.entries)}};
    // Its first six fields have the same names and order as those of CMD_AGENT_ACTIVE, with extra
    // added at the end. The offsets still come from its own struct, so the two layouts may differ.
    case CMD_REGISTER_AGENT:
        return {{"context", Kind::Number, KO_AT(register_agent.context)},
                {"processId", Kind::Number, KO_AT(register_agent.processId)},
                {"processUUID", Kind::Text, KO_AT(register_agent.processUUID)},
                {"agentName", Kind::Text, KO_AT(register_agent.agentName)},
                {"agentUUID", Kind::Text, KO_AT(register_agent.agentUUID)},
                {"agentType", Kind::Text, KO_AT(register_agent.agentType)},
                {"extra", Kind::Text, KO_AT(register_agent.extra)}};
    // Begins with the same six fields as CMD_REGISTER_AGENT, then goes on with nodeUUID and the
    // entries.
    case CMD_AGENT_CONFIGURATION:
        return {{"context", Kind::Number, KO_AT(agent_configuration.context)},
                {"processId", Kind::Number, KO_AT(agent_configuration.processId)},
                {"processUUID", Kind::Text, KO_AT(agent_configuration.processUUID)},
                {"agentName", Kind::Text, KO_AT(agent_configuration.agentName)},
                {"agentUUID", Kind::Text, KO_AT(agent_configuration.agentUUID)},
                {"agentType", Kind::Text, KO_AT(agent_configuration.agentType)},
                {"nodeUUID", Kind::Text, KO_AT(agent_configuration.nodeUUID)},
                {"entries", Kind::Entries, KO_AT(agent_configuration.entries)}};
    // Carries an agent name only, so there is no context or process id to read for these two tags.
    case CMD_CONTROLLER_AVAILABLE:
    case CMD_CONTROLLER_UNAVAILABLE:
        return {{"agentName", Kind::Text, KO_AT(controller_available.agentName)}};
    // Both addresses are Octets here, while the monitor and launch commands use Address. The two
    // Kinds are not interchangeable, even though both describe an address.
    case CMD_PEER_MONITOR_REQUEST:
    case CMD_PEER_MONITOR_FORWARD:
    case CMD_PEER_UNREACHABLE:
        return {{"context", Kind::Number, KO_AT(peer_monitor.context)},
                {"processId", Kind::Number, KO_AT(peer_monitor.processId)},
                {"agentName", Kind::Text, KO_AT(peer_monitor.agentName)},
                {"sourceAddress", Kind::Octets, KO_AT(peer_monitor.sourceAddress)},
                {"peerProcessId", Kind::Number, KO_AT(peer_monitor.peerProcessId)},
                {"peerAgent", Kind::Text, KO_AT(peer_monitor.peerAgent)},
                {"peerAddress", Kind::Octets, KO_AT(peer_monitor.peerAddress)}};
    // The port comes before the name in this command.
    case CMD_FILE_LOCATION:
        return {{"context", Kind::Number, KO_AT(file_location.context)},
                {"port", Kind::Number, KO_AT(file_location.port)},
                {"name", Kind::Text, KO_AT(file_location.name)}};
    // Each case above returns at least one field, so an empty result means the tag is not in the
    // table. A new tag therefore needs a case here before its members can be listed.
    default:
        return {};
    }
}

#undef KO_AT

}  // namespace koclient

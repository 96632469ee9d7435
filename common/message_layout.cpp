// The command tag table: names and members (wire order) of every tag.
#include "message_layout.h"

namespace ko::message {

namespace {

// Builds, at compile time, an array indexed by tag number that tells how each command is laid out.
// The member arrays come first: each lists a kind and a byte offset into Command, and tags of the
// same shape share one array. Table then ties a tag to its name, its array and the array's length,
// and kTagTable holds the result. layoutOf reads a slot and takes a null name to mean that the tag
// is unknown; ko_commandName goes through it to give callers the printable name.
#define KO_NUM(u, f) Member{Kind::Number, offsetof(Command, info.u.f)}
// Nothing checks the kind against the field's real type: memberAt just casts the address, so
// KO_STR on a number field would compile and then read the wrong bytes. The offset must fit 16
// bits; a larger constant is a narrowing conversion inside the braces and does not compile.
#define KO_STR(u, f) Member{Kind::String, offsetof(Command, info.u.f)}
#define KO_STRS(u, f) Member{Kind::StringList, offsetof(Command, info.u.f)}
#define KO_NUMS(u, f) Member{Kind::NumberList, offsetof(Command, info.u.f)}

// The order inside these arrays is the wire order, whatever the order of the fields in the struct.
// Swapping two lines here changes the protocol for both sides.
constexpr Member authenticate[] = {KO_STR(authenticate, user), KO_STR(authenticate, password)};
// Tag 2 shares its first four bytes with tag 1's user length, which is how a
// received CMD_AUTHENTICATE re-tagged as 2 sends that length as the number.
constexpr Member context[] = {KO_NUM(authentication_failed, context)};
// Guards the overlay described above: a field put in front of user, or a length that moves inside
// KOSTRING, stops the build instead of quietly sending another number.
static_assert(offsetof(Command, info.authentication_failed.context) ==
              offsetof(Command, info.authenticate.user.length));
constexpr Member user[] = {KO_STR(authentication_successful, user)};
constexpr Member securityRequired[] = {KO_NUM(security_required, mode),
                                       KO_NUM(security_required, securePort)};
constexpr Member launchProcess[] = {
    KO_NUM(launch_process, context),    KO_NUM(launch_process, consoleAddress),
    KO_NUM(launch_process, consolePort), KO_STR(launch_process, executable),
    KO_STR(launch_process, arguments),  KO_STR(launch_process, location),
    KO_STRS(launch_process, environment), KO_STRS(launch_process, agents)};
// Also used for CMD_KILL_PROCESS and CMD_PROCESS_EXITED. The offsets are those of
// query_agent_list, so code that fills or reads these commands must find its values at the same
// places.
constexpr Member process[] = {KO_NUM(query_agent_list, context),
                              KO_NUM(query_agent_list, processId)};
// Eight tags share this array, from registering interest to attach, detach and state queries. A
// member added here changes the wire form of each of them; a tag that needs more gets an array of
// its own, as the start monitor tags do.
constexpr Member agent[] = {KO_NUM(register_agent_interest, context),
                            KO_NUM(register_agent_interest, processId),
                            KO_STR(register_agent_interest, agentName)};
constexpr Member startMonitorRemote[] = {
    KO_NUM(start_monitor_remote, context), KO_NUM(start_monitor_remote, processId),
    KO_STR(start_monitor_remote, agentName), KO_NUM(start_monitor_remote, ipAddress),
    KO_NUM(start_monitor_remote, port)};
constexpr Member startMonitorLocal[] = {
    KO_NUM(start_monitor_local, context), KO_NUM(start_monitor_local, processId),
    KO_STR(start_monitor_local, agentName), KO_STR(start_monitor_local, bufferName)};
constexpr Member setNVPair[] = {KO_NUM(set_nv_pair, context), KO_NUM(set_nv_pair, processId),
                                KO_STR(set_nv_pair, agentName), KO_STR(set_nv_pair, type),
                                KO_STR(set_nv_pair, name),      KO_STR(set_nv_pair, value)};
// Serves both the text and the binary custom command. This works because a String member is
// counted, so data may hold zero bytes.
constexpr Member custom[] = {KO_NUM(custom, context), KO_NUM(custom, processId),
                             KO_STR(custom, agentName), KO_STR(custom, data)};
constexpr Member queryPropertyList[] = {
    KO_NUM(query_property_list, context), KO_STR(query_property_list, name),
    KO_STR(query_property_list, type), KO_STR(query_property_list, agentUUID)};
constexpr Member manageFile[] = {KO_NUM(manage_file, context), KO_NUM(manage_file, operation),
                                 KO_STR(manage_file, fileName)};
constexpr Member processLaunched[] = {
    KO_NUM(process_launched, context),    KO_NUM(process_launched, processId),
    KO_STR(process_launched, processUUID), KO_STR(process_launched, executable),
    KO_STR(process_launched, arguments),  KO_STRS(process_launched, environment)};
constexpr Member processList[] = {KO_NUM(process_list, context),
                                  KO_NUMS(process_list, processIds)};
constexpr Member agentList[] = {KO_NUM(agent_list, context), KO_NUM(agent_list, processId),
                                KO_STR(agent_list, processName),
                                KO_STRS(agent_list, agentNames)};
// One shape for CMD_AGENT_ACTIVE, CMD_AGENT_INACTIVE and CMD_AGENT_DETAILS, with the offsets taken
// from agent_active.
constexpr Member agentInfo[] = {KO_NUM(agent_active, context),   KO_NUM(agent_active, processId),
                                KO_STR(agent_active, processUUID), KO_STR(agent_active, agentName),
                                KO_STR(agent_active, agentUUID), KO_STR(agent_active, agentType)};
// The number severity stands between strings, so code that walks a layout must not assume that
// numbers come first.
constexpr Member errorString[] = {KO_NUM(error_string, context),  KO_NUM(error_string, processId),
                                  KO_STR(error_string, agentName), KO_NUM(error_string, severity),
                                  KO_STR(error_string, messageId), KO_STR(error_string, message)};
// Written without a macro because the kind also fixes the order inside each entry. Here an entry
// goes out as name, type, value; in agentConfiguration it is type, name, value. Both use
// KOEntryList, so the wrong kind would still compile but swap name and type on the wire.
constexpr Member propertyList[] = {
    KO_NUM(property_list, context),
    Member{Kind::EntriesNameTypeValue, offsetof(Command, info.property_list.entries)}};
constexpr Member registerAgent[] = {
    KO_NUM(register_agent, context),    KO_NUM(register_agent, processId),
    KO_STR(register_agent, processUUID), KO_STR(register_agent, agentName),
    KO_STR(register_agent, agentUUID),  KO_STR(register_agent, agentType),
    KO_STR(register_agent, extra)};
constexpr Member agentConfiguration[] = {
    KO_NUM(agent_configuration, context),    KO_NUM(agent_configuration, processId),
    KO_STR(agent_configuration, processUUID), KO_STR(agent_configuration, agentName),
    KO_STR(agent_configuration, agentUUID),  KO_STR(agent_configuration, agentType),
    KO_STR(agent_configuration, nodeUUID),
    Member{Kind::EntriesTypeNameValue, offsetof(Command, info.agent_configuration.entries)}};
// Shared by the controller available and unavailable tags, which start directly with the string
// and have no context number in front.
constexpr Member agentName[] = {KO_STR(controller_available, agentName)};
constexpr Member peerMonitor[] = {
    KO_NUM(peer_monitor, context),      KO_NUM(peer_monitor, processId),
    KO_STR(peer_monitor, agentName),    KO_STR(peer_monitor, sourceAddress),
    KO_NUM(peer_monitor, peerProcessId), KO_STR(peer_monitor, peerAgent),
    KO_STR(peer_monitor, peerAddress)};
constexpr Member fileLocation[] = {KO_NUM(file_location, context), KO_NUM(file_location, port),
                                   KO_STR(file_location, name)};

#undef KO_NUM
#undef KO_STR
#undef KO_STRS
#undef KO_NUMS

// Adds a constructor to TagTable without changing it, so the header's type stays a plain
// aggregate.
struct Table : TagTable {

    // N comes from the array's type, so the count cannot drift from the list: process has two
    // members and gives 2. Setting a tag twice keeps the later entry without a warning.
    template <std::size_t N>
    constexpr void set(std::uint32_t tag, const char *name, const Member (&members)[N]) {
        // During constant evaluation a tag above kLastTag is an out-of-range write and fails to
        // compile, so a new highest tag needs kLastTag raised first.
        byTag[tag] = TagLayout{name, members, N};
    }

    // TagTable{} zeroes the slots before they are filled. A tag without a set line therefore keeps
    // a null name, which is what layoutOf tests.
    constexpr Table() : TagTable{} {
        set(CMD_AUTHENTICATE, "CMD_AUTHENTICATE", authenticate);
        set(CMD_AUTHENTICATION_FAILED, "CMD_AUTHENTICATION_FAILED", context);
        set(CMD_AUTHENTICATION_SUCCESSFUL, "CMD_AUTHENTICATION_SUCCESSFUL", user);
        set(CMD_SECURITY_REQUIRED, "CMD_SECURITY_REQUIRED", securityRequired);
        set(CMD_LAUNCH_PROCESS, "CMD_LAUNCH_PROCESS", launchProcess);
        set(CMD_QUERY_PROCESS_LIST, "CMD_QUERY_PROCESS_LIST", context);
        set(CMD_QUERY_AGENT_LIST, "CMD_QUERY_AGENT_LIST", process);
        set(CMD_REGISTER_AGENT_INTEREST, "CMD_REGISTER_AGENT_INTEREST", agent);
        set(CMD_ATTACH_TO_AGENT, "CMD_ATTACH_TO_AGENT", agent);
        set(CMD_DETACH_FROM_AGENT, "CMD_DETACH_FROM_AGENT", agent);
        set(CMD_START_MONITOR_REMOTE, "CMD_START_MONITOR_REMOTE", startMonitorRemote);
        set(CMD_START_MONITOR_LOCAL, "CMD_START_MONITOR_LOCAL", startMonitorLocal);
        set(CMD_STOP_MONITOR, "CMD_STOP_MONITOR", agent);
        set(CMD_SET_NV_PAIR, "CMD_SET_NV_PAIR", setNVPair);
        set(CMD_CUSTOM, "CMD_CUSTOM", custom);
        set(CMD_KILL_PROCESS, "CMD_KILL_PROCESS", process);
        set(CMD_QUERY_AGENT_DETAILS, "CMD_QUERY_AGENT_DETAILS", agent);
        set(CMD_BINARY_CUSTOM, "CMD_BINARY_CUSTOM", custom);
        set(CMD_QUERY_PROPERTY_LIST, "CMD_QUERY_PROPERTY_LIST", queryPropertyList);
        set(CMD_MANAGE_FILE, "CMD_MANAGE_FILE", manageFile);
        set(CMD_PROCESS_LAUNCHED, "CMD_PROCESS_LAUNCHED", processLaunched);
        set(CMD_PROCESS_LIST, "CMD_PROCESS_LIST", processList);
        set(CMD_AGENT_LIST, "CMD_AGENT_LIST", agentList);
        set(CMD_AGENT_ACTIVE, "CMD_AGENT_ACTIVE", agentInfo);
        set(CMD_AGENT_INACTIVE, "CMD_AGENT_INACTIVE", agentInfo);
        set(CMD_ERROR_STRING, "CMD_ERROR_STRING", errorString);
        set(CMD_AGENT_DETAILS, "CMD_AGENT_DETAILS", agentInfo);
        set(CMD_PROCESS_EXITED, "CMD_PROCESS_EXITED", process);
        set(CMD_PROPERTY_LIST, "CMD_PROPERTY_LIST", propertyList);
        set(CMD_QUERY_AGENT_STATE, "CMD_QUERY_AGENT_STATE", agent);
        set(CMD_AGENT_ATTACHED, "CMD_AGENT_ATTACHED", agent);
        set(CMD_AGENT_DETACHED, "CMD_AGENT_DETACHED", agent);
        set(CMD_REGISTER_AGENT, "CMD_REGISTER_AGENT", registerAgent);
        set(CMD_AGENT_CONFIGURATION, "CMD_AGENT_CONFIGURATION", agentConfiguration);
        set(CMD_CONTROLLER_AVAILABLE, "CMD_CONTROLLER_AVAILABLE", agentName);
        set(CMD_CONTROLLER_UNAVAILABLE, "CMD_CONTROLLER_UNAVAILABLE", agentName);
        set(CMD_PEER_MONITOR_REQUEST, "CMD_PEER_MONITOR_REQUEST", peerMonitor);
        set(CMD_PEER_MONITOR_FORWARD, "CMD_PEER_MONITOR_FORWARD", peerMonitor);
        set(CMD_PEER_UNREACHABLE, "CMD_PEER_UNREACHABLE", peerMonitor);
        set(CMD_FILE_LOCATION, "CMD_FILE_LOCATION", fileLocation);
    }
};

}  // namespace

// Copies just the TagTable base out of Table. Being a constant, it is ready before any dynamic
// initialiser runs, and the extern declaration in the header gives it external linkage, which a
// const object would otherwise lack.
constexpr TagTable kTagTable = Table();

}  // namespace ko::message

// The name is a string literal: it lives as long as the program and must not be freed. A tag above
// kLastTag, or one with an empty slot, gives null.
extern "C" KO_EXPORT const char *ko_commandName(uint32_t tag) {
    const ko::message::TagLayout *layout = ko::message::layoutOf(tag);
    return layout != nullptr ? layout->name : nullptr;
}

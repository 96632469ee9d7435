// The JNI natives of RemoteComponentSkeleton: registration, logging,
// messages and peer monitor requests of an agent written in Java.
#include <string>

#include "jni_support.h"
#include "kojni.h"

using namespace skelbind;
using namespace skelbind::jni;

namespace {

// Carries the native calls of a Java skeleton over to the agent table and the binding.
// initializeEngine0 registers an agent and stores its index in the skeleton's mechanism field;
// later calls find the agent again through agentOf and do nothing when there is none. Log text
// goes to writeUnits only while the agent's logging flag is set, whereas error messages, custom
// messages and peer requests go out through the agent's binding. deregister0 undoes the
// registration and deletes the global references that makeRefs took.
JavaRefs makeRefs(JNIEnv *env, jobject skeleton) {
    JavaRefs refs;
    // A local reference would die when the native call returns; the agent needs these for as long
    // as it is registered.
    refs.skeleton = env->NewGlobalRef(skeleton);
    // Resolved here, from a method of the skeleton's class, so they come
    // from its class loader; the command thread could not find them.
    for (auto [name, target] : {std::pair{kCommandElementClass, &refs.commandClass},
                                std::pair{kRemoteEntryClass, &refs.entryClass}}) {
        jclass cls = fndclsid(env, name);
        // A class that cannot be found does not stop the registration. The pending exception has
        // to go before the next JNI call.
        if (cls == nullptr) {
            env->ExceptionClear();
            continue;
        }
        *target = env->NewGlobalRef(cls);
        env->DeleteLocalRef(cls);
    }
    return refs;
}

// Accepts a partly filled or empty JavaRefs, so callers need not know which classes were found or
// whether an earlier skeleton was replaced.
void deleteRefs(JNIEnv *env, const JavaRefs &refs) {
    for (void *ref : {refs.skeleton, refs.commandClass, refs.entryClass})
        if (ref != nullptr) env->DeleteGlobalRef(static_cast<jobject>(ref));
}

// Sends one CMD_CUSTOM or CMD_BINARY_CUSTOM carrying bytes.
void sendCustom(LogAgent *agent, uint32_t tag, const void *bytes, std::size_t count) {
    // Loaded once, so the null check and the later uses see the same pointer even if the agent's
    // binding changes meanwhile.
    KOBindHandle *binding = agent != nullptr ? agent->binding.load() : nullptr;
    if (binding == nullptr) return;
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (message == nullptr) return;
    // The new record is uninitialised, so each member of KOCmdCustom is set below before the
    // message is sent. Both tags share this layout, which is why info.custom also serves
    // CMD_BINARY_CUSTOM.
    if (Command *command = ko_addCommandToMessage(message, nullptr); command != nullptr) {
        command->tag = tag;
        KOCmdCustom &custom = command->info.custom;
        custom.context = 0;
        custom.processId = kobind_getProcessId();
        ko_copyKOSTRING(&custom.agentName, &binding->agentName);
        ko_createKOSTRING3(&custom.data, bytes, static_cast<uint32_t>(count));
        (void)kobind_sendMessage(binding, message);
    }
    // Deep destruction also frees the command with its copied agent name and data, and it runs
    // whether or not a command could be added.
    ko_destroyMessage(message, 1);
}

// arrayBytes checks offset and length against the array; a range outside it sends nothing.
void sendArray(JNIEnv *env, jobject self, uint32_t tag, jbyteArray data, jint offset, jint length) {
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr) return;
    if (const unsigned char *bytes = arrayBytes(env, data, offset, length); bytes != nullptr)
        sendCustom(agent, tag, bytes, static_cast<std::size_t>(length));
}

void peerRequest(JNIEnv *env, jobject self, jbyteArray address, bool withProcess, jlong processId,
                 jstring agentName) {
    LogAgent *agent = agentOf(env, self);
    KOBindHandle *binding = agent != nullptr ? agent->binding.load() : nullptr;
    if (binding == nullptr || address == nullptr || agentName == nullptr) return;
    jsize count = env->GetArrayLength(address);
    // The peer record holds the length in a uint8_t, so 255 is the largest count that fits; 256
    // would become 0.
    if (count <= 0 || count > 255) return;
    const unsigned char *bytes = arrayBytes(env, address, 0, count);
    // Copied out of the thread's shared buffer, which the next conversion may overwrite. The
    // explicit count keeps zero bytes, as in 10, 0, 0, 1. The string must outlive the request
    // because peer points into it.
    std::string addressBytes(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
    KOBindPeerAddress peer{static_cast<uint8_t>(count), reinterpret_cast<const unsigned char *>(addressBytes.data())};
    KOSTRING *target = ko_createKOSTRING2(narrow(env, agentName).c_str());
    if (target == nullptr) return;
    // Only the low 32 bits of the Java long are passed on: 4294967297 (0x100000001) becomes 1.
    if (withProcess)
        kobind_requestPeerMonitor(binding, &peer, static_cast<uint32_t>(processId & 0xFFFFFFFF), target, 0);
    else
        kobind_requestPeerMonitor2(binding, &peer, target, 0);
}

}  // namespace

// JNI finds these functions by name, so the package and class must match the Java side exactly.
// Overloads append two underscores and the mangled parameter types, where _2 stands for a
// semicolon and _3 for an opening bracket: __Ljava_lang_String_2_3BII is (String, byte[], int,
// int).
#define SKELETON(name) Java_org_vantor_quillet_internal_execution_remote_RemoteComponentSkeleton_##name

extern "C" {

KO_EXPORT void JNICALL SKELETON(initializeEngine0)(JNIEnv *env, jobject self, jstring name, jstring type) {
    // A second call on a registered skeleton returns here, so its references and index are not
    // taken twice.
    if (name == nullptr || type == nullptr || isRegistered(env, self)) return;
    setRegistered(env, self, true);
    JavaVM *vm = nullptr;
    // Stored before registerAgent runs, so g_vm is already set when javaCommandHandler is handed
    // over.
    if (g_vm.load() == nullptr && env->GetJavaVM(&vm) == JNI_OK) g_vm.store(vm);
    JavaRefs refs = makeRefs(env, self);
    Registration registration =
        registerAgent(narrow(env, name).c_str(), narrow(env, type).c_str(), true, refs, javaCommandHandler);
    // With no agent to keep them, the new references are still owned here, and the flag goes back
    // to false so that Java can try again.
    if (registration.agent == nullptr) {
        deleteRefs(env, refs);
        setRegistered(env, self, false);
        return;
    }
    // The skeleton registered before under this name no longer hears the
    // agent's commands; its old binding's listener has ended.
    deleteRefs(env, registration.replaced);
    // From here on agentOf finds the agent for this skeleton.
    setMechanism(env, self, registration.index);
    KOBindHandle *binding = registration.agent->binding.load();
    if (binding == nullptr) return;
    // The UUID is passed to Java last; if the string cannot be made, the agent stays registered
    // and only setAgentUUID is left out.
    jstring uuid = getnewstrutf(env, binding->agentUUID.data != nullptr ? binding->agentUUID.data : "");
    if (uuid == nullptr) {
        env->ExceptionClear();
        return;
    }
    callVoid(env, self, "setAgentUUID", "(Ljava/lang/String;)V", uuid);
    env->DeleteLocalRef(uuid);
}

KO_EXPORT void JNICALL SKELETON(deregister0)(JNIEnv *env, jobject self) {
    if (!isRegistered(env, self)) return;
    // Must come before setMechanism stores -1, since the agent is looked up through that field.
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr) return;
    JavaRefs refs;
    {
        // The references are moved out under the lock and an empty JavaRefs is left behind, so
        // whoever takes the lock next no longer finds them. They are deleted only after the agent
        // has been deregistered.
        std::lock_guard<std::mutex> lock(agent->javaLock);
        refs = agent->java;
        agent->java = JavaRefs{};
    }
    logAgent_deregisterAgent(agent);
    setRegistered(env, self, false);
    setMechanism(env, self, -1);
    deleteRefs(env, refs);
}

KO_EXPORT void JNICALL SKELETON(logErrorMessage)(JNIEnv *env, jobject self, jstring message, jstring messageId,
                                                 jint severity) {
    LogAgent *agent = agentOf(env, self);
    KOBindHandle *binding = agent != nullptr ? agent->binding.load() : nullptr;
    if (binding == nullptr) return;
    // Severities 1 to 4 pass unchanged and others become 0: 3 stays 3, while 5 and -1 give 0.
    uint32_t level = severity >= 1 && severity <= 4 ? static_cast<uint32_t>(severity) : 0;
    kobind_logMessage(binding, level, narrow(env, messageId).c_str(), narrow(env, message).c_str());
}

// logMessage0(String, String): the text's UTF-16 units.
KO_EXPORT void JNICALL SKELETON(logMessage0__Ljava_lang_String_2Ljava_lang_String_2)(JNIEnv *env, jobject self,
                                                                                     jstring, jstring text) {
    LogAgent *agent = agentOf(env, self);
    // The logging flag is tested before the text is converted, so a call costs little while nobody
    // monitors.
    if (agent == nullptr || text == nullptr || !agent->logging.load()) return;
    std::size_t bytes = 0;
    // units points into the thread's buffer and must be used up before another conversion on this
    // thread.
    const unsigned char *units = utf16Units(env, text, &bytes);
    (void)writeUnits(*agent, KOTRANSPORT_UTF16, units, bytes);
}

// logMessage0(String, byte[], int, int): the first length bytes.
KO_EXPORT void JNICALL SKELETON(logMessage0__Ljava_lang_String_2_3BII)(JNIEnv *env, jobject self, jstring,
                                                                       jbyteArray data, jint, jint length) {
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr || !agent->logging.load()) return;
    if (const unsigned char *bytes = arrayBytes(env, data, 0, length); bytes != nullptr)
        (void)writeUnits(*agent, KOTRANSPORT_BYTES, bytes, static_cast<std::size_t>(length));
}

KO_EXPORT void JNICALL SKELETON(logMessageUTF80)(JNIEnv *env, jobject self, jstring text) {
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr || text == nullptr || !agent->logging.load()) return;
    // narrow yields one byte per UTF-16 unit, so the result goes out as KOTRANSPORT_BYTES;
    // logMessageUTF81 hands on the array's bytes unchanged as KOTRANSPORT_UTF8.
    std::string bytes = narrow(env, text);
    (void)writeUnits(*agent, KOTRANSPORT_BYTES, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

KO_EXPORT void JNICALL SKELETON(logMessageUTF81)(JNIEnv *env, jobject self, jbyteArray data) {
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr || data == nullptr || !agent->logging.load()) return;
    jsize length = env->GetArrayLength(data);
    if (const unsigned char *bytes = arrayBytes(env, data, 0, length); bytes != nullptr)
        (void)writeUnits(*agent, KOTRANSPORT_UTF8, bytes, static_cast<std::size_t>(length));
}

// sendMessage0(String, long): CMD_CUSTOM with the 8-bit text.
KO_EXPORT void JNICALL SKELETON(sendMessage0__Ljava_lang_String_2J)(JNIEnv *env, jobject self, jstring text, jlong) {
    LogAgent *agent = agentOf(env, self);
    if (agent == nullptr || text == nullptr) return;
    std::string bytes = narrow(env, text);
    sendCustom(agent, CMD_CUSTOM, bytes.data(), bytes.size());
}

// sendMessage0(byte[], int, int, long): CMD_CUSTOM with data[offset, offset + length).
KO_EXPORT void JNICALL SKELETON(sendMessage0___3BIIJ)(JNIEnv *env, jobject self, jbyteArray data, jint offset,
                                                      jint length, jlong) {
    sendArray(env, self, CMD_CUSTOM, data, offset, length);
}

KO_EXPORT void JNICALL SKELETON(sendMessageBinary0)(JNIEnv *env, jobject self, jbyteArray data, jint offset,
                                                    jint length, jlong) {
    // Differs from the byte array form of sendMessage0 only in the tag.
    sendArray(env, self, CMD_BINARY_CUSTOM, data, offset, length);
}

// requestMonitorThroughPeer0(byte[], long, String)
KO_EXPORT void JNICALL SKELETON(requestMonitorThroughPeer0___3BJLjava_lang_String_2)(JNIEnv *env, jobject self,
                                                                                    jbyteArray address,
                                                                                    jlong processId, jstring agent) {
    peerRequest(env, self, address, true, processId, agent);
}

// requestMonitorThroughPeer0(byte[], String)
KO_EXPORT void JNICALL SKELETON(requestMonitorThroughPeer0___3BLjava_lang_String_2)(JNIEnv *env, jobject self,
                                                                                   jbyteArray address, jstring agent) {
    // The 0 is not sent as a process id: with withProcess false, peerRequest takes the call that
    // has no such argument.
    peerRequest(env, self, address, false, 0, agent);
}

}  // extern "C"

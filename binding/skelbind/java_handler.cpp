// The command handler of agents written in Java: runs on kobind's listener
// thread, attaches it to the JavaVM for the command, and turns each
// controller command into calls of the skeleton object.
#include <string>

#include "jni_support.h"
#include "kojni.h"

namespace skelbind {

namespace {

using namespace jni;

// Dotted names, since they are passed as text to a Java method; the JNI signatures below need the
// slashed form.
constexpr const char *kSetNVPairCommand = "org.vantor.quillet.internal.execution.local.common.SetNVPairCommand";
constexpr const char *kCustomCommand = "org.vantor.quillet.internal.execution.local.common.CustomCommand";
constexpr const char *kBinaryCustomCommand = "org.vantor.quillet.internal.execution.local.common.BinaryCustomCommand";
constexpr const char *kConfigurationEntry = "org.vantor.quillet.internal.execution.local.control.AgentConfigurationEntry";
constexpr const char *kStringSetter = "(Ljava/lang/String;)V";

// What one command works with. The references belong to the local frame that javaCommandHandler
// pushes, so a Context must not outlive that call or move to another thread.
struct Context {
    JNIEnv *env;
    LogAgent &agent;
    jobject skeleton;      // local reference
    jclass commandClass;   // may be null
    jclass entryClass;     // may be null
};

// Most JNI calls are not allowed while an exception is pending, so whatever the Java side throws
// is dropped here before the next call.
void clear(JNIEnv *env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// skeleton.createObjectInContextOfClassLoader(className), or null.
jobject createObject(Context &c, const char *className) {
    jmethodID create = method(c.env, c.skeleton, "createObjectInContextOfClassLoader",
                              "(Ljava/lang/String;)Ljava/lang/Object;");
    if (create == nullptr) return nullptr;
    jstring name = getnewstrutf(c.env, className);
    if (name == nullptr) {
        clear(c.env);
        return nullptr;
    }
    jobject object = c.env->CallObjectMethod(c.skeleton, create, name);
    clear(c.env);
    c.env->DeleteLocalRef(name);
    return object;
}

// Calls setType, setName and setValue when the object has all three.
bool setTypeNameValue(Context &c, jobject object, const KOSTRING &type, const KOSTRING &name, const KOSTRING &value) {
    // All three are looked up before any is called, so an object lacking one is left untouched.
    jmethodID setters[] = {method(c.env, object, "setType", kStringSetter), method(c.env, object, "setName", kStringSetter),
                           method(c.env, object, "setValue", kStringSetter)};
    if (setters[0] == nullptr || setters[1] == nullptr || setters[2] == nullptr) return false;
    const KOSTRING *texts[] = {&type, &name, &value};
    for (int i = 0; i < 3; ++i) {
        jstring text = javaText(c.env, *texts[i]);
        c.env->CallVoidMethod(object, setters[i], text);
        // A setter that throws does not stop the ones after it, and the result is still true: it
        // says that the setters exist, not that they succeeded.
        clear(c.env);
        if (text != nullptr) c.env->DeleteLocalRef(text);
    }
    return true;
}

// incomingCommand(command), when the object really is a CommandElement.
void deliver(Context &c, jobject command) {
    // Without the class reference nothing can be checked, so the command is dropped rather than
    // passed to a method that expects another type.
    if (command == nullptr || c.commandClass == nullptr || !c.env->IsInstanceOf(command, c.commandClass)) return;
    callVoid(c.env, c.skeleton, "incomingCommand",
             "(Lorg/vantor/quillet/internal/execution/local/common/CommandElement;)V", command);
}

void setNVPair(Context &c, const KOCmdSetNVPair &pair) {
    jobject command = createObject(c, kSetNVPairCommand);
    if (command == nullptr) return;
    if (setTypeNameValue(c, command, pair.type, pair.name, pair.value)) deliver(c, command);
    c.env->DeleteLocalRef(command);
}

// Serves both the text and the binary command, which differ here only in the class created; the
// data goes over as raw bytes in either case.
void custom(Context &c, const char *className, const KOSTRING &data) {
    jobject command = createObject(c, className);
    if (command == nullptr) return;
    jmethodID setData = method(c.env, command, "setData", "([B)V");
    // Null data counts as empty: setData still gets an array, of length 0, and the command is
    // delivered.
    jsize length = data.data != nullptr ? static_cast<jsize>(data.length) : 0;
    jbyteArray bytes = setData != nullptr ? c.env->NewByteArray(length) : nullptr;
    if (bytes != nullptr) {
        if (length > 0) c.env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte *>(data.data));
        c.env->CallVoidMethod(command, setData, bytes);
        clear(c.env);
        deliver(c, command);
        c.env->DeleteLocalRef(bytes);
    }
    // Also reached when NewByteArray failed, which leaves an OutOfMemoryError pending.
    clear(c.env);
    c.env->DeleteLocalRef(command);
}

// The order matters to the skeleton: first the two ids, then the configuration entries, and
// agentControllerActive last, when everything before it has been handed over. An entry that cannot
// be created or filled is skipped, and the call at the end is made even when there are no entries.
void controllerAvailable(Context &c) {
    KOBindHandle *binding = c.agent.binding.load();
    if (binding == nullptr) return;
    for (auto [setter, id] : {std::pair{"setNodeUUID", &binding->agentUUID}, std::pair{"setJVMUUID", &binding->processUUID}}) {
        jstring text = getnewstrutf(c.env, id->data != nullptr ? id->data : "");
        clear(c.env);
        if (text == nullptr) continue;
        callVoid(c.env, c.skeleton, setter, kStringSetter, text);
        c.env->DeleteLocalRef(text);
    }
    for (KOBindConfigEntry *entry = kobind_getConfiguration(binding); entry != nullptr; entry = entry->next) {
        jobject object = createObject(c, kConfigurationEntry);
        if (object == nullptr) continue;
        // The entry is handed over typed as the remote package's class, of
        // which the one created is a subclass.
        if (setTypeNameValue(c, object, entry->type, entry->name, entry->value) && c.entryClass != nullptr &&
            c.env->IsInstanceOf(object, c.entryClass))
            callVoid(c.env, c.skeleton, "addEntryToDefaultConfiguration",
                     "(Lorg/vantor/quillet/internal/execution/remote/AgentConfigurationEntry;)V", object);
        c.env->DeleteLocalRef(object);
    }
    clear(c.env);
    callVoid(c.env, c.skeleton, "agentControllerActive", "()V");
}

void act(Context &c, const Command &command) {
    switch (command.tag) {
    case CMD_DETACH_FROM_AGENT:
        callVoid(c.env, c.skeleton, "remoteClientExited", "()V");
        break;
    case CMD_START_MONITOR_REMOTE: {
        // The method is looked up before connecting, so a skeleton that could not be told about
        // logging never gets a channel. An agent that is logging already keeps its channel and is
        // not told again.
        if (c.agent.logging.load() || method(c.env, c.skeleton, "setLogging", "(Z)V") == nullptr) break;
        const KOCmdStartMonitorRemote &start = command.info.start_monitor_remote;
        // Logging is on before the skeleton hears of it, so what it logs
        // from setLogging on is sent.
        if (attachSocket(c.agent, start.ipAddress, static_cast<uint16_t>(start.port)))
            callVoid(c.env, c.skeleton, "setLogging", "(Z)V", JNI_TRUE);
        break;
    }
    case CMD_START_MONITOR_LOCAL: {
        const KOSTRING &buffer = command.info.start_monitor_local.bufferName;
        // Read before attachRing, which also returns true when it keeps the channel or moves to
        // another one. The skeleton hears only of the change from off to on: an agent moved from
        // one buffer to another gets no second setLogging(true).
        bool wasLogging = c.agent.logging.load();
        if (attachRing(c.agent, buffer.data != nullptr ? std::string(buffer.data, buffer.length) : std::string()) &&
            !wasLogging)
            callVoid(c.env, c.skeleton, "setLogging", "(Z)V", JNI_TRUE);
        break;
    }
    case CMD_STOP_MONITOR:
        if (!c.agent.logging.load()) break;
        // Told before the channel closes, so what the skeleton logs during this call is still
        // written; after closeChannel, writeUnits would drop it.
        callVoid(c.env, c.skeleton, "setLogging", "(Z)V", JNI_FALSE);
        closeChannel(c.agent);
        break;
    case CMD_SET_NV_PAIR:
        setNVPair(c, command.info.set_nv_pair);
        break;
    case CMD_CUSTOM:
        custom(c, kCustomCommand, command.info.custom.data);
        break;
    case CMD_BINARY_CUSTOM:
        custom(c, kBinaryCustomCommand, command.info.binary_custom.data);
        break;
    case CMD_CONTROLLER_AVAILABLE:
        controllerAvailable(c);
        break;
    case CMD_CONTROLLER_UNAVAILABLE:
        callVoid(c.env, c.skeleton, "agentControllerInactive", "()V");
        break;
    case CMD_PEER_UNREACHABLE:
        callVoid(c.env, c.skeleton, "peerUnreachable", "()V");
        break;
    default:
        break;
    }
}

}  // namespace

// Returns 0 on every path, including commands that are dropped because there is no JavaVM, no
// agent name or no registered agent of that name.
int javaCommandHandler(Command *command) {
    JavaVM *vm = g_vm.load();
    if (command == nullptr || vm == nullptr) return 0;
    JNIEnv *env = nullptr;
    bool attached = false;
    // Fails when this thread is not attached yet. Only a thread attached here is detached at the
    // end; one that came in attached may have Java frames below this call and must stay so.
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
        char threadName[] = "quillet-agent-commands";
        JavaVMAttachArgs args{JNI_VERSION_1_6, threadName, nullptr};
        // A daemon thread: it must not keep the Java program from ending.
        if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &args) != JNI_OK) return 0;
        attached = true;
    }
    const KOSTRING *name = commandAgentName(*command);
    LogAgent *agent = name != nullptr ? findAgent(*name) : nullptr;
    // The frame frees every local reference made during the command at once. On a thread that
    // stays attached and never returns to Java they would otherwise pile up from command to
    // command.
    if (agent != nullptr && env->PushLocalFrame(64) == JNI_OK) {
        Context c{env, *agent, nullptr, nullptr, nullptr};
        {
            // registerAgent may replace these references at any time, so local ones are taken
            // under the lock and keep the objects alive for this command. The lock is released
            // before act runs: Java code called from there may register the same name again, which
            // takes javaLock, and would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(agent->javaLock);
            const JavaRefs &refs = agent->java;
            if (refs.skeleton != nullptr) c.skeleton = env->NewLocalRef(static_cast<jobject>(refs.skeleton));
            if (refs.commandClass != nullptr)
                c.commandClass = static_cast<jclass>(env->NewLocalRef(static_cast<jobject>(refs.commandClass)));
            if (refs.entryClass != nullptr)
                c.entryClass = static_cast<jclass>(env->NewLocalRef(static_cast<jobject>(refs.entryClass)));
        }
        // No skeleton reference means there is nobody to call, so the command is ignored.
        if (c.skeleton != nullptr) act(c, *command);
        clear(env);
        env->PopLocalFrame(nullptr);
    }
    // A failed PushLocalFrame leaves an exception pending outside the block above; it is cleared
    // before the thread detaches or goes back to its caller.
    clear(env);
    if (attached) vm->DetachCurrentThread();
    return 0;
}

}  // namespace skelbind

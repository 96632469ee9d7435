// The two Java servers the daemon hosts in its VM: the secure server (TLS
// clients handed to the daemon through createClient0) and the file server
// (file transfer on filePort). Each runs on a thread of its own that spends
// its life inside the server's run method.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "daemon.h"
#include "java_vm.h"

// Builds the two server objects through JNI and blocks a thread in each one's run.
// startSecureServer and startFileServer hand a job to runJavaJob. The job looks up the classes,
// creates the server, publishes a global reference to it, fills a parameter object from g_config
// through setters, and ends in initAndRun. Other threads reach the server through javaServerObject
// and wait for its end with waitForJavaServerRun, which shares a mutex, a condition variable and
// two flags with the server threads. g_config must be filled in before either start, since the
// jobs read it on their own threads.
#define KO_MODULE "java"

namespace {

// Class names use the slash form FindClass needs. GetMethodID matches signatures exactly, so the
// init signatures name the interface that init declares, not the class of the object passed.
constexpr const char *kSecureParametersClass = "org/vantor/quillet/internal/collection/framework/SecureServer";
constexpr const char *kSecureServerClass = "org/vantor/quillet/execution/security/SecureServer";
constexpr const char *kSecureInitSignature = "(Lorg/vantor/quillet/execution/security/ISecureServerParameters;)V";
constexpr const char *kFileParametersClass = "org/vantor/quillet/internal/collection/framework/FileServerParametersImpl";
constexpr const char *kFileServerClass = "org/vantor/quillet/internal/execution/file/FileServer";
constexpr const char *kFileInitSignature = "(Lorg/vantor/quillet/internal/execution/file/IFileServerParameters;)V";

// Global references, null until the server's thread has created its object.
jobject g_secureServer = nullptr;
jobject g_fileServer = nullptr;

std::mutex g_runMutex;
std::condition_variable g_runChanged;
// Index 0 is the secure server, 1 the file server. Guarded by g_runMutex. A flag goes from false
// to true once and is never reset, so a wait that begins after the end returns at once.
bool g_runEnded[2] = {false, false};

// Returns a local reference, or null. A failed lookup leaves a Java exception pending, and most
// JNI calls are not allowed in that state, so it is cleared here and callers need only test for
// null.
jclass findClass(JNIEnv *env, const std::string &name) {
    jclass type = env->FindClass(name.c_str());
    if (type == nullptr) env->ExceptionClear();
    return type;
}

jmethodID findMethod(JNIEnv *env, jclass type, const char *name, const char *signature) {
    jmethodID method = env->GetMethodID(type, name, signature);
    if (method == nullptr) env->ExceptionClear();
    return method;
}

// Calls a setter taking one argument; a missing method is logged and
// skipped.
template <typename Argument>
void callSetter(JNIEnv *env, jclass type, jobject object, const char *name, const char *signature, Argument value) {
    jmethodID method = findMethod(env, type, name, signature);
    if (method == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method %s", name);
        return;
    }
    // The value travels through C varargs, unchecked against the signature, so callers cast it to
    // the JNI type the signature names: jint for I, jboolean for Z, jobject for a reference.
    env->CallVoidMethod(object, method, value);
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// When the Java string cannot be made, the setter is still called, with null. The local reference
// is dropped here because the thread goes on into run, and its local references would otherwise
// last as long as the server.
void setString(JNIEnv *env, jclass type, jobject object, const char *name, const KOSTRING &value) {
    jstring string = javaString(env, text(value));
    callSetter(env, type, object, name, "(Ljava/lang/String;)V", static_cast<jobject>(string));
    if (string != nullptr) env->DeleteLocalRef(string);
}

// setCipherSuites / setProtocols with the configured list, in order. An
// element that cannot be stored ends the filling; the setter gets the array
// as filled so far.
void setList(JNIEnv *env, jclass type, jobject object, jclass stringClass, const char *name,
             const KOStringList &list) {
    // The array gets its full length up front with null elements. With three entries whose second
    // is null, element 0 is set, the loop stops at 1, and the setter receives length 3 with nulls
    // at 1 and 2.
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(list.count), stringClass, nullptr);
    if (array == nullptr) {
        env->ExceptionClear();
        return;
    }
    for (uint32_t i = 0; i < list.count; ++i) {
        jstring element = list.data[i] != nullptr ? javaString(env, text(*list.data[i])) : nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
        if (element != nullptr) env->DeleteLocalRef(element);
        if (env->ExceptionCheck() || element == nullptr) {
            env->ExceptionClear();
            KO_LOG(KO_LOG_SEVERE, "Java exception occurred setting object array element");
            break;
        }
    }
    callSetter(env, type, object, name, "([Ljava/lang/String;)V", static_cast<jobject>(array));
    env->DeleteLocalRef(array);
}

void runEnded(bool secure) {
    std::lock_guard<std::mutex> lock(g_runMutex);
    // Set under the mutex so that a waiter cannot test the flag and then miss the notification.
    // Both servers share one condition variable, hence notify_all.
    g_runEnded[secure ? 0 : 1] = true;
    g_runChanged.notify_all();
}

// Calls the server's init with the parameters and then its run.
void initAndRun(JNIEnv *env, jclass serverClass, jobject server, jobject parameters, const char *initSignature,
                bool secure) {
    jmethodID init = findMethod(env, serverClass, "init", initSignature);
    if (init == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method init");
        return;
    }
    // An exception from init is printed and cleared, and run is still called afterwards.
    env->CallVoidMethod(server, init, parameters);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        KO_LOG(KO_LOG_SEVERE, "Exception in init()");
    }
    jmethodID run = findMethod(env, serverClass, "run", "()V");
    if (run == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method run");
        return;
    }
    // Blocks for as long as the server runs. Returning and throwing both count as the end, so both
    // reach runEnded.
    env->CallVoidMethod(server, run);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    runEnded(secure);
}

void secureServer(JavaJob &job) {
    JNIEnv *env = job.env;
    const SecurityConfiguration *security = g_config->security;
    if (security == nullptr) return;
    // Only a probe that the configured class can be loaded: the reference is dropped again, and
    // the server gets the name as text further down. javaClassName turns a.b.C into a/b/C for the
    // lookup.
    jclass provider = findClass(env, javaClassName(text(security->provider)));
    if (provider == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not find the security provider class %s. Server will not be secure.",
               text(security->provider));
        return;
    }
    env->DeleteLocalRef(provider);
    jclass manager = findClass(env, javaClassName(text(security->keystoreManager)));
    if (manager == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not find the keystore manager class %s. Server will not be secure.",
               text(security->keystoreManager));
        return;
    }
    env->DeleteLocalRef(manager);

    jclass parametersClass = findClass(env, kSecureParametersClass);
    jclass stringClass = findClass(env, "java/lang/String");
    jclass serverClass = findClass(env, kSecureServerClass);
    if (parametersClass == nullptr || stringClass == nullptr || serverClass == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not find a java class. Server will not be secure.");
        return;
    }
    // AllocObject runs no constructor, so fields hold Java's default values until the setters fill
    // them.
    jobject parameters = env->AllocObject(parametersClass);
    if (parameters == nullptr) {
        env->ExceptionClear();
        KO_LOG(KO_LOG_SEVERE, "Could not allocate object of class %s", kSecureParametersClass);
        return;
    }
    jobject server = env->AllocObject(serverClass);
    if (server == nullptr) {
        env->ExceptionClear();
        KO_LOG(KO_LOG_SEVERE, "Could not allocate object of class %s", kSecureServerClass);
        return;
    }
    // A local reference is valid only on this thread, so other threads need a global one. It is
    // published before init and run, so a non-null object does not mean the server is running yet.
    g_secureServer = env->NewGlobalRef(server);

    callSetter(env, parametersClass, parameters, "setClientAuthenticationRequired", "(Z)V",
               static_cast<jboolean>(security->clientAuthenticate != 0 ? JNI_TRUE : JNI_FALSE));
    callSetter(env, parametersClass, parameters, "setPort", "(I)V", static_cast<jint>(g_config->securedPort));
    setString(env, parametersClass, parameters, "setKeystoreFile", security->keystore);
    setString(env, parametersClass, parameters, "setKeystorePassword", security->keystorePassword);
    // Only one list is passed on: protocols are used only when no cipher suites are configured.
    if (security->cipherSuites.count > 0)
        setList(env, parametersClass, parameters, stringClass, "setCipherSuites", security->cipherSuites);
    else if (security->protocols.count > 0)
        setList(env, parametersClass, parameters, stringClass, "setProtocols", security->protocols);
    setString(env, parametersClass, parameters, "setSecurityProvider", security->provider);
    setString(env, parametersClass, parameters, "setKeystoreManager", security->keystoreManager);

    initAndRun(env, serverClass, server, parameters, kSecureInitSignature, true);
}

void fileServer(JavaJob &job) {
    JNIEnv *env = job.env;
    jclass serverClass = findClass(env, kFileServerClass);
    if (serverClass == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not find the file server class");
        return;
    }
    jclass parametersClass = findClass(env, kFileParametersClass);
    if (parametersClass == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not find the file server parameters class");
        return;
    }
    jmethodID constructor = findMethod(env, serverClass, "<init>", "()V");
    if (constructor == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method file server constructor");
        return;
    }
    // Unlike the secure server, this object is created through its no-argument constructor.
    jobject server = env->NewObject(serverClass, constructor);
    if (server == nullptr) {
        env->ExceptionClear();
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method file server constructor");
        return;
    }
    g_fileServer = env->NewGlobalRef(server);
    jobject parameters = env->AllocObject(parametersClass);
    if (parameters == nullptr) {
        env->ExceptionClear();
        KO_LOG(KO_LOG_SEVERE, "Could not allocate object for file server parameters class ");
        return;
    }
    callSetter(env, parametersClass, parameters, "setPort", "(I)V", static_cast<jint>(g_config->filePort));
    // The directory files are transferred to and from: the one whose plain
    // files CMD_MANAGE_FILE deletes.
    if (jmethodID setDirectory = findMethod(env, parametersClass, "setFileTransferDirectory", "(Ljava/lang/String;)V")) {
        jstring directory = javaString(env, fileTransferDirectory().c_str());
        env->CallVoidMethod(parameters, setDirectory, directory);
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (directory != nullptr) env->DeleteLocalRef(directory);
    }
    initAndRun(env, serverClass, server, parameters, kFileInitSignature, false);
}

}  // namespace

// Returns the variable itself by reference, so a caller can also replace or clear it.
jobject &javaServerObject(bool secure) { return secure ? g_secureServer : g_fileServer; }

// True once run has ended, false when the time passes first. The predicate keeps spurious wake-ups
// and the other server's end from finishing the wait early.
bool waitForJavaServerRun(bool secure, int milliseconds) {
    std::unique_lock<std::mutex> lock(g_runMutex);
    return g_runChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [secure] { return g_runEnded[secure ? 0 : 1]; });
}

// 0 means only that the thread was created. Failures inside the job, such as a class not found,
// are logged there and do not come back to the caller.
int startSecureServer() {
    unsigned long thread = 0;
    if (runJavaJob(secureServer, true, &thread) != 0) return -1;
    KO_LOG(KO_LOG_DEBUG, "Secure server thread created, tid = %lu", thread);
    return 0;
}

int startFileServer() {
    unsigned long thread = 0;
    if (runJavaJob(fileServer, true, &thread) != 0) return -1;
    KO_LOG(KO_LOG_DEBUG, "File server thread created, tid = %lu", thread);
    return 0;
}

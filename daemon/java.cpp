// Embedded Java virtual machine host: creating the VM from the configured
// library, running work in it, the createClient0 native through which the
// secure server hands the daemon its connections, and the I/O of those
// Java-socket connections (medium 5).
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon.h"
#include "java_vm.h"

// Hosts a Java VM inside the daemon and bridges connections between C++ and Java.
// createJavaVirtualMachine must succeed first, since everything else reaches the VM through
// javaVm() and gives up when that is null. registerCreateClient then binds createClient0, which
// Java calls with a handler object; the handler becomes a Connection whose handle is a global
// reference. The javaSocket functions turn that handle back into the object and call its methods
// by name, each under a VmAttachment that lends the calling thread a JNIEnv. Pending Java
// exceptions are cleared and become plain return values.
#define KO_MODULE "java"

namespace {

constexpr std::size_t kJavaThreadStack = 8u * 1024u * 1024u;
// Class names are in the slash form that FindClass expects, not the dotted form of Java source.
constexpr const char *kConnectionHandlerClass = "org/vantor/quillet/internal/collection/framework/ConnectionHandlerImpl";
constexpr const char *kClientHandlerInterface = "org/vantor/quillet/execution/security/IClientHandler";

// Guards g_vm, which is read from many threads through javaVm(). It is held just for the pointer
// access, not while the VM is being created or used.
std::mutex g_vmMutex;
// Null until creation has fully succeeded, so a non-null value means threads can attach. Nothing
// here resets it.
JavaVM *g_vm = nullptr;
JNIEnv *g_creatorEnv = nullptr;  // the creating thread's environment

using CreateJavaVm = jint (*)(JavaVM **, void **, void *);

// Runs function on a new thread with an 8 MB stack, detached; its id in
// *threadId. false when no thread can be started.
bool startLargeStackThread(std::function<void()> function, pthread_t *threadId, bool joinable) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kJavaThreadStack);
    if (!joinable) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The function moves to the heap because this call can return before the new thread has read
    // its argument. Once pthread_create succeeds the thread owns it; until then it must be deleted
    // here.
    auto *task = new (std::nothrow) std::function<void()>(std::move(function));
    if (task == nullptr) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
            // Takes ownership first, so the function and its captures are destroyed when the
            // thread's work ends.
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()> *>(argument));
            (*run)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete task;
        return false;
    }
    if (threadId != nullptr) *threadId = thread;
    return true;
}

// The CLASSPATH value, read into a buffer that starts at 1024 bytes and
// doubles until the value fits. false when memory runs out.
bool readClassPath(std::string *value) {
    std::vector<char> buffer;
    uint32_t size = 1024;
    for (;;) {
        try {
            buffer.assign(size, '\0');
        } catch (const std::bad_alloc &) {
            return false;
        }
        uint32_t got = ko_getEnvironmentVariable("CLASSPATH", buffer.data(), size);
        // A result below the buffer size is taken as the complete length. For a value of 1500
        // characters the first pass with 1024 is rejected, and the second with 2048 is accepted
        // and copies 1500 characters.
        if (got < size) {
            value->assign(buffer.data(), got);
            return true;
        }
        // Stops the doubling before uint32_t wraps: 0x40000000 may still double to 0x80000000, but
        // doubling that would give 0.
        if (size > 0x40000000u) return false;
        size *= 2;
    }
}

// Looks the method up on the object's runtime class, so any handler class with a matching name and
// signature works. Returns null when there is none, with the exception cleared, because most JNI
// calls are not allowed while one is pending.
jmethodID methodOf(JNIEnv *env, jobject object, const char *name, const char *signature) {
    jclass type = env->GetObjectClass(object);
    if (type == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    jmethodID method = env->GetMethodID(type, name, signature);
    env->DeleteLocalRef(type);
    if (method == nullptr) env->ExceptionClear();
    return method;
}

// The handle is the global reference stored by createClient0, and it becomes 0, hence a null
// object, after javaSocketClose.
jobject javaObject(const Connection *connection) { return reinterpret_cast<jobject>(connection->handle); }

}  // namespace

/* ------------------------------------------------------------ the VM */

JavaVM *javaVm() {
    std::lock_guard<std::mutex> lock(g_vmMutex);
    return g_vm;
}

// Reuses the environment of a thread that is already attached and attaches it only when GetEnv
// reports it detached. Callers must test env() for null, since there may be no VM or the attach
// may fail.
VmAttachment::VmAttachment() {
    JavaVM *vm = javaVm();
    if (vm == nullptr) return;
    void *env = nullptr;
    jint state = vm->GetEnv(&env, JNI_VERSION_1_2);
    if (state == JNI_OK) {
        env_ = static_cast<JNIEnv *>(env);
        return;
    }
    if (state != JNI_EDETACHED) return;
    if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
    env_ = static_cast<JNIEnv *>(env);
    attached_ = true;
}

VmAttachment::~VmAttachment() {
    // Detaches only what this object attached. A nested VmAttachment, or one on a thread that came
    // from Java, therefore leaves the outer environment usable.
    if (attached_) javaVm()->DetachCurrentThread();
}

// Converts a dotted name to JNI form, for example a.b.C to a/b/C; null gives an empty name.
std::string javaClassName(const char *configured) {
    std::string name = configured != nullptr ? configured : "";
    for (char &c : name)
        if (c == '.') c = '/';
    return name;
}

// Returns a local reference, valid only while the thread stays attached, or null when the string
// cannot be created. Null text becomes an empty Java string.
jstring javaString(JNIEnv *env, const char *text) {
    jstring string = env->NewStringUTF(text != nullptr ? text : "");
    if (string == nullptr) env->ExceptionClear();
    return string;
}

// Returns 0 when a VM is running, including one made by an earlier call, -2 when the library lacks
// the entry point, and -1 for the other failures.
int createJavaVirtualMachine(const char *libraryPath) {
    if (javaVm() != nullptr) return 0;
    void *library = ::dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Couldn't load JVM library %s", libraryPath);
        return -1;
    }
    KO_LOG(KO_LOG_DEBUG, "Loaded JVM library %s", libraryPath);
    auto create = reinterpret_cast<CreateJavaVm>(::dlsym(library, "JNI_CreateJavaVM"));
    if (create == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Couldn't resolve entrypoint for JNI_CreateJavaVM");
        ::dlclose(library);
        return -2;
    }
    KO_LOG(KO_LOG_DEBUG, "Resolved entrypoint for JNI_CreateJavaVM");

    std::string classPath;
    if (!readClassPath(&classPath)) return -1;
    // The daemon keeps its own handling of termination signals (-Xrs).
    std::vector<std::string> texts{"-Xrs"};
    if (!classPath.empty()) texts.push_back("-Djava.class.path=" + classPath);
    std::vector<JavaVMOption> options(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The options point into the strings of texts, so texts must be complete before this loop
        // and must stay unchanged until the VM has been created.
        options[i].optionString = texts[i].data();
        options[i].extraInfo = nullptr;
        KO_LOG(KO_LOG_DEBUG, "JVM option %s", texts[i].c_str());
    }
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_2;
    arguments.nOptions = static_cast<jint>(options.size());
    arguments.options = options.data();
    // An option the VM does not recognize makes creation fail instead of being skipped.
    arguments.ignoreUnrecognized = JNI_FALSE;

    // The primordial thread's stack is too small for the VM: it is created
    // on a thread of its own, which then leaves it.
    jint result = JNI_ERR;
    JavaVM *vm = nullptr;
    pthread_t creator;
    bool started = startLargeStackThread(
        [&] {
            void *env = nullptr;
            // The lambda writes result and vm of the enclosing call by reference. That works
            // because the thread is joined before either is read.
            result = create(&vm, &env, &arguments);
            if (result == JNI_OK) {
                g_creatorEnv = static_cast<JNIEnv *>(env);
                // Detaching lets the creating thread end while the VM lives on; later users attach
                // their own threads.
                vm->DetachCurrentThread();
            }
        },
        &creator, true);
    if (!started) return -1;
    pthread_join(creator, nullptr);
    if (result != JNI_OK || vm == nullptr) {
        KO_LOG(KO_LOG_WARNING, "JNI_CreateJavaVM failed with %d", static_cast<int>(result));
        return -1;
    }
    // Published only after the checks above, so javaVm() does not expose a VM whose creation
    // failed.
    std::lock_guard<std::mutex> lock(g_vmMutex);
    g_vm = vm;  // the library stays loaded for the life of the process
    return 0;
}

// Runs work with an attached JNIEnv, either in place or on a detached large-stack thread. In
// place, the result tells whether the thread could be attached; with newThread, 0 means only that
// the thread started, and a failed attach shows up just in the log.
int runJavaJob(const std::function<void(JavaJob &)> &work, bool newThread, unsigned long *threadId) {
    // Copies work, because a detached thread can outlive this call. Whatever work itself captures
    // by reference must still live as long as the job runs.
    auto body = [work]() -> int {
        JavaVM *vm = javaVm();
        void *env = nullptr;
        if (vm == nullptr || vm->AttachCurrentThread(&env, nullptr) != JNI_OK) {
            KO_LOG(KO_LOG_SEVERE, "Couldn't run job because couldn't attach thread to JVM");
            return -1;
        }
        JavaJob job;
        job.env = static_cast<JNIEnv *>(env);
        work(job);
        // Detaches even if the thread was attached before the call, so an in-place caller must not
        // go on using an earlier JNIEnv.
        vm->DetachCurrentThread();
        return 0;
    };
    if (!newThread) return body();
    pthread_t thread;
    if (!startLargeStackThread([body] { body(); }, &thread, false)) return -1;
    if (threadId != nullptr) *threadId = static_cast<unsigned long>(thread);
    return 0;
}

/* ---------------------------------------------------------- createClient0 */

extern "C" KO_EXPORT jint JNICALL
Java_org_vantor_quillet_internal_collection_framework_ConnectionHandlerImpl_createClient0(JNIEnv *env, jclass,
                                                                                        jobject handler) {
    auto *connection = new (std::nothrow) Connection{};
    ClientEntry *client = connection != nullptr ? ko_clientCreate() : nullptr;
    // The handler argument is a local reference that ends when this native returns; the connection
    // thread needs a global one. A null reference here also covers a failed connection or client
    // allocation, so one branch undoes all three.
    jobject reference = client != nullptr ? env->NewGlobalRef(handler) : nullptr;
    if (reference == nullptr) {
        KO_LOG(KO_LOG_SEVERE, " Creating the client failed due to a memory allocation error");
        if (client != nullptr) {
            RegistryLock lock;
            ko_clientDestroy(g_registry, client);
        }
        delete connection;
        return -1;
    }
    connection->medium = KO_MEDIUM_JAVA_SOCKET;
    connection->server = g_serverContext;
    connection->handler = dispatchMessage;
    connection->handle = reinterpret_cast<intptr_t>(reference);
    connection->owner = client;
    client->connection = connection;
    // The connection is filled in completely before this call, because the new thread may use it
    // at once.
    if (startConnectionThread(connection) != 0) {
        KO_LOG(KO_LOG_SEVERE, "Cannot start a thread for the client on a Java socket");
        {
            // The registry lock is needed only for destroying the client, so the block ends before
            // the Java reference is released.
            RegistryLock lock;
            ko_clientDestroy(g_registry, client);
        }
        env->DeleteGlobalRef(reference);
        delete connection;
        return -1;
    }
    return 0;
}

// Returns 0 only when the native was bound. The result starts at -1, so a failed attach, a missing
// class and a refused registration all report failure without setting it.
int registerCreateClient() {
    int result = -1;
    auto work = [&result](JavaJob &job) {
        JNIEnv *env = job.env;
        jclass type = env->FindClass(kConnectionHandlerClass);
        if (type == nullptr) {
            env->ExceptionClear();
            KO_LOG(KO_LOG_SEVERE, "Could not find class %s to register native method", kConnectionHandlerClass);
            return;
        }
        // Name and signature must match the Java declaration exactly: one ClientHandlerImpl
        // argument and an int result.
        JNINativeMethod method{const_cast<char *>("createClient0"),
                               const_cast<char *>("(Lorg/vantor/quillet/internal/collection/framework/"
                                                  "ClientHandlerImpl;)I"),
                               reinterpret_cast<void *>(
                                   &Java_org_vantor_quillet_internal_collection_framework_ConnectionHandlerImpl_createClient0)};
        if (env->RegisterNatives(type, &method, 1) != 0) {
            env->ExceptionClear();
            KO_LOG(KO_LOG_SEVERE, "Could not register native method createClient0 for class %s",
                   kConnectionHandlerClass);
        } else {
            result = 0;
        }
        env->DeleteLocalRef(type);
    };
    // Run on a thread with a large stack, waited for.
    pthread_t thread;
    // The thread made here already has the large stack, so runJavaJob works in place on it. The
    // join makes it valid to capture work and result by reference.
    if (!startLargeStackThread([&work] { runJavaJob(work, false); }, &thread, true)) return -1;
    pthread_join(thread, nullptr);
    return result;
}

/* ------------------------------------------------- Java-socket connections */

int javaSocketRead(Connection *connection, char *buffer, uint32_t offset, uint32_t capacity) {
    VmAttachment attachment;
    JNIEnv *env = attachment.env();
    if (env == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
        return -1;
    }
    jobject object = javaObject(connection);
    jmethodID read = methodOf(env, object, "read", "([BII)I");
    if (read == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method read");
        return -1;
    }
    // Asks for the space left after offset: with capacity 4096 and offset 100, up to 3996 bytes
    // are read and stored from buffer + 100.
    jint want = static_cast<jint>(capacity - offset);
    jbyteArray bytes = env->NewByteArray(want);
    if (bytes == nullptr) {
        env->ExceptionClear();
        return -1;
    }
    jint got = env->CallIntMethod(object, read, bytes, 0, want);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        got = -1;
    }
    if (got > want) got = -1;  // more than asked for: not a well-behaved handler
    // Data is copied out only for a positive count; zero and negative results go back to the
    // caller as the handler gave them.
    if (got > 0) env->GetByteArrayRegion(bytes, 0, got, reinterpret_cast<jbyte *>(buffer + offset));
    env->DeleteLocalRef(bytes);
    return got;
}

// Copies the bytes into a Java array and returns what the handler's write returned, or -1 when the
// call could not be made or threw.
int javaSocketWrite(Connection *connection, const char *buffer, uint32_t length) {
    VmAttachment attachment;
    JNIEnv *env = attachment.env();
    if (env == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
        return -1;
    }
    jobject object = javaObject(connection);
    jmethodID write = methodOf(env, object, "write", "([BII)I");
    if (write == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method write");
        return -1;
    }
    jbyteArray bytes = env->NewByteArray(static_cast<jint>(length));
    if (bytes == nullptr) {
        env->ExceptionClear();
        return -1;
    }
    env->SetByteArrayRegion(bytes, 0, static_cast<jint>(length), reinterpret_cast<const jbyte *>(buffer));
    jint result = env->CallIntMethod(object, write, bytes, 0, static_cast<jint>(length));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        result = -1;
    }
    env->DeleteLocalRef(bytes);
    return result;
}

namespace {

void callCloseConnection(JNIEnv *env, jobject object) {
    jmethodID close = methodOf(env, object, "closeConnection", "()V");
    if (close == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not get ID for method closeConnection");
        return;
    }
    env->CallVoidMethod(object, close);
    // An exception from closeConnection is dropped so that the caller can go on and release its
    // reference.
    if (env->ExceptionCheck()) env->ExceptionClear();
}

}  // namespace

// Closes the Java side and gives up the global reference. Clearing the handle makes a second
// close, or a later shutdown, return without touching the object.
void javaSocketClose(Connection *connection) {
    VmAttachment attachment;
    JNIEnv *env = attachment.env();
    if (env == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
        return;
    }
    jobject object = javaObject(connection);
    if (object == nullptr) return;
    callCloseConnection(env, object);
    env->DeleteGlobalRef(object);
    connection->handle = 0;
}

// Closes the Java side but keeps the reference and the handle, so the connection's owner must
// still call javaSocketClose to release them.
void javaSocketShutdown(Connection *connection) {
    VmAttachment attachment;
    JNIEnv *env = attachment.env();
    if (env == nullptr || javaObject(connection) == nullptr) return;
    callCloseConnection(env, javaObject(connection));
}

uint32_t javaSocketAddress(Connection *connection) {
    VmAttachment attachment;
    JNIEnv *env = attachment.env();
    if (env == nullptr) {
        KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
        return 0;
    }
    jclass type = env->FindClass(kClientHandlerInterface);
    if (type == nullptr) {
        env->ExceptionClear();
        return 0;
    }
    jmethodID method = env->GetMethodID(type, "getRemoteAddress", "()[B");
    env->DeleteLocalRef(type);
    if (method == nullptr) {
        env->ExceptionClear();
        return 0;
    }
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(javaObject(connection), method));
    if (env->ExceptionCheck() || bytes == nullptr) {
        env->ExceptionClear();
        return 0;
    }
    uint8_t octets[4] = {};
    jsize count = env->GetArrayLength(bytes);
    // Bounds the copy to the four octets; a shorter array leaves the remaining ones zero.
    if (count > 4) count = 4;
    env->GetByteArrayRegion(bytes, 0, count, reinterpret_cast<jbyte *>(octets));
    env->DeleteLocalRef(bytes);
    uint32_t address = 0;
    std::memcpy(&address, octets, sizeof address);  // network order
    return address;
}

/* ------------------------------------------------------------- shutdown */

bool quitJavaServer(JavaServer server) {
    bool secure = server == JavaServer::secure;
    JavaVM *vm = javaVm();
    void *attached = nullptr;
    if (vm == nullptr || vm->AttachCurrentThread(&attached, nullptr) != JNI_OK) return false;
    auto *env = static_cast<JNIEnv *>(attached);
    // A reference to the stored slot, not a copy, so that setting it to null below makes a second
    // quit return false.
    jobject &object = javaServerObject(secure);
    if (object == nullptr) {
        vm->DetachCurrentThread();
        return false;
    }
    jmethodID quit = methodOf(env, object, "quit", "()V");
    if (quit != nullptr) {
        env->CallVoidMethod(object, quit);
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
    // The reference is released even when quit is missing or threw, and the wait for the run still
    // follows.
    env->DeleteGlobalRef(object);
    object = nullptr;
    // Up to 3000 ms for the server's run to return.
    waitForJavaServerRun(secure, 3000);
    vm->DetachCurrentThread();
    return true;
}

// Internal to the embedded Java virtual machine host (java*.cpp): the one
// VM of the daemon, attaching threads to it, and threads with a stack large
// enough for Java work.
#ifndef KO_JAVA_VM_H
#define KO_JAVA_VM_H

#include <jni.h>

#include <functional>

/* The VM, once created (at most one per process); null before. */
JavaVM *javaVm();

/* Attaches the calling thread for its lifetime when it is not attached
 * yet, and detaches it again at the end; a thread that was attached
 * already (a Java thread) stays attached. env() is null when attaching
 * failed or there is no VM. */
class VmAttachment {
public:
    VmAttachment();
    ~VmAttachment();
    VmAttachment(const VmAttachment &) = delete;
    VmAttachment &operator=(const VmAttachment &) = delete;
    JNIEnv *env() const { return env_; }

private:
    JNIEnv *env_ = nullptr;
    bool attached_ = false;
};

/* The job record of work run in the VM. */
struct JavaJob {
    JNIEnv *env = nullptr;
};

/* Runs work in the VM: with newThread, on a thread of its own (8 MB stack)
 * that attaches, runs the work, detaches and ends (result 0; *threadId gets
 * its id when given); without, in the calling thread (-1 when it cannot
 * attach, else 0). */
int runJavaJob(const std::function<void(JavaJob &)> &work, bool newThread, unsigned long *threadId = nullptr);

/* Replaces every '.' of a configured class name by '/'. */
std::string javaClassName(const char *configured);

/* A new Java string of the text, or null (exception cleared). */
jstring javaString(JNIEnv *env, const char *text);

/* The secure server's and the file server's objects (global references),
 * and the wait for their run methods to return; set by java_servers.cpp. */
jobject &javaServerObject(bool secure);
void javaServerRunEnded(bool secure);
bool waitForJavaServerRun(bool secure, int milliseconds);

#endif

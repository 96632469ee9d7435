// Embedded Java virtual machine host: the VM that runs the secure server
// and the file server, and the I/O of Java-socket client connections.
//
// This build loads the configured VM library and checks its entry point,
// but does not create a VM yet: the secure server and the file server are
// then absent (start-up logs why), and no Java-socket connection exists, so
// the medium-5 I/O below is never reached.
#include <dlfcn.h>

#include "daemon.h"

#define KO_MODULE "java"

int createJavaVirtualMachine(const char *libraryPath) {
    void *library = ::dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Couldn't load JVM library %s", libraryPath);
        return -1;
    }
    KO_LOG(KO_LOG_DEBUG, "Loaded JVM library %s", libraryPath);
    if (::dlsym(library, "JNI_CreateJavaVM") == nullptr) {
        KO_LOG(KO_LOG_WARNING, "Couldn't resolve entrypoint for JNI_CreateJavaVM");
        ::dlclose(library);
        return -2;
    }
    KO_LOG(KO_LOG_DEBUG, "Resolved entrypoint for JNI_CreateJavaVM");
    KO_LOG(KO_LOG_WARNING, "Creating an embedded Java virtual machine is not available in this build");
    ::dlclose(library);
    return -1;
}

int registerCreateClient() { return -1; }

int startSecureServer() { return -1; }

int startFileServer() { return -1; }

int javaSocketRead(Connection *, char *, uint32_t, uint32_t) {
    KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
    return -1;
}

int javaSocketWrite(Connection *, const char *, uint32_t) {
    KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM");
    return -1;
}

void javaSocketClose(Connection *) { KO_LOG(KO_LOG_SEVERE, "Could not attach thread to JVM"); }

uint32_t javaSocketAddress(Connection *) { return 0; }

void javaSocketShutdown(Connection *) {}

bool quitJavaServer(JavaServer) { return false; }

// Benchmark agent on the JVMTI layer: enables the events named by its
// events= option (methods, methods2, alloc, or none) with an empty handler.
#include <cstdio>
#include <cstring>
#include <string>

#include "ko_jvmpi.h"

namespace {
void JNICALL emptyHandler(JVMPI_Event *) {}
} // namespace

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *) {
    JVMPI_Interface *jvmpi = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&jvmpi), JVMPI_VERSION_1) != JNI_OK) return -1;
    jvmpi->NotifyEvent = emptyHandler;
    std::string events = options ? options : "";
    if (events.rfind("events=", 0) == 0) events = events.substr(7);
    jint rc = JVMPI_SUCCESS;
    if (events == "methods") {
        rc |= jvmpi->EnableEvent(JVMPI_EVENT_METHOD_ENTRY, nullptr);
        rc |= jvmpi->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
    } else if (events == "methods2") {
        rc |= jvmpi->EnableEvent(JVMPI_EVENT_METHOD_ENTRY2, nullptr);
        rc |= jvmpi->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
    } else if (events == "alloc") {
        rc |= jvmpi->EnableEvent(JVMPI_EVENT_OBJECT_ALLOC, nullptr);
    } else if (events != "none") {
        std::fprintf(stderr, "kobenchagent: unknown events \"%s\"\n", events.c_str());
        return -1;
    }
    return rc == JVMPI_SUCCESS ? 0 : -1;
}

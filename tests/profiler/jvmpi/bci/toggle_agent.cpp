// Test agent: instruments ko/bcitest classes while its switch is on (on at
// start), counts METHOD_ENTRY and METHOD_EXIT of Work.step, and checks in
// CLASS_LOAD_HOOK that classes left out keep their bytes: for every class of
// the test's directory it compares the bytes the hook sees with the file.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ko_jvmpi.h"

namespace {

// Filled in by JVM_OnLoad and used again by nativeInclude when the Java side flips the switch.
JVMPI_Interface *g_jvmpi = nullptr;
std::atomic<bool> g_on{true};
std::atomic<long> g_count{0};
// Stays 0 until the load event of Toggle$Work names its step method; events of step before that
// are not counted.
std::atomic<uint32_t> g_stepId{0};
std::string g_dir;

// Returns 1 to instrument and 0 to leave out. While the switch is off, the answer is 0 for
// everything. While it is on, Toggle.main is still left out, but a null method name gets 1, even
// for Toggle.
jint verdict(const char *cls, const char *method, const char *) {
    if (!g_on.load() || std::strncmp(cls, "ko/bcitest/", 11) != 0) return 0;
    return std::strcmp(cls, "ko/bcitest/Toggle") == 0 && method && std::strcmp(method, "main") == 0 ? 0 : 1;
}

void JNICALL handler(JVMPI_Event *e) {
    // Clears the requested flag, so a requested event takes the same branch as a spontaneous one.
    jint type = e->event_type & ~JVMPI_REQUESTED_EVENT;
    if (type == JVMPI_EVENT_CLASS_LOAD) {
        for (jint i = 0; i < e->u.class_load.num_methods; ++i)
            if (std::strcmp(e->u.class_load.class_name, "ko/bcitest/Toggle$Work") == 0 &&
                std::strcmp(e->u.class_load.methods[i].method_name, "step") == 0)
                g_stepId = KO_JVMPI_ID32(e->u.class_load.methods[i].method_id);
    } else if (type == JVMPI_EVENT_METHOD_ENTRY || type == JVMPI_EVENT_METHOD_EXIT) {
        // Entries and exits share one counter, so a call that is entered and left adds 2.
        if (KO_JVMPI_ID32(e->u.method.method_id) == g_stepId.load()) ++g_count;
    } else if (type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
        const char *name = e->u.class_load_hook.class_name;
        if (!name || std::strncmp(name, "ko/bcitest/", 11) != 0) return;
        std::ifstream f(g_dir + "/" + name + ".class", std::ios::binary);
        std::string disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The sizes are compared first, so memcmp does not read past the shorter buffer.
        bool same = disk.size() == static_cast<size_t>(e->u.class_load_hook.class_data_len) &&
                    std::memcmp(disk.data(), e->u.class_load_hook.class_data, disk.size()) == 0;
        std::printf("hook %s %s\n", name, same ? "original" : "rewritten");
        // Java's own output does not pass through this stdio buffer; flushing at once keeps the
        // lines in order in the captured output.
        std::fflush(stdout);
    }
}

void JNICALL nativeInclude(JNIEnv *, jclass, jboolean on) {
    // The switch must change before Reinstrument, so that verdicts asked for from then on see the
    // new value.
    g_on = on != JNI_FALSE;
    g_jvmpi->Reinstrument();
}
jlong JNICALL nativeCount(JNIEnv *, jclass) { return g_count.load(); }

} // namespace

extern "C" JNIEXPORT void JNICALL Java_ko_bcitest_Toggle_include(JNIEnv *e, jclass c, jboolean on) {
    nativeInclude(e, c, on);
}
extern "C" JNIEXPORT jlong JNICALL Java_ko_bcitest_Toggle_count(JNIEnv *e, jclass c) { return nativeCount(e, c); }

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *) {
    if (vm->GetEnv(reinterpret_cast<void **>(&g_jvmpi), JVMPI_VERSION_1) != JNI_OK) return -1;
    g_dir = options ? options : "";
    // The handler is in place before an event is enabled, so the first event already has a
    // receiver.
    g_jvmpi->NotifyEvent = handler;
    if (!g_jvmpi->SetInstrumentation || g_jvmpi->SetInstrumentation(verdict) != JVMPI_SUCCESS) {
        std::fprintf(stderr, "kobcitoggle: no instrumentation\n");
        return -1;
    }
    jint rc = g_jvmpi->EnableEvent(JVMPI_EVENT_CLASS_LOAD, nullptr);
    // The codes are joined with |=, which works because JVMPI_SUCCESS is 0: a single failure
    // leaves rc nonzero.
    rc |= g_jvmpi->EnableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, nullptr);
    rc |= g_jvmpi->EnableEvent(JVMPI_EVENT_METHOD_ENTRY, nullptr);
    rc |= g_jvmpi->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
    return rc == JVMPI_SUCCESS ? 0 : -1;
}

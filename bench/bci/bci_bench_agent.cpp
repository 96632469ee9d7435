// Benchmark agent on the VM layer: method entry/exit (events=methods, or
// methods2 with receivers) with a handler that only counts, delivered by
// instrumented code of the ko/bcibench classes (bci) or by the VM (vm).
// Prints "events=<n>" at VM death. Options: events=<kind>,source=<bci|vm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ko_jvmpi.h"

namespace {

// One counter per thread, each on its own cache line, so that threads
// counting at once do not contend (the shut-down sums them).
constexpr int kSlots = 256;
struct alignas(64) Slot {
    std::atomic<long long> events{0};
};
Slot g_slots[kSlots];
std::atomic<int> g_nextSlot{0};
thread_local Slot *t_slot = nullptr;

void JNICALL countingHandler(JVMPI_Event *e) {
    jint type = e->event_type & ~JVMPI_REQUESTED_EVENT;
    if (type == JVMPI_EVENT_JVM_SHUT_DOWN) {
        long long total = 0;
        for (const Slot &s : g_slots) total += s.events.load();
        std::printf("events=%lld\n", total);
        return;
    }
    if (!t_slot) t_slot = &g_slots[g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
    t_slot->events.fetch_add(1, std::memory_order_relaxed); // uncontended: the line is this thread's
}

jint benchClasses(const char *cls, const char *, const char *) {
    return cls && std::strncmp(cls, "ko/bcibench/", 12) == 0 ? 1 : 0;
}

} // namespace

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *) {
    JVMPI_Interface *jvmpi = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&jvmpi), JVMPI_VERSION_1) != JNI_OK) return -1;
    jvmpi->NotifyEvent = countingHandler;
    std::string opts = options ? options : "";
    bool receivers = opts.find("events=methods2") != std::string::npos;
    bool bci = opts.find("source=vm") == std::string::npos;
    if (bci && (!jvmpi->SetInstrumentation || jvmpi->SetInstrumentation(benchClasses) != JVMPI_SUCCESS)) {
        std::fprintf(stderr, "kobcibenchagent: instrumentation not available\n");
        return -1;
    }
    jint rc = jvmpi->EnableEvent(JVMPI_EVENT_JVM_SHUT_DOWN, nullptr);
    rc |= jvmpi->EnableEvent(receivers ? JVMPI_EVENT_METHOD_ENTRY2 : JVMPI_EVENT_METHOD_ENTRY, nullptr);
    rc |= jvmpi->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
    return rc == JVMPI_SUCCESS ? 0 : -1;
}

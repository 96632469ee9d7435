// events_sampling.cpp: the sampling thread of mode sampling. Every 10 ms
// (measured from the start of each pass) it suspends each traced thread in
// turn and counts one entry for every method on its stack as the VM's call
// trace gives it. The counts reach the
// trace's end as methodCount records when METHOD_COUNTS is on.
#include <atomic>
#include <chrono>
#include <thread>

#include "agent.h"
#include "events.h"
#include "sampling.h"

namespace jtracer {

namespace {
constexpr auto kSamplePeriod = std::chrono::milliseconds(10);

// wanted: collection wants samples; running: a sampler thread exists. A
// sampler that sees wanted cleared ends, unless a start came meanwhile.
std::atomic<bool> g_wanted{false};
std::atomic<bool> g_running{false};
std::atomic<uint64_t> g_passes{0};

struct PassState {
    JNIEnv *self;
    JVMPI_Interface *vm;
};

int sampleThread(IdNode *node, void *arg) {
    auto *p = static_cast<PassState *>(arg);
    ThreadRecord *t = threadOf(node);
    if (!t || !t->env || t->env == p->self || t == agentState().agentThread || (t->flags & kThreadIgnore))
        return 0;
    auto *env = static_cast<JNIEnv *>(t->env);
    // The thread may be running agent code while suspended (the VM stops
    // only Java code): its record is left alone.
    p->vm->SuspendThread(env);
    countSampledStack(env);
    p->vm->ResumeThread(env);
    return 0;
}

void samplerMain(void *) {
    AgentState &a = agentState();
    JNIEnv *self = nullptr;
    if (a.vm && a.vm->GetEnv(reinterpret_cast<void **>(&self), JNI_VERSION_1_2) != JNI_OK)
        self = nullptr;
    // Its own stack is never sampled; the class loads it requests are
    // delivered on its thread, so its events are not ignored.
    PassState pass{self, a.jvmpi};
    for (;;) {
        while (g_wanted.load() && a.jvmpi) {
            const auto start = std::chrono::steady_clock::now();
            a.jvmpi->DisableGC();
            tableForEach(kThreadTable, sampleThread, &pass);
            a.jvmpi->EnableGC();
            g_passes.fetch_add(1, std::memory_order_relaxed);
            const auto next = start + kSamplePeriod; // the period runs from the start of a pass
            while (g_wanted.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_until(next);
        }
        g_running.store(false);
        if (!g_wanted.load() || g_running.exchange(true))
            return;
    }
}
} // namespace

void startSampling() {
    AgentState &a = agentState();
    if (!a.jvmpi)
        return;
    g_wanted.store(true);
    if (g_running.exchange(true))
        return; // the running sampler continues
    if (a.jvmpi->CreateSystemThread("jtracer sampler", JVMPI_MAXIMUM_PRIORITY, samplerMain, nullptr) != JNI_OK)
        g_running.store(false);
}

void stopSampling() { g_wanted.store(false); }

bool samplingActive() { return g_running.load(); }

uint64_t samplingPasses() { return g_passes.load(); }

} // namespace jtracer

// events_sampling.cpp: the sampling thread of mode sampling. Every 10 ms,
// measured from the start of each pass (a slow pass shortens the sleep that
// follows, it does not stretch the period), it takes the call trace of
// every traced thread and counts one entry for every method on each stack.
// The counts reach the trace's end as methodCount records when
// METHOD_COUNTS is on.
//
// Where the VM takes the traces of many threads in one call, a pass is that
// one call (the JVMTI layer has each thread running Java code take its own
// trace, so no thread stops for another); otherwise each thread is
// suspended in turn, its trace taken and the thread resumed. The collector
// is disabled around a pass as the sampler always did; in the JVMTI layer
// that is a nesting count only (ids do not move), so it costs nothing.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
// Raised for the length of a pass: stopSamplingAndWait waits for it.
std::atomic<bool> g_inPass{false};
// Sum of the periods achieved (start of a pass to the start of the next)
// and their number, over every run of a sampler since load.
std::atomic<uint64_t> g_periodNanos{0};
std::atomic<uint64_t> g_periods{0};

// What one pass needs, kept from pass to pass so that a pass allocates
// only when more threads are traced than ever before.
struct PassState {
    JNIEnv *self = nullptr;
    JVMPI_Interface *vm = nullptr;
    std::vector<JVMPI_CallTrace> traces;
    std::vector<jint> weights;
    std::vector<JVMPI_CallFrame> frames;
};

bool sampled(const ThreadRecord *t, const PassState &p) {
    // Its own stack is never sampled, nor the agent's record (no thread).
    return t && t->env && t->env != p.self && t != agentState().agentThread && !(t->flags & kThreadIgnore);
}

int collectThread(IdNode *node, void *arg) {
    auto *p = static_cast<PassState *>(arg);
    ThreadRecord *t = threadOf(node);
    if (sampled(t, *p))
        p->traces.push_back(JVMPI_CallTrace{static_cast<JNIEnv *>(t->env), 0, nullptr});
    return 0;
}

int sampleThreadAlone(IdNode *node, void *arg) {
    auto *p = static_cast<PassState *>(arg);
    ThreadRecord *t = threadOf(node);
    if (!sampled(t, *p))
        return 0;
    auto *env = static_cast<JNIEnv *>(t->env);
    // The thread may be running agent code while suspended (the VM stops
    // only Java code): its record is left alone.
    p->vm->SuspendThread(env);
    countSampledStack(env);
    p->vm->ResumeThread(env);
    return 0;
}

void samplePass(PassState &p) {
    if (!p.vm->GetCallTraces) {
        p.vm->DisableGC();
        tableForEach(kThreadTable, sampleThreadAlone, &p);
        p.vm->EnableGC();
        return;
    }
    p.traces.clear();
    tableForEach(kThreadTable, collectThread, &p);
    const size_t n = p.traces.size();
    if (n == 0)
        return;
    if (p.frames.size() < n * kMaxCallTraceDepth)
        p.frames.resize(n * kMaxCallTraceDepth);
    for (size_t i = 0; i < n; ++i)
        p.traces[i].frames = p.frames.data() + i * kMaxCallTraceDepth;
    p.vm->DisableGC();
    if (p.vm->GetWeightedCallTraces) {
        // A thread that had no processor when asked answers at a later
        // pass: its trace counts for every pass it stood there.
        p.weights.resize(n);
        p.vm->GetWeightedCallTraces(p.traces.data(), p.weights.data(), static_cast<jint>(n), kMaxCallTraceDepth);
    } else {
        p.weights.assign(n, 1);
        p.vm->GetCallTraces(p.traces.data(), static_cast<jint>(n), kMaxCallTraceDepth);
    }
    p.vm->EnableGC();
    for (size_t i = 0; i < n; ++i)
        for (jint w = 0; w < p.weights[i]; ++w)
            countSampledTrace(p.traces[i]);
}

void samplerMain(void *) {
    AgentState &a = agentState();
    PassState pass;
    if (a.vm && a.vm->GetEnv(reinterpret_cast<void **>(&pass.self), JNI_VERSION_1_2) != JNI_OK)
        pass.self = nullptr;
    // The class loads it requests are delivered on its thread, so its
    // events are not ignored.
    pass.vm = a.jvmpi;
    for (;;) {
        bool first = true;
        std::chrono::steady_clock::time_point previous;
        while (g_wanted.load() && a.jvmpi) {
            const auto start = std::chrono::steady_clock::now();
            if (!first) {
                g_periodNanos.fetch_add(
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(start - previous).count()),
                    std::memory_order_relaxed);
                g_periods.fetch_add(1, std::memory_order_relaxed);
            }
            first = false;
            previous = start;
            // Raised before wanted is looked at again: a stop that clears
            // wanted after this look sees the pass and waits for it.
            g_inPass.store(true, std::memory_order_seq_cst);
            if (!g_wanted.load(std::memory_order_seq_cst)) {
                g_inPass.store(false, std::memory_order_release);
                break;
            }
            {
                HandlerScope running; // the pass holds table entries
                samplePass(pass);
            }
            g_inPass.store(false, std::memory_order_release);
            g_passes.fetch_add(1, std::memory_order_relaxed);
            const auto next = start + kSamplePeriod;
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

void stopSamplingAndWait() {
    g_wanted.store(false, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_inPass.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool samplingActive() { return g_running.load(); }

uint64_t samplingPasses() { return g_passes.load(); }

uint64_t samplingMeanPeriodNanos() {
    const uint64_t n = g_periods.load();
    return n ? g_periodNanos.load() / n : 0;
}

} // namespace jtracer

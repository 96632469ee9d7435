// JVMTI layer: call traces of many threads in one VM call, for samplers
// (GetThreadListStackTraces: one safepoint for all threads of a pass).
#include <vector>

#include "layer.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

void JNICALL callTraces(JVMPI_CallTrace *traces, jint count, jint depth) {
    if (!traces || count <= 0) return;
    for (jint i = 0; i < count; ++i) traces[i].num_frames = 0;
    if (depth <= 0 || phase() != Phase::Live) return;
    JniGuard guard;
    JNIEnv *jni = guard.env();
    if (!jni) return;
    if (jni->PushLocalFrame(count + 1) != JNI_OK) {
        jni->ExceptionClear();
        return;
    }
    // Kept between calls: a sampler's passes allocate nothing here.
    thread_local std::vector<jthread> threads;
    thread_local std::vector<jint> traceOf;
    threads.clear();
    traceOf.clear();
    for (jint i = 0; i < count; ++i) {
        if (!traces[i].frames) continue;
        if (jthread t = newLocalThreadRef(jni, traces[i].env_id)) {
            threads.push_back(t);
            traceOf.push_back(i);
        }
    }
    jvmtiStackInfo *infos = nullptr;
    if (!threads.empty() &&
        check(g.jvmti->GetThreadListStackTraces(static_cast<jint>(threads.size()), threads.data(), depth, &infos),
              "GetThreadListStackTraces")) {
        const bool bci = bciActive();
        for (size_t k = 0; k < threads.size(); ++k) {
            const jvmtiStackInfo &info = infos[k];
            JVMPI_CallTrace &trace = traces[traceOf[k]];
            jint n = 0;
            for (jint f = 0; f < info.frame_count && n < depth; ++f) {
                MethodInfo *mi = methodFor(jni, info.frame_buffer[f].method);
                // Under instrumentation the profiler's stacks know the
                // instrumented methods only (as GetCallTrace).
                if (!mi || (bci && !bciInstrumented(mi->id))) continue;
                trace.frames[n].method_id = KO_JVMPI_MID(mi->id);
                trace.frames[n].lineno = -1;
                ++n;
            }
            trace.num_frames = n;
        }
        freeJvmti(infos);
    }
    jni->PopLocalFrame(nullptr); // the thread references and those of the result
}

} // namespace

void fillSamplingFunctions(JVMPI_Interface &t) { t.GetCallTraces = callTraces; }

} // namespace kojvmpi

// events_vmstack.cpp: the shadow stacks matched against the VM's real
// stack under instrumentation. Methods of excluded classes send no events
// then, so a shadow stack holds the instrumented methods' frames only; the
// VM's call trace (every Java frame) supplies the others where the trace
// needs them.
#include "events_vmstack.h"

#include <vector>

#include "agent.h"
#include "events.h"
#include "instrumentation.h"
#include "records_method.h"

namespace jtracer {

namespace {

constexpr jint kMaxCallTrace = 400;

struct VmStack {
    JVMPI_CallFrame frames[kMaxCallTrace];
    jint count = 0;
};

bool takeVmStack(JNIEnv *env, jint depth, VmStack &s) {
    JVMPI_Interface *vm = agentState().jvmpi;
    s.count = 0;
    if (!vm || !vm->GetCallTrace || !env)
        return false;
    JVMPI_CallTrace trace{env, 0, s.frames};
    vm->GetCallTrace(&trace, depth < kMaxCallTrace ? depth : kMaxCallTrace);
    s.count = trace.num_frames;
    return s.count > 0;
}

bool isInstrumented(jmethodID method) {
    JVMPI_Interface *vm = agentState().jvmpi;
    return vm && vm->IsInstrumented && vm->IsInstrumented(method);
}

bool sameMethod(const StackFrame &f, jmethodID method) {
    return f.method && nodeKey(f.method) == reinterpret_cast<uintptr_t>(method);
}

// Index of the VM frame that is the shadow stack's top frame: the first of
// the innermost few with its method (a constructor's entry held for its
// receiver arrives while a callee of it runs); -1 when none is.
jint vmIndexOfTop(const ThreadRecord *t, const VmStack &s) {
    if (t->depth == 0)
        return -1;
    for (jint r = 0; r < s.count && r < 3; ++r)
        if (sameMethod(t->frames[t->depth - 1], s.frames[r].method_id))
            return r;
    return -1;
}

// Walks the VM's frames from `from` outward beside the shadow stack from
// its top down to `lowest`: shadowOf[r] is the shadow index of VM frame r,
// or -1 for a frame the shadow stack lacks. Returns the VM index of the
// frame matched to `lowest`, or -1 when the two stacks disagree.
jint matchStacks(const ThreadRecord *t, const VmStack &s, jint from, int lowest, std::vector<int> &shadowOf) {
    shadowOf.assign(static_cast<size_t>(s.count), -1);
    int i = static_cast<int>(t->depth) - 1;
    for (jint r = from; r < s.count && i >= lowest; ++r) {
        const jmethodID m = s.frames[r].method_id;
        if (sameMethod(t->frames[i], m)) {
            shadowOf[static_cast<size_t>(r)] = i;
            if (i == lowest)
                return r;
            --i;
        } else if (isInstrumented(m)) {
            return -1; // an instrumented frame the shadow stack does not hold
        }
    }
    return -1;
}

} // namespace

bool instrumentedEvents() { return agentState().jvmpi && instrumentationServesMethodEvents(); }

bool rebuildKeepsFrame(jmethodID method) { return !instrumentedEvents() || isInstrumented(method); }

void insertVmCallers(ThreadRecord *t, JNIEnv *env) {
    if (!instrumentedEvents() || t->depth < 2)
        return;
    int written = -1;
    for (int i = static_cast<int>(t->depth) - 2; i >= 0; --i)
        if (t->frames[i].flags & kFrameEntryWritten) {
            written = i;
            break;
        }
    if (written < 0)
        return;
    // Most calls come straight from the shadow stack's caller frame: the
    // few innermost VM frames show it without the whole stack.
    // (the hook's frame, the new frame and its caller: walking the VM's
    // stack costs per frame).
    constexpr jint kFew = 3;
    VmStack s;
    if (!takeVmStack(env, kFew, s))
        return;
    jint top = vmIndexOfTop(t, s);
    if (top == 0 && s.count == 2 && sameMethod(t->frames[t->depth - 2], s.frames[1].method_id))
        return; // called by the shadow stack's caller frame
    if (!takeVmStack(env, kMaxCallTrace, s) || (top = vmIndexOfTop(t, s)) < 0)
        return;
    std::vector<int> shadowOf;
    const jint outer = matchStacks(t, s, top, written, shadowOf);
    if (outer < 0)
        return;
    // The frames from the written caller up: shadow frames and the VM's
    // frames between them, outermost first.
    std::vector<StackFrame> segment;
    JVMPI_Interface *vm = agentState().jvmpi;
    for (jint r = outer - 1; r >= top; --r) {
        const int i = shadowOf[static_cast<size_t>(r)];
        if (i >= 0) {
            segment.push_back(t->frames[i]);
            continue;
        }
        jobjectID receiver = nullptr;
        if (!vm->WatchFrame || vm->WatchFrame(env, r, &receiver) != JVMPI_SUCCESS)
            continue; // a native frame: its return is not seen, so it stays out
        StackFrame f{};
        f.ticket = ++t->ticketCounter;
        f.method = findOrRequestMethod(s.frames[r].method_id);
        // Only the receiver's ids are kept: its entry, written later in this
        // handling, finds the object again by its id.
        keepReceiver(&f, receiver ? findOrRequestObject(KO_JVMPI_ID32(receiver), true) : nullptr);
        f.receiver = nullptr;
        f.thread = t;
        if (MethodRecord *m = methodOf(f.method))
            __atomic_fetch_add(&m->entryCount, 1u, __ATOMIC_RELAXED);
        segment.push_back(f);
    }
    const uint32_t base = static_cast<uint32_t>(written) + 1;
    const uint32_t above = t->depth - base; // shadow frames in the segment
    for (size_t k = above; k < segment.size(); ++k)
        pushFrame(t); // room (tickets are taken from the segment below)
    for (size_t k = 0; k < segment.size(); ++k)
        t->frames[base + k] = segment[k];
    // Countdowns as pushing would have left them.
    for (uint32_t k = base; k < t->depth; ++k) {
        const uint32_t caller = k > 0 ? t->frames[k - 1].boundaryDepth : 0;
        if (!(t->frames[k].flags & kFrameEntryWritten))
            t->frames[k].boundaryDepth = caller > 0 ? caller - 1 : 0;
    }
}

bool vmTopIsShadowTop(const ThreadRecord *t, JNIEnv *env) {
    VmStack s;
    return t && t->depth > 0 && takeVmStack(env, 1, s) && sameMethod(t->frames[t->depth - 1], s.frames[0].method_id);
}

const StackFrame *vmFrameTwoBelowTop(ThreadRecord *t, JNIEnv *env) {
    if (!t || t->depth == 0)
        return nullptr;
    VmStack s;
    if (!takeVmStack(env, 3, s) || s.count < 3)
        return nullptr;
    std::vector<int> shadowOf;
    matchStacks(t, s, 0, 0, shadowOf);
    const int i = shadowOf[2];
    return i >= 0 ? &t->frames[i] : nullptr;
}

} // namespace jtracer

// Atomic 32-bit integer operations, sequentially consistent (full barriers).
#include "kocommon.h"

extern "C" {

// Gives C callers compare-and-swap and addition on shared 32-bit integers; ko_atomicInc relies on
// ko_atomicIncVal, whose loop repeats until its sum is stored over an unchanged value.
KO_EXPORT int32_t ko_atomicCAS(volatile int32_t *target, int32_t *expected, int32_t replacement) {
    return __atomic_compare_exchange_n(target, expected, replacement, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

KO_EXPORT int32_t ko_atomicIncVal(volatile int32_t *target, int32_t delta) {
    // Read once only: a failed exchange below puts the current value into old, so the next round
    // adds to that.
    int32_t old = __atomic_load_n(target, __ATOMIC_SEQ_CST);
    int32_t updated;
    do {
        // Wrap-around like the hardware add, without signed-overflow UB.
        updated = static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(delta));
    } while (!__atomic_compare_exchange_n(target, &old, updated, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return updated;
}

KO_EXPORT int32_t ko_atomicInc(volatile int32_t *target) { return ko_atomicIncVal(target, 1); }

}  // extern "C"

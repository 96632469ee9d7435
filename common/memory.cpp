// kocommon's heap: every block a kocommon function allocates is released here.
#include <cstdlib>

#include "kocommon.h"

extern "C" {

KO_EXPORT void *ko_malloc(size_t size) {
    // A zero-byte request still yields a distinct block, so null always
    // means exhaustion.
    return std::malloc(size != 0 ? size : 1);
}

KO_EXPORT void ko_free(void *pointer) { std::free(pointer); }

}  // extern "C"

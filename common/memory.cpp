// kocommon's heap: every block a kocommon function allocates is released here.
#include "heap.h"
#include "kocommon.h"

extern "C" {

KO_EXPORT void *ko_malloc(size_t size) { return ko::allocate(size); }

KO_EXPORT void ko_free(void *pointer) { ko::release(pointer); }

}  // extern "C"

// Record buffers that agents format their units in.
#include <cstdlib>

#include "transport_internal.h"

extern "C" {

KO_EXPORT void *kotransport_allocBuffer(uint16_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

KO_EXPORT void kotransport_freeBuffer(void *buffer) { std::free(buffer); }

}  // extern "C"

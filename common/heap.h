// kocommon's heap, callable inside the library without going through the
// exported ko_malloc/ko_free symbols: blocks from either are interchangeable.
#ifndef KO_HEAP_H
#define KO_HEAP_H

#include <cstddef>
#include <cstdlib>

namespace ko {

// A zero-byte request still yields a distinct block, so null always means
// exhaustion.
inline void *allocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }
inline void release(void *pointer) { std::free(pointer); }

}  // namespace ko

#endif

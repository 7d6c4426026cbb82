// Zero-filling allocation used by the processor, replaceable so that tests
// can make it fail.
#ifndef MNRU_ALLOCATION_H
#define MNRU_ALLOCATION_H

#include <cstddef>

namespace mnru {

using calloc_function = void* (*)(std::size_t count, std::size_t size);

// Zero-filled block of count * size bytes, or null on failure. Free with std::free.
void* zero_alloc(std::size_t count, std::size_t size);

// Zero-filled block of size bytes aligned to `alignment` (a power of two),
// taken through zero_alloc, or null on failure. Free with aligned_free.
void* zero_alloc_aligned(std::size_t size, std::size_t alignment);

// Frees a block of zero_alloc_aligned; null is harmless.
void aligned_free(void* p);

// Replaces the function behind zero_alloc (null restores std::calloc) and
// returns the previous one. For tests: it applies to every stream in the
// process at once.
calloc_function set_calloc_function(calloc_function fn);

}  // namespace mnru

#endif

// Zero-filling allocation used by the processor. Tests replace it to make it
// fail (set_calloc_function, test_seams.h).
#ifndef MNRU_ALLOCATION_H
#define MNRU_ALLOCATION_H

#include <cstddef>

namespace mnru {

// Zero-filled block of count * size bytes, or null on failure. Free with std::free.
void* zero_alloc(std::size_t count, std::size_t size);

// Zero-filled block of size bytes aligned to `alignment` (a power of two),
// taken through zero_alloc, or null on failure. Free with aligned_free.
void* zero_alloc_aligned(std::size_t size, std::size_t alignment);

// Frees a block of zero_alloc_aligned; null is harmless.
void aligned_free(void* p);

}  // namespace mnru

#endif

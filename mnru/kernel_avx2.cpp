// The AVX2 kernel: the same code built for AVX2 (and without FMA). Runs
// only where the processor reports AVX2.
#define KERNEL_VECTOR_BYTES 32
#define KERNEL_GROUP 16

#include "mnru/kernel_body.inc"

namespace mnru::detail {
const kernel_entries avx2_kernel = KERNEL_ENTRIES;
}  // namespace mnru::detail

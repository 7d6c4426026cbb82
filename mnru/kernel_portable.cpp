// The portable kernel: generic vector code for any target.
#define KERNEL_VECTOR_BYTES 16
#define KERNEL_GROUP 8
#include "mnru/kernel_body.inc"

namespace mnru::detail {
const kernel_entries portable_kernel = KERNEL_ENTRIES;
}  // namespace mnru::detail

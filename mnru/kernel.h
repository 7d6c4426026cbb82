// Choice of the processing kernel. Every kernel gives bit-identical values;
// they differ only in speed. The fastest one the processor supports is
// chosen at first use.
#ifndef MNRU_KERNEL_H
#define MNRU_KERNEL_H

namespace mnru {

enum class kernel {
    portable,  // plain C++ vector code, any target
    avx2,      // x86-64 processors with AVX2 (no FMA is used)
};

// Whether this build and this processor can run the kernel.
bool kernel_supported(kernel k);

// Uses the kernel from now on; returns false (and changes nothing) if it is
// not supported. Do not switch while a record is active.
bool use_kernel(kernel k);

// The kernel in use.
kernel active_kernel();

// "portable" or "avx2".
const char* kernel_name(kernel k);

}  // namespace mnru

#endif

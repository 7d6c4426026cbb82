// Choice of the processing kernel. Every kernel gives bit-identical values;
// they differ only in speed. By default the fastest one the processor
// supports runs. Streams and the sample conversions are given their kernel;
// the block entry MNRU_run keeps a process-wide choice (mnru.cpp).
#ifndef MNRU_KERNEL_H
#define MNRU_KERNEL_H

namespace mnru {

enum class kernel {
    portable,  // plain C++ vector code, any target
    avx2,      // x86-64 processors with AVX2 (no FMA is used)
    avx512,    // x86-64 processors with AVX-512F (no FMA is used)
};

// Whether this build and this processor can run the kernel.
bool kernel_supported(kernel k);

// The fastest kernel this build and this processor can run: what a stream
// uses unless it is created with another.
kernel best_kernel();

// "portable", "avx2" or "avx512".
const char* kernel_name(kernel k);

}  // namespace mnru

#endif

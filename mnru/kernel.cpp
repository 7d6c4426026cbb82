/*
 * Turns a kernel choice into the function table that runs it, combining what was compiled in with
 * what the processor reports. Calls pass through detail::entries, which checks support before
 * entries_of picks the table.
 */
#include "mnru/kernel.h"

#include "mnru/convert.h"
#include "mnru/kernel_impl.h"

namespace mnru {

namespace {

bool processor_has_avx2() {
#if defined(MNRU_HAVE_AVX2_KERNEL)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool processor_has_avx512() {
#if defined(MNRU_HAVE_AVX512_KERNEL)
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

// Checks the build only, not the processor, so callers must first rule out a kernel whose
// instructions would fault here.
const detail::kernel_entries& entries_of(kernel k) {
#if defined(MNRU_HAVE_AVX2_KERNEL)
    if (k == kernel::avx2) {
        return detail::avx2_kernel;
    }
#endif
#if defined(MNRU_HAVE_AVX512_KERNEL)
    if (k == kernel::avx512) {
        return detail::avx512_kernel;
    }
#endif
    (void)k;
    return detail::portable_kernel;
}

}  // namespace

kernel best_kernel() {
    // Widest first: a processor with both AVX-512F and AVX2 gets avx512.
    if (processor_has_avx512()) {
        return kernel::avx512;
    }
    return processor_has_avx2() ? kernel::avx2 : kernel::portable;
}

bool kernel_supported(kernel k) {
    return k == kernel::portable || (k == kernel::avx2 && processor_has_avx2()) ||
           (k == kernel::avx512 && processor_has_avx512());
}

void samples_to_values(kernel k, const std::int16_t* in, double* out, std::size_t count) {
    detail::entries(k).from_s16(in, out, count);
}

void values_to_samples(kernel k, const double* in, std::int16_t* out, std::size_t count) {
    detail::entries(k).to_s16(in, out, count);
}

// Names the kernel asked for, even where entries would run the portable one instead.
const char* kernel_name(kernel k) {
    return k == kernel::avx512 ? "avx512" : k == kernel::avx2 ? "avx2" : "portable";
}

namespace detail {

// An unsupported k falls back silently, which is harmless to results as kernels agree bit for bit.
const kernel_entries& entries(kernel k) {
    return entries_of(kernel_supported(k) ? k : kernel::portable);
}

}  // namespace detail

}  // namespace mnru

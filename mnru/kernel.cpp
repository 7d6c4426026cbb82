#include "mnru/kernel.h"

#include <atomic>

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

// The choice of MNRU_run, filter_fir and the sample conversions; streams
// hold their own. Atomic: the conversions run on any thread, and the first
// use on each may make the choice (every thread makes the same one).
std::atomic<const detail::kernel_entries*> current{nullptr};
std::atomic<kernel> current_kind{kernel::portable};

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

const detail::kernel_entries& choose_default() {
    const kernel k = best_kernel();
    current_kind.store(k, std::memory_order_relaxed);
    current.store(&entries_of(k), std::memory_order_release);
    return entries_of(k);
}

}  // namespace

kernel best_kernel() {
    if (processor_has_avx512()) {
        return kernel::avx512;
    }
    return processor_has_avx2() ? kernel::avx2 : kernel::portable;
}

bool kernel_supported(kernel k) {
    return k == kernel::portable || (k == kernel::avx2 && processor_has_avx2()) ||
           (k == kernel::avx512 && processor_has_avx512());
}

bool use_kernel(kernel k) {
    if (!kernel_supported(k)) {
        return false;
    }
    current_kind.store(k, std::memory_order_relaxed);
    current.store(&entries_of(k), std::memory_order_release);
    return true;
}

kernel active_kernel() {
    if (current.load(std::memory_order_acquire) == nullptr) {
        choose_default();
    }
    return current_kind.load(std::memory_order_relaxed);
}

void samples_to_values(const std::int16_t* in, double* out, std::size_t count) {
    detail::active().from_s16(in, out, count);
}

void values_to_samples(const double* in, std::int16_t* out, std::size_t count) {
    detail::active().to_s16(in, out, count);
}

const char* kernel_name(kernel k) {
    return k == kernel::avx512 ? "avx512" : k == kernel::avx2 ? "avx2" : "portable";
}

namespace detail {

const kernel_entries& entries(kernel k) {
    return entries_of(kernel_supported(k) ? k : kernel::portable);
}

const kernel_entries& active() {
    const kernel_entries* k = current.load(std::memory_order_acquire);
    return k != nullptr ? *k : choose_default();
}

}  // namespace detail

}  // namespace mnru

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

// The choice of MNRU_run and of filter_fir only; streams hold their own.
const detail::kernel_entries* current = nullptr;
kernel current_kind = kernel::portable;

const detail::kernel_entries& entries_of(kernel k) {
#if defined(MNRU_HAVE_AVX2_KERNEL)
    if (k == kernel::avx2) {
        return detail::avx2_kernel;
    }
#endif
    (void)k;
    return detail::portable_kernel;
}

void choose_default() {
    current_kind = best_kernel();
    current = &entries_of(current_kind);
}

}  // namespace

kernel best_kernel() {
    return processor_has_avx2() ? kernel::avx2 : kernel::portable;
}

bool kernel_supported(kernel k) {
    return k == kernel::portable || (k == kernel::avx2 && processor_has_avx2());
}

bool use_kernel(kernel k) {
    if (!kernel_supported(k)) {
        return false;
    }
    current = &entries_of(k);
    current_kind = k;
    return true;
}

kernel active_kernel() {
    if (current == nullptr) {
        choose_default();
    }
    return current_kind;
}

void samples_to_values(const std::int16_t* in, double* out, std::size_t count) {
    detail::active().from_s16(in, out, count);
}

void values_to_samples(const double* in, std::int16_t* out, std::size_t count) {
    detail::active().to_s16(in, out, count);
}

const char* kernel_name(kernel k) {
    return k == kernel::avx2 ? "avx2" : "portable";
}

namespace detail {

const kernel_entries& entries(kernel k) {
    return entries_of(kernel_supported(k) ? k : kernel::portable);
}

const kernel_entries& active() {
    if (current == nullptr) {
        choose_default();
    }
    return *current;
}

}  // namespace detail

}  // namespace mnru

#include "mnru/kernel.h"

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

const detail::kernel_entries* current = nullptr;
kernel current_kind = kernel::portable;

void choose_default() {
    if (processor_has_avx2()) {
        use_kernel(kernel::avx2);
    } else {
        use_kernel(kernel::portable);
    }
}

}  // namespace

bool kernel_supported(kernel k) {
    return k == kernel::portable || (k == kernel::avx2 && processor_has_avx2());
}

bool use_kernel(kernel k) {
    if (!kernel_supported(k)) {
        return false;
    }
#if defined(MNRU_HAVE_AVX2_KERNEL)
    current = k == kernel::avx2 ? &detail::avx2_kernel : &detail::portable_kernel;
#else
    current = &detail::portable_kernel;
#endif
    current_kind = k;
    return true;
}

kernel active_kernel() {
    if (current == nullptr) {
        choose_default();
    }
    return current_kind;
}

const char* kernel_name(kernel k) {
    return k == kernel::avx2 ? "avx2" : "portable";
}

namespace detail {

const kernel_entries& active() {
    if (current == nullptr) {
        choose_default();
    }
    return *current;
}

}  // namespace detail

}  // namespace mnru

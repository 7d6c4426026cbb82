// The AVX-512 kernel: the kernel body built for AVX-512F (without FMA), with
// a filter of its own. Runs only where the processor reports AVX-512F.
#define KERNEL_VECTOR_BYTES 64
#define KERNEL_GROUP 64  // unused: the filter below has its own groups

#include "mnru/kernel_body.inc"

namespace {

// The filter on eight-double vectors. The expanded form holds only four
// consecutive values of L in a row; eight doubles from e + 4 q are
// L[q ... q+3] and then L[q+1 ... q+4]. A vector therefore serves two sets
// of four outputs: its low half outputs o + t at tap k, its high half
// outputs o + 4 V + t at tap k + 4 V - 1 (V vectors of a set side by side,
// every lane its own output). Both read L[j + o - k + t] and
// L[j + o - k + 1 + t]: the eight doubles at e + 4 (j + o - k). The pair
// below loads them as two aligned halves, so no load crosses a cache line. The high halves run LEAD taps ahead, so a
// set starts with LEAD steps of high halves alone and ends with LEAD steps
// of low halves alone; a lane that has no tap at a step adds nothing.
// Each lane still takes its taps from k = 0 up, one at a time.

// (Halves are joined and split with vector shuffles: GCC 12's intrinsics
// for that warn of an uninitialised variable of their own.)
inline __m512d coef_pair(const double* coefs, int lo_tap, int hi_tap) {
    const __m256d lo = _mm256_load_pd(coefs + EXPANDED * lo_tap);
    const __m256d hi = _mm256_load_pd(coefs + EXPANDED * hi_tap);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Outputs j ... j + 8 V - 1 into out[0 ... 8 V - 1].
template <int V>
inline void fir_set(const double* coefs, int taps, const expanded& src, std::ptrdiff_t j,
                    double* out) {
    constexpr int LEAD = 4 * V - 1;
    __m512d acc[V];
#pragma GCC unroll 16
    for (int a = 0; a < V; ++a) {
        acc[a] = _mm512_setzero_pd();
    }
    // Step k: the vectors at e + 4 (j + 4 a - k), the low halves at tap k,
    // the high ones at tap k + LEAD, each where it lies in 0 ... taps-1.
    const double* base = src.e + EXPANDED * j;
    auto edge = [&](int k) {
        const bool lo = k >= 0 && k < taps;
        const bool hi = k + LEAD >= 0 && k + LEAD < taps;
        if (!lo && !hi) {
            return;  // only when taps < 4 V
        }
        const __mmask8 m = static_cast<__mmask8>((lo ? 0x0F : 0) | (hi ? 0xF0 : 0));
        const __m512d c = coef_pair(coefs, lo ? k : k + LEAD, hi ? k + LEAD : k);
        const double* p = base - EXPANDED * k;
#pragma GCC unroll 16
        for (int a = 0; a < V; ++a) {
            const __m512d x = _mm512_loadu_pd(p + 4 * EXPANDED * a);
            acc[a] = _mm512_mask_add_pd(acc[a], m, acc[a], _mm512_mul_pd(c, x));
        }
    };
    int k = -LEAD;
    for (; k < 0; ++k) {
        edge(k);
    }
    for (; k <= taps - 4 * V; ++k) {  // both halves have taps
        const __m512d c = coef_pair(coefs, k, k + LEAD);
        const double* p = base - EXPANDED * k;
#pragma GCC unroll 16
        for (int a = 0; a < V; ++a) {
            const __m512d x = _mm512_loadu_pd(p + 4 * EXPANDED * a);
            acc[a] = _mm512_add_pd(acc[a], _mm512_mul_pd(c, x));
        }
    }
    for (; k < taps; ++k) {
        edge(k);
    }
#pragma GCC unroll 16
    for (int a = 0; a < V; ++a) {
        const __m256d lo = __builtin_shufflevector(acc[a], acc[a], 0, 1, 2, 3);
        const __m256d hi = __builtin_shufflevector(acc[a], acc[a], 4, 5, 6, 7);
        _mm256_storeu_pd(out + 4 * a, lo);
        _mm256_storeu_pd(out + 4 * V + 4 * a, hi);
    }
}

// Lanes of step k of a set: the low halves where tap k exists, the high
// ones where tap k + LEAD does.
template <int V>
inline unsigned step_lanes(int k, int taps) {
    constexpr int LEAD = 4 * V - 1;
    return (k >= 0 && k < taps ? 0x0Fu : 0u) | (k + LEAD >= 0 && k + LEAD < taps ? 0xF0u : 0u);
}

// Step k of a set on the vectors x (some lanes may have no tap).
template <int V>
inline void set_step(__m512d* acc, const double* coefs, int taps, int k, const __m512d* x) {
    constexpr int LEAD = 4 * V - 1;
    const unsigned lanes = step_lanes<V>(k, taps);
    if (lanes == 0) {
        return;
    }
    const bool lo = (lanes & 0x0Fu) != 0;
    const bool hi = (lanes & 0xF0u) != 0;
    const __m512d c = coef_pair(coefs, lo ? k : k + LEAD, hi ? k + LEAD : k);
    const auto m = static_cast<__mmask8>(lanes);
#pragma GCC unroll 16
    for (int a = 0; a < V; ++a) {
        acc[a] = _mm512_mask_add_pd(acc[a], m, acc[a], _mm512_mul_pd(c, x[a]));
    }
}

// Two sets at once, outputs j ... j + 16 V - 1: set B (the later outputs)
// runs 8 V steps ahead of set A. Step s of B then loads the very vectors
// that step s - 8 V of A loads, so each is loaded once for both, as in the
// other kernels' fir_pair. Needs taps >= 12 V.
template <int V>
inline void fir_pair_sets(const double* coefs, int taps, const expanded& src, std::ptrdiff_t j,
                          double* out) {
    constexpr int LEAD = 4 * V - 1;
    constexpr int OFF = 8 * V;
    __m512d acc_a[V];
    __m512d acc_b[V];
#pragma GCC unroll 16
    for (int a = 0; a < V; ++a) {
        acc_a[a] = _mm512_setzero_pd();
        acc_b[a] = _mm512_setzero_pd();
    }
    const double* base_b = src.e + EXPANDED * (j + OFF);
    __m512d x[V];
    auto load = [&](int s) {
        const double* p = base_b - EXPANDED * s;
#pragma GCC unroll 16
        for (int a = 0; a < V; ++a) {
            const __m256d lo = _mm256_load_pd(p + 4 * EXPANDED * a);
            const __m256d hi = _mm256_load_pd(p + 4 * EXPANDED * a + 4);
            x[a] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
        }
    };
    int s = -LEAD;
    for (; s < OFF; ++s) {  // B's first steps, A's leading ones
        load(s);
        set_step<V>(acc_b, coefs, taps, s, x);
        set_step<V>(acc_a, coefs, taps, s - OFF, x);
    }
    for (; s <= taps - 4 * V; ++s) {  // every lane of both has its tap
        load(s);
        const __m512d cb = coef_pair(coefs, s, s + LEAD);
        const __m512d ca = coef_pair(coefs, s - OFF, s - OFF + LEAD);
#pragma GCC unroll 16
        for (int a = 0; a < V; ++a) {
            acc_b[a] = _mm512_add_pd(acc_b[a], _mm512_mul_pd(cb, x[a]));
            acc_a[a] = _mm512_add_pd(acc_a[a], _mm512_mul_pd(ca, x[a]));
        }
    }
    for (; s < taps + OFF; ++s) {  // B's last steps, A's trailing ones
        load(s);
        set_step<V>(acc_b, coefs, taps, s, x);
        set_step<V>(acc_a, coefs, taps, s - OFF, x);
    }
#pragma GCC unroll 16
    for (int a = 0; a < V; ++a) {
        _mm256_storeu_pd(out + 4 * a, __builtin_shufflevector(acc_a[a], acc_a[a], 0, 1, 2, 3));
        _mm256_storeu_pd(out + 4 * V + 4 * a,
                         __builtin_shufflevector(acc_a[a], acc_a[a], 4, 5, 6, 7));
        _mm256_storeu_pd(out + OFF + 4 * a, __builtin_shufflevector(acc_b[a], acc_b[a], 0, 1, 2, 3));
        _mm256_storeu_pd(out + OFF + 4 * V + 4 * a,
                         __builtin_shufflevector(acc_b[a], acc_b[a], 4, 5, 6, 7));
    }
}

void fir(const double* coefs, int taps, const expanded& src, std::ptrdiff_t at, double* out,
         std::int32_t count) {
    int n = 0;
    if (taps >= 48) {
        for (; n + 64 <= count; n += 64) {
            fir_pair_sets<4>(coefs, taps, src, at + n, out + n);
        }
    }
    for (; n + 64 <= count; n += 64) {
        fir_set<8>(coefs, taps, src, at + n, out + n);
    }
    for (; n + 8 <= count; n += 8) {
        fir_set<1>(coefs, taps, src, at + n, out + n);
    }
    for (; n + 4 <= count; n += 4) {
        __m256d acc = _mm256_setzero_pd();
        for (int k = 0; k < taps; ++k) {
            acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_load_pd(coefs + EXPANDED * k),
                                                   _mm256_load_pd(src.e + EXPANDED * (at + n - k))));
        }
        _mm256_storeu_pd(out + n, acc);
    }
    for (; n < count; ++n) {
        const double* lin = src.e + EXPANDED * (at + n);
        double y = 0.0;
        for (int k = 0; k < taps; ++k) {
            y += coefs[EXPANDED * k] * lin[-EXPANDED * k];
        }
        out[n] = y;
    }
}

}  // namespace

namespace mnru::detail {
const kernel_entries avx512_kernel = KERNEL_ENTRIES;
}  // namespace mnru::detail

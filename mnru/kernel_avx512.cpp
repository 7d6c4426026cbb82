// The AVX-512 kernel: the kernel body built for AVX-512F (without FMA), with
// a filter of its own. Runs only where the processor reports AVX-512F.
#define KERNEL_VECTOR_BYTES 64
#define KERNEL_GROUP 64  // unused: the filter below has its own groups

#include "mnru/kernel_body.inc"

namespace {

// The filter on eight-double vectors, by windows. A group of V vectors holds
// the outputs j ... j + 8 V - 1, vector a the outputs j + 8 a ... j + 8 a + 7.
// Its tap k reads L[j + 8 a - k ... j + 8 a - k + 7], which is the window
// W(p) = L[j + p ... j + p + 7] at p = 8 a - k. So one window serves every
// vector of the group, each at its own tap k = 8 a - p, whose coefficient is
// broadcast from memory; going through p from the top down, every lane takes
// its taps from k = 0 up, one at a time, as the plain sum does.
//
// Vector a has taps at p = 8 a - taps + 1 ... 8 a: in a group's first
// 8 (V - 1) steps only its upper vectors have them, in its last 8 (V - 1)
// only its lower ones, and every vector in between. Q groups side by side
// (group g at j + 8 V g) share each step's coefficients: V Q accumulators
// keep the adders busy (each add waits for the one before it in its lane)
// with one coefficient load for Q products and one window for V.

// W(q - j), L[q ... q+7]: the two aligned 32-byte halves at e + 4 q and
// e + 4 (q + 4) of the expanded form, so that no load crosses a cache line.
// (The second half is inserted straight from memory; GCC 12's intrinsics for
// that warn of an uninitialised variable of their own.)
inline __m512d window(const double* e, std::ptrdiff_t q) {
    __m512d w;
    __asm__("vmovapd %1, %t0\n\tvinsertf64x4 $1, %2, %0, %0"
            : "=&v"(w)
            : "m"(*reinterpret_cast<const __m256d*>(e + EXPANDED * q)),
              "m"(*reinterpret_cast<const __m256d*>(e + EXPANDED * (q + 4))));
    return w;
}

// Steps p = top, top - 1, ..., top - steps + 1 for the vectors LO ... HI-1
// of the Q groups; acc[V g + a] is vector a of group g.
template <int V, int Q, int LO, int HI>
inline void window_steps(__m512d* acc, const double* coefs, const double* e, std::ptrdiff_t j,
                         int top, int steps) {
    for (int i = 0; i < steps; ++i) {
        const int p = top - i;
        __m512d x[Q];
#pragma GCC unroll 8
        for (int g = 0; g < Q; ++g) {
            x[g] = window(e, j + 8 * V * g + p);
        }
#pragma GCC unroll 16
        for (int a = LO; a < HI; ++a) {
            __m512d c = _mm512_set1_pd(coefs[EXPANDED * (8 * a - p)]);
            if constexpr (Q > 1) {
                __asm__("" : "+v"(c));  // one load for the Q products, not one each
            }
#pragma GCC unroll 8
            for (int g = 0; g < Q; ++g) {
                acc[V * g + a] = _mm512_add_pd(acc[V * g + a], _mm512_mul_pd(c, x[g]));
            }
        }
    }
}

// The first steps: p = 8 R ... 8 R - 7 for the vectors R ... V-1, R from V-1 down to 1.
template <int V, int Q, int R>
inline void window_start(__m512d* acc, const double* coefs, const double* e, std::ptrdiff_t j) {
    if constexpr (R >= 1) {
        window_steps<V, Q, R, V>(acc, coefs, e, j, 8 * R, 8);
        window_start<V, Q, R - 1>(acc, coefs, e, j);
    }
}

// The last steps: p = 8 R - taps ... 8 R - taps - 7 for the vectors 0 ... R-1.
template <int V, int Q, int R>
inline void window_end(__m512d* acc, const double* coefs, int taps, const double* e,
                       std::ptrdiff_t j) {
    if constexpr (R >= 1) {
        window_steps<V, Q, 0, R>(acc, coefs, e, j, 8 * R - taps, 8);
        window_end<V, Q, R - 1>(acc, coefs, taps, e, j);
    }
}

// Outputs j ... j + 8 V Q - 1 of L into out[0 ... 8 V Q - 1]. Needs
// taps >= 8 (V - 1), so that every vector has its taps in the middle steps.
template <int V, int Q>
inline void window_groups(const double* coefs, int taps, const double* e, std::ptrdiff_t j,
                          double* out) {
    __m512d acc[V * Q];
#pragma GCC unroll 32
    for (int a = 0; a < V * Q; ++a) {
        acc[a] = _mm512_setzero_pd();
    }
    window_start<V, Q, V - 1>(acc, coefs, e, j);
    window_steps<V, Q, 0, V>(acc, coefs, e, j, 0, taps - 8 * (V - 1));
    window_end<V, Q, V - 1>(acc, coefs, taps, e, j);
#pragma GCC unroll 32
    for (int a = 0; a < V * Q; ++a) {
        _mm512_storeu_pd(out + 8 * a, acc[a]);
    }
}

void fir(const double* coefs, int taps, const expanded& src, std::ptrdiff_t at, double* out,
         std::int32_t count) {
    const double* e = src.e;
    int n = 0;
    if (taps >= 8 * 3) {
        for (; n + 128 <= count; n += 128) {
            window_groups<4, 4>(coefs, taps, e, at + n, out + n);
        }
        for (; n + 32 <= count; n += 32) {
            window_groups<4, 1>(coefs, taps, e, at + n, out + n);
        }
    }
    for (; n + 32 <= count; n += 32) {
        window_groups<1, 4>(coefs, taps, e, at + n, out + n);
    }
    for (; n + 8 <= count; n += 8) {
        window_groups<1, 1>(coefs, taps, e, at + n, out + n);
    }
    for (; n + 4 <= count; n += 4) {
        __m256d acc = _mm256_setzero_pd();
        for (int k = 0; k < taps; ++k) {
            acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_load_pd(coefs + EXPANDED * k),
                                                   _mm256_load_pd(e + EXPANDED * (at + n - k))));
        }
        _mm256_storeu_pd(out + n, acc);
    }
    for (; n < count; ++n) {
        const double* lin = e + EXPANDED * (at + n);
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

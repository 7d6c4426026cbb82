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

// c broadcast straight from memory, one load for the Q products: a broadcast from a
// register would take a slot of the arithmetic's ports.
inline __m512d broadcast(const double* c) {
    __m512d v;
    __asm__("vbroadcastsd %1, %0" : "=v"(v) : "m"(*c));
    return v;
}

// The two forms the groups read their inputs in: windows of the expanded form, which
// start 8 values apart from one vector to the next (SPAN), and the rows of the segments
// (below), one apart.
struct windows {
    static constexpr int SPAN = 8;
    static __m512d at(const double* e, std::ptrdiff_t q) { return window(e, q); }
};
struct rows {
    static constexpr int SPAN = 1;
    static __m512d at(const double* x, std::ptrdiff_t q) { return _mm512_load_pd(x + 8 * q); }
};

// Steps p = top, top - 1, ..., top - steps + 1 for the vectors LO ... HI-1
// of the Q groups; acc[V g + a] is vector a of group g, which starts at
// j + F::SPAN V g and takes its tap F::SPAN a - p from the input at p.
template <class F, int V, int Q, int LO, int HI>
inline void steps(__m512d* acc, const double* coefs, const double* in, std::ptrdiff_t j,
                  int top, int count) {
    for (int i = 0; i < count; ++i) {
        const int p = top - i;
        __m512d x[Q];
#pragma GCC unroll 8
        for (int g = 0; g < Q; ++g) {
            x[g] = F::at(in, j + F::SPAN * V * g + p);
        }
#pragma GCC unroll 16
        for (int a = LO; a < HI; ++a) {
            const __m512d c = broadcast(coefs + EXPANDED * (F::SPAN * a - p));
#pragma GCC unroll 8
            for (int g = 0; g < Q; ++g) {
                acc[V * g + a] = _mm512_add_pd(acc[V * g + a], _mm512_mul_pd(c, x[g]));
            }
        }
    }
}

// The first steps: p = SPAN R ... SPAN (R - 1) + 1 for the vectors R ... V-1, R from V-1
// down to 1.
template <class F, int V, int Q, int R>
inline void start_steps(__m512d* acc, const double* coefs, const double* in, std::ptrdiff_t j) {
    if constexpr (R >= 1) {
        steps<F, V, Q, R, V>(acc, coefs, in, j, F::SPAN * R, F::SPAN);
        start_steps<F, V, Q, R - 1>(acc, coefs, in, j);
    }
}

// The last steps: p = SPAN R - taps ... for the vectors 0 ... R-1.
template <class F, int V, int Q, int R>
inline void end_steps(__m512d* acc, const double* coefs, int taps, const double* in,
                      std::ptrdiff_t j) {
    if constexpr (R >= 1) {
        steps<F, V, Q, 0, R>(acc, coefs, in, j, F::SPAN * R - taps, F::SPAN);
        end_steps<F, V, Q, R - 1>(acc, coefs, taps, in, j);
    }
}

// The V Q vectors of outputs from j on, every tap. Needs taps >= SPAN (V - 1) + 1, so
// that every vector has its taps in the middle steps.
template <class F, int V, int Q>
inline void group_sums(__m512d* acc, const double* coefs, int taps, const double* in,
                       std::ptrdiff_t j) {
#pragma GCC unroll 32
    for (int a = 0; a < V * Q; ++a) {
        acc[a] = _mm512_setzero_pd();
    }
    start_steps<F, V, Q, V - 1>(acc, coefs, in, j);
    steps<F, V, Q, 0, V>(acc, coefs, in, j, 0, taps - F::SPAN * (V - 1));
    end_steps<F, V, Q, V - 1>(acc, coefs, taps, in, j);
}

// Outputs j ... j + 8 V Q - 1 of L into out[0 ... 8 V Q - 1]. Needs
// taps >= 8 (V - 1) + 1.
template <int V, int Q>
inline void window_groups(const double* coefs, int taps, const double* e, std::ptrdiff_t j,
                          double* out) {
    __m512d acc[V * Q];
    group_sums<windows, V, Q>(acc, coefs, taps, e, j);
#pragma GCC unroll 32
    for (int a = 0; a < V * Q; ++a) {
        _mm512_storeu_pd(out + 8 * a, acc[a]);
    }
}

// The filter by segments. The outputs at, at + 1, ... of a piece of 8 s of them are cut into
// eight segments of s, one to a lane: row m of the piece (m = 0 ... s-1) is the vector of
// outputs at + s l + m, l = 0 ... 7, and its tap k reads the row X[m - k] of the values
// L[at + s l + m - k], stored once per piece as one aligned 64-byte vector. Every load of
// the filter is then a whole aligned vector and no window is assembled: the values are
// moved into rows once, before the loop, not once per use. A group of V rows m ... m+V-1
// reads, at step p, the row X[m + p] for its row a at tap k = a - p, p from the top down,
// so that each lane takes its taps from k = 0 up, as the plain sum does; Q groups side by
// side share each step's coefficients, as in the windows' groups above.
constexpr int ROWS_MAX = 128;  // rows of a piece: pieces of up to 1024 outputs
constexpr int TAPS_MAX = 257;  // the longest filter a piece has room for

// The shuffles by GNU vector extensions: GCC 12's intrinsics for them warn of an
// uninitialised variable of their own. Pairs of the two vectors' even and odd lanes
// (vunpcklpd, vunpckhpd), and the two halves.
inline __m512d even_lanes(__m512d a, __m512d b) {
    return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
}
inline __m512d odd_lanes(__m512d a, __m512d b) {
    return __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
}
inline __m256d lower_half(__m512d a) {
    return __builtin_shufflevector(a, a, 0, 1, 2, 3);
}
inline __m256d upper_half(__m512d a) {
    return __builtin_shufflevector(a, a, 4, 5, 6, 7);
}

// Rows m ... m + V Q - 1 of a piece of segments of s outputs into out (out[s l + row]).
// Needs taps >= V, so that every row has its taps in the middle steps.
template <int V, int Q>
inline void row_groups(const double* coefs, int taps, const double* x, std::ptrdiff_t m,
                       std::ptrdiff_t s, double* out) {
    __m512d acc[V * Q];
    group_sums<rows, V, Q>(acc, coefs, taps, x, m);
    // Four rows at a time back to the segments: out[s l + m + a ...], four values a lane.
    const __m512i low = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
#pragma GCC unroll 8
    for (int a = 0; a < V * Q; a += 4) {
        // u0 = r0[0] r1[0] r0[2] r1[2] | r0[4] r1[4] r0[6] r1[6], and so on.
        const __m512d u0 = even_lanes(acc[a], acc[a + 1]);
        const __m512d u1 = odd_lanes(acc[a], acc[a + 1]);
        const __m512d u2 = even_lanes(acc[a + 2], acc[a + 3]);
        const __m512d u3 = odd_lanes(acc[a + 2], acc[a + 3]);
        const __m512d lanes[4] = {
            _mm512_permutex2var_pd(u0, low, u2),   // lanes 0 and 2
            _mm512_permutex2var_pd(u1, low, u3),   // 1 and 3
            _mm512_permutex2var_pd(u0, high, u2),  // 4 and 6
            _mm512_permutex2var_pd(u1, high, u3),  // 5 and 7
        };
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) {
            const std::ptrdiff_t l = 4 * (h / 2) + h % 2;  // the lane in the lower half
            _mm256_storeu_pd(out + s * l + m + a, lower_half(lanes[h]));
            _mm256_storeu_pd(out + s * (l + 2) + m + a, upper_half(lanes[h]));
        }
    }
}

// Rows m ... m+3 of a piece of segments of s (see fir_segments) into x + 8 m ... : the four
// values L[at + s l + m ...] of each lane l, one aligned 32-byte vector of the expanded form,
// transposed in registers.
inline void four_rows(const double* e, std::ptrdiff_t at, std::ptrdiff_t s, std::ptrdiff_t m,
                      double* x) {
    __m512d z[4];  // lane l in the lower half, lane l + 4 in the upper one
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
        __asm__("vmovapd %1, %t0\n\tvinsertf64x4 $1, %2, %0, %0"
                : "=&v"(z[l])
                : "m"(*reinterpret_cast<const __m256d*>(e + EXPANDED * (at + s * l + m))),
                  "m"(*reinterpret_cast<const __m256d*>(e + EXPANDED * (at + s * (l + 4) + m))));
    }
    // t0 = L0[0] L1[0] L0[2] L1[2] | L4[0] L5[0] L4[2] L5[2], and so on.
    const __m512d t0 = even_lanes(z[0], z[1]);
    const __m512d t1 = odd_lanes(z[0], z[1]);
    const __m512d t2 = even_lanes(z[2], z[3]);
    const __m512d t3 = odd_lanes(z[2], z[3]);
    const __m512i first = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    _mm512_store_pd(x + 8 * m, _mm512_permutex2var_pd(t0, first, t2));
    _mm512_store_pd(x + 8 * (m + 1), _mm512_permutex2var_pd(t1, first, t3));
    _mm512_store_pd(x + 8 * (m + 2), _mm512_permutex2var_pd(t0, second, t2));
    _mm512_store_pd(x + 8 * (m + 3), _mm512_permutex2var_pd(t1, second, t3));
}

// Outputs at ... at + 8 s - 1 into out, by segments of s rows (s a multiple of 16, at most
// ROWS_MAX); taps from 4 to TAPS_MAX. The rows are moved four at a time, up to three rows
// past the piece's last one (read, never used).
void fir_segments(const double* coefs, int taps, const double* e, std::ptrdiff_t at,
                  std::ptrdiff_t s, double* out) {
    alignas(64) double rows[8 * (ROWS_MAX + TAPS_MAX + 2)];
    // Row m of the piece at x + 8 m, from m = -(taps - 1).
    double* x = rows + 8 * (taps - 1);
    for (std::ptrdiff_t m = -(taps - 1); m < s; m += 4) {
        four_rows(e, at, s, m, x);
    }
    for (std::ptrdiff_t m = 0; m < s; m += 16) {
        row_groups<4, 4>(coefs, taps, x, m, s, out);
    }
}

void fir(const double* coefs, int taps, const expanded& src, std::ptrdiff_t at, double* out,
         std::int32_t count) {
    const double* e = src.e;
    int n = 0;
    if (taps >= 4 && taps <= TAPS_MAX) {
        while (count - n >= 128) {
            const int left = count - n < 8 * ROWS_MAX ? count - n : 8 * ROWS_MAX;
            const int s = left / 128 * 16;
            fir_segments(coefs, taps, e, at + n, s, out + n);
            n += 8 * s;
        }
    }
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

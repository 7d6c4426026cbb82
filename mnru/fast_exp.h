// exp(a) for a in [-8, 0], lane by lane on vectors of doubles: the exp of
// the Gaussian table's accept/reject trials.
//
// Only additions, subtractions, multiplications and bit operations, each
// rounded on its own (no FMA, no contraction), so every kernel and every
// vector width gives the same bits. Within 3 ulp of the correctly rounded
// value over the trials' arguments; a decision p >= v of a trial could flip
// only if exp(a) lay within 32 ulp of a multiple of 2^-24 (a v value), and
// apart from a = 0 (exact here) no trial argument comes that close. The
// tests check every decision against the C library's exp.
//
// Included by the kernel files, each built for its own instruction set: the
// template has internal linkage, so the linker can never mix the copies.
#ifndef MNRU_FAST_EXP_H
#define MNRU_FAST_EXP_H

#include <cstdint>

namespace {

// vd: a vector of doubles (GCC vector extension); vl: 64-bit unsigned
// integers, as many lanes. a[0 ... N-1] are replaced by their exp; the N
// vectors go through each step side by side, so that the long chains of
// dependent operations overlap.
template <typename vd, typename vl, int N>
inline void exp_trials(vd* a) {
    // a = k ln 2 + r with k = round(a / ln 2), |r| <= ln 2 / 2 (and a hair).
    // Adding 1.5 * 2^52 rounds to an integer, left in the low bits.
    constexpr double SHIFT = 0x1.8p52;
    constexpr double INV_LN2 = 0x1.71547652b82fep0;
    // ln 2 in two parts; k LN2_HI is exact for |k| < 2^20, and a - k LN2_HI
    // is exact too (both multiples of 2^-43, the difference below 1).
    constexpr double LN2_HI = 0x1.62e42feep-1;
    constexpr double LN2_LO = 0x1.a39ef35793c76p-33;
    // e^r by its Taylor series to r^12 (the tail is below 2e-16 relative),
    // in Horner's form: 1/12!, 1/11!, ..., 1/2, 1, 1.
    constexpr double C[13] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                              1.0 / 362880.0,    1.0 / 40320.0,    1.0 / 5040.0,
                              1.0 / 720.0,       1.0 / 120.0,      1.0 / 24.0,
                              1.0 / 6.0,         0.5,              1.0,
                              1.0};
    vd t[N];
    vd r[N];
    vd p[N];
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
        t[q] = a[q] * INV_LN2 + SHIFT;
        const vd kd = t[q] - SHIFT;
        r[q] = (a[q] - kd * LN2_HI) - kd * LN2_LO;
        p[q] = r[q] * C[0] + C[1];
    }
#pragma GCC unroll 12
    for (int c = 2; c < 13; ++c) {
#pragma GCC unroll 8
        for (int q = 0; q < N; ++q) {
            p[q] = p[q] * r[q] + C[c];
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
        // 2^k from k's bits: k = bits(t) - bits(SHIFT), exponent field k + 1023.
        vl tb;
        __builtin_memcpy(&tb, &t[q], sizeof tb);
        const vl scale_bits = (tb - 0x4338000000000000u + 1023u) << 52;
        vd scale;
        __builtin_memcpy(&scale, &scale_bits, sizeof scale);
        a[q] = p[q] * scale;
    }
}

}  // namespace

#endif

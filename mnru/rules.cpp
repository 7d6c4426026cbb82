#include "mnru/rules.h"
#include "mnru/test_seams.h"

#ifndef TALVERNO_NO_MPFR
#include <mpfr.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>

namespace mnru {

bool mode_of_letter(char letter, std::int8_t& value) {
    switch (letter) {
        case 'M':
        case 'm':
            value = MODE_MODULATED;
            return true;
        case 'N':
        case 'n':
            value = MODE_NOISE;
            return true;
        case 'S':
        case 's':
            value = MODE_SIGNAL;
            return true;
        default:
            return false;
    }
}

bool mode_letter_upper(char letter, char& upper) {
    std::int8_t value = 0;
    if (!mode_of_letter(letter, value)) {
        return false;
    }
    upper = value == MODE_MODULATED ? 'M' : value == MODE_NOISE ? 'N' : 'S';
    return true;
}

namespace {

// ---- The quick phase: 10^y in fixed point, with a bound on its error.

__extension__ typedef unsigned __int128 u128;

// floor(log2(10) * 2^190) and floor(ln(2) * 2^128), least significant word first.
constexpr std::uint64_t LOG2_10[3] = {0xd96c55fe37b3ad4eu, 0x492bf6ff4dafdb4cu,
                                      0xd49a784bcd1b8afeu};
constexpr u128 LN2 = (static_cast<u128>(0xb17217f7d1cf79abu) << 64) | 0xc9e3b39803f2f6afu;

// floor(a * b / 2^128).
u128 mul_high(u128 a, u128 b) {
    const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const u128 p00 = static_cast<u128>(a0) * b0, p01 = static_cast<u128>(a0) * b1;
    const u128 p10 = static_cast<u128>(a1) * b0, p11 = static_cast<u128>(a1) * b1;
    const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    return p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
}

// The 128 bits of the 256-bit number w (least significant word first) from bit `from` up.
u128 bits_from(const std::uint64_t (&w)[4], int from) {
    auto word = [&](int i) -> std::uint64_t { return i < 4 ? w[i] : 0; };
    const int q = from / 64, r = from % 64;
    std::uint64_t out[2];
    for (int j = 0; j < 2; ++j) {
        out[j] = word(q + j) >> r;
        if (r != 0) {
            out[j] |= word(q + j + 1) << (64 - r);
        }
    }
    return (static_cast<u128>(out[1]) << 64) | out[0];
}

// The error bound of the fixed-point value V below, in its units of 2^-126.
// The truncations of the series (under 40 terms, each term's error under 3
// units, as an error in a term shrinks by w/k < 0.7 in the next), its tail
// once a term reaches 0 (under 8 units), w = f ln 2 (under 2 units in V)
// and the fraction f (under 2^-127 relative) add up to under 2^8 units:
// 2^12 leaves a margin of 16.
constexpr u128 QUICK_ERROR = u128{1} << 12;

// 10^y correctly rounded, for 2^-60 <= |y| <= 324, when the fixed-point
// value settles the rounding; false when it is too close to a midpoint of
// doubles to tell (about one y in 2^60, and exact ties).
bool quick_phase(double y, double& result) {
    // y = m 2^e exactly, m a 53-bit integer.
    int ex = 0;
    const double fraction = std::frexp(std::fabs(y), &ex);
    const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int e = ex - 53;  // -112 ... -44 for the y allowed here
    // |y| log2(10) = P 2^(e - 190) with P = m LOG2_10, exact but for
    // LOG2_10's truncation (under 2^-181 in all).
    std::uint64_t p[4];
    u128 carry = 0;
    for (int i = 0; i < 3; ++i) {
        const u128 t = static_cast<u128>(m) * LOG2_10[i] + carry;
        p[i] = static_cast<std::uint64_t>(t);
        carry = t >> 64;
    }
    p[3] = static_cast<std::uint64_t>(carry);
    const int point = 190 - e;  // fraction bits of P: 234 ... 302
    const auto whole = static_cast<long>(static_cast<std::uint64_t>(bits_from(p, point)));
    const u128 below = bits_from(p, point - 128);  // the fraction, truncated to 2^-128
    // y log2(10) = n + f, 0 <= f < 1.
    long n = whole;
    u128 f = below;
    if (y < 0) {
        n = below == 0 ? -whole : -whole - 1;
        f = u128{0} - below;  // 1 - fraction, modulo 1
    }
    // 2^f = exp(w), w = f ln 2 < 0.7, by its series in units of 2^-126.
    const u128 w = mul_high(f, LN2);  // units of 2^-128
    u128 term = w >> 2;
    u128 v = (u128{1} << 126) + term;
    for (unsigned k = 2; term != 0; ++k) {
        term = mul_high(term, w) / k;
        v += term;
    }
    if ((v >> 127) != 0) {  // 2 or just above, from the errors
        v >>= 1;
        ++n;
    }
    // 10^y is near v 2^(n - 126), v in [2^126, 2^127).
    if (n >= 1024) {
        result = std::numeric_limits<double>::infinity();
        return true;
    }
    if (n < -1075) {
        result = 0.0;  // below 2^-1075
        return true;
    }
    // The double's last bit in v's units: 2^74 for normal results (53
    // bits), higher for subnormal ones (the last bit is 2^-1074).
    const int last = n >= -1022 ? 74 : static_cast<int>(-948 - n);  // 74 ... 127
    const u128 half = u128{1} << (last - 1);
    const u128 low = (v - QUICK_ERROR + half) >> last;
    const u128 high = (v + QUICK_ERROR + half) >> last;
    if (low != high) {
        return false;
    }
    // low 2^last in v's units is a double (or 2^1024, which ldexp makes
    // infinity, as the overflow of round-to-nearest does): ldexp is exact.
    result = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(low)),
                        static_cast<int>(n) + last - 126);
    return true;
}

#ifdef TALVERNO_NO_MPFR
// ---- The accurate phase without MPFR (the page's WebAssembly build, where
// no MPFR is at hand): 10^y in long double (IEEE quadruple precision there),
// rounded to a double once. The fixed-point phase has already decided every
// y whose power does not lie within about 2^-110 of a rounding boundary, so
// this serves only such rare y, where quadruple precision may still round
// the other way than the exact value: documented, not proven.
double power_of_ten_mpfr(double y) {
    return static_cast<double>(std::pow(10.0L, static_cast<long double>(y)));
}
#else
// ---- The accurate phase, for the rest: MPFR.

// MPFR numbers that are cleared, and the calling thread's constant caches
// freed, at the end of the scope: nothing of MPFR outlives a call, so a
// thread that computes a gain and ends leaves nothing behind.
struct mpfr_scope {
    mpfr_t exponent;
    mpfr_t result;
    mpfr_scope() {
        mpfr_init2(exponent, 53);
        mpfr_init2(result, 53);
    }
    ~mpfr_scope() {
        mpfr_clear(exponent);
        mpfr_clear(result);
        mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);
    }
    mpfr_scope(const mpfr_scope&) = delete;
    mpfr_scope& operator=(const mpfr_scope&) = delete;
};

// 10^y correctly rounded by MPFR, for |y| <= 324.
double power_of_ten_mpfr(double y) {
    mpfr_scope m;
    mpfr_set_d(m.exponent, y, MPFR_RNDN);  // exact: 53 bits hold any double
    // Rounded toward zero, the result stays in the binade of the exact value
    // [2^(e-1), 2^e), whose e fixes how many bits a double has there.
    const int below = mpfr_ui_pow(m.result, 10, m.exponent, MPFR_RNDZ);
    const mpfr_exp_t e = mpfr_get_exp(m.result);
    // A double's lowest bit is 2^-1074: 53 bits for e - 1 >= -1022, fewer below.
    const mpfr_exp_t bits = e - 1 >= -1022 ? 53 : e + 1074;
    if (bits < 1) {
        // The exact value is below 2^-1074, so the nearest double is 0 or
        // 2^-1074: 2^-1074 just when the value exceeds 2^-1075 (a tie would
        // go to the even 0).
        if (e < -1074) {
            return 0.0;  // below 2^-1075
        }
        // e = -1074: the value is in [2^-1075, 2^-1074), rounded toward zero
        // to m.result; it equals 2^-1075 only if that was exact.
        const bool above_half = mpfr_cmp_si_2exp(m.result, 1, -1075) > 0 || below != 0;
        return above_half ? std::numeric_limits<double>::denorm_min() : 0.0;
    }
    // Rounded to nearest at the double's own precision in that binade: once,
    // from the exact value, so that there is no double rounding. The result
    // is then a double (or 2^1024, which converts to infinity as the
    // overflow of round-to-nearest does).
    mpfr_set_prec(m.result, static_cast<mpfr_prec_t>(bits));
    mpfr_ui_pow(m.result, 10, m.exponent, MPFR_RNDN);
    return mpfr_get_d(m.result, MPFR_RNDN);
}
#endif

}  // namespace

bool detail::power_of_ten_quick(double y, double& result) {
    return quick_phase(y, result);
}

double power_of_ten(double y) {
    if (std::isnan(y)) {
        return y;
    }
    // 10^309 > DBL_MAX and 10^-324 < 2^-1075 (half the least subnormal).
    if (y > 309.0) {
        return std::numeric_limits<double>::infinity();
    }
    if (y < -324.0) {
        return 0.0;
    }
    // Within 2^-58 of 1, nearer to 1 than to the midpoints 1 - 2^-54 and 1 + 2^-53.
    if (std::fabs(y) < 0x1p-60) {
        return 1.0;
    }
    // The quick phase settles all but about one y in 2^60 without memory;
    // MPFR (which aborts when it finds no memory) takes the rest.
    double result = 0.0;
    return quick_phase(y, result) ? result : power_of_ten_mpfr(y);
}

double noise_gain(double q_db) {
    return power_of_ten(q_db * -0.05) * NOISE_GAIN_REF;
}

bool q_valid(double q_db) {
    return std::isfinite(q_db) && std::isfinite(noise_gain(q_db));
}

void mode_gains(std::int8_t mode, double q_db, double& signal_gain, double& noise_gain_out) {
    signal_gain = (mode == MODE_MODULATED || mode == MODE_SIGNAL) ? 1.0 : 0.0;
    noise_gain_out = (mode == MODE_MODULATED || mode == MODE_NOISE) ? noise_gain(q_db) : 0.0;
}

}  // namespace mnru

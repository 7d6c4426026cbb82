// The value rules: mode letters, Q validity and the noise gain, whose power
// of ten must be the double nearest to 10^y on every processor. The
// reference here is MPFR at 256 bits, bracketing the exact power.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mnru/rules.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"

namespace {

// Whether r is the double nearest to 10^y: the exact power, bracketed at 256
// bits, lies strictly between the midpoints of r and its neighbours (no y
// tested here other than 23 makes an exact tie).
bool nearest(double y, double r) {
    mpfr_t e, lo, hi, mid;
    mpfr_inits2(256, e, lo, hi, mid, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(e, y, MPFR_RNDN);
    mpfr_ui_pow(lo, 10, e, MPFR_RNDD);
    mpfr_ui_pow(hi, 10, e, MPFR_RNDU);
    bool ok = true;
    if (std::isinf(r)) {
        // Overflow: at least DBL_MAX + half its ulp, 2^1024 - 2^970.
        mpfr_set_ui_2exp(mid, 1, 1024, MPFR_RNDN);
        mpfr_sub_d(mid, mid, 0x1p970, MPFR_RNDN);
        ok = mpfr_cmp(lo, mid) > 0;
    } else {
        // Below: the midpoint with the next lower double (0 below the least).
        const double below = r == 0.0 ? -DBL_TRUE_MIN : std::nextafter(r, 0.0);
        mpfr_set_d(mid, below, MPFR_RNDN);
        mpfr_add_d(mid, mid, r, MPFR_RNDN);
        mpfr_div_2ui(mid, mid, 1, MPFR_RNDN);
        ok = mpfr_cmp(lo, mid) > 0 || (r == 0.0 && mpfr_sgn(lo) >= 0);
        // Above: with the next higher double, 2^1024 above DBL_MAX.
        if (r == DBL_MAX) {
            mpfr_set_ui_2exp(mid, 1, 1024, MPFR_RNDN);
        } else {
            mpfr_set_d(mid, std::nextafter(r, INFINITY), MPFR_RNDN);
        }
        mpfr_add_d(mid, mid, r, MPFR_RNDN);
        mpfr_div_2ui(mid, mid, 1, MPFR_RNDN);
        ok = ok && mpfr_cmp(hi, mid) < 0;
    }
    mpfr_clears(e, lo, hi, mid, static_cast<mpfr_ptr>(nullptr));
    return ok;
}

std::string hex(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// The quick phase, where it decides, must give the nearest double; where it
// cannot, power_of_ten (MPFR) must. Returns the y it left undecided.
std::vector<double> check_powers(const std::vector<double>& ys) {
    std::vector<double> undecided;
    for (double y : ys) {
        double quick = 0.0;
        if (mnru::detail::power_of_ten_quick(y, quick)) {
            EXPECT_TRUE(nearest(y, quick)) << "y " << hex(y) << ": " << hex(quick);
            EXPECT_EQ(mnru::power_of_ten(y), quick) << "y " << hex(y);
        } else {
            undecided.push_back(y);
            EXPECT_TRUE(nearest(y, mnru::power_of_ten(y))) << "y " << hex(y);
        }
    }
    return undecided;
}

TEST(NoiseGain, EveryQOfTheGridIsCorrectlyRoundedWithoutMpfr) {
    // Q = k/1000 in [-100, 200], as a double (the C interface) and rounded
    // to single precision (the program).
    std::vector<double> ys;
    for (int k = -100000; k <= 200000; ++k) {
        const double q = k / 1000.0;
        ys.push_back(q * -0.05);
        ys.push_back(static_cast<double>(static_cast<float>(q)) * -0.05);
    }
    const std::vector<double> undecided = check_powers(ys);
    EXPECT_TRUE(undecided.empty()) << undecided.size() << " undecided, the first "
                                   << hex(undecided.front());
}

TEST(NoiseGain, PowersAcrossTheWholeRangeAreCorrectlyRounded) {
    // Random y over the whole range, the subnormal results, the overflow
    // edge and tiny |y| (results next to 1).
    std::mt19937_64 rng(12);
    std::vector<double> ys;
    const struct {
        double low, high;
    } ranges[] = {{-324.0, 309.0}, {-323.9, -307.6}, {308.2, 308.3}, {-1.0, 1.0}};
    for (const auto& r : ranges) {
        std::uniform_real_distribution<double> d(r.low, r.high);
        for (int i = 0; i < 40000; ++i) {
            ys.push_back(d(rng));
        }
    }
    std::uniform_real_distribution<double> exponent(-60.0, -1.0);
    for (int i = 0; i < 20000; ++i) {
        const double y = std::exp2(exponent(rng));
        ys.push_back(i % 2 == 0 ? y : -y);
    }
    // Every double near log10 of the largest and the least doubles.
    for (double edge : {308.25471555991675, -323.60599, -307.6526555685888}) {
        double y = edge;
        for (int i = 0; i < 2000; ++i) {
            ys.push_back(y);
            y = std::nextafter(y, INFINITY);
        }
    }
    check_powers(ys);
}

TEST(NoiseGain, IntegerPowersAreTheDecimalLiterals) {
    // strtod rounds "1e<n>" correctly: subnormals, overflow to infinity and
    // the one exact tie, 10^23, which rounds to the even neighbour.
    for (int n = -330; n <= 310; ++n) {
        const std::string literal = "1e" + std::to_string(n);
        EXPECT_EQ(mnru::power_of_ten(n), std::strtod(literal.c_str(), nullptr)) << literal;
    }
    EXPECT_EQ(mnru::power_of_ten(23.0), 99999999999999991611392.0);
    EXPECT_EQ(mnru::power_of_ten(0.0), 1.0);
    EXPECT_EQ(mnru::power_of_ten(-0.0), 1.0);
    EXPECT_EQ(mnru::power_of_ten(INFINITY), INFINITY);
    EXPECT_EQ(mnru::power_of_ten(-INFINITY), 0.0);
    EXPECT_TRUE(std::isnan(mnru::power_of_ten(NAN)));
}

TEST(NoiseGain, QValidityNearTheOverflowIsUnchanged) {
    // The single-file form accepts the same Q as with the C library's pow:
    // every single-precision Q where the gain reaches overflow.
    int valid = 0;
    for (float q = -6170.0f; q < -6140.0f; q = std::nextafter(q, 0.0f)) {
        const double qd = q;
        const bool before = std::isfinite(std::pow(10.0, qd * -0.05) * mnru::NOISE_GAIN_REF);
        ASSERT_EQ(mnru::q_valid(qd), before) << hex(qd);
        valid += before ? 1 : 0;
    }
    EXPECT_GT(valid, 0);  // the range holds the edge
    EXPECT_LT(valid, 61440);
    EXPECT_FALSE(mnru::q_valid(NAN));
    EXPECT_FALSE(mnru::q_valid(INFINITY));
    EXPECT_FALSE(mnru::q_valid(-INFINITY));
    EXPECT_TRUE(mnru::q_valid(1e30));  // a gain of 0
    EXPECT_TRUE(mnru::q_valid(-6000.0));
}

TEST(ModeRule, OneLetterOfMNSInEitherCase) {
    for (int c = -128; c < 128; ++c) {
        const char letter = static_cast<char>(c);
        std::int8_t value = 42;
        char upper = '?';
        const bool known = std::string("MNSmns").find(letter) != std::string::npos && c != 0;
        ASSERT_EQ(mnru::mode_of_letter(letter, value), known) << c;
        ASSERT_EQ(mnru::mode_letter_upper(letter, upper), known) << c;
        if (!known) {
            EXPECT_EQ(value, 42) << c;
            EXPECT_EQ(upper, '?') << c;
            continue;
        }
        const char u = static_cast<char>(letter & ~0x20);
        EXPECT_EQ(upper, u);
        EXPECT_EQ(value, u == 'M' ? mnru::MODE_MODULATED
                         : u == 'N' ? mnru::MODE_NOISE
                                    : mnru::MODE_SIGNAL);
    }
}

}  // namespace

// Every status code has its own text in every build, the plain one included.
TEST(StatusTexts, EveryCodeHasItsOwnText) {
    const std::string unknown = talverno_strerror(12345);
    std::vector<std::string> seen;
    for (int code = TALVERNO_OK; code >= TALVERNO_ERR_LEVEL_RANGE; --code) {
        const std::string text = talverno_strerror(code);
        EXPECT_NE(text, unknown) << code;
        for (const std::string& other : seen) {
            EXPECT_NE(text, other) << code;
        }
        seen.push_back(text);
    }
    EXPECT_EQ(std::string(talverno_strerror(TALVERNO_ERR_LEVEL_RANGE - 1)), unknown);
}

// Noise generators, the two filter routines and their coefficient sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "mnru/coefficients.h"
#include "mnru/mnru.h"
#include "mnru/noise.h"
#include "mnru/test_seams.h"
#include "mnru/your_filtering_routines.h"

namespace {

// Checks the speech-shape FIR, the high-pass section and the noise generators by their measurable
// properties. The FIR tests compute its response straight from the symmetric taps, compare it with
// the table and a smooth curve through it, then run filter_fir itself on an impulse and a step.
// The high-pass tests feed filter_sos long signals and look at the settled output. The generator
// tests draw from state shared by the whole process, so they check ranges, step size, period and
// spread instead of fixed sequences.
constexpr double FS = 48000.0;
// Paired by index with TABLE_DB. Frequencies must increase strictly, because table_curve divides
// by their log spacing; entry 0 is 0 Hz, which has no logarithm, so the curve's knots start at
// entry 1.
const std::array<double, 21> TABLE_HZ = {0,    100,  200,  315,  400,   500,   630,
                                         800,  1000, 1250, 1600, 2000,  2500,  3150,
                                         4000, 5000, 6300, 8000, 10000, 16000, 24000};
const std::array<double, 21> TABLE_DB = {0.0,   -0.1,  -0.4,  -1.2,  -2.3,  -3.8,  -6.0,
                                         -8.4,  -11.1, -14.1, -17.1, -20.2, -22.9, -25.6,
                                         -27.8, -29.6, -30.9, -31.5, -31.6, -32.0, -32.2};

// Zero-phase amplitude of the symmetric speech-shape filter at f Hz.
double p50_amplitude(double f) {
    const double w = 2.0 * std::numbers::pi * f / FS;
    // Taps 128 - k and 128 + k are equal, so each pair adds 2 h cos(kw) and no phase remains. The
    // result keeps its sign, and at 0 Hz it is the sum of the taps.
    double a = mnru::P50_FIR[128];
    for (int k = 1; k <= 128; ++k) {
        a += 2.0 * mnru::P50_FIR[128 - k] * std::cos(k * w);
    }
    return a;
}

// Monotone cubic (PCHIP, Fritsch-Butland weights with the usual three-point
// end slopes) through the table in log10 frequency from 100 Hz up; below
// 100 Hz the curve is -0.1 dB * (f / 100 Hz)^2.
class table_curve {
public:
    table_curve() {
        for (std::size_t i = 1; i < TABLE_HZ.size(); ++i) {
            x_.push_back(std::log10(TABLE_HZ[i]));
            y_.push_back(TABLE_DB[i]);
        }
        const std::size_t n = x_.size();
        std::vector<double> h(n - 1), m(n - 1);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            h[k] = x_[k + 1] - x_[k];
            m[k] = (y_[k + 1] - y_[k]) / h[k];
        }
        d_.assign(n, 0.0);
        for (std::size_t k = 1; k + 1 < n; ++k) {
            // The slope stays 0 where the secants change sign or one is flat, so the curve cannot
            // overshoot a knot. Otherwise it is a weighted harmonic mean: with equal spacing,
            // secants -1 and -3 give -1.5.
            if (m[k - 1] * m[k] > 0) {
                const double w1 = 2 * h[k] + h[k - 1];
                const double w2 = h[k] + 2 * h[k - 1];
                d_[k] = (w1 + w2) / (w1 / m[k - 1] + w2 / m[k]);
            }
        }
        d_[0] = end_slope(h[0], h[1], m[0], m[1]);
        d_[n - 1] = end_slope(h[n - 2], h[n - 3], m[n - 2], m[n - 3]);
    }

    double operator()(double f) const {
        // Both pieces give -0.1 dB at 100 Hz, so the curve has no jump there.
        if (f < 100.0) {
            return -0.1 * (f / 100.0) * (f / 100.0);
        }
        const double x = std::log10(f);
        std::size_t k = 0;
        // The bound on k keeps x_[k + 1] valid and leaves the top frequency in the last interval,
        // where t = 1 yields the final table value.
        while (k + 2 < x_.size() && x > x_[k + 1]) {
            ++k;
        }
        const double h = x_[k + 1] - x_[k];
        const double t = (x - x_[k]) / h;
        const double t2 = t * t;
        const double t3 = t2 * t;
        // Cubic Hermite form: t = 0 gives y_[k] and t = 1 gives y_[k + 1]. The factor h turns
        // slopes per decade into slopes per interval.
        return (2 * t3 - 3 * t2 + 1) * y_[k] + (t3 - 2 * t2 + t) * h * d_[k] +
               (-2 * t3 + 3 * t2) * y_[k + 1] + (t3 - t2) * h * d_[k + 1];
    }

private:
    static double end_slope(double h0, double h1, double m0, double m1) {
        double d = ((2 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
        // An end slope pointing against its own secant is flattened. With unit spacing and secants
        // -1 and -4 the formula gives +0.5, so the result is 0.
        if ((d > 0) != (m0 > 0)) {
            d = 0;
        } else if ((m0 > 0) != (m1 > 0) && std::abs(d) > 3 * std::abs(m0)) {
            d = 3 * m0;
        }
        return d;
    }
    // Knots in log10 Hz, their levels in dB, and the slope at each knot in dB per decade.
    std::vector<double> x_, y_, d_;
};

TEST(SpeechShapeFilter, TapsAreSymmetricWithTheTellingValues) {
    const auto& h = mnru::P50_FIR;
    for (int k = 0; k <= 256; ++k) {
        ASSERT_EQ(h[k], h[256 - k]) << k;
    }
    EXPECT_EQ(h[0], 5.61594151e-06);
    EXPECT_EQ(h[1], 4.61631277e-06);
    EXPECT_EQ(h[2], 3.69040248e-06);
    EXPECT_EQ(h[9], 5.747181e-08);
    EXPECT_EQ(h[52], -0.00039462134088);
    EXPECT_EQ(h[100], 0.00449775366246);
    EXPECT_EQ(h[126], 0.0335831492948);
    EXPECT_EQ(h[127], 0.03556696409781);
    EXPECT_EQ(h[128], 0.06123291413769);
    for (int k = 0; k <= 128; ++k) {
        if (k <= 9 || k >= 72) {
            EXPECT_GT(h[k], 0.0) << k;
        } else {
            EXPECT_LT(h[k], 0.0) << k;
        }
        if (k != 52 && k != 204) {
            EXPECT_GT(h[k], h[52]) << k;
        }
    }
    double sum = 0.0;
    for (double c : h) {
        sum += c;
    }
    // The sum is the gain at 0 Hz; 4e-5 is about 0.00035 dB.
    EXPECT_NEAR(sum, 1.0, 4e-5);
}

TEST(SpeechShapeFilter, ResponseMeetsTheTableAndFollowsItSmoothly) {
    for (std::size_t i = 0; i < TABLE_HZ.size(); ++i) {
        const double db = 20.0 * std::log10(p50_amplitude(TABLE_HZ[i]));
        EXPECT_LT(std::abs(db - TABLE_DB[i]), 0.05) << TABLE_HZ[i] << " Hz";
    }
    const table_curve curve;
    double lowest = 1e9;
    double worst_rise = 0.0;
    double worst_dev = 0.0;
    for (int j = 0; j <= 24000; ++j) {
        const double f = j;
        const double a = p50_amplitude(f);
        ASSERT_GT(a, 0.0) << f;
        const double db = 20.0 * std::log10(a);
        // Lowering the minimum first makes the rise 0 at each new low. Levels of -3.00, -3.02 and
        // -3.015 dB thus give a worst rise of 0.005 dB.
        lowest = std::min(lowest, db);
        worst_rise = std::max(worst_rise, db - lowest);
        worst_dev = std::max(worst_dev, std::abs(db - curve(f)));
    }
    EXPECT_LE(worst_rise, 0.01);
    EXPECT_LT(worst_dev, 0.1);
}

std::vector<double> run_fir(const std::vector<double>& x) {
    // A fresh zeroed delay line makes each run start from silence.
    std::vector<double> delay(mnru::P50_TAPS, 0.0), y(x.size());
    mnru::filter_fir(x.data(), y.data(), static_cast<std::int32_t>(x.size()), mnru::P50_FIR.data(),
                     mnru::P50_TAPS, delay.data());
    return y;
}

TEST(SpeechShapeFilter, ImpulseAndStepResponses) {
    std::vector<double> impulse(300, 0.0);
    impulse[0] = 1.0;
    const auto y = run_fir(impulse);
    for (int k = 0; k < 300; ++k) {
        ASSERT_EQ(y[k], k < 257 ? mnru::P50_FIR[k] : 0.0) << k;
    }
    const auto s = run_fir(std::vector<double>(400, 1.0));
    double sum = 0.0;
    for (double c : mnru::P50_FIR) {
        sum += c;
    }
    // From sample 256 on, all 257 taps see a 1. Exact equality depends on the order of the
    // additions, so regrouping the filter's sum can change the last bits and fail here.
    for (int k = 256; k < 400; ++k) {
        ASSERT_EQ(s[k], sum) << k;
    }
}

// Steady-state gain in dB of the high-pass at f Hz, from a least-squares fit
// of sine and cosine to the second half of a long sine response.
double highpass_gain_db(double f) {
    const int n = 96000;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = std::sin(2 * std::numbers::pi * f * i / FS);
    }
    std::array<double, 2> mem = {0.0, 0.0};
    mnru::filter_sos(x.data(), y.data(), n, mnru::HP115_SOS.data(), 2, mem.data());
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    // Skipping the first second leaves out the filter's start-up transient.
    for (int i = n / 2; i < n; ++i) {
        const double s = std::sin(2 * std::numbers::pi * f * i / FS);
        const double c = std::cos(2 * std::numbers::pi * f * i / FS);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    // Solves the 2 by 2 normal equations. The input has amplitude 1, so hypot(a, b) is the gain
    // whatever the phase shift. At 0 Hz or FS / 2 the sine vanishes and det with it, so f must lie
    // between them.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return 20 * std::log10(std::hypot(a, b));
}

TEST(HighPass, GainAtTellingFrequencies) {
    EXPECT_NEAR(highpass_gain_db(12000.0), 0.0, 0.01);
    EXPECT_NEAR(highpass_gain_db(115.0), -3.0, 0.05);
    EXPECT_NEAR(highpass_gain_db(20.0), -30.4, 0.1);
}

TEST(HighPass, ConstantSettlesNearAMillionth) {
    std::vector<double> x(200000, 1.0), y(x.size());
    std::array<double, 2> mem = {0.0, 0.0};
    mnru::filter_sos(x.data(), y.data(), static_cast<std::int32_t>(x.size()),
                     mnru::HP115_SOS.data(), 2, mem.data());
    EXPECT_GT(std::abs(y.back()), 1e-7);
    EXPECT_LT(std::abs(y.back()), 1e-5);
    EXPECT_NEAR(y.back(), y[y.size() - 1000], 1e-12);  // settled
}

#ifndef NDEBUG
TEST(HighPassDeathTest, OrderOtherThanTwoIsAsserted) {
    std::array<double, 2> mem = {0.0, 0.0};
    double x = 1.0, y = 0.0;
    // The pattern is matched against what the dying process prints, so it is tied to the wording
    // of the asserted condition.
    EXPECT_DEATH(mnru::filter_sos(&x, &y, 1, mnru::HP115_SOS.data(), 3, mem.data()), "order == 2");
}
#endif

TEST(Generators, UniformDrawsAreMultiplesOfTwoToTheMinus24BelowOne) {
    float largest = 0.0f;
    for (int i = 0; i < 2000000; ++i) {
        const float u = mnru::uniform_draw();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        // Scaling by 2^24 is exact in double, so any finer bit in u would show up as a fraction.
        const double scaled = static_cast<double>(u) * 16777216.0;
        ASSERT_EQ(scaled, std::trunc(scaled));
        largest = std::max(largest, u);
    }
    EXPECT_LE(largest, 1.0f - 0x1p-24f);
    EXPECT_GT(largest, 0.999f);
}

TEST(Generators, IndexDrawHasFullPeriod) {
    std::vector<bool> seen(1u << 24, false);
    const float start = mnru::current_generator_state().index_state;
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        const std::uint32_t r = mnru::index_draw();
        ASSERT_LE(r, 65535u);
        const float s = mnru::current_generator_state().index_state;
        const auto state = static_cast<std::uint32_t>(s);
        ASSERT_EQ(static_cast<float>(state), s);
        // State 3123286, for example, must give 12200. With r at most 65535, this also keeps state
        // below 2^24, so the index into seen is in range.
        ASSERT_EQ(r, state / 256);
        ASSERT_FALSE(seen[state]) << "state repeats after " << i << " draws";
        seen[state] = true;
    }
    // After 2^24 draws without a repeat every state has been visited, and the last draw must close
    // the cycle.
    EXPECT_EQ(mnru::current_generator_state().index_state, start);
}

TEST(Generators, TableAndNoiseValues) {
    std::vector<float> table(GAUSS_TABLE_SIZE);
    mnru::build_gauss_table(table.data());
    double sum = 0.0, sum2 = 0.0;
    for (float v : table) {
        ASSERT_GE(v, -8.0f);
        ASSERT_LT(v, 8.0f);
        const double scaled = static_cast<double>(v) * 1048576.0;
        ASSERT_EQ(scaled, std::trunc(scaled));  // u * 16 - 8 is exact
        sum += v;
        sum2 += static_cast<double>(v) * v;
    }
    // Accepting with probability exp(-x^2 / 8) gives a Gaussian with 2 sigma^2 = 8, hence mean 0
    // and deviation 2.
    EXPECT_NEAR(sum / GAUSS_TABLE_SIZE, 0.0, 0.1);
    EXPECT_NEAR(std::sqrt(sum2 / GAUSS_TABLE_SIZE), 2.0, 0.1);

    // A pending flag of 1 with no table must end as 0 with owned set; the caller then releases the
    // table with free.
    std::uint8_t pending = 1;
    float* owned = nullptr;
    double nsum2 = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const float g = mnru::gauss_noise(pending, owned);
        ASSERT_GE(g, -32.0f);
        ASSERT_LT(g, 32.0f);
        nsum2 += static_cast<double>(g) * g;
    }
    EXPECT_EQ(pending, 0);
    ASSERT_NE(owned, nullptr);
    EXPECT_NEAR(std::sqrt(nsum2 / n), 2.0 * std::sqrt(2.0), 0.15);
    std::free(owned);
}

}  // namespace

// The table build accepts x = 16 u - 8 when exp(-x^2 / 8) >= v, u and v
// multiples of 2^-24 in [0, 1), and -x^2 / 8 is exact. So the table is the
// same with any exp within one ulp of this one if no v lies between the
// neighbours of any p: checked for all 2^24 values of u.
TEST(Generators, TableDecisionsDoNotDependOnTheLastBitOfExp) {
    int closest = 1 << 30;  // the fewest ulps of p between p and a v, over all u
    for (std::uint32_t k = 0; k < (1u << 24); ++k) {
        const double x = static_cast<double>(k) * 0x1p-24 * 16.0 - 8.0;
        const double p = std::exp(-x * x / 8.0);
        const double down = std::nextafter(p, 0.0);
        const double up = std::nextafter(p, 2.0);
        // The largest v <= up; v never exceeds 1 - 2^-24.
        const double v = std::min(std::floor(up * 0x1p24), 16777215.0) * 0x1p-24;
        ASSERT_FALSE(v > down) << "u = " << k << " * 2^-24: p " << p << ", v " << v;
        // The limit of 1e9 keeps the conversion within int.
        closest = std::min(closest, static_cast<int>(std::min((p - v) / (up - p), 1e9)));
    }
    std::printf("closest v to any p: %d ulps of p\n", closest);
    EXPECT_GE(closest, 1);
}

// The measured SNR: a hand-worked case, the processor's own DC removal, independence of
// how values are cut and of the order of channels, and the cases without a value.
#include "engine/snr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "talverno/talverno.hpp"
#include "tests/support.h"

namespace {

using talverno::engine::measured_snr;
using talverno::engine::snr_meter;

TEST(MeasuredSnr, HandWorkedCase) {
    // x' of 100, 100, 100: 100, 98.5, 98.5 * 0.985.
    const std::vector<double> x = {100, 100, 100};
    const double d[] = {100.0, 98.5, 98.5 * 0.985};
    const double signal = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const std::vector<double> modulated = {d[0] + 1, d[1] - 1, d[2] + 2};
    EXPECT_NEAR(*measured_snr('M', x.data(), modulated.data(), 3), 10 * std::log10(signal / 6),
                1e-12);
    const std::vector<double> noise = {10, 0, 0};
    EXPECT_NEAR(*measured_snr('n', x.data(), noise.data(), 3), 10 * std::log10(signal / 100),
                1e-12);
}

std::vector<double> degrade(const std::vector<double>& x, char mode, double q) {
    talverno::Stream s(q, mode, 3);
    std::vector<double> y(x.size());
    s.process(x, y);
    return y;
}

TEST(MeasuredSnr, UsesTheProcessorsDcRemoval) {
    // With an offset, a DC removal other than the processor's would leave the offset in
    // y - x' of mode M; mode N's output carries no input at all.
    std::vector<double> x;
    for (std::int16_t v : test_support::random_samples(48000, 2, 10000)) {
        x.push_back(v + 3000.0);
    }
    for (double q : {0.0, 20.0, 40.0}) {
        const auto m = measured_snr('M', x.data(), degrade(x, 'M', q).data(), x.size());
        const auto n = measured_snr('N', x.data(), degrade(x, 'N', q).data(), x.size());
        ASSERT_TRUE(m && n);
        EXPECT_NEAR(*m, *n, 1e-6) << "Q " << q;
    }
}

TEST(MeasuredSnr, CutsAndChannelOrderDoNotMatter) {
    const auto a = test_support::random_samples(9000, 4);
    const auto b = test_support::random_samples(7000, 5);
    const std::vector<double> xa(a.begin(), a.end()), xb(b.begin(), b.end());
    const auto ya = degrade(xa, 'M', 10.0), yb = degrade(xb, 'M', 10.0);

    snr_meter whole('M', 2);
    whole.add(0, xa.data(), ya.data(), xa.size());
    whole.add(1, xb.data(), yb.data(), xb.size());

    snr_meter cut('m', 2);
    std::size_t at_b = 0;
    for (std::size_t at = 0, n = 1; at < xa.size(); at += n, n = n * 3 % 1000 + 1) {
        n = std::min(n, xa.size() - at);
        cut.add(0, xa.data() + at, ya.data() + at, n);
        const std::size_t m = std::min(n / 2, xb.size() - at_b);  // channel 1 lags behind
        cut.add(1, xb.data() + at_b, yb.data() + at_b, m);
        at_b += m;
    }
    cut.add(1, xb.data() + at_b, yb.data() + at_b, xb.size() - at_b);
    ASSERT_TRUE(whole.value().has_value());
    EXPECT_EQ(*cut.value(), *whole.value());
}

TEST(MeasuredSnr, CasesWithoutAValue) {
    const std::vector<double> silent(100, 0.0), loud(100, 5000.0), other(100, 1.0);
    EXPECT_FALSE(measured_snr('S', loud.data(), other.data(), 100));
    EXPECT_FALSE(measured_snr('M', silent.data(), other.data(), 100));
    EXPECT_FALSE(measured_snr('N', silent.data(), silent.data(), 0));
    // Nothing added: +infinity.
    EXPECT_EQ(*measured_snr('N', loud.data(), silent.data(), 100),
              std::numeric_limits<double>::infinity());
    EXPECT_THROW(snr_meter('X', 1), std::invalid_argument);
}

}  // namespace

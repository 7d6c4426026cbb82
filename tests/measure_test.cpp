// The channel path's measurements of each output (clipped and non-finite
// values, active levels, the SNR on the values the output's encoding holds),
// its gains, and the reference mode R.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine/written.h"
#include "tests/support.h"

namespace {

using talverno::engine::channel_path;
using talverno::engine::encoding;
using talverno::engine::settings;
using talverno::engine::written_value;

std::vector<double> run(channel_path& path, const std::vector<double>& in, unsigned channels,
                        std::size_t call) {
    std::vector<double> out;
    const std::size_t frames = in.size() / channels;
    for (std::size_t at = 0; at < frames; at += call) {
        const std::size_t n = std::min(call, frames - at);
        EXPECT_TRUE(path.process(in.data() + at * channels, n, out));
    }
    EXPECT_TRUE(path.finish(out));
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Speech-like input: noise bursts with pauses, interleaved.
std::vector<double> bursts(std::size_t frames, unsigned channels, double amplitude) {
    std::vector<double> v(frames * channels, 0.0);
    for (unsigned c = 0; c < channels; ++c) {
        const auto x = test_support::random_samples(frames, 11 + c, 20000);
        for (std::size_t i = 0; i < frames; ++i) {
            const bool on = (i / 4800) % 3 != 2;  // 0.2 s on, 0.1 s silent
            v[i * channels + c] = on ? x[i] * amplitude / 20000.0 : 0.0;
        }
    }
    return v;
}

TEST(Written, EachEncodingRoundsSaturatesAndCounts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct case_ {
        double v;
        encoding e;
        double held;
        bool clipped;
    };
    const case_ cases[] = {
        {1.5, encoding::int16, 2.0, false},
        {-1.5, encoding::int16, -2.0, false},
        {32767.4, encoding::int16, 32767.0, false},
        {32767.5, encoding::int16, 32767.0, true},
        {-32768.4, encoding::int16, -32768.0, false},
        {-32768.5, encoding::int16, -32768.0, true},
        {nan, encoding::int16, 0.0, false},
        {inf, encoding::int16, 32767.0, false},
        {100.0, encoding::int8, 0.0, false},      // 100/256 rounds to 0
        {128.0, encoding::int8, 256.0, false},    // half away from zero
        {32640.0, encoding::int8, 32512.0, true},  // 127.5 steps: beyond 127
        {1.0 / 512.0, encoding::int24, 1.0 / 256.0, false},
        {32768.0, encoding::int24, 8388607.0 / 256.0, true},
        {32767.998, encoding::int24, 8388607.0 / 256.0, false},
        {0.25 / 65536.0, encoding::int32, 0.0, false},
        {40000.0, encoding::floating, 40000.0, true},
        {-32768.0, encoding::floating, -32768.0, false},
        {inf, encoding::floating, inf, false},
        {40000.0, encoding::codec, 32768.0, true},
        {-1e9, encoding::codec, -32768.0, true},
        {12.25, encoding::codec, 12.25, false},
    };
    for (const case_& c : cases) {
        bool clipped = false;
        const double held = written_value(c.v, c.e, clipped);
        EXPECT_EQ(held, c.held) << c.v << " in " << static_cast<int>(c.e);
        EXPECT_EQ(clipped, c.clipped) << c.v << " in " << static_cast<int>(c.e);
    }
    // The count over a run of values, every edge above in every encoding.
    std::vector<double> all;
    for (const case_& c : cases) {
        all.push_back(c.v);
        all.push_back(-c.v);
    }
    for (encoding e : {encoding::int8, encoding::int16, encoding::int24, encoding::int32,
                       encoding::floating, encoding::codec}) {
        std::size_t expected = 0;
        for (double v : all) {
            bool clipped = false;
            (void)written_value(v, e, clipped);
            expected += clipped ? 1 : 0;
        }
        EXPECT_EQ(talverno::engine::clipped_values(all.data(), all.size(), e), expected)
            << static_cast<int>(e);
        // From the second value: the other lane of each pair, one value left over.
        bool first = false;
        (void)written_value(all[0], e, first);
        EXPECT_EQ(talverno::engine::clipped_values(all.data() + 1, all.size() - 1, e),
                  expected - (first ? 1 : 0))
            << static_cast<int>(e);
    }
    // The one-pass counts: each edge value alone in a long quiet run, at the start, inside and
    // at the end of the pieces the pass looks at, and all of them together.
    std::vector<double> quiet(5000);
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        quiet[i] = (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i % 32639);
    }
    const std::size_t places[] = {0, 1, 1023, 1024, 1025, 2047, 4095, 4998, 4999};
    for (encoding e : {encoding::int8, encoding::int16, encoding::int24, encoding::int32,
                       encoding::floating, encoding::codec}) {
        for (double v : all) {
            for (std::size_t at : places) {
                std::vector<double> y = quiet;
                y[at] = v;
                const auto counts = talverno::engine::output_counts(y.data(), y.size(), e);
                EXPECT_EQ(counts.clipped, talverno::engine::clipped_values(y.data(), y.size(), e))
                    << v << " at " << at << " in " << static_cast<int>(e);
                EXPECT_EQ(counts.nonfinite, std::isfinite(v) ? 0u : 1u) << v << " at " << at;
            }
        }
        std::vector<double> y = quiet;
        for (std::size_t i = 0; i < all.size(); ++i) {
            y[i * 97] = all[i];
        }
        const auto counts = talverno::engine::output_counts(y.data() + 3, y.size() - 3, e);
        EXPECT_EQ(counts.clipped, talverno::engine::clipped_values(y.data() + 3, y.size() - 3, e));
        EXPECT_EQ(counts.nonfinite, talverno::engine::nonfinite_values(y.data() + 3, y.size() - 3));
        std::size_t nonfinite = 0;
        for (double v : all) {
            nonfinite += std::isfinite(v) ? 0 : 1;
        }
        EXPECT_EQ(talverno::engine::nonfinite_values(y.data(), y.size()), nonfinite);
    }
    EXPECT_EQ(talverno::engine::encoding_of_name("PCM_U8"), encoding::int8);
    EXPECT_EQ(talverno::engine::encoding_of_name("DOUBLE"), encoding::floating);
    EXPECT_EQ(talverno::engine::encoding_of_name("VORBIS"), encoding::codec);
}

// Mode R is the DC removal alone: mode M with a noise gain too small to
// change a bit, at every rate and channel count; it has no SNR.
TEST(Reference, IsModeMWithoutNoise) {
    for (unsigned rate : {48000u, 16000u}) {
        for (unsigned channels : {1u, 2u}) {
            const auto in = bursts(20000, channels, 12000.0);
            settings s;
            s.rate = rate;
            s.channels = channels;
            s.measure_snr = true;
            s.q_db = 1000.0;  // a noise gain of 3e-50: 1 + n is 1
            channel_path m(s);
            s.mode = 'R';
            channel_path r(s);
            const auto ym = run(m, in, channels, 777);
            const auto yr = run(r, in, channels, 1000);
            EXPECT_TRUE(same_bits(ym, yr)) << rate << " Hz, " << channels;
            EXPECT_FALSE(r.snr().has_value());
            // The high-pass takes the DC away.
            std::vector<double> dc(4800 * channels, 1000.0);
            settings d = s;
            channel_path ref(d);
            const auto y = run(ref, dc, channels, 4800);
            EXPECT_LT(std::fabs(y[y.size() / 2]), 1.0);
        }
    }
}

// The gains are plain factors on the values; the measurements follow the
// values the output holds: clipped and non-finite counts, levels, SNR.
TEST(Measurements, FollowTheGainsAndTheHeldValues) {
    const unsigned channels = 2;
    const auto in = bursts(48000, channels, 15000.0);
    settings s;
    s.q_db = 12.0;
    s.channels = channels;
    s.seed = 5;
    {
        // A NaN in the input is taken as 0: no NaN out, the input's value
        // counted, and the level meters go on.
        auto bad = in;
        bad[1001] = std::numeric_limits<double>::quiet_NaN();
        settings b = s;
        b.measure_levels = true;
        channel_path path(b);
        const auto y = run(path, bad, channels, 4096);
        std::uint64_t nan_out = 0;
        for (double v : y) {
            nan_out += std::isnan(v) ? 1 : 0;
        }
        EXPECT_EQ(nan_out, 0u);
        EXPECT_EQ(path.nonfinite_outputs(), 0u);
        EXPECT_EQ(path.nonfinite_inputs(), 1u);
        EXPECT_TRUE(*path.input_level());
    }

    {
        // Without a meter the counts have loops of their own: an infinity in
        // the input (taken as 0), and an output gain that makes infinities of
        // most outputs, in calls of odd lengths.
        auto bad = in;
        bad[1000] = std::numeric_limits<double>::infinity();
        settings h = s;
        h.output_gain = 1e305;
        channel_path path(h);
        const auto y = run(path, bad, channels, 4095);
        std::uint64_t clipped = 0, nonfinite_outputs = 0;
        for (double v : y) {
            bool c = false;
            (void)written_value(v, encoding::int16, c);
            clipped += c ? 1 : 0;
            nonfinite_outputs += std::isfinite(v) ? 0 : 1;
        }
        EXPECT_GT(nonfinite_outputs, 1000u);
        EXPECT_GT(clipped, 0u);
        EXPECT_EQ(path.nonfinite_outputs(), nonfinite_outputs);
        EXPECT_EQ(path.clipped(), clipped);
        EXPECT_EQ(path.nonfinite_inputs(), 1u);
    }

    s.input_gain = 0.5;
    s.output_gain = 3.0;
    s.measure_levels = true;
    s.measure_snr = true;
    s.output_encoding = encoding::int16;
    channel_path scaled(s);
    const auto y = run(scaled, in, channels, 1500);

    std::vector<double> halved = in;
    for (double& v : halved) {
        v *= 0.5;
    }
    settings p = s;
    p.input_gain = 1.0;
    p.output_gain = 1.0;
    channel_path pre(p);
    auto expected = run(pre, halved, channels, 4096);
    for (double& v : expected) {
        v *= 3.0;
    }
    ASSERT_TRUE(same_bits(y, expected));

    // Counted and measured on the values as held.
    std::uint64_t clipped = 0, nonfinite_outputs = 0;
    std::vector<double> held(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        bool c = false;
        held[i] = written_value(y[i], encoding::int16, c);
        clipped += c ? 1 : 0;
        nonfinite_outputs += std::isfinite(y[i]) ? 0 : 1;
        held[i] = std::isfinite(held[i]) ? held[i] : 0.0;
    }
    EXPECT_GT(clipped, 100u);  // 15000 / 2 * 3 with noise clips
    EXPECT_EQ(scaled.clipped(), clipped);
    EXPECT_EQ(scaled.nonfinite_outputs(), nonfinite_outputs);
    talverno::LevelMeter out_meter(48000, channels);
    out_meter.add(std::span<const double>(held));
    ASSERT_TRUE(scaled.output_level().has_value());
    EXPECT_EQ(scaled.output_level()->dbov, out_meter.result().dbov);
    talverno::LevelMeter in_meter(48000, channels);
    in_meter.add(std::span<const double>(in));
    EXPECT_EQ(scaled.input_level()->dbov, in_meter.result().dbov);  // before the input gain

    // The SNR against the input scaled alike, on the held values.
    talverno::engine::snr_meter meter('M', channels);
    for (unsigned c = 0; c < channels; ++c) {
        std::vector<double> x(held.size() / channels), w(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = halved[i * channels + c] * 3.0;
            w[i] = held[i * channels + c];
        }
        meter.add(c, x.data(), w.data(), x.size());
    }
    EXPECT_EQ(*scaled.snr(), *meter.value());
}

// A quiet float output holds its small values unrounded: its SNR is the
// noise's, where 16-bit rounding would add its own noise to it.
TEST(Measurements, SnrIsTakenInTheOutputsEncoding) {
    std::vector<double> sine(96000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = 32768.0 * std::pow(10.0, -60.0 / 20.0) * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    }
    double snr[3];
    const encoding encodings[] = {encoding::int16, encoding::int24, encoding::floating};
    for (int k = 0; k < 3; ++k) {
        settings s;
        s.q_db = 40.0;
        s.measure_snr = true;
        s.output_encoding = encodings[k];
        channel_path path(s);
        const auto y = run(path, sine, 1, 5000);
        snr[k] = *path.snr();
        EXPECT_EQ(path.clipped(), 0u);
        if (encodings[k] == encoding::floating) {
            EXPECT_EQ(snr[k], *talverno::engine::measured_snr('M', sine.data(), y.data(), y.size()));
        }
    }
    EXPECT_LT(snr[0], snr[2] - 3.0);     // 16-bit steps at -60 dBFS add their own noise
    EXPECT_NEAR(snr[1], snr[2], 0.05);   // 24 bits: 48 dB finer
    EXPECT_NEAR(snr[2], 40.0 - 1.2, 1.0);
}

}  // namespace

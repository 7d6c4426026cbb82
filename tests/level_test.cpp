// The active speech level meter: known levels (sines), invariances (gain,
// appended silence, block cuts, channel layout), a plain transcription of the
// method on the bundled sample and on fixtures where the hangover's length
// decides, the edges (silence, clicks, out of range) and the interface's
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "level/level.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"
#include "talverno/talverno.hpp"
#include "tests/support.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must name the bundled sample"
#endif

namespace {

using signal = std::vector<double>;

const double pi = std::acos(-1.0);
const double full_scale_db = 20.0 * std::log10(32768.0);

signal speech_sample() {
    const std::vector<std::int16_t> s =
        test_support::bytes_to_samples(test_support::read_file(TALVERNO_SAMPLE));
    return signal(s.begin(), s.end());
}

// The sample looped to `seconds` at 48 kHz.
signal speech(double seconds) {
    static const signal once = speech_sample();
    const auto n = static_cast<std::size_t>(seconds * 48000.0);
    signal x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = once[i % once.size()];
    }
    return x;
}

// A sine of `freq` Hz at `dbov` (its RMS level) for `seconds`.
signal sine(double dbov, double seconds, unsigned rate, double freq = 1000.0) {
    const double amplitude = 32768.0 * std::sqrt(2.0) * std::pow(10.0, dbov / 20.0);
    const auto n = static_cast<std::size_t>(seconds * rate);
    signal x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = amplitude * std::sin(2.0 * pi * freq * static_cast<double>(i) / rate);
    }
    return x;
}

signal scaled(signal x, double db) {
    const double gain = std::pow(10.0, db / 20.0);
    for (double& v : x) {
        v *= gain;
    }
    return x;
}

signal with_silence(signal x, std::size_t zeros) {
    x.resize(x.size() + zeros, 0.0);
    return x;
}

talverno::Level measure(const signal& x, unsigned rate) {
    talverno::LevelMeter meter(rate);
    meter.add(std::span<const double>(x));
    return meter.result();
}

// The method written out plainly: the envelope of the whole signal first,
// then for each threshold a pass over it with a counter of the samples since
// the last one at or above the threshold.
struct plain_result {
    bool measured = false;
    double level = 0.0;
    double activity = 0.0;
};

plain_result plain_level(const signal& x, unsigned rate) {
    const double g = std::exp(-1.0 / (0.03 * rate));
    const auto hangover = static_cast<std::size_t>(std::lround(0.2 * rate));
    std::vector<double> envelope(x.size());
    double p = 0.0;
    double q = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        energy += x[i] * x[i];
        p = g * p + (1.0 - g) * std::fabs(x[i]);
        q = g * q + (1.0 - g) * p;
        envelope[i] = q;
    }
    plain_result r;
    double prev_a = 0.0;
    double prev_d = 0.0;
    for (int j = 0; j < 66; ++j) {
        const double threshold_dbov = -120.0 + 2.0 * j;
        const double c = 32768.0 * std::pow(10.0, threshold_dbov / 20.0);
        std::size_t active = 0;
        std::size_t since = hangover + 1;  // samples since the last one at or above c
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (envelope[i] >= c) {
                since = 0;
            } else if (since <= hangover) {
                ++since;
            }
            if (since <= hangover) {
                ++active;
            }
        }
        if (active == 0 || energy == 0.0) {
            return r;
        }
        const double a = 10.0 * std::log10(energy / static_cast<double>(active)) - full_scale_db;
        const double d = a - threshold_dbov - 15.9;
        if (d <= 0.0) {
            if (j == 0) {
                return r;
            }
            r.measured = true;
            r.level = prev_a + (a - prev_a) * prev_d / (prev_d - d);
            r.activity = energy / static_cast<double>(x.size()) /
                         std::pow(10.0, (r.level + full_scale_db) / 10.0);
            return r;
        }
        prev_a = a;
        prev_d = d;
    }
    return r;
}

void report(const std::string& what, const talverno::Level& l) {
    std::printf("level %-40s %9.4f dBov  activity %.5f\n", what.c_str(), l.dbov, l.activity);
}

// --- Known levels ---

struct sine_case {
    double dbov;
    unsigned rate;
    double freq;
};

void PrintTo(const sine_case& c, std::ostream* os) {
    *os << c.dbov << " dBov, " << c.freq << " Hz at " << c.rate;
}

class SineLevel : public ::testing::TestWithParam<sine_case> {};

// A continuous sine is active throughout: its active level is its RMS level.
TEST_P(SineLevel, IsItsRmsLevel) {
    const sine_case c = GetParam();
    const talverno::Level l = measure(sine(c.dbov, 20.0, c.rate, c.freq), c.rate);
    report("sine " + std::to_string(c.dbov) + " dBov at " + std::to_string(c.rate), l);
    ASSERT_TRUE(l) << talverno_strerror(l.status);
    EXPECT_NEAR(l.dbov, c.dbov, 0.05);
    EXPECT_GT(l.activity, 0.99);
    EXPECT_LE(l.activity, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sines, SineLevel,
    ::testing::Values(sine_case{-3.0103, 48000, 1000.0}, sine_case{-26.0, 48000, 1000.0},
                      sine_case{-60.0, 48000, 1000.0}, sine_case{-90.0, 48000, 1000.0},
                      sine_case{-20.0, 8000, 1000.0}, sine_case{-20.0, 16000, 1000.0},
                      sine_case{-20.0, 44100, 1000.0}, sine_case{-20.0, 48000, 100.0},
                      sine_case{+10.0, 48000, 1000.0}));

// The same through the 16-bit interface: a full-scale sine is at -3.01 dBov.
TEST(LevelMeter, FullScaleSineInSixteenBits) {
    const signal x = sine(0.0, 20.0, 48000);
    std::vector<std::int16_t> s(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        s[i] = static_cast<std::int16_t>(std::lround(x[i] / std::sqrt(2.0) * 32767.0 / 32768.0));
    }
    talverno::LevelMeter meter(48000);
    meter.add(std::span<const std::int16_t>(s));
    const talverno::Level l = meter.result();
    report("full-scale sine, 16-bit", l);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l.dbov, -3.0103, 0.05);
    EXPECT_GT(l.activity, 0.99);
}

// --- Invariances ---

struct gain_case {
    const char* name;
    double gain_db;
};

void PrintTo(const gain_case& c, std::ostream* os) {
    *os << c.name;
}

class GainMovesLevel : public ::testing::TestWithParam<gain_case> {};

// A gain of g dB moves the level by g dB and keeps the activity, on speech
// and on a sine, for gains that move the envelope between thresholds by
// whole and by fractional steps.
TEST_P(GainMovesLevel, ByTheGain) {
    const gain_case c = GetParam();
    const signal minute_of_speech = speech(60.0);
    const signal tone = sine(-20.0, 20.0, 48000);
    for (const signal* x : {&minute_of_speech, &tone}) {
        const talverno::Level base = measure(*x, 48000);
        const talverno::Level moved = measure(scaled(*x, c.gain_db), 48000);
        report(std::string(x == &tone ? "sine" : "speech") + " " + c.name, moved);
        ASSERT_TRUE(base);
        ASSERT_TRUE(moved);
        EXPECT_NEAR(moved.dbov - base.dbov, c.gain_db, 0.01);
        EXPECT_NEAR(moved.activity, base.activity, 0.002);
    }
}

INSTANTIATE_TEST_SUITE_P(Gains, GainMovesLevel,
                         ::testing::Values(gain_case{"-40 dB", -40.0}, gain_case{"-12.5 dB", -12.5},
                                           gain_case{"-3.3 dB", -3.3}, gain_case{"-1 dB", -1.0},
                                           gain_case{"+0.7 dB", 0.7}, gain_case{"+6 dB", 6.0},
                                           gain_case{"+15 dB", 15.0}),
                         [](const auto& info) {
                             std::string s = info.param.name;
                             for (char& ch : s) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return s;
                         });

// As much digital silence again after the signal keeps the level and halves
// the activity (the hangover reaches 0.2 s into the silence).
TEST(LevelMeter, AppendedSilenceHalvesTheActivity) {
    struct item {
        const char* name;
        signal x;
    };
    const std::vector<item> items = {{"speech, a minute", speech(60.0)},
                                     {"sine -26 dBov, a minute", sine(-26.0, 60.0, 48000)}};
    for (const item& it : items) {
        const talverno::Level alone = measure(it.x, 48000);
        const talverno::Level padded = measure(with_silence(it.x, it.x.size()), 48000);
        report(std::string(it.name), alone);
        report(std::string(it.name) + " + as much silence", padded);
        ASSERT_TRUE(alone);
        ASSERT_TRUE(padded);
        EXPECT_NEAR(padded.dbov, alone.dbov, 0.05) << it.name;
        EXPECT_NEAR(padded.activity / alone.activity, 0.5, 0.005) << it.name;
    }
}

// Calls of every length give the same bits as one call, on several channels,
// and a result taken between calls changes nothing.
TEST(LevelMeter, BlockCutsDoNotChangeTheResult) {
    const signal a = speech(12.0);
    const signal b = sine(-30.0, 12.0, 48000, 440.0);
    const unsigned channels = 2;
    std::vector<double> frames(a.size() * channels);
    for (std::size_t i = 0; i < a.size(); ++i) {
        frames[2 * i] = a[i];
        frames[2 * i + 1] = i % 96000 < 30000 ? b[i] : 0.0;  // bursts and gaps
    }
    talverno::LevelMeter whole(48000, channels);
    whole.add(std::span<const double>(frames));
    talverno::LevelMeter cut(48000, channels);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<std::size_t> length(2, 20000);
    const std::size_t total = a.size();
    for (std::size_t at = 0; at < total;) {
        const int k = kind(rng);
        std::size_t len = k == 0 ? 0 : k == 1 ? 1 : length(rng);
        len = std::min(len, total - at);
        cut.add(std::span<const double>(frames.data() + at * channels, len * channels));
        if (k == 2) {
            (void)cut.result();
        }
        at += len;
    }
    for (int ch : {0, 1, TALVERNO_LEVEL_ALL}) {
        const talverno::Level w = whole.result(ch);
        const talverno::Level c = cut.result(ch);
        report("two channels, channel " + std::to_string(ch), w);
        ASSERT_TRUE(w);
        EXPECT_EQ(c.status, w.status);
        EXPECT_EQ(std::memcmp(&c.dbov, &w.dbov, sizeof w.dbov), 0) << ch;
        EXPECT_EQ(std::memcmp(&c.activity, &w.activity, sizeof w.activity), 0) << ch;
    }
}

// Each channel is measured alone, as a meter of one channel would; the
// pooled result is the level of the speech present over all samples.
TEST(LevelMeter, ChannelsAloneAndPooled) {
    const signal x = speech(10.0);
    const talverno::Level mono = measure(x, 48000);
    struct layout {
        const char* name;
        bool second_is_copy;  // else silence
        double pooled_activity_ratio;
    };
    for (const layout& lay :
         {layout{"speech | silence", false, 0.5}, layout{"speech | speech", true, 1.0}}) {
        std::vector<double> frames(2 * x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            frames[2 * i] = x[i];
            frames[2 * i + 1] = lay.second_is_copy ? x[i] : 0.0;
        }
        talverno::LevelMeter meter(48000, 2);
        meter.add(std::span<const double>(frames));
        const talverno::Level first = meter.result(0);
        const talverno::Level second = meter.result(1);
        const talverno::Level pooled = meter.result(TALVERNO_LEVEL_ALL);
        report(std::string(lay.name) + ", pooled", pooled);
        ASSERT_TRUE(first);
        EXPECT_EQ(first.dbov, mono.dbov) << lay.name;
        EXPECT_EQ(first.activity, mono.activity) << lay.name;
        if (lay.second_is_copy) {
            EXPECT_EQ(second.dbov, mono.dbov);
        } else {
            EXPECT_EQ(second.status, TALVERNO_ERR_NO_SPEECH);
        }
        ASSERT_TRUE(pooled);
        EXPECT_DOUBLE_EQ(pooled.dbov, mono.dbov) << lay.name;
        EXPECT_DOUBLE_EQ(pooled.activity, mono.activity * lay.pooled_activity_ratio) << lay.name;
    }
}

// 16-bit samples and the same values as doubles are the same signal.
TEST(LevelMeter, SixteenBitsAndDoublesAgree) {
    const std::vector<std::int16_t> s =
        test_support::bytes_to_samples(test_support::read_file(TALVERNO_SAMPLE));
    const signal x(s.begin(), s.end());
    talverno::LevelMeter from_s16(48000);
    from_s16.add(std::span<const std::int16_t>(s));
    const talverno::Level a = from_s16.result();
    const talverno::Level b = measure(x, 48000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.dbov, b.dbov);
    EXPECT_EQ(a.activity, b.activity);
}

// --- The method written out ---

struct plain_case {
    const char* name;
    unsigned rate;
    signal x;
    double tolerance_db;
};

// Bursts of noise of `on` samples, `off` samples apart, at a low rate where
// the hangover is 200 samples: gaps of 200 and 201 samples are covered or
// not depending on its length to the sample.
signal bursts(std::size_t on, std::size_t off, std::size_t count, double amplitude,
              std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    signal x;
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < on; ++i) {
            x.push_back(u(rng));
        }
        x.resize(x.size() + off, 0.0);
    }
    return x;
}

TEST(LevelMeter, EqualsThePlainMethod) {
    std::vector<plain_case> cases;
    cases.push_back({"the bundled sample", 48000, speech_sample(), 0.01});
    cases.push_back({"the sample, -37 dB", 48000, scaled(speech_sample(), -37.0), 0.01});
    // An envelope that drops below the threshold of interest between bursts
    // for about the hangover: the count of active samples depends on it to
    // the sample, and the level then moves by more than 1e-6 dB.
    for (std::size_t off : {150, 200, 201, 260, 400}) {
        cases.push_back(
            {"bursts", 1000, bursts(30, off, 40, 12000.0, static_cast<std::uint32_t>(off)), 1e-9});
    }
    cases.push_back({"noise at 44.1 kHz, 3 s", 44100, bursts(44100, 44100, 3, 3000.0, 5), 1e-9});
    for (const plain_case& c : cases) {
        const plain_result want = plain_level(c.x, c.rate);
        const talverno::Level got = measure(c.x, c.rate);
        report(std::string(c.name) + " (plain " + std::to_string(want.level) + ")", got);
        ASSERT_TRUE(want.measured) << c.name;
        ASSERT_TRUE(got) << c.name;
        EXPECT_NEAR(got.dbov, want.level, c.tolerance_db) << c.name;
        EXPECT_NEAR(got.activity, want.activity, 1e-9) << c.name;
    }
}

// The active counts themselves, threshold by threshold, after every call:
// the meter's equal, to the sample, a counter per threshold of the samples
// since the last one at or above it, on two channels whose envelopes cross
// thresholds often (bursts, hangover-long gaps, speech, a slow sweep up and
// down the range) cut into calls of every length, 0 and 1 included.
TEST(LevelMeter, ActiveCountsEqualACounterPerThreshold) {
    namespace lv = talverno::level;
    const unsigned rate = 1000;  // a hangover of 200 samples
    const std::uint64_t hangover = lv::level_hangover(rate);
    const signal a = with_silence(bursts(30, 201, 60, 12000.0, 3), 500);
    signal b = scaled(speech(10.0), -20.0);
    b.resize(a.size());
    for (std::size_t i = 0; i < b.size(); i += 2) {
        b[i] += 30000.0 * std::pow(10.0, -5.0 * std::fabs(std::sin(static_cast<double>(i) / 3000.0)));
    }
    const unsigned channels = 2;
    std::vector<double> frames(a.size() * channels);
    for (std::size_t i = 0; i < a.size(); ++i) {
        frames[2 * i] = a[i];
        frames[2 * i + 1] = b[i];
    }
    std::vector<lv::level_channel> state(channels);
    lv::level_meter m{};
    lv::level_init(m, rate, channels, state.data());
    // The counter: per channel, the envelope's filters and per threshold the
    // samples since the last one at or above it, and the active samples.
    struct counter {
        double p = 0.0, q = 0.0;
        std::vector<std::uint64_t> since, active;
    };
    std::vector<counter> plain(channels);
    for (counter& u : plain) {
        u.since.assign(lv::LEVEL_THRESHOLDS, hangover + 1);
        u.active.assign(lv::LEVEL_THRESHOLDS, 0);
    }
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<std::size_t> length(2, 300);
    std::size_t checked = 0;
    for (std::size_t at = 0; at < a.size();) {
        const int k = kind(rng);
        const std::size_t len = std::min(k == 0 ? 0 : k == 1 ? 1 : length(rng), a.size() - at);
        lv::level_add_f64(m, frames.data() + at * channels, len);
        for (std::size_t f = at; f < at + len; ++f) {
            for (unsigned c = 0; c < channels; ++c) {
                counter& u = plain[c];
                const double v = frames[f * channels + c];
                u.p = m.g * u.p + (1.0 - m.g) * std::fabs(v);
                u.q = m.g * u.q + (1.0 - m.g) * u.p;
                for (int j = 0; j < lv::LEVEL_THRESHOLDS; ++j) {
                    u.since[j] = u.q >= m.threshold[j] ? 0 : std::min(u.since[j] + 1, hangover + 1);
                    u.active[j] += u.since[j] <= hangover ? 1 : 0;
                }
            }
        }
        at += len;
        for (unsigned c = 0; c < channels; ++c) {
            for (int j = 0; j < lv::LEVEL_THRESHOLDS; ++j) {
                const lv::level_channel& ch = state[c];
                const std::uint64_t beyond = ch.end[j] > m.frames ? ch.end[j] - m.frames : 0;
                ASSERT_EQ(ch.count[j] - beyond, plain[c].active[j])
                    << "channel " << c << ", threshold " << j << ", after " << at << " frames";
            }
        }
        ++checked;
    }
    // The fixture reaches many thresholds on both channels and leaves some unreached.
    for (unsigned c = 0; c < channels; ++c) {
        const auto& n = plain[c].active;
        EXPECT_GT(std::count_if(n.begin(), n.end(), [](std::uint64_t v) { return v > 0; }), 20) << c;
        EXPECT_EQ(n.back(), 0u) << c;
    }
    EXPECT_GT(checked, 100u);
}

// --- Edges ---

struct edge_case {
    const char* name;
    signal x;
    int status;
};

TEST(LevelMeter, EdgesAreReportedNotInvented) {
    signal click(48000 * 5, 0.0);
    click[100000] = 32767.0;
    const std::vector<edge_case> cases = {
        {"nothing", {}, TALVERNO_ERR_NO_SPEECH},
        {"digital silence", signal(48000 * 3, 0.0), TALVERNO_ERR_NO_SPEECH},
        {"a lone click", click, TALVERNO_ERR_NO_SPEECH},
        {"a sine at -110 dBov", sine(-110.0, 5.0, 48000), TALVERNO_ERR_LEVEL_RANGE},
        {"a sine at -160 dBov", sine(-160.0, 5.0, 48000), TALVERNO_ERR_LEVEL_RANGE},
        {"a sine at +30 dBov", sine(30.0, 5.0, 48000), TALVERNO_ERR_LEVEL_RANGE},
        {"values near the largest double", signal(4800, 1e300), TALVERNO_ERR_LEVEL_RANGE},
    };
    for (const edge_case& c : cases) {
        talverno_level_meter* m = talverno_level_create(48000, 1, nullptr);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(talverno_level_add_f64(m, c.x.data(), c.x.size()), TALVERNO_OK);
        double level = 0.0;
        double activity = 0.0;
        EXPECT_EQ(talverno_level_result(m, TALVERNO_LEVEL_ALL, &level, &activity), c.status)
            << c.name;
        EXPECT_TRUE(std::isnan(level)) << c.name;
        EXPECT_TRUE(std::isnan(activity)) << c.name;
        talverno_level_destroy(m);
    }
    // Just inside the range at both ends.
    for (double dbov : {-100.0, 20.0}) {
        const talverno::Level l = measure(sine(dbov, 5.0, 48000), 48000);
        ASSERT_TRUE(l) << dbov;
        EXPECT_NEAR(l.dbov, dbov, 0.05);
    }
}

// --- The interface ---

TEST(LevelMeter, InterfaceErrors) {
    int error = 1;
    struct bad {
        unsigned rate, channels;
    };
    for (bad b : {bad{0, 1}, bad{999, 1}, bad{1000001, 1}, bad{48000, 0}, bad{48000, 1025}}) {
        error = 1;
        EXPECT_EQ(talverno_level_create(b.rate, b.channels, &error), nullptr);
        EXPECT_EQ(error, TALVERNO_ERR_METER_ARG);
    }
    EXPECT_EQ(talverno_level_create(0, 1, nullptr), nullptr);
    const mnru::calloc_function normal =
        mnru::set_calloc_function([](std::size_t, std::size_t) -> void* { return nullptr; });
    error = 1;
    EXPECT_EQ(talverno_level_create(48000, 2, &error), nullptr);
    EXPECT_EQ(error, TALVERNO_ERR_ALLOC);
    mnru::set_calloc_function(normal);
    talverno_level_meter* m = talverno_level_create(1000, 2, &error);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(error, TALVERNO_OK);
    EXPECT_EQ(talverno_level_add_s16(nullptr, nullptr, 0), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_level_add_s16(m, nullptr, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_level_add_f64(m, nullptr, 1), TALVERNO_ERR_NULL);
    EXPECT_EQ(talverno_level_add_s16(m, nullptr, 0), TALVERNO_OK);
    const std::int16_t one[2] = {1, 2};
    EXPECT_EQ(talverno_level_add_s16(m, one, SIZE_MAX / 2 + 1), TALVERNO_ERR_METER_ARG);

    // A call with a value that is not finite adds nothing of itself.
    const signal x = sine(-20.0, 2.0, 1000, 50.0);
    std::vector<double> frames(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        frames[2 * i] = x[i];
        frames[2 * i + 1] = 0.5 * x[i];
    }
    ASSERT_EQ(talverno_level_add_f64(m, frames.data(), x.size()), TALVERNO_OK);
    double before = 0.0;
    ASSERT_EQ(talverno_level_result(m, 0, &before, nullptr), TALVERNO_OK);
    for (double bad_value :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        std::vector<double> tainted = frames;
        tainted[301] = bad_value;
        EXPECT_EQ(talverno_level_add_f64(m, tainted.data(), x.size()), TALVERNO_ERR_NOT_FINITE);
    }
    double after = 0.0;
    ASSERT_EQ(talverno_level_result(m, 0, &after, nullptr), TALVERNO_OK);
    EXPECT_EQ(after, before);

    double level = 7.0;
    EXPECT_EQ(talverno_level_result(m, 2, &level, nullptr), TALVERNO_ERR_METER_ARG);
    EXPECT_EQ(talverno_level_result(m, -2, &level, nullptr), TALVERNO_ERR_METER_ARG);
    EXPECT_EQ(level, 7.0);
    EXPECT_EQ(talverno_level_result(nullptr, 0, &level, nullptr), TALVERNO_ERR_NULL);
    talverno_level_destroy(m);
    talverno_level_destroy(nullptr);

    // Each new code has its own text.
    const std::string unknown = talverno_strerror(12345);
    for (int code : {TALVERNO_ERR_METER_ARG, TALVERNO_ERR_NOT_FINITE, TALVERNO_ERR_NO_SPEECH,
                     TALVERNO_ERR_LEVEL_RANGE}) {
        EXPECT_NE(talverno_strerror(code), unknown) << code;
    }
    EXPECT_NE(std::string(talverno_strerror(TALVERNO_ERR_NO_SPEECH)).find("no active speech"),
              std::string::npos);

    // C++: whole frames only; results that are not levels are results, not throws.
    talverno::LevelMeter stereo(48000, 2);
    const double three[3] = {1.0, 2.0, 3.0};
    try {
        stereo.add(std::span<const double>(three, 3));
        ADD_FAILURE() << "three values added to a stereo meter";
    } catch (const talverno::Error& e) {
        EXPECT_EQ(e.code(), TALVERNO_ERR_METER_ARG);
    }
    const double nan_frame[2] = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    try {
        stereo.add(std::span<const double>(nan_frame, 2));
        ADD_FAILURE() << "no throw";
    } catch (const talverno::Error& e) {
        EXPECT_EQ(e.code(), TALVERNO_ERR_NOT_FINITE);
    }
    const talverno::Level none = stereo.result();
    EXPECT_FALSE(none);
    EXPECT_EQ(none.status, TALVERNO_ERR_NO_SPEECH);
    EXPECT_THROW((void)stereo.result(2), talverno::Error);
    EXPECT_THROW(talverno::LevelMeter(48000, 0), talverno::Error);
    talverno::LevelMeter moved = std::move(stereo);
    EXPECT_EQ(moved.result().status, TALVERNO_ERR_NO_SPEECH);
}

}  // namespace

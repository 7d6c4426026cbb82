// The channel path, frames in and frames out: against single streams of the
// processor (and, for the standard noise, the plain processor) for every
// channel count, rate, thread count and way of cutting the frames into calls.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "mnru/mnru.h"
#include "mnru/stream.h"
#include "tests/oracle/plain_run.h"
#include "tests/support.h"

namespace {

using talverno::engine::channel_path;
using talverno::engine::settings;

// Interleaved frames in 16-bit scale: loud noise, a silent stretch and a
// quieter channel each.
std::vector<double> make_input(std::size_t frames, unsigned channels) {
    std::vector<double> v(frames * channels);
    for (unsigned c = 0; c < channels; ++c) {
        const auto x = test_support::random_samples(frames, 7 + c, 30000 >> c);
        for (std::size_t i = 0; i < frames; ++i) {
            v[i * channels + c] = (i >= frames / 3 && i < frames / 3 + 500) ? 0.0 : x[i];
        }
    }
    return v;
}

std::vector<double> channel_of(const std::vector<double>& v, unsigned channels, unsigned c) {
    std::vector<double> out(v.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = v[i * channels + c];
    }
    return out;
}

// What the path must give, built the plain way: the whole input converted
// up in one call, each channel through a fresh single-threaded stream in one
// call, the whole converted back.
std::vector<double> reference(const settings& s, const std::vector<double>& in) {
    using talverno::audio::converted_frames;
    using talverno::audio::resampler;
    const std::size_t frames = in.size() / s.channels;
    std::vector<double> fast = in;
    if (s.rate != 48000) {
        fast.clear();
        resampler up(s.rate, 48000, s.channels);
        EXPECT_EQ(up.process(in.data(), frames, fast), 0);
        EXPECT_EQ(up.finish(converted_frames(frames, s.rate, 48000), fast), 0);
    }
    const std::size_t fast_frames = fast.size() / s.channels;
    for (unsigned c = 0; c < s.channels; ++c) {
        std::vector<double> x = channel_of(fast, s.channels, c);
        talverno::Stream st(s.q_db, s.mode, talverno::engine::channel_seed(s.seed, c));
        st.process(std::span<const double>(x), std::span<double>(x));
        for (std::size_t i = 0; i < fast_frames; ++i) {
            fast[i * s.channels + c] = x[i];
        }
    }
    if (s.rate == 48000) {
        return fast;
    }
    std::vector<double> back;
    resampler down(48000, s.rate, s.channels);
    EXPECT_EQ(down.process(fast.data(), fast_frames, back), 0);
    EXPECT_EQ(down.finish(frames, back), 0);
    return back;
}

// Runs the path over `in` in calls of random lengths up to max_call (0: one call).
std::vector<double> run(channel_path& path, const std::vector<double>& in, unsigned channels,
                        std::size_t max_call, std::uint32_t cut_seed) {
    std::vector<double> out;
    const std::size_t frames = in.size() / channels;
    std::mt19937 rng(cut_seed);
    std::uniform_int_distribution<std::size_t> length(0, max_call);
    for (std::size_t at = 0; at < frames;) {
        const std::size_t n = max_call == 0 ? frames : std::min(length(rng), frames - at);
        EXPECT_TRUE(path.process(in.data() + at * channels, n, out));
        EXPECT_LE(path.frames_out(), path.frames_in());
        at += n;
    }
    EXPECT_TRUE(path.finish(out));
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 8) == 0;
}

struct path_case {
    unsigned channels;
    unsigned rate;
    int threads;
    std::size_t max_call;  // 0: the whole input in one call
};

void PrintTo(const path_case& p, std::ostream* os) {
    *os << p.channels << " channels, " << p.rate << " Hz, " << p.threads << " threads, calls up to "
        << p.max_call;
}

class EnginePath : public testing::TestWithParam<path_case> {};

TEST_P(EnginePath, GivesEachChannelItsStreamsOutputWithTheInputsLength) {
    const path_case& p = GetParam();
    settings s;
    s.q_db = static_cast<float>(12.3);
    s.mode = 'M';
    s.seed = 4294967295u;  // the largest seed
    s.threads = p.threads;
    s.rate = p.rate;
    s.channels = p.channels;
    // More than two long calls' worth at 48 kHz, and an odd tail.
    const std::size_t frames = static_cast<std::size_t>(p.rate) * 3 / 2 + 77;
    const auto in = make_input(frames, p.channels);
    const auto expected = reference(s, in);
    ASSERT_EQ(expected.size(), in.size());
    channel_path path(s);
    ASSERT_STREQ(path.converter_reason(), "");
    const auto out = run(path, in, p.channels, p.max_call, p.channels * 1000 + p.rate);
    EXPECT_EQ(path.frames_in(), frames);
    EXPECT_EQ(path.frames_out(), frames);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(same_bits(out, expected));
}

// Named for the thread-sanitizer build, which runs the tests of threads.
INSTANTIATE_TEST_SUITE_P(Threads, EnginePath,
                         testing::Values(path_case{1, 48000, 1, 0}, path_case{1, 48000, 1, 300},
                                         path_case{1, 48000, 3, 5000},
                                         path_case{2, 48000, 1, 257}, path_case{2, 48000, 3, 0},
                                         path_case{3, 48000, 2, 40000},
                                         path_case{1, 44100, 1, 0}, path_case{1, 44100, 3, 3000},
                                         path_case{2, 44100, 1, 1000},
                                         path_case{2, 16000, 3, 256},
                                         path_case{3, 22050, 2, 0}, path_case{6, 8000, 3, 700}),
                         [](const testing::TestParamInfo<path_case>& info) {
                             const path_case& p = info.param;
                             return std::to_string(p.channels) + "ch_" + std::to_string(p.rate) +
                                    "Hz_" + std::to_string(p.threads) + "threads_" +
                                    (p.max_call == 0 ? std::string("whole")
                                                     : "calls" + std::to_string(p.max_call));
                         });

// The standard noise through the path is the plain processor's, in every mode.
TEST(Engine, ChannelSeedsKeepChannelZeroAndNeverMeetAcrossRows) {
    using talverno::engine::channel_seed;
    // Channel 0 keeps the row's seed (mono results do not depend on the rule);
    // the others are the rule's values, worked out by hand from its definition.
    struct known {
        std::uint32_t seed;
        unsigned channel;
        std::uint32_t value;
    };
    for (const known& k : {known{0, 0, 0}, known{4294967295u, 0, 4294967295u},
                           known{0, 1, 2856213345u}, known{0, 2, 2571116460u},
                           known{0, 3, 2639213232u}, known{1, 1, 1863002342u},
                           known{1, 2, 1656779733u}}) {
        EXPECT_EQ(channel_seed(k.seed, k.channel), k.value) << k.seed << ", channel " << k.channel;
    }
    // Rows with seeds 0 ... 9999 (what per-file seeds give), eight channels
    // each: no two channels of any rows share a seed.
    constexpr std::uint32_t ROWS = 10000;
    constexpr unsigned CHANNELS = 8;
    std::vector<std::uint32_t> all;
    for (std::uint32_t seed = 0; seed < ROWS; ++seed) {
        for (unsigned c = 0; c < CHANNELS; ++c) {
            all.push_back(channel_seed(seed, c));
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Engine, StandardNoiseIsThePlainProcessors) {
    const std::size_t frames = 50000;
    const auto samples = test_support::random_samples(frames, 3, 32767);
    const std::vector<double> in(samples.begin(), samples.end());
    for (char mode : {'M', 'N', 'S'}) {
        SCOPED_TRACE(mode);
        // The plain processor's generators are process-wide: a child of its own.
        const std::vector<double> plain_out =
            test_support::doubles_in_child([&] { return plain::whole_input(in, mode, 20.0); });
        ASSERT_EQ(plain_out.size(), frames);

        for (int threads : {1, 3}) {
            settings s;
            s.q_db = 20.0;
            s.mode = mode;
            s.threads = threads;
            channel_path path(s);
            EXPECT_TRUE(same_bits(run(path, in, 1, 1000, 5), plain_out)) << threads << " threads";
        }
    }
}

// Without a hold, a 48 kHz path gives back each call's frames with the call,
// as a stream does; with one, it gives them in long calls, the same values.
TEST(Engine, HoldDecidesWhenFramesComeBackNotWhatTheyAre) {
    const auto in = make_input(20000, 2);
    settings s;
    s.q_db = 5.0;
    s.channels = 2;
    s.hold = 0;
    channel_path now(s);
    s.hold = 8192;
    channel_path held(s);
    std::vector<double> a;
    std::vector<double> b;
    for (std::size_t at = 0; at < 20000; at += 1000) {
        const std::size_t before = a.size();
        ASSERT_TRUE(now.process(in.data() + at * 2, 1000, a));
        EXPECT_EQ(a.size() - before, 2000u);
        const std::size_t held_before = b.size();
        ASSERT_TRUE(held.process(in.data() + at * 2, 1000, b));
        EXPECT_TRUE(b.size() == held_before || b.size() - held_before >= 2 * 8192);
    }
    ASSERT_TRUE(now.finish(a));
    ASSERT_TRUE(held.finish(b));
    EXPECT_TRUE(same_bits(a, b));
}

// The measurements see what the streams see: the SNR is the meter's over the
// input and the output rounded as written; a probe gets every channel's values.
TEST(Engine, MeasurementsWatchTheStreamsValues) {
    struct collector : talverno::engine::probe {
        std::vector<std::vector<double>> in{3}, out{3};
        void processed(unsigned c, const double* x, const double* y, std::size_t n) override {
            in[c].insert(in[c].end(), x, x + n);
            out[c].insert(out[c].end(), y, y + n);
        }
    };
    const auto in = make_input(30000, 3);
    settings s;
    s.q_db = 10.0;
    s.mode = 'N';
    s.channels = 3;
    s.threads = 2;
    s.measure_snr = true;
    channel_path path(s);
    collector seen;
    path.add_probe(&seen);
    const auto out = run(path, in, 3, 4000, 9);
    talverno::engine::snr_meter meter('N', 3);
    for (unsigned c = 0; c < 3; ++c) {
        EXPECT_TRUE(same_bits(seen.in[c], channel_of(in, 3, c)));
        EXPECT_TRUE(same_bits(seen.out[c], channel_of(out, 3, c)));
        std::vector<double> written(seen.out[c].size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            written[i] = mnru::to_sample(seen.out[c][i]);
        }
        meter.add(c, seen.in[c].data(), written.data(), written.size());
    }
    ASSERT_TRUE(path.snr().has_value());
    EXPECT_EQ(*path.snr(), *meter.value());
    EXPECT_NEAR(*path.snr(), 10.0, 3.0);
}

TEST(Engine, EmptyInputGivesNothingAtEveryRate) {
    for (unsigned rate : {48000u, 44100u, 8000u}) {
        for (int threads : {1, 2}) {
            settings s;
            s.rate = rate;
            s.threads = threads;
            s.channels = 2;
            channel_path path(s);
            std::vector<double> out;
            EXPECT_TRUE(path.process(nullptr, 0, out));
            EXPECT_TRUE(path.finish(out));
            EXPECT_TRUE(out.empty()) << rate << " Hz, " << threads << " threads";
        }
    }
}

TEST(Engine, BadSettingsThrowTheLibrarysError) {
    const auto code = [](settings s) {
        try {
            channel_path path(s);
        } catch (const talverno::Error& e) {
            return e.code();
        }
        return TALVERNO_OK;
    };
    settings s;
    s.mode = 'X';
    EXPECT_EQ(code(s), TALVERNO_ERR_MODE);
    s.mode = 'm';
    s.q_db = -7000.0;
    EXPECT_EQ(code(s), TALVERNO_ERR_Q);
    s.q_db = 20.0;
    s.threads = 0;
    EXPECT_EQ(code(s), TALVERNO_ERR_THREADS);
}

}  // namespace

namespace {

// A path's output for `in` in one call (and its end).
std::vector<double> whole_run(const settings& s, const std::vector<double>& in) {
    channel_path p(s);
    std::vector<double> out;
    EXPECT_TRUE(p.process(in.data(), in.size() / s.channels, out));
    EXPECT_TRUE(p.finish(out));
    return out;
}

// restart(): the rest of the run as a path set up with the new settings from there, at 48 kHz;
// the mode changes to and from R on a restartable path only; a bad Q or mode changes nothing.
TEST(Engine, RestartGoesOnAsAFreshPathWithTheNewSettings) {
    struct change {
        double q;
        char mode;
        std::uint32_t seed;
    };
    const change rows[] = {{5.5, 'N', 16777215}, {20.0, 'R', 0}, {-3.0, 'S', 1},
                           {12.0, 'M', 4294967295u}};
    for (unsigned channels : {1u, 2u}) {
        const std::vector<double> in = make_input(9000, channels);
        const std::size_t at = 4000;
        for (const char first : {'M', 'R'}) {
            for (const change& r : rows) {
                settings s;
                s.q_db = 20.0;
                s.mode = first;
                s.channels = channels;
                s.restartable = true;
                channel_path p(s);
                p.reserve(at);
                std::vector<double> out;
                ASSERT_TRUE(p.process(in.data(), at, out));
                ASSERT_EQ(p.restart(r.q, r.mode, r.seed), TALVERNO_OK);
                ASSERT_TRUE(p.process(in.data() + at * channels, in.size() / channels - at, out));
                settings fresh = s;
                fresh.q_db = r.q;
                fresh.mode = r.mode;
                fresh.seed = r.seed;
                const std::vector<double> head(in.begin(), in.begin() + at * channels);
                const std::vector<double> rest(in.begin() + at * channels, in.end());
                std::vector<double> expected = whole_run(s, head);
                const std::vector<double> tail = whole_run(fresh, rest);
                expected.insert(expected.end(), tail.begin(), tail.end());
                EXPECT_TRUE(out == expected) << first << " to " << r.mode << ", " << channels;
            }
        }
    }
    settings plain;  // not restartable: streams of mode M alone
    channel_path p(plain);
    EXPECT_EQ(p.restart(20.0, 'R', 0), TALVERNO_ERR_MODE);
    EXPECT_EQ(p.restart(20.0, 'X', 0), TALVERNO_ERR_MODE);
    EXPECT_EQ(p.restart(std::nan(""), 'M', 0), TALVERNO_ERR_Q);
    EXPECT_EQ(p.restart(-7000.0, 'N', 0), TALVERNO_ERR_Q);
    EXPECT_EQ(p.restart(10.0, 'n', 3), TALVERNO_OK);
    settings threaded;
    threaded.threads = 2;
    channel_path t(threaded);
    EXPECT_EQ(t.restart(10.0, 'M', 3), TALVERNO_ERR_THREADS);
    threaded.restartable = true;
    EXPECT_THROW(channel_path{threaded}, talverno::Error);
}

TEST(Engine, SharedTablesBuildEachSeedOnceAndGiveTheSameValues) {
    // Paths one after another, as a batch's rows: each seed's table is built by its first
    // stream of mode M or N and taken by the later ones, which give the values they give alone.
    struct row {
        char mode;
        std::uint32_t seed;
        unsigned channels;
        int threads;
        std::uint64_t builds_after;  // the tables built so far
    };
    const row rows[] = {
        {'M', 5, 1, 1, 1},
        {'N', 5, 1, 1, 1},  // the table depends on the seed, not the mode
        {'M', 5, 1, 2, 1},  // nor on the threads
        {'S', 7, 1, 1, 1},  // mode S has no noise, and no table
        {'M', 9, 2, 1, 3},  // a table for each channel's seed
        {'N', 9, 2, 1, 3},
        {'M', 5, 1, 1, 4},  // two tables held: seed 5's went when seed 9's two came
    };
    talverno::engine::gauss_tables tables(2);
    for (const row& r : rows) {
        settings s;
        s.q_db = 15.0;
        s.mode = r.mode;
        s.seed = r.seed;
        s.channels = r.channels;
        s.threads = r.threads;
        const std::vector<double> in = make_input(20000, r.channels);
        const std::vector<double> expected = reference(s, in);
        s.tables = &tables;
        channel_path path(s);
        EXPECT_TRUE(same_bits(run(path, in, r.channels, 0, 1), expected))
            << r.mode << " seed " << r.seed;
        EXPECT_EQ(tables.builds(), r.builds_after) << r.mode << " seed " << r.seed;
    }
}

}  // namespace

// The search for a run's targets (engine/targets.h) over frames replayed from
// memory: the targets met as a run with the settings found measures them, the
// same settings however the source cuts its reads, and each way it fails.
#include "engine/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using talverno::engine::channel_path;
using talverno::engine::frame_source;
using talverno::engine::meet_targets;
using talverno::engine::settings;
using talverno::engine::target_result;
using talverno::engine::target_status;
using talverno::engine::targets;

// Two seconds of the bundled speech, in 16-bit scale.
const std::vector<double>& speech() {
    // Loaded on the first call and then shared by the tests; those that change the samples copy
    // the vector first.
    static const std::vector<double> values = [] {
        std::ifstream in(TALVERNO_SAMPLE, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::vector<double> v;
        // At 48 kHz, 96000 values make the two seconds. Testing i + 1 against the size keeps the
        // second byte in range and drops an odd last one.
        for (std::size_t i = 0; i + 1 < bytes.size() && v.size() < 96000; i += 2) {
            const auto lo = static_cast<unsigned char>(bytes[i]);
            const auto hi = static_cast<unsigned char>(bytes[i + 1]);
            // The low byte comes first. Both bytes go through unsigned char, as a negative plain
            // char would set the upper bits of the OR; the cast to int16_t then restores the sign.
            // Bytes FE FF give 0xFFFE, which is 65534, and so -2.
            v.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
        }
        return v;
    }();
    return values;
}

// Frames from memory, read at most `step` at a time, each pass counted; a
// chosen pass can fail at its start or in its first read.
class memory_frames final : public frame_source {
public:
    // The channels are interleaved in values, while step counts frames. A step of 0 would make
    // read report the end of the input at once.
    memory_frames(std::vector<double> values, unsigned channels, std::size_t step)
        : values_(std::move(values)), channels_(channels), step_(step) {}

    // The count goes up before the comparison, so fail_restart = 1 means the first pass.
    // FailWithTheirReason expects the 7 back as source_status.
    int restart() override {
        ++restarts;
        at_ = 0;
        return restarts == fail_restart ? 7 : 0;
    }
    std::int64_t read(double* out, std::size_t frames) override {
        // restarts doesn't change within a pass, so further reads of the chosen pass would fail
        // too. With fail_read at 0 this holds only before the first restart, so a search that
        // reads without restarting gets an error.
        if (restarts == fail_read) {
            return -1;
        }
        // All three limits are in frames. With 96000 frames, at_ at 95000 and a large step, a
        // request for 4096 gets 1000, and the next gets 0, the end of the input.
        const std::size_t n = std::min({frames, step_, values_.size() / channels_ - at_});
        std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(at_ * channels_), n * channels_,
                    out);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }

    int restarts = 0;
    int fail_restart = 0;  // the pass (from 1) whose restart fails, 0 for none
    int fail_read = 0;     // the pass whose first read fails

private:
    std::vector<double> values_;
    unsigned channels_;
    std::size_t step_;
    std::size_t at_ = 0;
};

struct measured {
    std::optional<double> snr;
    std::optional<talverno::Level> input_level;
    std::optional<talverno::Level> output_level;
};

// A run with s over the values in one call, measured.
measured run_with(settings s, const std::vector<double>& values) {
    // s is a copy, so the flags set here don't show in the caller's settings, which are checked
    // for them afterwards.
    s.measure_snr = true;
    s.measure_levels = true;
    channel_path path(s);
    std::vector<double> out;
    // EXPECT, not ASSERT: a failed ASSERT returns without a value, which a function with a result
    // can't do.
    EXPECT_TRUE(path.process(values.data(), values.size() / s.channels, out));
    EXPECT_TRUE(path.finish(out));
    return {path.snr(), path.input_level(), path.output_level()};
}

settings base_settings(unsigned channels, talverno::engine::encoding e) {
    settings s;
    // Cases without an SNR target expect to find this 12 unchanged in the result.
    s.q_db = 12.0;
    s.channels = channels;
    s.output_encoding = e;
    return s;
}

struct met_case {
    const char* name;
    // The cases give the input level, the output level and the SNR in this order; nullopt asks for
    // nothing.
    targets t;
    char mode;
    unsigned channels;
    talverno::engine::encoding encoding;
};

// Each case is searched first, then run_with processes the same values on its own with r.found,
// and its measurements are held against the targets. A setting without a target must keep its
// starting value.
TEST(Targets, AreMetAsARunWithTheSettingsFoundMeasuresThem) {
    using talverno::engine::encoding;
    const met_case cases[] = {
        {"snr 20 int16", {std::nullopt, std::nullopt, 20.0}, 'M', 1, encoding::int16},
        {"snr 20 float", {std::nullopt, std::nullopt, 20.0}, 'M', 1, encoding::floating},
        {"snr 3 mode N", {std::nullopt, std::nullopt, 3.0}, 'N', 1, encoding::int16},
        {"snr -10", {std::nullopt, std::nullopt, -10.0}, 'M', 1, encoding::int16},
        {"level", {std::nullopt, -30.0, std::nullopt}, 'M', 1, encoding::int16},
        {"input level", {-35.0, std::nullopt, std::nullopt}, 'M', 1, encoding::int16},
        {"all three, stereo", {-20.0, -26.0, 15.0}, 'M', 2, encoding::int24},
    };
    for (const met_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = speech();
        if (c.channels == 2) {
            std::vector<double> stereo;
            for (double v : values) {
                stereo.push_back(v);
                // The second channel is inverted and about 6 dB lower, so the two differ: a sample
                // of 1000 becomes the frame 1000, -500.
                stereo.push_back(-0.5 * v);
            }
            values = stereo;
        }
        settings s = base_settings(c.channels, c.encoding);
        s.mode = c.mode;
        memory_frames source(values, c.channels, 1u << 20);
        const target_result r = meet_targets(s, c.t, source);
        // The checks below dereference optionals that a failed search may leave empty, so the test
        // stops here if the status is wrong.
        ASSERT_EQ(r.status, target_status::met);
        EXPECT_EQ(source.restarts, r.passes);  // every pass reads the input from its start
        EXPECT_LE(r.passes, talverno::engine::MAX_PASSES + 1);
        const measured m = run_with(r.found, values);
        if (c.t.snr) {
            ASSERT_TRUE(r.q_found && m.snr);
            EXPECT_EQ(r.found.q_db, static_cast<double>(*r.q_found));
            EXPECT_NEAR(*m.snr, *c.t.snr, talverno::engine::SNR_TOLERANCE);
            // Exact equality needs a run with the same settings to repeat the last pass bit for
            // bit, its noise included.
            EXPECT_EQ(*m.snr, *r.snr);  // the last pass is the run
        } else {
            EXPECT_FALSE(r.q_found);
            EXPECT_EQ(r.found.q_db, s.q_db);
        }
        if (c.t.level) {
            // The optional must hold a Level, and that Level must itself test true, before its
            // dbov is read.
            ASSERT_TRUE(r.output_gain_db && m.output_level && *m.output_level);
            EXPECT_NEAR(m.output_level->dbov, *c.t.level, talverno::engine::LEVEL_TOLERANCE);
            // The gain is a linear factor on the samples: -20 dB gives 0.1.
            EXPECT_EQ(r.found.output_gain, std::pow(10.0, *r.output_gain_db / 20.0));
        } else {
            EXPECT_FALSE(r.output_gain_db);
            EXPECT_EQ(r.found.output_gain, 1.0);
        }
        if (c.t.input_level) {
            ASSERT_TRUE(r.input_level && *r.input_level && r.input_gain_db);
            EXPECT_EQ(r.input_level->dbov, m.input_level->dbov);  // of the input as given
            // With speech at about -21 dBov and a target of -35, the gain is about -14 dB, a
            // factor of about 0.2.
            EXPECT_DOUBLE_EQ(*r.input_gain_db, *c.t.input_level - r.input_level->dbov);
            EXPECT_EQ(r.found.input_gain, std::pow(10.0, *r.input_gain_db / 20.0));
        } else {
            EXPECT_EQ(r.found.input_gain, 1.0);
        }
        // The measurements asked for stay as given: the search's own are off again.
        EXPECT_FALSE(r.found.measure_snr);
        EXPECT_FALSE(r.found.measure_levels);
    }
}

TEST(Targets, DoNotDependOnHowTheSourceCutsItsReads) {
    // All three targets are set, so both gains and q are searched, and the results are compared
    // exactly, not within a tolerance.
    const targets t{-24.0, -28.0, 12.0};
    const settings s = base_settings(1, talverno::engine::encoding::int16);
    memory_frames whole(speech(), 1, 1u << 20);
    const target_result a = meet_targets(s, t, whole);
    // Reads of 997 frames don't divide the input evenly: 96000 = 96 * 997 + 288, so the last one
    // is short.
    for (std::size_t step : {1u, 997u, 4096u}) {
        SCOPED_TRACE(step);
        memory_frames cut(speech(), 1, step);
        const target_result b = meet_targets(s, t, cut);
        ASSERT_EQ(b.status, target_status::met);
        EXPECT_EQ(a.found.q_db, b.found.q_db);
        EXPECT_EQ(a.found.input_gain, b.found.input_gain);
        EXPECT_EQ(a.found.output_gain, b.found.output_gain);
        EXPECT_EQ(a.passes, b.passes);
        EXPECT_EQ(*a.snr, *b.snr);
    }
}

TEST(Targets, NoTargetsNoPasses) {
    memory_frames source(speech(), 1, 1u << 20);
    const target_result r =
        meet_targets(base_settings(1, talverno::engine::encoding::int16), targets{}, source);
    EXPECT_EQ(r.status, target_status::met);
    EXPECT_EQ(r.passes, 0);
    // The source isn't even restarted.
    EXPECT_EQ(source.restarts, 0);
    EXPECT_EQ(r.found.q_db, 12.0);
}

struct failure_case {
    const char* name;
    targets t;
    char mode;
    bool silent;
    int fail_restart;
    int fail_read;
    target_status status;
    // What restart returned (7), or 1 for a failed read, although read itself returns -1; 0 where
    // the source did not fail.
    int source_status;
};

TEST(Targets, FailWithTheirReason) {
    // The silent input with two targets fails for its input level, not for its SNR. The failing
    // restart and the failing read are both set for pass 2, so the first pass goes through.
    const failure_case cases[] = {
        {"silent, snr", {std::nullopt, std::nullopt, 20.0}, 'M', true, 0, 0, target_status::no_snr, 0},
        {"mode S, snr", {std::nullopt, std::nullopt, 20.0}, 'S', false, 0, 0, target_status::no_snr, 0},
        {"silent, input level", {-26.0, std::nullopt, 20.0}, 'M', true, 0, 0,
         target_status::input_no_level, 0},
        {"silent, level", {std::nullopt, -26.0, std::nullopt}, 'M', true, 0, 0,
         target_status::output_no_level, 0},
        // A loud output clips: the SNR the noise would give is out of reach.
        {"clipping", {std::nullopt, -0.5, 60.0}, 'M', false, 0, 0, target_status::snr_missed, 0},
        {"restart fails", {-26.0, std::nullopt, 20.0}, 'M', false, 2, 0,
         target_status::source_failed, 7},
        {"read fails", {std::nullopt, std::nullopt, 20.0}, 'M', false, 0, 2,
         target_status::source_failed, 1},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = speech();
        if (c.silent) {
            // Zeros of the same length: the input is silent, not empty.
            std::fill(values.begin(), values.end(), 0.0);
        }
        settings s = base_settings(1, talverno::engine::encoding::int16);
        s.mode = c.mode;
        memory_frames source(values, 1, 1u << 20);
        source.fail_restart = c.fail_restart;
        source.fail_read = c.fail_read;
        const target_result r = meet_targets(s, c.t, source);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.source_status, c.source_status);
        if (c.status == target_status::snr_missed) {
            // A missed SNR uses up the passes, and r.snr still holds a measured value.
            EXPECT_EQ(r.passes, talverno::engine::MAX_PASSES);
            EXPECT_GT(std::fabs(*r.snr - *c.t.snr), talverno::engine::SNR_TOLERANCE);
        }
    }
}

TEST(Targets, MissedSnrNamesTheCauseFound) {
    using talverno::engine::encoding;
    struct case_ {
        const char* name;
        // A factor of 10^(-70/20), about 0.00032, takes -21 dBov to -91. Even a full-scale sample
        // of 32768 becomes about 10, so rounding to whole steps is coarse there.
        double scale;  // on the speech (about -21 dBov)
        targets t;
        encoding e;
        const char* cause;  // null: the search meets the target
    };
    // The two cases at -91 dBov differ only in the output encoding: 16 bits miss the 20 dB, floats
    // meet it.
    const case_ cases[] = {
        {"clipping", 1.0, {std::nullopt, -0.5, 60.0}, encoding::int16,
         "(the output clips: lower --level or --input-level)"},
        {"speech near -91 dBov in 16 bits", std::pow(10.0, -70.0 / 20.0), {std::nullopt, std::nullopt, 20.0},
         encoding::int16,
         "(the output's 16-bit rounding limits the SNR at this level: raise --level or "
         "--input-level, or give a float input for a float output)"},
        {"an SNR beyond 16 bits", 1.0, {std::nullopt, std::nullopt, 100.0}, encoding::int16,
         "16-bit rounding limits the SNR"},
        {"an SNR beyond 8 bits", 1.0, {std::nullopt, std::nullopt, 60.0}, encoding::int8,
         "8-bit rounding limits the SNR"},
        {"speech near -91 dBov in floats", std::pow(10.0, -70.0 / 20.0),
         {std::nullopt, std::nullopt, 20.0}, encoding::floating, nullptr},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = speech();
        for (double& v : values) {
            v *= c.scale;
        }
        memory_frames source(values, 1, 1u << 20);
        const target_result r = meet_targets(base_settings(1, c.e), c.t, source);
        // Built before the status is checked, so that a failed expectation can show it.
        const std::string text = talverno::engine::failure_text(
            r, c.t, "x.wav", talverno::engine::PROGRAM_TARGET_NAMES);
        if (c.cause == nullptr) {
            EXPECT_EQ(r.status, target_status::met) << text;
            continue;
        }
        ASSERT_EQ(r.status, target_status::snr_missed);
        // rfind from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(text.rfind("can't reach an SNR of ", 0), 0u) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
}

TEST(Targets, ConvertedRatesAreSearchedAt48kHz) {
    // Every third value: speech at 16 kHz, converted up and back by each pass.
    std::vector<double> slow;
    // 96000 values become 32000, still two seconds at 16 kHz.
    for (std::size_t i = 0; i < speech().size(); i += 3) {
        slow.push_back(speech()[i]);
    }
    settings s = base_settings(1, talverno::engine::encoding::int16);
    s.rate = 16000;
    memory_frames source(slow, 1, 5000);
    const target_result r = meet_targets(s, targets{std::nullopt, -30.0, 18.0}, source);
    ASSERT_EQ(r.status, target_status::met);
    // The run gets its rate from r.found, so these readings also depend on the search keeping it.
    const measured m = run_with(r.found, slow);
    EXPECT_NEAR(*m.snr, 18.0, talverno::engine::SNR_TOLERANCE);
    EXPECT_NEAR(m.output_level->dbov, -30.0, talverno::engine::LEVEL_TOLERANCE);
}

}  // namespace

// The rate converter: exact frame counts, time alignment (a click keeps its
// place), results independent of how the input is cut, and its errors.
#include "audio/resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using talverno::audio::converted_frames;
using talverno::audio::resampler;

// Converts `in` (interleaved) in calls of random lengths (seeded) or in one call.
std::vector<double> convert(const std::vector<double>& in, unsigned channels, unsigned from,
                            unsigned to, std::uint64_t total_out, std::uint32_t cut_seed) {
    resampler r(from, to, channels);
    EXPECT_EQ(r.status(), talverno::audio::RESAMPLE_OK) << r.library_reason();
    std::vector<double> out;
    const std::size_t frames = in.size() / channels;
    std::mt19937 rng(cut_seed);
    std::uniform_int_distribution<std::size_t> length(0, 3000);
    // The step is inside the body because a drawn length can be 0: that call hands over no frames
    // and the position stays put until a later draw moves it. With no frames at all the loop is
    // skipped and finish() alone must produce the result.
    for (std::size_t at = 0; at < frames;) {
        // Seed 0 stands for one call with everything. Any other seed draws up to 3000 frames,
        // clipped to what is left, so the calls add up to exactly the input.
        const std::size_t n = cut_seed == 0 ? frames : std::min(length(rng), frames - at);
        EXPECT_EQ(r.process(in.data() + at * channels, n, out), 0);
        // Even before finish() the converter may not have given more frames than the agreed total.
        EXPECT_LE(r.frames_out(), total_out);
        at += n;
    }
    // finish() is told the total wanted and brings the output to exactly that. The count is in
    // frames, while the vector holds one value per channel and frame.
    EXPECT_EQ(r.finish(total_out, out), 0);
    EXPECT_EQ(r.frames_out(), total_out);
    EXPECT_EQ(out.size(), total_out * channels);
    return out;
}

// Index of the frame with the largest magnitude in one channel of interleaved data. The strict
// comparison keeps the first of equal peaks, and an empty vector gives 0 without being read.
std::size_t peak_frame(const std::vector<double>& v, unsigned channels, unsigned channel) {
    std::size_t best = 0;
    for (std::size_t i = 0; i * channels < v.size(); ++i) {
        if (std::fabs(v[i * channels + channel]) > std::fabs(v[best * channels + channel])) {
            best = i;
        }
    }
    return best;
}

TEST(Resampling, ConvertedFramesRoundToNearest) {
    EXPECT_EQ(converted_frames(0, 16000, 48000), 0u);
    EXPECT_EQ(converted_frames(1, 16000, 48000), 3u);
    EXPECT_EQ(converted_frames(100, 44100, 48000), 109u);              // 108.84
    EXPECT_EQ(converted_frames(3, 96000, 48000), 2u);                  // 1.5 rounds up
    EXPECT_EQ(converted_frames(147, 44100, 48000), 160u);              // exact
    EXPECT_EQ(converted_frames(1ull << 40, 8000, 48000), 6ull << 40);  // no overflow
}

// A click at several places, one channel each, through the round trip of the
// program: the rate to 48 kHz and back. Its peak stays where it was.
TEST(Resampling, ClickKeepsItsPlaceThroughTheRoundTrip) {
    for (unsigned rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 88200u, 96000u}) {
        for (unsigned channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels");
            const std::size_t frames = rate / 2 + 37;  // half a second and a bit
            std::vector<double> in(frames * channels, 0.0);
            // The first channel clicks early and the second late: at 8000 Hz, frames 800 and 2895
            // of 4037. A swap of channels or a drift that grows along the stream would move at
            // least one peak.
            const std::size_t place[2] = {rate / 10, frames - rate / 7};
            for (unsigned c = 0; c < channels; ++c) {
                in[place[c] * channels + c] = 20000.0;
            }
            const std::uint64_t up_frames = converted_frames(frames, rate, 48000);
            const auto up = convert(in, channels, rate, 48000, up_frames, rate + channels);
            // The way back asks for the original frame count, not for a converted one, so rounding
            // on the way up can't change the length. Both seeds are non-zero, so both directions
            // run in random cuts.
            const auto back = convert(up, channels, 48000, rate, frames, rate * 3 + channels);
            for (unsigned c = 0; c < channels; ++c) {
                // The position at 48 kHz need not be whole: at 11025 Hz, frame 1102 lands at about
                // 4797.8. Hence the tolerance of one frame.
                const double expected_up = static_cast<double>(place[c]) * 48000.0 / rate;
                EXPECT_LE(std::fabs(static_cast<double>(peak_frame(up, channels, c)) - expected_up),
                          1.0);
                const auto p = static_cast<double>(peak_frame(back, channels, c));
                EXPECT_LE(std::fabs(p - static_cast<double>(place[c])), 1.0);
                // The click comes back, less what lies above 24 kHz.
                EXPECT_GT(std::fabs(back[place[c] * channels + c]),
                          rate > 48000 ? 8000.0 : 18000.0);
            }
        }
    }
}

TEST(Resampling, ResultDoesNotDependOnTheCuts) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<double> in(2 * 20011);
    for (double& v : in) {
        v = noise(rng);
    }
    // 20011 * 48000 / 22050 is about 43561.36, so the total is 43561 and the stream ends between
    // two output frames.
    const std::uint64_t total = converted_frames(20011, 22050, 48000);
    const auto whole = convert(in, 2, 22050, 48000, total, 0);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        // The doubles are compared exactly, with no tolerance, so a cut may not change even the
        // last bit of rounding.
        EXPECT_EQ(convert(in, 2, 22050, 48000, total, seed), whole) << seed;
    }
}

TEST(Resampling, BandLimitedToneSurvivesTheRoundTrip) {
    const unsigned rate = 16000;
    const std::size_t frames = 16000;
    std::vector<double> in(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        in[i] = 10000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate);
    }
    const auto up = convert(in, 1, rate, 48000, converted_frames(frames, rate, 48000), 7);
    const auto back = convert(up, 1, 48000, rate, frames, 8);
    // Away from the ends (the filter's edges), the error is below -90 dB of the tone.
    double worst = 0.0;
    for (std::size_t i = 2000; i < frames - 2000; ++i) {
        worst = std::max(worst, std::fabs(back[i] - in[i]));
    }
    // -90 dB of an amplitude of 10000 is 10000 * 10^-4.5, about 0.32.
    EXPECT_LT(worst, 10000.0 * std::pow(10.0, -90.0 / 20.0));
}

TEST(Resampling, CountsAreExactForTinyAndEmptyStreams) {
    // The counts up are 0, 1, 2 and 5, as 5 * 48000 / 44100 is 5.44. Inputs this short leave
    // nearly all the work to finish().
    for (std::size_t frames : {0u, 1u, 2u, 5u}) {
        std::vector<double> in(frames, 1000.0);
        const std::uint64_t up_frames = converted_frames(frames, 44100, 48000);
        const auto up = convert(in, 1, 44100, 48000, up_frames, 0);
        const auto back = convert(up, 1, 48000, 44100, frames, 0);
        EXPECT_EQ(back.size(), frames);
    }
}

// A bad rate or channel count is reported through status() after construction, not by an
// exception.
TEST(Resampling, Errors) {
    EXPECT_EQ(resampler(0, 48000, 1).status(), talverno::audio::RESAMPLE_ERR_RATE);
    EXPECT_EQ(resampler(16000, 0, 1).status(), talverno::audio::RESAMPLE_ERR_RATE);
    EXPECT_EQ(resampler(16000, 48000, 0).status(), talverno::audio::RESAMPLE_ERR_CHANNELS);
    resampler r(16000, 48000, 1);
    std::vector<double> out;
    const double one = 1.0;
    // This call ends the stream, so it is an ASSERT: the two state errors below mean nothing
    // unless it succeeded.
    ASSERT_EQ(r.finish(0, out), 0);
    EXPECT_EQ(r.process(&one, 1, out), talverno::audio::RESAMPLE_ERR_STATE);
    EXPECT_EQ(r.finish(0, out), talverno::audio::RESAMPLE_ERR_STATE);
    EXPECT_STRNE(talverno::audio::resample_strerror(talverno::audio::RESAMPLE_ERR_STATE),
                 talverno::audio::resample_strerror(12345));
}

// libsoxr picks its engine from SOXR_USE_SIMD (then SOXR_USE_SIMD64, then the processor):
// a converter is made only where use_fixed_resampling_engine() has set it to 0, and then
// converts alike whatever the other variable says. In a child: the environment changes.
TEST(Resampling, EngineIsFixedBeforeAnyConversion) {
    const auto status_with = [](const char* simd, const char* simd64, bool fix) {
        return test_support::run_in_child([=] {
            ::unsetenv("SOXR_USE_SIMD");
            ::unsetenv("SOXR_USE_SIMD64");
            if (simd != nullptr) {
                ::setenv("SOXR_USE_SIMD", simd, 1);
            }
            if (simd64 != nullptr) {
                ::setenv("SOXR_USE_SIMD64", simd64, 1);
            }
            if (fix) {
                talverno::audio::use_fixed_resampling_engine();
            }
            resampler r(16000, 48000, 2);
            return -r.status();
        }).status;
    };
    const int refused = -talverno::audio::RESAMPLE_ERR_ENGINE;
    EXPECT_EQ(status_with(nullptr, nullptr, false), refused);
    EXPECT_EQ(status_with(nullptr, "0", false), refused);
    EXPECT_EQ(status_with("0", nullptr, false), 0);
    for (const char* simd : {static_cast<const char*>(nullptr), "1", "0", "x"}) {
        EXPECT_EQ(status_with(simd, "1", true), 0) << (simd != nullptr ? simd : "unset");
    }
    // A variable changed after the fix is refused rather than followed.
    const int changed = test_support::run_in_child([] {
        talverno::audio::use_fixed_resampling_engine();
        ::setenv("SOXR_USE_SIMD", "1", 1);
        return -resampler(16000, 48000, 1).status();
    }).status;
    EXPECT_EQ(changed, refused);
    EXPECT_NE(std::string(talverno::audio::resample_strerror(refused * -1)).find("SOXR_USE_SIMD"),
              std::string::npos);
}

}  // namespace

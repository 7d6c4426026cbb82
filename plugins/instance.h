// One plugin instance over the engine's channel path, for the LV2 and the LADSPA front ends:
// host blocks of float samples (full scale 1) in, the program's float output values out, at
// 48 kHz sample for sample; at any other rate through 48 kHz and back, late by latency() frames.
#ifndef TALVERNO_PLUGINS_INSTANCE_H
#define TALVERNO_PLUGINS_INSTANCE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace talverno::plugins {

// The control ports' values as the host holds them (any float; see settings_of()).
struct controls {
    float q = 20.0f;
    float mode = 0.0f;       // 0 M, 1 N, 2 S, 3 R
    float seed = 0.0f;       // 0 ... 16777215
    float seed_high = 0.0f;  // 0 ... 255: seed + 16777216 * seed_high
};

// The settings a run uses: Q widened from single precision as the program holds it, the mode
// letter and the 32-bit seed.
struct run_settings {
    double q_db = 20.0;
    char mode = 'M';
    std::uint32_t seed = 0;
    bool operator==(const run_settings&) const = default;
};

// The settings of control values: the mode and both seed parts rounded to the nearest integer
// and limited to their ranges (NaN as 0); Q as given (restart() refuses a Q the program refuses).
run_settings settings_of(const controls& c);

// The highest seed the two seed controls reach (2^32 - 1).
inline constexpr std::uint32_t SEED_LOW_MAX = 16777215;
inline constexpr std::uint32_t SEED_HIGH_MAX = 255;

// Frames the plugin's output lags its input at `rate` (0 at 48 kHz), for a rate that
// rate_supported() takes.
unsigned latency_frames(unsigned rate);

// A text for the host's log when `rate` cannot be taken ("" when it can). Static text.
const char* rate_refusal(double rate);

class instance {
public:
    // Frames of one call of the channel path: longer host blocks are cut into these.
    static constexpr std::size_t CHUNK = 1024;

    // An instance at `rate` Hz (rate_refusal(rate) must be "") with 1 or 2 channels; nothing
    // runs before activate(). Throws std::bad_alloc when memory runs out.
    instance(unsigned rate, unsigned channels);

    // Starts the run from the beginning with the settings of c (all memory made here): the noise
    // as the program's from its first sample. False when memory ran out (run() then gives silence).
    bool activate(const controls& c);

    // Ends the run; activate() starts a new one.
    void deactivate();

    // Degrades `frames` frames of in[channel] into out[channel] (may be the same arrays). Settings
    // that differ from the run's start the noise anew at the first frame of this call, as a fresh
    // program run from there (at 48 kHz). Allocates nothing, takes no lock, makes no system call.
    void run(const float* const* in, float* const* out, std::size_t frames, const controls& c);

    unsigned latency() const { return latency_; }
    // Input samples of this run (since activate) that were not finite, each taken as 0.
    std::uint64_t nonfinite() const;
    // Output frames of this run that the way back had not delivered in time (given as 0); none
    // for the rates the latency was measured on.
    std::uint64_t underruns() const { return underruns_; }
    // The settings the run uses now.
    const run_settings& settings() const { return current_; }

private:
    void apply(const controls& c);
    void write(float* const* out, std::size_t at, std::size_t frames);

    unsigned rate_;
    unsigned channels_;
    unsigned latency_;
    run_settings current_;
    std::optional<engine::channel_path> path_;
    std::vector<double> in_;   // a chunk's input, interleaved, 16-bit scale
    std::vector<double> out_;  // what the path gave for it
    // At rates other than 48 kHz, the path's output waits in a ring of frames until it is due.
    std::vector<double> ring_;
    std::size_t ring_frames_ = 0;  // capacity in frames
    std::size_t ring_read_ = 0;    // first frame due
    std::size_t ring_count_ = 0;   // frames waiting
    std::uint64_t underruns_ = 0;
};

}  // namespace talverno::plugins

#endif

// Targets a run meets by passes over its input before the run itself: the
// input scaled to an active speech level, the output scaled to one, and the
// Q searched for a measured SNR. Every front end (the program, batch rows,
// the Python module) finds the same settings for the same input and targets.
//
// The passes: with an input level, one pass measures the input's level (all
// channels pooled) and sets the input gain. Then, with an output level or an
// SNR, each pass runs the channel path over the whole input with the settings
// so far, measuring its output's level and SNR (as the output encoding holds
// the values), and corrects the output gain by the level missed and the Q by
// a secant step towards the SNR (the first try is Q = SNR + 1 dB; the slope
// of the step is the last two passes', kept within 0.25 ... 4 dB per dB).
// A pass within SETTLED_DB of every target ends the search; after MAX_PASSES
// passes the last one's settings stand if they are within SNR_TOLERANCE and
// LEVEL_TOLERANCE.
//
// Mode N with an output level takes the gain (and, with an SNR, the Q) of
// mode M at the same input, Q and seed: the passes run mode M, whose output
// is brought to the level, and the N output is that gain times the noise. N
// then is the noise within M at the level, and N outputs at different Q
// differ by their Q, where N brought to the level itself would cancel it.
#ifndef TALVERNO_ENGINE_TARGETS_H
#define TALVERNO_ENGINE_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "talverno/talverno.hpp"

namespace talverno::engine {

// Passes a search over the input may take.
inline constexpr int MAX_PASSES = 16;
// A pass this close to every target ends the search early, in dB.
inline constexpr double SETTLED_DB = 0.002;
// The measured SNR this far from its target fails the search, in dB.
inline constexpr double SNR_TOLERANCE = 0.01;
// An output level this far from its target fails the search, in dB.
inline constexpr double LEVEL_TOLERANCE = 0.05;

// What a run is to meet; none set: no passes.
struct targets {
    std::optional<double> input_level;  // dBov: the input scaled to this level first
    std::optional<double> level;        // dBov: the output's own level
    std::optional<double> snr;          // dB: the measured SNR, Q searched for it
};

// The input frames of a run, read again from the first frame for each pass:
// interleaved, in 16-bit scale, with the channels and at the rate of the
// settings given to the search. Implemented by each front end (a file opened
// anew, an array replayed).
class frame_source {
public:
    virtual ~frame_source() = default;
    // Starts a pass at the first frame. Returns 0, or a nonzero status that
    // ends the search (the source tells the caller why in its own way).
    virtual int restart() = 0;
    // Reads up to `frames` frames into `values` (room for frames * channels).
    // Returns the frames read, 0 at the end of the input, or a negative
    // value for a failure that ends the search.
    virtual std::int64_t read(double* values, std::size_t frames) = 0;
};

enum class target_status {
    met,               // every target met: the settings found stand
    source_failed,     // restart() or read() failed: source_status has its status
    converter_setup,   // a pass's rate converter could not be set up: converter_reason
    converter_failed,  // a pass's rate converter failed: converter_reason
    input_no_level,    // the input has no measurable level: input_level tells why
    no_snr,            // a pass's output has no measurable SNR (silent input, mode S, R)
    output_no_level,   // a pass's output has no measurable level: output_level tells why
    snr_missed,        // after MAX_PASSES, snr beyond SNR_TOLERANCE of the target
    level_missed,      // after MAX_PASSES, output_level beyond LEVEL_TOLERANCE
};

// What a search found and measured; with a failure, as far as it got.
struct target_result {
    target_status status = target_status::met;
    int source_status = 0;             // source_failed: restart()'s status, or 1 for read()
    const char* converter_reason = "";  // converter_setup / converter_failed (static text)
    // The settings found: the given ones with q_db (with an SNR target),
    // input_gain and output_gain set; measure_snr and measure_levels as given.
    settings found;
    int passes = 0;                        // passes over the input taken
    std::optional<Level> input_level;      // with an input level target: the input's
    std::optional<double> input_gain_db;   // with an input level target
    std::optional<float> q_found;          // with an SNR target: found.q_db
    std::optional<double> output_gain_db;  // with an output level target
    // The mode whose output the output gain brings to the level: the run's
    // own, or 'M' for mode N (see above).
    char gain_mode = 'M';
    // The last pass's measurements (with an output level or an SNR target).
    std::optional<Level> output_level;
    std::optional<double> snr;
    std::uint64_t clipped = 0;  // output values the last pass's encoding saturated
};

// Finds the settings that meet t for the input `source` gives, from base (its
// q_db is the Q without an SNR target; its gains are replaced). The caller
// passes a source that can be replayed and settings the channel path takes;
// it gets the settings found or the reason the search failed. Throws what
// channel_path's constructor and LevelMeter throw (talverno::Error,
// std::bad_alloc); must not be given a source that cannot restart.
target_result meet_targets(const settings& base, const targets& t, frame_source& source);

// Why a meter's result l has no level, for a message: "no active speech" or "a level out of
// range". Static text; l must not be a measured level.
const char* level_problem(const Level& l);

// How a front end names the level targets in its texts: the program's options or the
// module's keywords.
struct target_names {
    const char* input_level;  // "--input-level", "input_level="
    const char* level;        // "--level", "level="
};
inline constexpr target_names PROGRAM_TARGET_NAMES{"--input-level", "--level"};

// The text of a search that failed with r for targets t, `what` naming the input (a file, "x",
// "item 3"): "can't ..." without a leading or trailing space. "" for met and source_failed,
// whose callers tell their own reason.
std::string failure_text(const target_result& r, const targets& t, const std::string& what,
                         const target_names& names);

}  // namespace talverno::engine

#endif

// What a caller of run() may ask of one job beyond the job itself, and what
// it learns from it: for batch rows and the run report.
#ifndef TALVERNO_DRIVER_RUN_EXTRAS_H
#define TALVERNO_DRIVER_RUN_EXTRAS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talverno/talverno.hpp"

namespace talverno::engine {
class gauss_tables;
}

namespace talverno {

inline constexpr const char* OUT_OF_MEMORY_REASON = "can't allocate memory";

struct run_extras {
    // Asked for. open_output (the file job's) opens the file the output is
    // written to: a partial file beside the job's output, which the texts
    // still name and the same-file check still guards, or a device, a pipe,
    // or (in_place: the four-argument form's headerless output of a
    // headerless input) the output itself; it is called where the output
    // would be opened, and returns a descriptor open for writing (run() owns
    // it), or -1 with reason set (OUT_OF_MEMORY_REASON for a lack of memory:
    // the run then fails with its text). A named output without it cannot
    // be opened. interrupt, when set, is asked between blocks and between
    // the passes of a search: true stops the run (interrupted is then set).
    // measure_snr: fill snr_db.
    std::function<int(bool in_place, std::string& reason)> open_output;
    std::function<bool()> interrupt;
    bool measure_snr = false;
    bool measure_levels = false;  // fill input_level and output_level
    // Tables of Gaussian values shared by the runs of a batch (engine/gauss_tables.h), or null:
    // each stream builds its own.
    engine::gauss_tables* tables = nullptr;

    bool interrupted = false;  // interrupt stopped the run

    // Learnt, once the input is open (opened true).
    bool opened = false;
    std::string input_format;    // "RAW", "WAV", "FLAC", ...
    std::string input_encoding;  // "PCM_16", "FLOAT", ...
    unsigned rate = 0;           // the input's rate in Hz
    unsigned channels = 0;
    std::uint64_t frames = 0;  // the input's frames, as read
    bool resampled = false;
    std::optional<double> snr_db;  // the measured SNR (engine/snr.h), after a complete run
    // Input values that were not finite and were taken as 0, after a complete run.
    std::optional<unsigned long long> nonfinite_inputs;

    // Learnt once the output is chosen.
    std::string output_format;    // "RAW", "WAV", "FLAC", ...
    std::string output_encoding;  // "PCM_16", "FLOAT", ...
    std::vector<std::uint32_t> seeds;  // each channel's
    // Where snr_db is measured: "output" (the values as the output holds
    // them), or "48000 Hz" (before the conversion back, the values at 48 kHz
    // held in the output's encoding).
    std::string snr_measured_at;
    // Learnt once the targets are met (before the output is written).
    std::optional<float> q_found;        // with --snr: the Q the run used
    std::optional<Level> input_level;    // with --input-level, or measure_levels after the run
    std::optional<double> input_gain_db;   // with --input-level
    std::optional<double> output_gain_db;  // with --level
    // With --level: the mode whose output the gain brings to the level ('M'
    // for an N output: N is the noise within M at the level).
    char output_gain_mode = 0;
    int passes = 0;  // passes over the input before the run itself
    // Learnt after a complete run.
    bool complete = false;
    std::optional<Level> output_level;  // with measure_levels or --level
    // Each channel's levels (with measure_levels or --level) and SNRs (with
    // measure_snr), by the same meters as the pooled ones.
    std::vector<Level> channel_input_levels;
    std::vector<Level> channel_output_levels;
    std::vector<std::optional<double>> channel_snrs;
    std::uint64_t clipped = 0;          // output samples saturated (engine/written.h)
    std::uint64_t nonfinite_outputs = 0;       // output samples NaN or infinite
};

}  // namespace talverno

#endif

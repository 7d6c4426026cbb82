// The run report: one JSON object per line (JSON Lines), one line per run;
// its lines, which the file job appends (filejob/report_file.h).
#ifndef TALVERNO_DRIVER_REPORT_H
#define TALVERNO_DRIVER_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/run_extras.h"

namespace talverno {

// What one run did, as the report tells it. Facts a failed run never learnt
// stay empty and are written as null.
struct run_record {
    long row = 0;  // the batch row from 1; 0 for a single-file run (no "row" field)
    std::vector<std::string> command_line;  // the program's arguments, argv[0] included
    std::string input;
    std::string output;
    std::optional<std::string> input_format;    // "RAW", "WAV", "FLAC", ...
    std::optional<std::string> input_encoding;  // "PCM_16", ...
    std::optional<std::string> output_format;    // as input_format
    std::optional<std::string> output_encoding;  // as input_encoding
    std::optional<long> rate;                   // the input's sampling rate in Hz
    std::optional<int> channels;
    std::optional<long long> frames;  // the input's frames
    float q = 0.0f;                   // Q as the processor got it (with --snr, the Q found)
    std::optional<double> snr_target;  // --snr: the SNR the Q was found for
    char mode = 'M';
    std::uint32_t seed = 0;
    std::string code;  // a batch row's blind code name (--blind), or "" (written as null)
    std::vector<std::uint32_t> seeds;  // each channel's, once the input is open
    std::optional<bool> resampled;
    // Active speech levels (dBov) and activity factors, all channels pooled:
    // of the input as read, and of the output as written.
    std::optional<Level> input_level;
    std::optional<Level> output_level;
    // The same for each channel alone, and each channel's measured SNR.
    std::vector<Level> channel_input_levels;
    std::vector<Level> channel_output_levels;
    std::vector<std::optional<double>> channel_snrs;
    std::optional<double> input_level_target;  // --input-level
    std::optional<double> output_level_target;  // --level
    std::optional<double> input_gain_db;
    std::optional<double> output_gain_db;
    char output_gain_mode = 0;  // the mode the output gain brings to the level, 0: none
    std::optional<std::uint64_t> clipped;     // output samples saturated, after a complete run
    std::optional<std::uint64_t> nonfinite_outputs;  // output samples NaN or infinite
    std::optional<double> snr_db;  // the measured SNR, on the values the output holds
    std::optional<std::string> snr_measured_at;  // "output", or "48000 Hz" when resampled
    std::optional<unsigned long long> nonfinite_inputs;  // input values not finite, taken as 0
    double wall_seconds = 0.0;
    std::string status = "ok";  // "ok" or the error text
};

// Q as every front end's record gives it: the shortest decimal of the
// single-precision value, read back as the double nearest to it (JSON and
// Python print doubles in their shortest form, so 0.1f shows as 0.1).
double shortest_decimal(float v);

// The program's version (as built) and the library's (as loaded), for the record.
std::string program_version();

// The record as one line of JSON, without the line break. Q is written as
// the shortest decimal that reads back to the same single-precision value
// (0.1, not 0.10000000149011612); a non-finite SNR is written as null.
std::string report_line(const run_record& r);

// The report's facts of a run from what run() learnt: the input's facts once
// it was opened, the output's once chosen, the Q found, the gains, and the
// measurements of a complete run. Leaves the rest of record as it is.
void fill_record(const run_extras& extras, run_record& record);

// The single-file form's failure text as the report and batch messages give
// it: " can't open input file: a.wav \n" as "can't open input file: a.wav".
std::string plain_text(const std::string& console_text);

}  // namespace talverno

#endif

// What a caller of run() may ask of one job beyond the job itself, and what
// it learns from it: for batch rows and the run report.
#ifndef TALVERNO_DRIVER_RUN_EXTRAS_H
#define TALVERNO_DRIVER_RUN_EXTRAS_H

#include <cstdint>
#include <optional>
#include <string>

namespace talverno {

struct run_extras {
    // Asked for. write_path: write the output there (in place, no file beside
    // it) instead of at the job's output, which the texts still name and the
    // same-file check still guards. measure_snr: fill snr_db.
    std::string write_path;
    bool measure_snr = false;

    // Learnt, once the input is open (opened true).
    bool opened = false;
    std::string input_format;    // "RAW", "WAV", "FLAC", ...
    std::string input_encoding;  // "PCM_16", "FLOAT", ...
    unsigned rate = 0;           // the input's rate in Hz
    unsigned channels = 0;
    std::uint64_t frames = 0;  // the input's frames, as read
    bool resampled = false;
    std::optional<double> snr_db;  // the measured SNR (audio/snr.h), after a complete run
};

}  // namespace talverno

#endif

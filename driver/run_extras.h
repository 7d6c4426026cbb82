// What a caller of run() may ask of one job beyond the job itself, and what
// it learns from it: for batch rows and the run report.
#ifndef TALVERNO_DRIVER_RUN_EXTRAS_H
#define TALVERNO_DRIVER_RUN_EXTRAS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talverno {

inline constexpr const char* OUT_OF_MEMORY_REASON = "can't allocate memory";

struct run_extras {
    // Asked for. open_output, when set, opens the file the output is written
    // to instead of the job's output, which the texts still name and the
    // same-file check still guards; it is called where the output would be
    // opened, and returns a descriptor open for writing (run() owns it), or
    // -1 with reason set (OUT_OF_MEMORY_REASON for a lack of memory: the run
    // then fails with its text). measure_snr: fill snr_db.
    std::function<int(std::string& reason)> open_output;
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

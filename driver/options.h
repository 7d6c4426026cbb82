// The command line: the four-argument form, byte for byte, and the option
// form, both into one job.
#ifndef TALVERNO_DRIVER_OPTIONS_H
#define TALVERNO_DRIVER_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talverno {

// How a job was asked for: its console texts and its output names' rules.
enum class job_form {
    // The four-argument form: its texts, names that keep what they have
    // meant there, and a headerless output of a headerless input written in place.
    four_argument,
    // The option form: the counter only to a terminal, the clipped count.
    options,
    // A batch row or a Python call: the caller makes its own texts.
    row,
};

// Everything one run needs; run() takes nothing else.
struct job {
    std::string input;       // a path, or "-" for standard input
    std::string output;      // a path, or "-" for standard output
    double q_db = 0.0;       // Q as the program holds it (single precision, widened)
    char mode = 'M';         // 'M', 'N' or 'S'
    std::uint32_t seed = 0;  // channel 0's seed; engine::channel_seed gives the others
    bool resample = false;   // convert other rates to 48 kHz and back
    unsigned rate = 48000;   // the rate of a headerless input
    std::string format;      // the output format's name; "" from the extension
    bool quiet = false;      // errors only
    int threads = 1;         // threads of each channel's stream, 1 ... TALVERNO_MAX_THREADS
    job_form form = job_form::row;
    // Targets in dBov and dB, read in more than one pass over the input:
    // the input scaled to this active speech level before the processor,
    std::optional<double> input_level;
    // each result scaled so that its own active speech level is this,
    std::optional<double> level;
    // the Q for which the measured SNR is this (within SNR_TOLERANCE), in place of q_db.
    std::optional<double> snr;
};

// How close a run with --snr brings the measured SNR to its target, in dB.
inline constexpr double SNR_TOLERANCE = 0.01;
// The ranges of the targets: levels in dBov, SNRs in dB.
inline constexpr double LEVEL_LOWEST = -100.0;
inline constexpr double LEVEL_HIGHEST = 0.0;
inline constexpr double SNR_LOWEST = -50.0;
inline constexpr double SNR_HIGHEST = 100.0;

// What the command line asks for.
struct command {
    enum kind { run, exit } what = exit;
    int status = 1;          // for exit: the process status
    std::string message;     // for exit: the text to print (usage, help, version, an error)
    bool to_stderr = false;  // the output is standard output: texts go to standard error
    job work;
    std::string report;  // for run: a JSON Lines file to append the run's record to, or ""
    std::vector<std::string> arguments;  // the command line as given, argv[0] included
};

// Reads argv (argv[0] is the program's name). The four-argument form's mode
// argument is upper-cased in place.
command parse_command_line(int argc, char** argv);

// The full help text of the option form.
std::string help_text();

}  // namespace talverno

#endif

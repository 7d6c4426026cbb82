// The command line: today's four-argument form, byte for byte, and the
// option form, both into one job.
#ifndef TALVERNO_DRIVER_OPTIONS_H
#define TALVERNO_DRIVER_OPTIONS_H

#include <cstdint>
#include <string>

namespace talverno {

// Everything one run needs; run() takes nothing else.
struct job {
    std::string input;       // a path, or "-" for standard input
    std::string output;      // a path, or "-" for standard output
    double q_db = 0.0;       // Q as the program holds it (single precision, widened)
    char mode = 'M';         // 'M', 'N' or 'S'
    std::uint32_t seed = 0;  // channel c uses seed + c (modulo 2^32)
    bool resample = false;   // convert other rates to 48 kHz and back
    unsigned rate = 48000;   // the rate of a headerless input
    std::string format;      // the output format's name; "" from the extension
    bool quiet = false;      // errors only
    int threads = 1;         // threads of each channel's stream, 1 ... TALVERNO_MAX_THREADS
    // The four-argument form: a headerless output of a headerless input is
    // written in place, as the program always has; every other output that
    // is a regular file is written beside its name and renamed over it.
    bool original_form = false;
};

// What the command line asks for.
struct command {
    enum kind { run, exit } what = exit;
    int status = 1;          // for exit: the process status
    std::string message;     // for exit: the text to print (usage, help, version, an error)
    bool to_stderr = false;  // the output is standard output: texts go to standard error
    job work;
    std::string report;  // for run: a JSON Lines file to append the run's record to, or ""
};

// Reads argv (argv[0] is the program's name). The mode argument is
// upper-cased in place, as the program always has.
command parse_command_line(int argc, char** argv);

// The full help text of the option form.
std::string help_text();

}  // namespace talverno

#endif

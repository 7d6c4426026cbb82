// The TALVERNO program: one job from its input to its output, with its
// console texts (talverno.cpp); and the command line around it, with the
// run report (command.cpp).
#ifndef TALVERNO_DRIVER_TALVERNO_H
#define TALVERNO_DRIVER_TALVERNO_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/options.h"
#include "driver/run_extras.h"

namespace talverno {

inline constexpr int BLOCK_BYTES = 512;
inline constexpr int BLOCK_SAMPLES = BLOCK_BYTES / 2;
// Frames per block of an input with a header (one headerless block's worth).
inline constexpr int BLOCK_FRAMES = BLOCK_SAMPLES;

// Rounds v half away from zero to a 16-bit sample, saturating at -32768 and
// 32767; NaN gives 0.
std::int16_t to_sample(double v);

// Runs one job, printing its texts on `out`, and returns the process status:
// 0 after a complete run, 1 after a failure with its text, -1 when a named
// input cannot be measured. Keeps no process-wide state: jobs may run one
// after another, or at once on several threads, each with its own console.
// extras, when not null, asks for more and is told what the run learnt.
int run(const job& work, console& out, run_extras* extras = nullptr);

// Runs the program on its command line (argv[0] is the program's name) and
// returns the process status as run() does; the usage text, the help and
// bad options return 0 or 1.
int run(int argc, char** argv);

// A single-file run with --report: opens the report first (a report that
// cannot be opened stops the run before any file is touched, with its text),
// runs the job on `out` as without it, and appends the run's record, also for
// a failed run. Returns the run's status, or 1 when the report fails.
// arguments: the command line, for the record.
int run_with_report(const job& work, const std::string& report_path, console& out,
                    const std::vector<std::string>& arguments);

}  // namespace talverno

#endif

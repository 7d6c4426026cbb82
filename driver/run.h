// One job run from its input to its output, with its console texts. The
// output's file comes from the file job (filejob/), which every front end
// runs jobs through.
#ifndef TALVERNO_DRIVER_RUN_H
#define TALVERNO_DRIVER_RUN_H

#include <cstdint>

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
// extras, when not null, asks for more and is told what the run learnt; a
// named output (not "-") is written only through extras->open_output.
int run(const job& work, console& out, run_extras* extras = nullptr);

}  // namespace talverno

#endif

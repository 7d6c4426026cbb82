// The TALVERNO program: command line, files, block loop and console text.
#ifndef TALVERNO_TALVERNO_H
#define TALVERNO_TALVERNO_H

#include <cstdint>

namespace talverno {

inline constexpr int BLOCK_BYTES = 512;
inline constexpr int BLOCK_SAMPLES = BLOCK_BYTES / 2;
inline constexpr std::int32_t NOISE_SEED = 314159265;

// Rounds v half away from zero to a 16-bit sample, saturating at -32768 and
// 32767; NaN gives 0.
std::int16_t to_sample(double v);

// Writes the block counter text "\b\b\b\b\b%5d" for value, at any width,
// into text (room for COUNTER_TEXT_SIZE characters, no terminating null) and
// returns its length.
inline constexpr int COUNTER_TEXT_SIZE = 5 + 20;
int format_counter(std::int64_t value, char* text);

// Runs the program on its command line and returns the process status:
// 0 after a complete run, 1 after the usage text or a failure with its text,
// -1 when the input cannot be measured. Prints on standard output. Call it
// once per process (the processor's buffers and generators are process-wide).
int run(int argc, char** argv);

}  // namespace talverno

#endif

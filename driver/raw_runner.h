// A batch row on a headerless file: 16-bit signed little-endian mono at 48 kHz.
#ifndef TALVERNO_RAW_RUNNER_H
#define TALVERNO_RAW_RUNNER_H

#include <string>

#include "driver/manifest.h"
#include "driver/report.h"

namespace talverno {

// Degrades row.input into write_path with a stream of the row's Q, mode and
// seed, as the program does for a headerless file, checking in the
// program's order (Q, input, the same file as row.output, the output) and
// with its failure texts. Fills record, with the measured SNR when measure
// is set (it costs time, and only the report shows it).
void run_raw_row(const batch_row& row, const std::string& write_path, run_record& record,
                 bool measure);

}  // namespace talverno

#endif

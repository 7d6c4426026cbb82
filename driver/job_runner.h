// A batch row run as the single-file form runs its job.
#ifndef TALVERNO_JOB_RUNNER_H
#define TALVERNO_JOB_RUNNER_H

#include <cstdio>
#include <string>

#include "driver/batch.h"
#include "driver/manifest.h"
#include "driver/options.h"
#include "driver/report.h"

namespace talverno {

// Runs row as the job `options` (rate, resampling, format of the command
// line) with the row's input, output, Q, mode and seed, through the same
// run() as the single-file form, writing into the file open_output gives
// (the row's partial file); its console texts go to quiet_console (/dev/null: the batch prints
// its own). Fills record: status "ok" or the single-file form's failure text
// without its surrounding blanks, and the facts of the input; the measured
// SNR when measure is set.
void run_job_row(const batch_row& row, const output_opener& open_output, const job& options,
                 bool measure, std::FILE* quiet_console, run_record& record);

// A single-file run with --report: opens the report first (a report that
// cannot be opened stops the run before any file is touched, with its text),
// runs the job on `out` as without it, and appends the run's record, also for
// a failed run. Returns the run's status, or 1 when the report fails.
class console;
int run_with_report(const job& work, const std::string& report_path, console& out);

// The report's facts of a run from what run() learnt.
struct run_extras;
void fill_record(const run_extras& extras, run_record& record);

// The single-file form's failure text as the report and batch messages give
// it: " can't open input file: a.wav \n" as "can't open input file: a.wav".
std::string plain_text(const std::string& console_text);

}  // namespace talverno

#endif

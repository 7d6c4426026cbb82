// A batch row run as the single-file form runs its job.
#ifndef TALVERNO_BATCH_JOB_RUNNER_H
#define TALVERNO_BATCH_JOB_RUNNER_H

#include <cstdio>

#include "batch/batch.h"
#include "batch/manifest.h"
#include "batch/outputs.h"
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

// One row from start to end as a batch row's file is written, on this thread:
// the record's row, paths, Q, mode and seed; run_job_row into the row's
// partial file (created through partials); the partial file renamed over
// row.output when the row succeeded, removed otherwise; and the wall time.
// The record is then the row's report line.
void run_row_atomically(const batch_row& row, const job& options, bool measure,
                        std::FILE* quiet_console, partial_files& partials, run_record& record);

}  // namespace talverno

#endif

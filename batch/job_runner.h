// A batch row run as the single-file form runs its job, through the file job.
#ifndef TALVERNO_BATCH_JOB_RUNNER_H
#define TALVERNO_BATCH_JOB_RUNNER_H

#include <cstdio>
#include <functional>

#include "batch/manifest.h"
#include "driver/options.h"
#include "driver/report.h"
#include "engine/gauss_tables.h"
#include "filejob/file_job.h"
#include "filejob/partials.h"

namespace talverno {

// Runs row as the job `options` (rate, resampling, format of the command
// line) with the row's input, output, Q, mode and seed, through the same
// run() as the single-file form, into output (run_into: published by the
// caller); its console texts go to quiet_console (/dev/null: the batch
// prints its own). Fills record: status "ok" or the single-file form's
// failure text without its surrounding blanks, and the facts of the input;
// the measured SNR when measure is set. interrupt, when set, is asked
// between blocks (run_extras::interrupt). tables, when set, holds the Gaussian tables the
// rows of one run share (a row of a seed already run builds none).
void run_job_row(const batch_row& row, job_output& output, const job& options, bool measure,
                 std::FILE* quiet_console, run_record& record,
                 const std::function<bool()>& interrupt = {},
                 engine::gauss_tables* tables = nullptr);

// One row from start to end as a batch row's file is written, on this
// thread: the record's row, paths, Q, mode and seed; the dead partial files
// beside the output removed; run_job_row into the row's output; the output
// published when the row succeeded, its partial file removed otherwise; and
// the wall time. The record is then the row's report line. Returns false
// when interrupt stopped the row (nothing was published). tables: as run_job_row's.
bool run_row_atomically(const batch_row& row, const job& options, bool measure,
                        std::FILE* quiet_console, partial_files& partials, run_record& record,
                        const std::function<bool()>& interrupt = {},
                        engine::gauss_tables* tables = nullptr);

}  // namespace talverno

#endif

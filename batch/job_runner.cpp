/*
 * Runs one batch row and leaves what happened in its run_record. run_row_atomically fills in the
 * row's identity, opens the output, hands over to run_job_row and publishes only if the status
 * came back as "ok". run_job_row lays the row's fields over a copy of the command line's job,
 * checks the SNR or Q and calls run_into. The status text is the signal between the two: "ok" and
 * "interrupted" are compared literally, so changing either word means changing both functions.
 */
#include "batch/job_runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>

#include "driver/console.h"
#include "driver/decimal.h"
#include "driver/run_extras.h"
#include "mnru/rules.h"

namespace talverno {

void run_job_row(const batch_row& row, job_output& output, const job& options, bool measure,
                 std::FILE* quiet_console, run_record& record,
                 const std::function<bool()>& interrupt, engine::gauss_tables* tables) {
    job work = options;
    work.input = row.input;
    work.output = row.output;
    work.mode = row.mode;
    work.seed = row.seed;
    work.quiet = true;
    record.input_level_target = work.input_level;
    record.output_level_target = work.level;
    if (!row.snr_text.empty()) {
        // The Q is found in the run.
        work.snr = parse_decimal(row.snr_text.c_str());
        record.snr_target = work.snr;
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused too.
        if (!(*work.snr >= SNR_LOWEST && *work.snr <= SNR_HIGHEST)) {
            record.status = "SNR out of range: " + row.snr_text + " (-50 to 100 dB)";
            return;
        }
    } else if (row.mode == 'R') {
        record.q = std::numeric_limits<float>::quiet_NaN();  // written as null: no Q
    } else {
        // Q as the single-file form reads and checks it.
        const float q = static_cast<float>(parse_decimal(row.q_text.c_str()));
        work.q_db = q;
        record.q = q;
        if (!mnru::q_valid(work.q_db)) {
            record.status = "Q out of range: " + row.q_text;
            return;
        }
    }
    run_extras extras;
    extras.interrupt = interrupt;
    extras.tables = tables;
    extras.measure_snr = measure;
    extras.measure_levels = measure;
    console out(quiet_console, true);
    // Set before the run, because a failure's text is read back with last_error below.
    out.keep_errors();
    const int status = run_into(work, out, extras, output);
    // Comes before the status is decided, so interrupted and failed rows get their facts as well.
    fill_record(extras, record);
    if (extras.interrupted) {
        record.status = "interrupted";
        return;
    }
    if (status == 0) {
        record.status = "ok";
    } else {
        record.status = plain_text(out.last_error());
        if (record.status.empty()) {
            record.status = "failed";
        }
    }
}

bool run_row_atomically(const batch_row& row, const job& options, bool measure,
                        std::FILE* quiet_console, partial_files& partials, run_record& record,
                        const std::function<bool()>& interrupt, engine::gauss_tables* tables) {
    const auto t0 = std::chrono::steady_clock::now();
    record.row = row.row;
    record.input = row.input;
    record.output = row.output;
    record.q = static_cast<float>(parse_decimal(row.q_text.c_str()));
    record.mode = row.mode;
    record.seed = row.seed;
    record.status.clear();
    bool interrupted = false;
    try {
        remove_dead_partials({row.output});
        // Lives inside the try block, so it is destroyed before a handler runs and before the wall
        // time is taken.
        job_output output(row.output, partials, true);
        run_job_row(row, output, options, measure, quiet_console, record, interrupt, tables);
        interrupted = record.status == "interrupted";
        // A failed publish replaces "ok", so the record does not report success for an output that
        // was not published.
        if (record.status == "ok" && !output.publish()) {
            record.status = "can't write output file: " + row.output;
        }
    } catch (const std::bad_alloc&) {
        record.status = "can't allocate memory";
    } catch (const std::exception& e) {
        record.status = e.what();
    }
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed row still returns true; the caller learns of the failure from record.status.
    return !interrupted;
}

}  // namespace talverno

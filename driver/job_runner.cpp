/*
 * Runs one job through run() and turns its outcome into a report record, for a batch row or for a
 * single run with a report file. Both paths call keep_errors() before run(), because the text of a
 * failure is later read back with last_error() to become the record's status. fill_record() then
 * copies what run() noted in the extras, also when the run failed.
 */
#include "driver/job_runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "driver/console.h"
#include "driver/decimal.h"
#include "driver/run_extras.h"
#include "driver/talverno.h"
#include "mnru/rules.h"

namespace talverno {

std::string plain_text(const std::string& console_text) {
    // Text made only of blanks and newlines gives an empty string, which run_job_row() replaces
    // with "failed".
    const auto first = console_text.find_first_not_of(" \n");
    if (first == std::string::npos) {
        return {};
    }
    return console_text.substr(first, console_text.find_last_not_of(" \n") - first + 1);
}

void fill_record(const run_extras& extras, run_record& record) {
    // An input that was never opened has no facts to give, so those fields of the record keep the
    // values they had.
    if (extras.opened) {
        record.input_format = extras.input_format;
        record.input_encoding = extras.input_encoding;
        record.rate = static_cast<long>(extras.rate);
        record.channels = static_cast<int>(extras.channels);
        record.frames = static_cast<long long>(extras.frames);
        record.resampled = extras.resampled;
    }
    record.snr_db = extras.snr_db;
}

void run_job_row(const batch_row& row, const output_opener& open_output, const job& options,
                 bool measure, std::FILE* quiet_console, run_record& record) {
    // Starts from the command line's options and overrides only what the row decides.
    job work = options;
    work.input = row.input;
    work.output = row.output;
    work.mode = row.mode;
    work.seed = row.seed;
    work.quiet = true;
    // Q as the single-file form reads and checks it.
    const float q = static_cast<float>(parse_decimal(row.q_text.c_str()));
    work.q_db = q;
    record.q = q;
    // Returns before run() is called, so a bad Q opens no output; the status quotes the text as
    // the row has it.
    if (!mnru::q_valid(work.q_db)) {
        record.status = "Q out of range: " + row.q_text;
        return;
    }
    run_extras extras;
    extras.open_output = open_output;
    extras.measure_snr = measure;
    console out(quiet_console, true);
    out.keep_errors();
    const int status = run(work, out, &extras);
    fill_record(extras, record);
    if (status == 0) {
        record.status = "ok";
    } else {
        record.status = plain_text(out.last_error());
        if (record.status.empty()) {
            record.status = "failed";
        }
    }
}

int run_with_report(const job& work, const std::string& report_path, console& out) {
    report_file report;
    std::string error;
    if (!report.open(report_path, error)) {
        out.error(" can't open report file: %s (%s) \n", report_path.c_str(), error.c_str());
        return 1;
    }
    run_record record;
    record.input = work.input;
    record.output = work.output;
    record.q = static_cast<float>(work.q_db);
    record.mode = work.mode;
    record.seed = work.seed;
    run_extras extras;
    extras.measure_snr = true;
    out.keep_errors();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run(work, out, &extras);
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fill_record(extras, record);
    // Read before the report is written: the error text below would replace the kept one.
    record.status = status == 0 ? "ok" : plain_text(out.last_error());
    if (!report.write(record) || !report.close()) {
        out.error(" can't write report file: %s \n", report_path.c_str());
        // A lost report turns a success into 1, but a failed run keeps its own status.
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace talverno

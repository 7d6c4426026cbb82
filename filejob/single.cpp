#include "filejob/single.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "audio/same_file.h"
#include "driver/report.h"
#include "driver/run_extras.h"
#include "filejob/file_job.h"
#include "filejob/report_file.h"

namespace talverno {

using audio::same_file;

int run_with_report(const job& work, const std::string& report_path, console& out,
                    const std::vector<std::string>& arguments, partial_files& partials) {
    report_file report;
    run_record record;
    run_extras extras;
    // Until the run starts, memory that runs out stops it with nothing
    // touched but the report file, opened (and perhaps created) first.
    try {
        // The report is appended to: never to the input, nor to the output
        // (into its audio, or lost by the rename over it), checked before
        // the report is opened, which may create it.
        if (same_file({report_path}, {work.input, STDIN_FILENO})) {
            out.error(" report and input are the same file: %s \n", report_path.c_str());
            return 1;
        }
        if (same_file({report_path}, {work.output, STDOUT_FILENO})) {
            out.error(" report and output are the same file: %s \n", report_path.c_str());
            return 1;
        }
        std::string error;
        if (!report.open(report_path, error)) {
            out.error(" can't open report file: %s (%s) \n", report_path.c_str(), error.c_str());
            return 1;
        }
        record.input = work.input;
        record.output = work.output;
        // The reference has no Q: written as null.
        record.q = work.mode == 'R' ? std::numeric_limits<float>::quiet_NaN()
                                    : static_cast<float>(work.q_db);
        record.mode = work.mode;
        record.seed = work.seed;
        record.command_line = arguments;
        record.snr_target = work.snr;
        record.input_level_target = work.input_level;
        record.output_level_target = work.level;
        extras.measure_snr = true;
        extras.measure_levels = true;
        out.keep_errors();
    } catch (const std::bad_alloc&) {
        out.error(" can't allocate memory \n");
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run_file_job(work, out, extras, partials);
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool recorded = false;
    try {
        fill_record(extras, record);
        record.status = status == 0 ? "ok" : plain_text(out.last_error());
        recorded = true;
    } catch (const std::bad_alloc&) {
        report.lose_line();
    }
    if (!(recorded && report.write(record)) || !report.close()) {
        // The run's output stays as the run left it; only its line is missing.
        if (report.out_of_memory()) {
            out.error(" can't write report file: %s (can't allocate memory) \n",
                      report_path.c_str());
        } else {
            out.error(" can't write report file: %s \n", report_path.c_str());
        }
        return status == 0 ? 1 : status;
    }
    return status;
}

int run_command(int argc, char** argv) {
    command c;
    try {
        c = parse_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        console(stdout, false).error(" can't allocate memory \n");
        return 1;
    }
    console out(c.to_stderr ? stderr : stdout, c.work.quiet);
    if (c.work.form == job_form::options) {
        out.counter_to_terminal_only();
    }
    if (c.what == command::exit) {
        out.text(c.message);
        return c.status;
    }
    partial_files partials;
    // Without a thread for it (no memory, a process limit), a signal leaves
    // the partial file to the next run beside it.
    std::optional<signal_cleanup> cleanup;
    try {
        cleanup.emplace(partials);
    } catch (const std::exception&) {
    }
    if (c.report.empty()) {
        run_extras extras;
        return run_file_job(c.work, out, extras, partials);
    }
    return run_with_report(c.work, c.report, out, c.arguments, partials);
}

}  // namespace talverno

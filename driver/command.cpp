// The program on its command line: the job it asks for, run with or without
// a report.
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/options.h"
#include "driver/report.h"
#include "driver/run_extras.h"
#include "driver/talverno.h"

namespace talverno {

// Opens the report before the run, so a path that can't be opened returns 1 with no audio
// processed. A failed run is reported too, with its error text as the status.
int run_with_report(const job& work, const std::string& report_path, console& out,
                    const std::vector<std::string>& arguments) {
    report_file report;
    std::string error;
    if (!report.open(report_path, error)) {
        out.error(" can't open report file: %s (%s) \n", report_path.c_str(), error.c_str());
        return 1;
    }
    run_record record;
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
    run_extras extras;
    extras.measure_snr = true;
    extras.measure_levels = true;
    // Must come before run(): the console keeps error texts only from this call on, and
    // last_error() supplies the status below.
    out.keep_errors();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run(work, out, &extras);
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fill_record(extras, record);
    record.status = status == 0 ? "ok" : plain_text(out.last_error());
    if (!report.write(record) || !report.close()) {
        out.error(" can't write report file: %s \n", report_path.c_str());
        // A failed run keeps its own status; a run that returned 0 becomes 1 when the report can't
        // be written.
        return status == 0 ? 1 : status;
    }
    return status;
}

int run(int argc, char** argv) {
    command c;
    try {
        c = parse_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        // The run's console depends on the parsed command, so this error goes through a temporary
        // one on standard output.
        console(stdout, false).error(" can't allocate memory \n");
        return 1;
    }
    console out(c.to_stderr ? stderr : stdout, c.work.quiet);
    if (c.work.option_form) {
        out.counter_to_terminal_only();
    }
    // Ends here with the message and status that parsing chose; text() prints the message even
    // when quiet.
    if (c.what == command::exit) {
        out.text(c.message);
        return c.status;
    }
    if (c.report.empty()) {
        return run(c.work, out);
    }
    return run_with_report(c.work, c.report, out, c.arguments);
}

}  // namespace talverno

// Files: a batch row's run (process_file), and manifests.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "audio/formats.h"
#include "batch/batch.h"
#include "batch/job_runner.h"
#include "batch/manifest.h"
#include "filejob/partials.h"
#include "driver/options.h"
#include "driver/report.h"
#include "python/arguments.h"
#include "python/functions.h"
#include "python/interrupts.h"

namespace talverno::python {

// The row of the program's batch run: input into output (written beside it and renamed over
// it when complete), with the options of its command line. Returns the report line (JSON)
// the run report would get for it; failures are in its status. measure: the SNR and levels
// of the complete run are measured for it (the batch run's --report), else left out.
std::string process_file(const std::string& input, const std::string& output,
                         const std::string& q_text, py::handle mode, py::handle seed,
                         py::handle rate, bool resample, const std::string& format,
                         py::handle threads, long row, const std::string& snr_text,
                         py::handle input_level, py::handle level, bool measure) {
    talverno::batch_row r;
    r.row = row;
    r.input = input;
    r.output = output;
    r.mode = mode_value(mode, true);
    // A row has a Q, or an SNR in its place; the reference has neither.
    if (!snr_text.empty()) {
        if (!talverno::is_decimal_number(snr_text)) {
            throw py::value_error("snr must be a decimal number (dB), not '" + snr_text + "'");
        }
        r.snr_text = snr_text;
    } else if (r.mode != 'R' || !q_text.empty()) {
        if (!talverno::is_decimal_number(q_text)) {
            throw py::value_error("q must be a decimal number (Q in dB), not '" + q_text + "'");
        }
        r.q_text = q_text;
    }
    r.seed = seed_value(seed);
    talverno::job options;
    options.input_level =
        target_value(input_level, "input_level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST);
    options.level = target_value(level, "level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST);
    options.rate = rate_value(rate, "rate");
    options.resample = resample;
    options.threads = threads_value(threads);
    if (!format.empty()) {
        if (talverno::audio::find_format(format) == nullptr) {
            throw py::value_error("unknown format: '" + format + "'");
        }
        options.format = format;
    }
    talverno::run_record rec;
    interrupts irq;
    {
        py::gil_scoped_release unlocked;
        std::FILE* quiet = std::fopen("/dev/null", "w");
        if (quiet == nullptr) {
            throw std::runtime_error("can't open /dev/null");
        }
        // An interrupt (Ctrl-C) stops the row within CHECK_EVERY; its partial file goes.
        talverno::partial_files partials;
        talverno::run_row_atomically(r, options, measure, quiet, partials, rec,
                                     [&irq] { return irq.stop(); });
        std::fclose(quiet);
    }
    irq.raise_if_stopped();
    return talverno::report_line(rec);
}

// The rows of a manifest as the batch run reads them: (row, input, output, q text, snr text,
// mode, seed) each (the texts "" where the row has none), and the problems of the manifest and
// between its rows; path, when not empty, is the manifest's file, which no row may write.
py::tuple parse_manifest(const std::string& text, py::handle default_seed,
                         const std::string& path) {
    talverno::manifest_result m = talverno::parse_manifest(text, seed_value(default_seed));
    if (m.problems.empty()) {
        m.problems = talverno::check_rows(m.rows, {path, {}});
    }
    py::list rows;
    for (const talverno::batch_row& r : m.rows) {
        rows.append(py::make_tuple(r.row, r.input, r.output, r.q_text, r.snr_text,
                                   std::string(1, r.mode), r.seed));
    }
    py::list problems;
    for (const std::string& p : m.problems) {
        problems.append(p);
    }
    return py::make_tuple(rows, problems);
}

}  // namespace talverno::python

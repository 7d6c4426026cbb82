#include "batch/job_runner.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "driver/console.h"
#include "driver/decimal.h"
#include "driver/run_extras.h"
#include "driver/talverno.h"
#include "mnru/rules.h"

namespace talverno {

void run_job_row(const batch_row& row, const output_opener& open_output, const job& options,
                 bool measure, std::FILE* quiet_console, run_record& record) {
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
    extras.open_output = open_output;
    extras.measure_snr = measure;
    extras.measure_levels = measure;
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

}  // namespace talverno

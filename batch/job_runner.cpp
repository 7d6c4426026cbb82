#include "batch/job_runner.h"

#include <cmath>
#include <cstdio>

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
    // Q as the single-file form reads and checks it.
    const float q = static_cast<float>(parse_decimal(row.q_text.c_str()));
    work.q_db = q;
    record.q = q;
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

}  // namespace talverno

// The program's single-file run: the command line (both forms) into a job,
// run as a file job, with or without its report line.
#ifndef TALVERNO_FILEJOB_SINGLE_H
#define TALVERNO_FILEJOB_SINGLE_H

#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/options.h"
#include "filejob/partials.h"

namespace talverno {

// Runs the program on its command line (argv[0] is the program's name) and
// returns the process status as run() does; the usage text, the help and
// bad options return 0 or 1. While the job runs, SIGINT, SIGTERM and SIGHUP
// remove its partial file before the process ends by the signal.
int run_command(int argc, char** argv);

// A single-file run with --report: opens the report first (a report that
// cannot be opened, or that is the input or the output, stops the run
// before any file is touched, with its text), runs the job as a file job
// on `out`, and appends the run's record, also for a failed run. Returns
// the run's status, or 1 when the report fails. arguments: the command
// line, for the record.
int run_with_report(const job& work, const std::string& report_path, console& out,
                    const std::vector<std::string>& arguments, partial_files& partials);

}  // namespace talverno

#endif

// Batch runs: many inputs, outputs and conditions in one process, on every core.
#ifndef TALVERNO_BATCH_H
#define TALVERNO_BATCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "batch/manifest.h"
#include "batch/test_set.h"
#include "driver/report.h"
#include "filejob/checks.h"
#include "filejob/file_job.h"

namespace talverno {

struct batch_options {
    std::string manifest;             // a manifest file, "-" for standard input; or empty
    std::string conditions;           // a condition set's Q values (with inputs, out_dir, mode)
    std::vector<std::string> inputs;  // the condition set's inputs
    std::string out_dir;
    std::vector<char> modes{'M'};  // the condition set's modes, each 'M', 'N' or 'S'
    bool by_snr = false;     // the condition values are measured SNRs, not Q
    std::string name_template;  // condition outputs' names (see expand_name), empty: the default
    std::string extension;  // condition outputs' extension with its dot, empty: the input's
    std::vector<std::string> command_line;  // for the records
    std::uint32_t seed = 0;  // for rows without one
    unsigned jobs = 0;       // files at once; 0: the processors this process may use
    bool skip_existing = false;
    shard_range shard;
    std::string report;  // a JSON Lines file to append to, or empty
    bool quiet = false;  // no progress line
    // A listening-test set: the condition list (CSV) written at the end, or
    // empty; how rows without a seed get one; blind code names (with the key
    // file of the codes) drawn from blind_seed; a dry run, which lists the
    // rows and what would become of their outputs and writes nothing.
    std::string condition_list;
    seed_rule input_seeds = seed_rule::same;
    std::string blind_key;  // non-empty: outputs named by code, the key written here
    std::uint32_t blind_seed = 0;
    bool dry_run = false;
};

// Runs one row: degrades row.input into output (the file job's: see
// filejob/file_job.h, never publishing it), and fills record with what it
// learnt: status "ok", or the single-file form's failure text without its
// surrounding blanks. It must print nothing.
using row_runner =
    std::function<void(const batch_row& row, job_output& output, run_record& record)>;

// The processors this process may run on (its CPU affinity), at least 1.
unsigned processor_count();

// Problems between rows and with the run's manifest and report, as
// check_jobs (filejob/checks.h) finds them; each problem names its rows.
std::vector<std::string> check_rows(const std::vector<batch_row>& rows,
                                    const protected_files& files = {});

// The rows of a condition set: every input in every mode at every value,
// inputs first, then modes; the reference ("ref" in the list) once per
// input, in its place in the list. Problems (a bad list, a bad name
// template) are appended to problems.
std::vector<batch_row> condition_rows(const batch_options& options,
                                      std::vector<std::string>& problems);

// The whole batch run: reads and checks the manifest or condition set (a bad
// one stops before any file is touched, naming each problem), then runs the
// rows of the shard on options.jobs threads, each row's output written
// beside it and renamed when complete. Prints each failing row with its row
// number and, last, how many rows succeeded, failed and were skipped.
// Returns 0 when every row succeeded, else 1.
int run_batch(const batch_options& options, const row_runner& runner);

}  // namespace talverno

#endif

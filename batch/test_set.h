// Listening-test sets: each row's condition, a seed per input, blind code
// names, and what a run tells at its end: the condition list (CSV, one row a
// file, in test-plan order), the key of the code names, the summary table.
#ifndef TALVERNO_BATCH_TEST_SET_H
#define TALVERNO_BATCH_TEST_SET_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/manifest.h"
#include "driver/report.h"
#include "filejob/partials.h"

namespace talverno {

// How rows without a seed of their own get one (--input-seeds).
enum class seed_rule {
    same,      // the run's --seed for every input
    position,  // from the run's seed and the input's position (1, 2, ... in order of first use)
    name,      // from the run's seed and the input's file name (its last path component)
};

// Reads "same", "position" or "name"; false for anything else.
bool parse_seed_rule(std::string_view text, seed_rule& rule);

// The seed of an input under a rule: the run's seed itself for `same`;
// otherwise mix(seed XOR mix(key * 0x9E3779B9 + 0x7F4A7C15)), mix being
// MurmurHash3's 32-bit finaliser and key the input's position (from 1) or the
// FNV-1a hash of its file name's bytes. The same seed, rule and position or
// name give the same seed on every machine.
std::uint32_t input_seed(std::uint32_t seed, seed_rule rule, long position,
                         const std::string& input);

// Gives every row without a seed column value its input's seed (position:
// the order in which the rows first name each input).
void give_input_seeds(std::vector<batch_row>& rows, std::uint32_t seed, seed_rule rule);

// n distinct code names of six characters (A-Z and 2-9 without I, O, 0 and
// 1) drawn from std::mt19937 seeded with seed, whose sequence is the same on
// every platform; a draw that repeats an earlier code is drawn again.
std::vector<std::string> blind_codes(std::uint32_t seed, std::size_t n);

// A row's output renamed to its code: the same folder and extension.
std::string blind_output(const std::string& output, const std::string& code);

// A row's condition as a test plan names it: "ref" for the reference,
// else the mode and the value, "M_Q5", "N_Q7.5", "M_SNR20".
std::string condition_id(const batch_row& row);

// What a run keeps of each row for the files and the table at its end.
struct set_entry {
    run_record record;
    std::string condition;
    std::string code;  // blind code, or ""
};

// Puts entries in test-plan order: by condition, then by input (each in the
// order the rows first name it), then by row.
void sort_as_test_plan(std::vector<set_entry>& entries);

// The condition list as CSV text with a header: condition, code, output,
// input, mode, q, snr_target_db, seed, snr_db, input and output levels and
// activities, clipped, gains and the gain's mode, each channel's levels and
// SNRs (values separated by blanks), status. Entries as given.
std::string condition_list_text(const std::vector<set_entry>& entries);

// The key of the codes as CSV text: code, condition, input, mode, q,
// snr_target_db, seed, output; sorted by code.
std::string blind_key_text(const std::vector<set_entry>& entries);

// The table a run prints at its end: per condition (in the entries' order),
// the files, the measured SNR's minimum, mean and maximum, the output level's
// minimum and maximum, and the clipped samples in all; failed rows count
// as files, without figures.
std::string summary_text(const std::vector<set_entry>& entries);

// What a dry run prints: a line per row, its output, its condition and what
// would become of the output, as the file job resolves it ("would be
// written", "would replace a file", "would replace TARGET" through a link,
// "would be written where it is" for a device or a pipe, "would be skipped
// (it exists)" with skip_existing), or "would be refused: " and each problem
// of the file job's checks that names the row, or "would fail: input and
// output are the same file" as the row's run would; then the problems of no one
// row, and a last line saying whether the run would go ahead. Nothing is
// written.
std::string dry_run_text(const std::vector<batch_row>& rows,
                         const std::vector<std::string>& problems, bool skip_existing);

// Writes text to path whole, as the file job writes an output (a partial
// file of partials beside it, published when complete). False with reason set.
bool write_whole_file(const std::string& path, const std::string& text, partial_files& partials,
                      std::string& reason);

}  // namespace talverno

#endif

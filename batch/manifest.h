// Batch manifests and condition sets: what each row of a batch run asks for.
#ifndef TALVERNO_BATCH_MANIFEST_H
#define TALVERNO_BATCH_MANIFEST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/decimal.h"

namespace talverno {

// One row of a batch run: one input degraded into one output.
struct batch_row {
    long row = 0;        // from 1, in manifest (or condition) order; shards use row - 1
    long line = 0;       // the manifest line the row starts on, 0 for condition sets
    std::string input;   // as written
    std::string output;  // as written
    std::string q_text;  // Q as written: parsed like the program's Q argument; "" with snr_text
    std::string snr_text;  // the SNR the Q is found for, as written (a decimal), or ""
    char mode = 'M';     // 'M', 'N', 'S' or 'R' (the reference: neither Q nor SNR)
    std::uint32_t seed = 0;
    bool seed_given = false;  // the manifest's seed column gave the seed
    std::string code;    // the blind code name the output is named by (--blind), or ""
};

// "manifest row 3 (line 4)", or "row 3" for a row of a condition set: how
// messages name a row.
std::string row_label(const batch_row& r);

struct manifest_result {
    std::vector<batch_row> rows;
    std::vector<std::string> problems;  // each names its row or the header; empty when good
};

// Reads a manifest: CSV with a header naming the columns input, output, mode
// and q or snr (or both), and optionally seed (names in any case, blanks
// around them ignored; other columns are ignored). Blank lines are skipped.
// Every row must have as many fields as the header, a non-empty input and
// output, a mode M, N, S or R in either case, and for M, N and S exactly one
// of a Q and an SNR that is a decimal number and nothing else (sign, digits
// with an optional point, optional exponent: "7.5", "-10", "2e1"; no blanks,
// no units; an SNR only with M or N). A mode R row (the reference) leaves
// both empty. A seed, where the column is there and the field is not empty,
// is from 0 to 4294967295; rows without one get default_seed. Every problem
// found is listed, not only the first.
manifest_result parse_manifest(std::string_view text, std::uint32_t default_seed);

// is_decimal_number (driver/decimal.h) says whether a field is a Q.

// Condition sets: a list of Q values and ranges, "5,10,20" or "5:40:5"
// (start:stop:step, stop included when a step lands on it), in any mix
// ("0,5:40:5"). Numbers are plain decimals (sign, digits, optional point and
// digits; at most nine decimals) and ranges are stepped exactly in decimal,
// so 0:1:0.1 gives eleven values ending at 1; "ref" (in any case) stands for
// the reference condition. Values are kept in the order given; a value
// listed again is dropped. At most 10,000 values.
// Returns the values as names print them (see format_q; the reference as
// "ref"), or an empty list with error set.
std::vector<std::string> parse_conditions(std::string_view list, std::string& error);

// The output name of a condition: DIR/<stem>_Q<q>_<mode><ext>, where stem and
// ext (".wav", or empty) come from the input's file name unless ext_override
// is not empty (then it is the extension, with its dot). q is a value of
// parse_conditions: the shortest exact decimal, "5", "7.5", "-10", "0.25".
std::string condition_output(const std::string& dir, const std::string& input,
                             const std::string& q, char mode, const std::string& ext_override);

// What a condition's output name is made of.
struct name_fields {
    std::string stem;  // the input's file name without its extension
    std::string ext;   // with its dot (".wav"), or empty
    std::string q;     // a value of parse_conditions, "ref" for the reference, "" with snr
    std::string snr;   // the SNR of a condition by SNR, "ref" for the reference, else ""
    char mode = 'M';
    std::uint32_t seed = 0;
    std::string code;  // the blind code name (--blind), or ""
};

// The fields of a condition's output name: stem and ext from the input's
// file name unless ext_override is not empty.
name_fields condition_fields(const std::string& input, const std::string& ext_override);

// The default name of a condition (no folder): <stem>_Q<q>_<mode><ext>, by
// SNR <stem>_SNR<snr>_<mode><ext>, the reference <stem>_ref<ext>.
std::string default_name(const name_fields& f);

// A name from a template: {stem}, {q}, {mode}, {seed}, {snr}, {code} and {ext} are
// replaced by the fields, and {NAME:0W} by the field padded with zeros to W
// characters ({q:02}: 5 -> 05, 7.5 -> 07.5, -5 -> -05: the zeros go after a
// sign and before the whole part); {{ and }} stand for { and }. Empty with
// error set for an unknown field, a bad width, an unclosed brace, or a field
// the condition does not have ({q} of a condition by SNR, {snr} of one by Q,
// {code} without blind codes).
std::string expand_name(const std::string& name_template, const name_fields& f,
                        std::string& error);

// What is wrong with a condition output's name, relative to --out-dir, or
// empty when nothing is: it leaves the folder (absolute, or a .. part), names
// a folder (empty, ".", "..", a trailing /), or has a part beyond NAME_MAX.
std::string output_name_problem(const std::string& name);

// Which rows a shard runs: "K/N" with 0 <= K < N, rows with (row - 1) mod N == K.
struct shard_range {
    long index = 0;
    long count = 1;
    bool takes(const batch_row& r) const { return (r.row - 1) % count == index; }
};
// Reads "K/N"; false with error set when it is malformed or K is not below N.
bool parse_shard(std::string_view text, shard_range& shard, std::string& error);

}  // namespace talverno

#endif

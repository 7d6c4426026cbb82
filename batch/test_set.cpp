/*
 * Prepares the rows of a listening test and turns their results into text. On the way in,
 * give_input_seeds fills in seeds, and blind_codes with blind_output replace telling file names by
 * codes. On the way out, the list and the summary keep the order of the entries they are given, so
 * sort_as_test_plan has to run first where plan order is wanted; the key sorts by code itself. No
 * function keeps state between calls. dry_run_text only looks at the file system, while
 * write_whole_file puts a finished text on the disk through a partial file.
 */
#include "batch/test_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "audio/same_file.h"
#include "filejob/file_job.h"
#include "driver/decimal.h"
#include "engine/engine.h"

namespace talverno {

bool parse_seed_rule(std::string_view text, seed_rule& rule) {
    if (text == "same") {
        rule = seed_rule::same;
    } else if (text == "position") {
        rule = seed_rule::position;
    } else if (text == "name") {
        rule = seed_rule::name;
    } else {
        // rule keeps the value it had; the comparison is exact, so "Same" or an empty text ends
        // here too.
        return false;
    }
    return true;
}

namespace {

// The last path component of a name.
std::string file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// FNV-1a, 32 bits, over the bytes of s.
std::uint32_t fnv1a(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (const char c : s) {
        // Through unsigned char, so that a byte above 127 enters as 128 to 255. Where char is
        // signed it would otherwise spread ones over the upper bits, and the seed of a non-ASCII
        // name would depend on the platform.
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

}  // namespace

std::uint32_t input_seed(std::uint32_t seed, seed_rule rule, long position,
                         const std::string& input) {
    if (rule == seed_rule::same) {
        return seed;
    }
    // By name, only the last path component counts: a/x.wav and b/x.wav get the same seed.
    const std::uint32_t key =
        rule == seed_rule::position ? static_cast<std::uint32_t>(position) : fnv1a(file_name(input));
    // The arithmetic is unsigned and wraps at 32 bits: key 1 gives 0x1D81F5CE before the inner
    // mix. Any change to these steps changes the seeds, and so the results, of runs repeated with
    // the same settings.
    return engine::seed_mix(seed ^ engine::seed_mix(key * 0x9E3779B9u + 0x7F4A7C15u));
}

void give_input_seeds(std::vector<batch_row>& rows, std::uint32_t seed, seed_rule rule) {
    std::map<std::string, long> position;
    for (batch_row& r : rows) {
        // emplace leaves an input already known alone, and size() is read before the insertion:
        // inputs a, b, a get positions 1, 2, 1. Rows with a seed of their own are counted too, so
        // giving one row a seed does not shift the positions of other inputs.
        const long p = position.emplace(r.input, static_cast<long>(position.size()) + 1).first->second;
        if (!r.seed_given) {
            r.seed = input_seed(seed, rule, p, r.input);
        }
    }
}

std::vector<std::string> blind_codes(std::uint32_t seed, std::size_t n) {
    // 24 letters and 8 digits. The top five bits of a draw give 0 to 31, so the array's closing
    // zero is never picked.
    static constexpr char LETTERS[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32
    std::mt19937 draw(seed);
    std::vector<std::string> codes;
    std::set<std::string> seen;
    // There are 32^6 = 1,073,741,824 codes, and n must not exceed that or the loop cannot end.
    // Codes stay in the order drawn, so with one seed a larger n only adds codes after the same
    // first ones.
    while (codes.size() < n) {
        std::string code(6, ' ');
        for (char& c : code) {
            c = LETTERS[draw() >> 27];  // the top five bits
        }
        if (seen.insert(code).second) {
            codes.push_back(std::move(code));
        }
    }
    return codes;
}

std::string blind_output(const std::string& output, const std::string& code) {
    const std::size_t slash = output.rfind('/');
    // The slash stays with the folder, so dir.size() is where the name begins, and 0 when there is
    // no folder.
    const std::string dir = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    const std::string name = output.substr(dir.size());
    const std::size_t dot = name.rfind('.');
    // A dot in a folder's name is not seen here, and a leading dot starts no extension. With code
    // K7M2QX, out/a.b.wav becomes out/K7M2QX.wav and v1.2/take becomes v1.2/K7M2QX.
    const std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
    return dir + code + ext;
}

namespace {

// The shortest decimal that reads back to v.
template <typename T>
std::string shortest(T v) {
    char text[64];
    // The shortest form of a double takes at most 24 characters, so it fits without a look at the
    // error code. to_chars writes no closing zero; r.ptr marks the end.
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

}  // namespace

std::string condition_id(const batch_row& row) {
    if (row.mode == 'R') {
        return "ref";
    }
    const std::string mode(1, row.mode);
    // A target SNR goes before Q when a row has both. The id is made from the parsed value and not
    // from the text, so two spellings of one number fall under one condition.
    if (!row.snr_text.empty()) {
        return mode + "_SNR" + shortest(parse_decimal(row.snr_text.c_str()));
    }
    return mode + "_Q" + shortest(static_cast<float>(parse_decimal(row.q_text.c_str())));
}

void sort_as_test_plan(std::vector<set_entry>& entries) {
    // Entries may come in any order, for instance as rows finish. Sorting by row first makes
    // "first named" below mean first in the rows.
    std::sort(entries.begin(), entries.end(), [](const set_entry& a, const set_entry& b) {
        return a.record.row < b.record.row;
    });
    std::map<std::string, std::size_t> condition_at, input_at;
    for (const set_entry& e : entries) {
        // size() is read before the insertion, so conditions and inputs are numbered 0, 1, 2 and
        // so on by first appearance.
        condition_at.emplace(e.condition, condition_at.size());
        input_at.emplace(e.record.input, input_at.size());
    }
    // Stable, so that entries equal in condition and input stay in row order. Rows 1 (a, ref), 2
    // (a, Q5), 3 (b, ref), 4 (b, Q5) come out as 1, 3, 2, 4.
    std::stable_sort(entries.begin(), entries.end(), [&](const set_entry& a, const set_entry& b) {
        const std::size_t ca = condition_at.at(a.condition), cb = condition_at.at(b.condition);
        if (ca != cb) {
            return ca < cb;
        }
        return input_at.at(a.record.input) < input_at.at(b.record.input);
    });
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string q = "\"";
    for (const char c : s) {
        q += c;
        // A quote inside the field is doubled: a"b is written as "a""b".
        if (c == '"') {
            q += '"';
        }
    }
    return q + "\"";
}

// A missing value and an infinite or undefined one both give an empty field, so no "inf" or "nan"
// gets into the CSV.
std::string number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? shortest(*v) : std::string();
}

std::string q_text(const run_record& r) {
    return std::isfinite(r.q) ? shortest(r.q) : std::string();
}

// Values separated by blanks; an empty place for one that is missing.
std::string joined(const std::vector<std::optional<double>>& values) {
    std::string s;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The blank is written even beside a missing value: 20, none, 18 gives "20  18" with two
        // blanks. A reader has to split at each single blank to keep the channels apart.
        if (i > 0) {
            s += ' ';
        }
        s += number(values[i]);
    }
    return s;
}

std::vector<std::optional<double>> dbov_of(const std::vector<Level>& levels, bool activity) {
    std::vector<std::optional<double>> v;
    for (const Level& l : levels) {
        // A level that tests false becomes an empty value and is not dropped, so index i stays
        // channel i.
        v.push_back(l ? std::optional<double>(activity ? l.activity : l.dbov) : std::nullopt);
    }
    return v;
}

std::optional<double> dbov(const std::optional<Level>& l) {
    // Two tests: whether there is a Level at all, and whether that Level itself tests true.
    return l && *l ? std::optional<double>(l->dbov) : std::nullopt;
}

std::optional<double> activity(const std::optional<Level>& l) {
    return l && *l ? std::optional<double>(l->activity) : std::nullopt;
}

std::string line(const std::vector<std::string>& fields) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            s += ',';
        }
        s += field(fields[i]);
    }
    return s + "\n";
}

}  // namespace

std::string condition_list_text(const std::vector<set_entry>& entries) {
    // Names and values are matched by position alone: a new column has to go in at the same place
    // here and in the row below.
    std::string text = line({"condition", "code", "output", "input", "mode", "q", "snr_target_db",
                             "seed", "snr_db", "input_level_dbov", "input_activity",
                             "output_level_dbov", "output_activity", "clipped", "input_gain_db",
                             "output_gain_db", "output_gain_mode", "channel_input_levels_dbov",
                             "channel_output_levels_dbov", "channel_snrs_db", "status"});
    for (const set_entry& e : entries) {
        const run_record& r = e.record;
        // An unset clipped count gives an empty field, which differs from a counted 0. The gain
        // mode is left empty likewise when it is 0.
        text += line({e.condition, e.code, r.output, r.input, std::string(1, r.mode), q_text(r),
                      number(r.snr_target), std::to_string(r.seed), number(r.snr_db),
                      number(dbov(r.input_level)), number(activity(r.input_level)),
                      number(dbov(r.output_level)), number(activity(r.output_level)),
                      r.clipped ? std::to_string(*r.clipped) : "", number(r.input_gain_db),
                      number(r.output_gain_db),
                      r.output_gain_mode != 0 ? std::string(1, r.output_gain_mode) : "",
                      joined(dbov_of(r.channel_input_levels, false)),
                      joined(dbov_of(r.channel_output_levels, false)), joined(r.channel_snrs),
                      r.status});
    }
    return text;
}

std::string blind_key_text(const std::vector<set_entry>& entries) {
    // Pointers, so that the caller's entries are neither copied nor reordered.
    std::vector<const set_entry*> by_code;
    for (const set_entry& e : entries) {
        by_code.push_back(&e);
    }
    std::sort(by_code.begin(), by_code.end(),
              [](const set_entry* a, const set_entry* b) { return a->code < b->code; });
    std::string text =
        line({"code", "condition", "input", "mode", "q", "snr_target_db", "seed", "output"});
    for (const set_entry* e : by_code) {
        const run_record& r = e->record;
        text += line({e->code, e->condition, r.input, std::string(1, r.mode), q_text(r),
                      number(r.snr_target), std::to_string(r.seed), r.output});
    }
    return text;
}

std::string summary_text(const std::vector<set_entry>& entries) {
    struct figures {
        // The infinities make the first value both minimum and maximum. They stay in place when no
        // value comes, so snrs and levels must be checked before the extremes are printed.
        long files = 0;
        long snrs = 0;
        double snr_min = std::numeric_limits<double>::infinity();
        double snr_max = -std::numeric_limits<double>::infinity();
        double snr_sum = 0.0;
        long levels = 0;
        double level_min = std::numeric_limits<double>::infinity();
        double level_max = -std::numeric_limits<double>::infinity();
        unsigned long long clipped = 0;
    };
    std::vector<std::string> order;
    std::map<std::string, figures> by_condition;
    for (const set_entry& e : entries) {
        // first is true once per condition. order keeps that sequence for the table, since the map
        // itself is sorted by name.
        auto [it, first] = by_condition.emplace(e.condition, figures{});
        if (first) {
            order.push_back(e.condition);
        }
        figures& f = it->second;
        const run_record& r = e.record;
        ++f.files;
        if (r.snr_db && std::isfinite(*r.snr_db)) {
            // Counted apart from files, because the mean is over measured SNRs only: three files
            // with 20, 22 and none give 21.00.
            ++f.snrs;
            f.snr_min = std::min(f.snr_min, *r.snr_db);
            f.snr_max = std::max(f.snr_max, *r.snr_db);
            f.snr_sum += *r.snr_db;
        }
        if (const auto l = dbov(r.output_level)) {
            ++f.levels;
            f.level_min = std::min(f.level_min, *l);
            f.level_max = std::max(f.level_max, *l);
        }
        f.clipped += r.clipped.value_or(0);
    }
    // The column is as wide as the longest condition, and never narrower than its heading.
    std::size_t width = 9;  // "condition"
    for (const std::string& c : order) {
        width = std::max(width, c.size());
    }
    auto cell = [](bool have, double v) {
        char text[32];
        if (have) {
            std::snprintf(text, sizeof text, " %9.2f", v);
        } else {
            std::snprintf(text, sizeof text, " %9s", "-");
        }
        return std::string(text);
    };
    char head[256];
    std::snprintf(head, sizeof head, "%-*s %5s %9s %9s %9s %9s %9s %9s\n", static_cast<int>(width),
                  "condition", "files", "SNR min", "mean", "max dB", "level min", "max dBov",
                  "clipped");
    std::string text = head;
    for (const std::string& c : order) {
        const figures& f = by_condition.at(c);
        char start[128];
        std::snprintf(start, sizeof start, "%-*s %5ld", static_cast<int>(width), c.c_str(), f.files);
        text += start;
        text += cell(f.snrs > 0, f.snr_min);
        // The argument is worked out even when cell() prints "-", hence the second check against
        // dividing by zero.
        text += cell(f.snrs > 0, f.snrs > 0 ? f.snr_sum / static_cast<double>(f.snrs) : 0.0);
        text += cell(f.snrs > 0, f.snr_max);
        text += cell(f.levels > 0, f.level_min);
        text += cell(f.levels > 0, f.level_max);
        char end[32];
        std::snprintf(end, sizeof end, " %9llu\n", f.clipped);
        text += end;
    }
    return text;
}

std::string dry_run_text(const std::vector<batch_row>& rows,
                         const std::vector<std::string>& problems, bool skip_existing) {
    std::vector<bool> placed(problems.size(), false);
    std::string text;
    for (const batch_row& r : rows) {
        // The colon and blank are part of the match, so a label that is only the beginning of a
        // longer one does not claim the other row's problems.
        const std::string label = row_label(r) + ": ";
        std::string verdict;
        for (std::size_t i = 0; i < problems.size(); ++i) {
            if (problems[i].compare(0, label.size(), label) == 0) {
                // The label is cut off, since the line already begins with it; further problems of
                // the row follow after "; ".
                verdict += (verdict.empty() ? "would be refused: " : "; ") +
                           problems[i].substr(label.size());
                placed[i] = true;
            }
        }
        struct stat st {};
        const bool exists = ::stat(r.output.c_str(), &st) == 0;
        const resolved_output where = resolve_output(r.output);
        // Checked ahead of skip_existing, so a row whose output is its own input is reported as
        // failing even when existing files are skipped.
        if (verdict.empty() && exists && audio::same_file({r.output}, {r.input})) {
            verdict = "would fail: input and output are the same file";
        }
        if (verdict.empty()) {
            // The order decides: an existing output is skipped whatever its kind, and a stream is
            // recognised before the question of whether it exists.
            verdict = exists && skip_existing             ? "would be skipped (it exists)"
                      : where.place == output_place::stream ? "would be written where it is (not a regular file)"
                      : !exists                            ? "would be written"
                      : where.target != r.output           ? "would replace " + where.target
                                                           : "would replace a file";
        }
        text += row_label(r) + "\t" + r.output + "\t" + condition_id(r) + "\t" + verdict + "\n";
    }
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // What no row's label claimed is printed here, so each problem shows up somewhere in the
        // text.
        if (!placed[i]) {
            text += problems[i] + "\n";
        }
    }
    // Large enough for the longer sentence with two counts of 20 digits, 113 characters.
    char last[128];
    if (problems.empty()) {
        std::snprintf(last, sizeof last, "dry run: %zu row%s, nothing was written\n", rows.size(),
                      rows.size() == 1 ? "" : "s");
    } else {
        std::snprintf(last, sizeof last,
                      "dry run: %zu row%s, %zu problem%s: the run would be refused; nothing was "
                      "written\n",
                      rows.size(), rows.size() == 1 ? "" : "s", problems.size(),
                      problems.size() == 1 ? "" : "s");
    }
    return text + last;
}

bool write_whole_file(const std::string& path, const std::string& text, partial_files& partials,
                      std::string& reason) {
    job_output output(path, partials);
    const int fd = output.open(false, reason);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    // write() may take only part of the text, so done moves on by what was taken. An empty text
    // skips the loop and is published as an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted by a signal before any byte was written: the same piece is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Read before close(), which may change errno.
            reason = std::strerror(errno);
            ::close(fd);
            return false;  // the partial file goes with `output`
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can report a write error that came late, so it is checked first, and after a failure
    // publish() is not called.
    if (::close(fd) != 0 || !output.publish()) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace talverno

/*
 * Turns the texts that describe a batch run into rows, Q values, output names and shard numbers,
 * and reports bad text through messages. A manifest goes through csv::read, then a header check,
 * then one pass over the rows that gathers the problems of them all. Condition lists are computed
 * as integers scaled by a power of ten, so ranges step without binary rounding; their texts then
 * become part of output names, built by a fixed pattern or from a template. The functions share no
 * mutable state: results and messages go back through return values and reference parameters.
 */
#include "batch/manifest.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>

#include "batch/csv.h"
#include "mnru/rules.h"

namespace talverno {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass unchanged.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

std::string trim_blanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    // The second search can't fail, because a character that is not blank was found above.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool parse_seed(const std::string& text, std::uint32_t& seed) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
        return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), seed);
    // A number too large for 32 bits, such as 4294967296, gives an error code here and leaves seed
    // as it was.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// An exact decimal: units / 10^scale.
struct decimal {
    // The sign is carried here: "-7.50" is units -750 with scale 2.
    long long units = 0;
    int scale = 0;
};

constexpr int MAX_SCALE = 9;
constexpr long long MAX_UNITS = 1000000000000000000LL;  // keeps sums of two in range

// Callers pass at most 9 + MAX_SCALE = 18, and 10^18 still fits in 64 bits.
long long power10(int n) {
    long long p = 1;
    while (n-- > 0) {
        p *= 10;
    }
    return p;
}

// Reads a whole text as sign, digits and at most one point; exponents, blanks and a second point
// give nullopt. The digits gather in units as if there were no point, while scale counts those
// after it: "2.25" ends as 225 with scale 2.
std::optional<decimal> parse_plain_decimal(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    decimal d;
    bool any = false;
    bool point = false;
    for (; i < t.size(); ++i) {
        if (is_digit(t[i])) {
            // Trailing zeros count as decimals, so "1" with ten zeros after the point is refused
            // although its value is whole.
            if (point && ++d.scale > MAX_SCALE) {
                return std::nullopt;
            }
            // Tested before the multiplication so that it can't overflow: units of at most
            // 99999999999999999 become at most 999999999999999999 with the next digit, still below
            // MAX_UNITS.
            if (d.units > (MAX_UNITS - 9) / 10) {
                return std::nullopt;
            }
            d.units = d.units * 10 + (t[i] - '0');
            any = true;
        } else if (t[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Below 10^9 in magnitude, so that values aligned to nine decimals, and
    // their differences, stay within 64 bits.
    if (!any || d.units >= power10(9 + d.scale)) {
        // Texts without a digit, such as "", "-" or ".", end here as well, while "5." and ".5" are
        // accepted.
        return std::nullopt;
    }
    if (negative) {
        d.units = -d.units;
    }
    return d;
}

// a and b with the same scale.
void align(decimal& a, decimal& b) {
    // Only the number with the smaller scale changes, and its value stays the same: 2.5 (25, scale
    // 1) beside 0.25 (25, scale 2) becomes 250, scale 2. With magnitudes below 10^9 and scales up
    // to 9, the units stay below 10^18.
    while (a.scale < b.scale) {
        a.units *= 10;
        ++a.scale;
    }
    while (b.scale < a.scale) {
        b.units *= 10;
        ++b.scale;
    }
}

std::string format_decimal(decimal d) {
    // Dropping trailing zeros gives equal values one text: 750 with scale 2 becomes 75 with scale
    // 1, "7.5". Zero loses its whole scale and prints as "0", also when it was written "-0.0".
    while (d.scale > 0 && d.units % 10 == 0) {
        d.units /= 10;
        --d.scale;
    }
    const bool negative = d.units < 0;
    const std::string digits = std::to_string(negative ? -d.units : d.units);
    const std::size_t scale = static_cast<std::size_t>(d.scale);
    std::string text;
    if (negative) {
        text.push_back('-');
    }
    // There is no digit left for the whole part, so zeros fill the gap after the point: 25 with
    // scale 3 gives "0.", one zero and "25", that is "0.025".
    if (digits.size() <= scale) {
        text.append("0.");
        text.append(scale - digits.size(), '0');
        text.append(digits);
    } else {
        text.append(digits, 0, digits.size() - scale);
        if (scale > 0) {
            text.push_back('.');
            text.append(digits, digits.size() - scale, scale);
        }
    }
    return text;
}

}  // namespace

std::string row_label(const batch_row& r) {
    if (r.line > 0) {
        return "manifest row " + std::to_string(r.row) + " (line " + std::to_string(r.line) + ")";
    }
    return "row " + std::to_string(r.row);
}

// Works in stages. A CSV error or a bad header ends the reading at once, since the rows can't be
// interpreted without them; after that, problems are collected row by row and reading goes on.
// Rows without problems are returned even when others have some, so a caller must look at problems
// before using rows.
manifest_result parse_manifest(std::string_view text, std::uint32_t default_seed) {
    manifest_result out;
    const csv::result table = csv::read(text);
    if (!table.error.empty()) {
        out.problems.push_back("manifest line " + std::to_string(table.error_line) + ": " +
                               table.error);
        return out;
    }
    // A blank line: nothing, or only spaces and tabs.
    auto blank = [](const csv::record& rec) {
        // A valid row is not mistaken for a blank one, because the header check asks for at least
        // three columns. A line of commas alone has several fields and is checked as a row.
        return rec.fields.size() == 1 && trim_blanks(rec.fields[0]).empty();
    };
    std::size_t first = 0;
    while (first < table.records.size() && blank(table.records[first])) {
        ++first;
    }
    if (first == table.records.size()) {
        out.problems.push_back("manifest is empty (it needs a header: input,output,q,mode)");
        return out;
    }
    const csv::record& header = table.records[first];
    const std::string where_header = "manifest header (line " + std::to_string(header.line) + ")";
    constexpr int INPUT = 0, OUTPUT = 1, Q = 2, MODE = 3, SEED = 4, SNR = 5;
    const char* names[] = {"input", "output", "q", "mode", "seed", "snr"};
    // Maps each known name to its field position, in the order of names; -1 means the header lacks
    // it.
    long column[6] = {-1, -1, -1, -1, -1, -1};
    for (std::size_t c = 0; c < header.fields.size(); ++c) {
        const std::string name = lower(trim_blanks(header.fields[c]));
        for (int k = 0; k < 6; ++k) {
            if (name == names[k]) {
                if (column[k] >= 0) {
                    out.problems.push_back(where_header + ": column " + names[k] + " appears twice");
                }
                column[k] = static_cast<long>(c);
            }
        }
    }
    for (int k : {INPUT, OUTPUT, MODE}) {
        if (column[k] < 0) {
            out.problems.push_back(where_header + ": no column " + names[k] +
                                   " (the header names input,output,q,mode, q or snr, and "
                                   "optionally seed)");
        }
    }
    if (column[Q] < 0 && column[SNR] < 0) {
        out.problems.push_back(where_header +
                               ": no column q (the header names input,output,q,mode, or snr in "
                               "place of q, and optionally seed)");
    }
    // The row loop relies on this return: it indexes with column[MODE] without testing for -1.
    if (!out.problems.empty()) {
        return out;
    }

    long row_number = 0;
    for (std::size_t r = first + 1; r < table.records.size(); ++r) {
        const csv::record& rec = table.records[r];
        if (blank(rec)) {
            continue;
        }
        batch_row row;
        // Rows with problems take a number too, and blank lines take none, so the number in a
        // message matches the row's place among the manifest's rows.
        row.row = ++row_number;
        row.line = rec.line;
        const std::string where = row_label(row) + ": ";
        // This check keeps the lookups below in bounds: column positions are below the header's
        // field count, which the row now shares.
        if (rec.fields.size() != header.fields.size()) {
            out.problems.push_back(where + "has " + std::to_string(rec.fields.size()) +
                                   " fields, the header " + std::to_string(header.fields.size()) +
                                   " (quote fields that hold commas)");
            continue;
        }
        // Remembers the count so that the end of the loop can tell whether this row added a
        // problem.
        const std::size_t before = out.problems.size();
        auto field = [&](int k) -> std::string {
            return column[k] < 0 ? std::string() : rec.fields[static_cast<std::size_t>(column[k])];
        };
        row.input = field(INPUT);
        row.output = field(OUTPUT);
        const std::string q = field(Q);
        const std::string snr = field(SNR);
        const std::string& mode = rec.fields[static_cast<std::size_t>(column[MODE])];
        if (row.input.empty()) {
            out.problems.push_back(where + "input is empty");
        }
        if (row.output.empty()) {
            out.problems.push_back(where + "output is empty");
        }
        // A file name ends at a NUL byte: two rows could name one file unseen.
        if (row.input.find('\0') != std::string::npos) {
            out.problems.push_back(where + "input holds a NUL byte");
        }
        if (row.output.find('\0') != std::string::npos) {
            out.problems.push_back(where + "output holds a NUL byte");
        }
        // The length is tested first, so an empty field never reaches mode[0] and a text such as
        // "MN" is not accepted by its first letter.
        const bool mode_ok = mode.size() == 1 && std::string_view("MNSRmnsr").find(mode[0]) !=
                                                     std::string_view::npos;
        if (mode_ok) {
            // Clearing bit 0x20 makes an ASCII letter upper case: 'n' (0x6E) becomes 'N' (0x4E).
            row.mode = static_cast<char>(mode[0] & ~0x20);
        } else {
            out.problems.push_back(where + "unknown mode: \"" + mode + "\" (use M, N, S or R)");
        }
        // After an unknown mode, row.mode still holds its default 'M', so the Q and SNR fields are
        // checked and their problems listed in the same pass. For 'R', q_text and snr_text stay
        // empty, which is what leads run_job_row to its reference branch.
        if (row.mode == 'R') {
            // The reference: the input after the DC removal; no Q, no SNR.
        } else if (!snr.empty() && !q.empty()) {
            out.problems.push_back(where + "has both a Q and an SNR (give one)");
        } else if (!snr.empty()) {
            if (!is_decimal_number(snr)) {
                out.problems.push_back(where + "SNR is not a decimal number: \"" + snr + "\"");
            } else if (mode_ok && row.mode != 'M' && row.mode != 'N') {
                out.problems.push_back(where + "an SNR needs mode M or N");
            }
            row.snr_text = snr;
        } else if (column[Q] < 0) {
            // Without a q column the empty field at fault can only be the SNR, so the message
            // names that one.
            out.problems.push_back(where + "SNR is not a decimal number: \"\"");
        } else {
            row.q_text = q;
            if (!is_decimal_number(q)) {
                out.problems.push_back(where + "Q is not a decimal number: \"" + q + "\"" +
                                       (column[SNR] >= 0 ? " (and the SNR is empty)" : ""));
            }
        }
        // Set first, so that a missing seed column or an empty seed field leaves the default in
        // place.
        row.seed = default_seed;
        if (column[SEED] >= 0) {
            const std::string& seed = rec.fields[static_cast<std::size_t>(column[SEED])];
            row.seed_given = !seed.empty();
            if (!seed.empty() && !parse_seed(seed, row.seed)) {
                out.problems.push_back(where + "seed is not a whole number from 0 to 4294967295: \"" +
                                       seed + "\"");
            }
        }
        if (out.problems.size() == before) {
            out.rows.push_back(std::move(row));
        }
    }
    if (row_number == 0 && out.problems.empty()) {
        // Reached also when only blank lines follow the header, as they are not counted.
        out.problems.push_back("manifest has a header but no rows");
    }
    return out;
}

// Takes the list one comma-separated item at a time: "ref", a single number, or three numbers
// joined by colons. The first error ends the loop, and the values gathered so far are then not
// returned. An empty item, from an empty list, a doubled comma or a trailing one, fails as a
// number and so is an error.
std::vector<std::string> parse_conditions(std::string_view list, std::string& error) {
    constexpr std::size_t MAX_VALUES = 10000;
    std::vector<decimal> values;
    std::size_t ref_at = std::string_view::npos;  // the reference's place among the values
    // Compares by value through copies brought to one scale, so "5.0" after "5" is a duplicate.
    // The first one keeps its place, and the stored values keep their own scales.
    auto add = [&](decimal d) {
        for (const decimal& v : values) {
            decimal a = v, b = d;
            align(a, b);
            if (a.units == b.units) {
                return;
            }
        }
        values.push_back(d);
    };
    error.clear();
    std::size_t start = 0;
    while (error.empty()) {
        const std::size_t comma = list.find(',', start);
        const std::string_view item =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::vector<std::string_view> parts;
        std::size_t p = 0;
        for (;;) {
            const std::size_t colon = item.find(':', p);
            parts.push_back(item.substr(p, colon == std::string_view::npos ? std::string_view::npos
                                                                           : colon - p));
            if (colon == std::string_view::npos) {
                break;
            }
            p = colon + 1;
        }
        if (parts.size() == 1 && lower(std::string(item)) == "ref") {
            if (ref_at == std::string_view::npos) {
                // Holds how many distinct values come before the reference: in "5,ref,10" it is 1.
                // A later "ref" is ignored.
                ref_at = values.size();
            }
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
            continue;
        }
        std::vector<decimal> numbers;
        for (std::string_view part : parts) {
            const auto d = parse_plain_decimal(part);
            if (!d) {
                error = "not a Q value: \"" + std::string(part) +
                        "\" (plain decimals below 10^9, at most nine decimals, e.g. 5, -2.5)";
                break;
            }
            numbers.push_back(*d);
        }
        if (!error.empty()) {
            break;
        }
        if (numbers.size() == 1) {
            add(numbers[0]);
        } else if (numbers.size() == 3) {
            decimal lo = numbers[0], hi = numbers[1], step = numbers[2];
            // All three calls are needed. The first two can raise lo and step above the scale of
            // hi, and the last brings hi up to them: 0:1:0.1 becomes 0, 10 and 1 with scale 1.
            align(lo, hi);
            align(lo, step);
            align(hi, step);
            if (step.units == 0) {
                error = "range step is 0: \"" + std::string(item) + "\"";
                break;
            }
            // A range may run downwards with a negative step, as 10:5:-1. With start equal to
            // stop, either sign gives that one value.
            if ((step.units > 0 && lo.units > hi.units) || (step.units < 0 && lo.units < hi.units)) {
                error = "range is empty: \"" + std::string(item) + "\" (start:stop:step)";
                break;
            }
            // Both ends are below 10^18 in magnitude, so their difference stays below 2 * 10^18
            // and fits.
            const long long span = hi.units - lo.units;
            // Checked before values are made, so a tiny step over a wide range is refused without
            // being expanded. Span and step have the same sign here, or span is 0, so the quotient
            // is not negative.
            if (span / step.units >= static_cast<long long>(MAX_VALUES)) {
                error = "range has more than 10000 values: \"" + std::string(item) + "\"";
                break;
            }
            // The division drops a remainder, so the last value does not pass the stop: 5:12:5 has
            // span 7 and count 7 / 5 + 1 = 2, giving 5 and 10. 0:1:0.1 has span 10 and step 1,
            // giving 11.
            const long long count = span / step.units + 1;
            for (long long k = 0; k < count; ++k) {
                // Each value is computed from the start in integers, so no error builds up along
                // the range.
                add(decimal{lo.units + k * step.units, lo.scale});
            }
        } else {
            error = "not a Q value or range: \"" + std::string(item) + "\" (use 5,10,20 or start:stop:step)";
            break;
        }
        // Limits the list as a whole, since several ranges that each pass the check above can
        // exceed it together. The reference is not counted.
        if (values.size() > MAX_VALUES) {
            error = "more than 10000 Q values";
            break;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    std::vector<std::string> texts;
    if (error.empty()) {
        // Runs one step past the last value so that a reference listed last, or alone, is also
        // written. Without a reference, ref_at is npos and matches no index.
        for (std::size_t i = 0; i <= values.size(); ++i) {
            if (i == ref_at) {
                texts.emplace_back("ref");
            }
            if (i < values.size()) {
                texts.push_back(format_decimal(values[i]));
            }
        }
    }
    return texts;
}

std::string condition_output(const std::string& dir, const std::string& input,
                             const std::string& q, char mode, const std::string& ext_override) {
    // Only the file name of the input is used, not its folder. The extension starts at the last
    // point, so "in/a.b.wav" has stem "a.b" and extension ".wav".
    const std::filesystem::path in(input);
    const std::string ext = ext_override.empty() ? in.extension().string() : ext_override;
    std::string name = in.stem().string() + "_Q" + q + "_" + std::string(1, mode) + ext;
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Sets stem and ext only; mode, seed, Q, SNR and code keep their defaults until the caller fills
// them in.
name_fields condition_fields(const std::string& input, const std::string& ext_override) {
    const std::filesystem::path in(input);
    name_fields f;
    f.stem = in.stem().string();
    f.ext = ext_override.empty() ? in.extension().string() : ext_override;
    return f;
}

// The order of the tests matters: the reference comes first because its q or snr holds "ref" and
// not a number, and the SNR comes before Q because q is empty for a condition by SNR.
std::string default_name(const name_fields& f) {
    if (f.mode == 'R') {
        return f.stem + "_ref" + f.ext;
    }
    if (!f.snr.empty()) {
        return f.stem + "_SNR" + f.snr + "_" + std::string(1, f.mode) + f.ext;
    }
    return f.stem + "_Q" + f.q + "_" + std::string(1, f.mode) + f.ext;
}

namespace {

// A number's whole part padded with zeros to width characters, sign
// included; other text as it is.
std::string zero_padded(const std::string& text, std::size_t width) {
    const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Text that does not start with a number, such as "ref" or an empty field, is left alone.
    if (text.size() == sign || !is_digit(text[sign])) {
        return text;
    }
    // Only the part before the point counts towards the width: "7.5" has a whole part of 1, so
    // width 2 adds one zero and gives "07.5". Without a point, npos is cut down to the text's
    // length.
    const std::size_t whole = std::min(text.find('.'), text.size());
    if (whole >= width) {
        return text;
    }
    return text.substr(0, sign) + std::string(width - whole, '0') + text.substr(sign);
}

}  // namespace

// Copies the template from left to right, replacing each field as it is met. On an error the part
// built so far is dropped, so an empty result has to be told apart by error.
std::string expand_name(const std::string& name_template, const name_fields& f,
                        std::string& error) {
    error.clear();
    std::string name;
    for (std::size_t i = 0; i < name_template.size(); ++i) {
        const char c = name_template[i];
        // Doubled braces are tested before single ones, so "{{q}}" gives the literal text "{q}"
        // and not a field.
        if ((c == '{' || c == '}') && i + 1 < name_template.size() && name_template[i + 1] == c) {
            name.push_back(c);
            ++i;
            continue;
        }
        if (c == '}') {
            error = "--name: a } without its { (write }} for the character)";
            return {};
        }
        if (c != '{') {
            name.push_back(c);
            continue;
        }
        const std::size_t close = name_template.find('}', i);
        if (close == std::string::npos) {
            error = "--name: a { without its }";
            return {};
        }
        const std::string inside = name_template.substr(i + 1, close - i - 1);
        const std::size_t colon = inside.find(':');
        const std::string key = inside.substr(0, colon);
        std::size_t width = 0;
        if (colon != std::string::npos) {
            const std::string w = inside.substr(colon + 1);
            // Allows a 0 followed by one or two digits, which limits the width to 99 and means
            // that stoi below can neither overflow nor meet other characters.
            if (w.size() < 2 || w[0] != '0' || !std::all_of(w.begin() + 1, w.end(), is_digit) ||
                w.size() > 3) {
                error = "--name: {" + inside + "}: the width is 0 and digits, as {q:02}";
                return {};
            }
            width = static_cast<std::size_t>(std::stoi(w.substr(1)));
        }
        std::string value;
        if (key == "stem") {
            value = f.stem;
        } else if (key == "ext") {
            value = f.ext;
        } else if (key == "mode") {
            value = std::string(1, f.mode);
        } else if (key == "seed") {
            value = std::to_string(f.seed);
        } else if (key == "code") {
            if (f.code.empty()) {
                error = "--name: {code} is the blind code name: give --blind";
                return {};
            }
            value = f.code;
        } else if (key == "q") {
            if (f.q.empty()) {
                error = "--name: {q} of a condition by SNR is found in the run; name it by {snr}";
                return {};
            }
            value = f.q;
        } else if (key == "snr") {
            if (f.snr.empty()) {
                error = "--name: {snr} names conditions by SNR (--snr); these are by Q";
                return {};
            }
            value = f.snr;
        } else {
            error = "--name: unknown field {" + key + "} (use stem, q, mode, seed, snr, code, ext)";
            return {};
        }
        // A field without a width arrives with width 0 and is returned unchanged. The value is
        // appended without being scanned again, so braces in an input's stem stay as they are.
        name += zero_padded(value, width);
        // Continues at the closing brace, which the loop's increment then steps over.
        i = close;
    }
    return name;
}

std::string output_name_problem(const std::string& name) {
    constexpr std::size_t NAME_MAX_BYTES = 255;  // a file name's length on Linux file systems
    if (!name.empty() && name.front() == '/') {
        return "leaves --out-dir (a name starting with / is absolute)";
    }
    std::size_t start = 0;
    // Looks at one part between slashes at a time. Only a part that is exactly ".." is refused, so
    // "a..b" passes.
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string part = name.substr(start, last ? std::string::npos : slash - start);
        if (part == "..") {
            return "leaves --out-dir (a name has no .. part)";
        }
        // The size is in bytes, so a name with multibyte UTF-8 characters reaches the limit with
        // fewer than 255 characters.
        if (part.size() > NAME_MAX_BYTES) {
            return "has a part of " + std::to_string(part.size()) +
                   " bytes; a file name holds at most 255";
        }
        if (last) {
            // The last part has to name the file: it is empty for an empty name and after a
            // trailing slash, as in "sub/". Empty and "." parts further forward are accepted.
            if (part.empty() || part == ".") {
                return "names a folder, not a file";
            }
            return {};
        }
        start = slash + 1;
    }
}

bool parse_shard(std::string_view text, shard_range& shard, std::string& error) {
    const std::size_t slash = text.find('/');
    long k = -1, n = -1;
    auto number = [](std::string_view t, long& v) {
        // Digits only, so a sign is refused and K can't be negative; a number too large for long
        // fails in from_chars.
        if (t.empty() || !std::all_of(t.begin(), t.end(), is_digit)) {
            return false;
        }
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        return r.ec == std::errc() && r.ptr == t.data() + t.size();
    };
    // The split is at the first slash, so in "1/2/3" the second number would be "2/3" and is
    // refused.
    if (slash == std::string_view::npos || !number(text.substr(0, slash), k) ||
        !number(text.substr(slash + 1), n)) {
        error = "--shard wants K/N (for example 0/4), not \"" + std::string(text) + "\"";
        return false;
    }
    if (n < 1 || k >= n) {
        // The message lists the valid shards: "4/4" is answered with 0/4 ... 3/4, and an N of 0 is
        // shown as if it were 1.
        error = "--shard " + std::string(text) + ": K must be below N, and N at least 1 (shards 0/" +
                std::to_string(n < 1 ? 1 : n) + " ... " + std::to_string(n < 1 ? 0 : n - 1) + "/" +
                std::to_string(n < 1 ? 1 : n) + ")";
        return false;
    }
    // Written only after both checks, so shard keeps its earlier value on failure. For "1/4",
    // index 1 and count 4 take rows 2, 6, 10 and so on.
    shard.index = k;
    shard.count = n;
    return true;
}

}  // namespace talverno

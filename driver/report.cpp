/*
 * Turns what a run learnt into one line of JSON text. fill_record() first copies the facts out of
 * the run's extras into a record, and report_line() then writes that record's fields in a fixed
 * order. Each value is made into JSON text by a json_text() overload or a small helper, and
 * add_field() joins it to the line. A fact that was never learnt is still written, as null or an
 * empty array, so lines differ in their keys only by "row". Nothing here opens a file or keeps
 * state between calls.
 */
#include "driver/report.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/formats.h"
#include "audio/resampling.h"
#include "talverno/talverno.h"

namespace talverno {

double shortest_decimal(float v) {
    char text[64];
    // to_chars writes no terminating null, so r.ptr is the only mark of where the text ends, and
    // from_chars has to be given it.
    const auto r = std::to_chars(text, text + sizeof text, v);
    double d = 0.0;
    std::from_chars(text, r.ptr, d);
    return d;
}

namespace {

// One value as JSON text. The line is put together from its values' texts,
// never held as a JSON object: destroying one allocates (nlohmann flattens
// its members onto a heap stack), in a destructor, where running out of
// memory would end the process. The text is the same as the object's
// compact dump.
template <typename T>
std::string json_text(const T& v) {
    // Invalid UTF-8 in file names is replaced rather than refused.
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Stands before the overload for vectors on purpose: the call for each element there finds only
// what is declared above it, and an array of optionals would otherwise go to the general template.
template <typename T>
std::string json_text(const std::optional<T>& v) {
    return v ? json_text(*v) : std::string("null");
}

// An array, element by element: a JSON array object would allocate when destroyed.
template <typename T>
std::string json_text(const std::vector<T>& v) {
    std::string text = "[";
    for (const T& e : v) {
        // A size of 1 means only the bracket is there, so the first element gets no comma: 1 and 2
        // give "[1", then "[1,2", then "[1,2]". No elements give "[]".
        text += text.size() > 1 ? "," : "";
        text += json_text(e);
    }
    return text + "]";
}

// Appends "key":value to a line, after a comma unless it is the first field.
void add_field(std::string& line, const char* key, const std::string& value) {
    line += line.size() > 1 ? ",\"" : "\"";
    // The key goes in unescaped and the value as it is, so the key must be a plain literal and the
    // value already JSON text.
    line += key;
    line += "\":";
    line += value;
}

// A number, or null when there is none or it is not finite.
std::string finite_text(const std::optional<double>& v) {
    return (v && std::isfinite(*v)) ? json_text(*v) : std::string("null");
}

// A level's figures: null for a level not measured, or "no active speech".
void add_level(std::string& line, const char* level_key, const char* activity_key,
               const std::optional<Level>& l) {
    // The first test asks whether there is a Level at all, the second the Level's own truth value.
    // The order matters, as an empty optional must not be dereferenced.
    const bool ok = l && *l;
    add_field(line, level_key, ok ? json_text(l->dbov) : std::string("null"));
    add_field(line, activity_key, ok ? json_text(l->activity) : std::string("null"));
}

// Each channel's levels and activity factors, as arrays (null for a channel without a level).
void add_channel_levels(std::string& line, const char* level_key, const char* activity_key,
                        const std::vector<Level>& levels) {
    // Both arrays get one entry per channel, so an index means the same channel in each; a channel
    // without a level holds its place with null.
    std::vector<std::optional<double>> dbov, activity;
    for (const Level& l : levels) {
        dbov.push_back(l ? std::optional<double>(l.dbov) : std::nullopt);
        activity.push_back(l ? std::optional<double>(l.activity) : std::nullopt);
    }
    add_field(line, level_key, json_text(dbov));
    add_field(line, activity_key, json_text(activity));
}

}  // namespace

std::string program_version() {
    return std::to_string(TALVERNO_VERSION_MAJOR) + "." + std::to_string(TALVERNO_VERSION_MINOR) +
           "." + std::to_string(TALVERNO_VERSION_PATCH);
}

std::string report_line(const run_record& r) {
    std::string line = "{";
    if (r.row > 0) {
        add_field(line, "row", json_text(r.row));
    }
    // The JSON dump escapes quotes and line breaks, so a path or error text that contains them
    // still leaves the record on one line.
    add_field(line, "input", json_text(r.input));
    add_field(line, "output", json_text(r.output));
    add_field(line, "input_format", json_text(r.input_format));
    add_field(line, "input_encoding", json_text(r.input_encoding));
    add_field(line, "output_format", json_text(r.output_format));
    add_field(line, "output_encoding", json_text(r.output_encoding));
    add_field(line, "rate", json_text(r.rate));
    add_field(line, "channels", json_text(r.channels));
    add_field(line, "frames", json_text(r.frames));
    add_field(line, "q", std::isfinite(r.q) ? json_text(shortest_decimal(r.q)) : "null");
    add_field(line, "snr_target_db", json_text(r.snr_target));
    // A bare char would be written as a number, 77 for 'M', so the mode is made a string of one
    // letter first.
    add_field(line, "mode", json_text(std::string(1, r.mode)));
    add_field(line, "seed", json_text(r.seed));
    add_field(line, "code", r.code.empty() ? std::string("null") : json_text(r.code));
    add_field(line, "seeds", json_text(r.seeds));
    add_field(line, "resampled", json_text(r.resampled));
    add_level(line, "input_level_dbov", "input_activity", r.input_level);
    add_level(line, "output_level_dbov", "output_activity", r.output_level);
    add_channel_levels(line, "channel_input_levels_dbov", "channel_input_activities",
                       r.channel_input_levels);
    add_channel_levels(line, "channel_output_levels_dbov", "channel_output_activities",
                       r.channel_output_levels);
    add_field(line, "input_level_target_dbov", json_text(r.input_level_target));
    add_field(line, "output_level_target_dbov", json_text(r.output_level_target));
    add_field(line, "input_gain_db", json_text(r.input_gain_db));
    add_field(line, "output_gain_db", json_text(r.output_gain_db));
    add_field(line, "output_gain_mode",
              r.output_gain_mode != 0 ? json_text(std::string(1, r.output_gain_mode)) : "null");
    add_field(line, "clipped", json_text(r.clipped));
    add_field(line, "non_finite", json_text(r.nonfinite_outputs));
    add_field(line, "nonfinite_inputs", json_text(r.nonfinite_inputs));
    add_field(line, "snr_db", finite_text(r.snr_db));
    {
        // A non-finite SNR becomes an empty entry rather than being dropped, which keeps the later
        // channels at their own index.
        std::vector<std::optional<double>> snrs;
        for (const std::optional<double>& v : r.channel_snrs) {
            snrs.push_back(v && std::isfinite(*v) ? v : std::nullopt);
        }
        add_field(line, "channel_snrs_db", json_text(snrs));
    }
    add_field(line, "snr_measured_at", json_text(r.snr_measured_at));
    add_field(line, "version", json_text(program_version()));
    add_field(line, "library_version", json_text(std::string(talverno_version())));
    add_field(line, "audio_libraries",
              json_text(audio::library_version() + ", " + audio::resampler_version()));
    add_field(line, "command_line", json_text(r.command_line));
    add_field(line, "wall_seconds", json_text(r.wall_seconds));
    add_field(line, "status", json_text(r.status));
    line += '}';
    return line;
}

void fill_record(const run_extras& extras, run_record& record) {
    if (extras.opened) {
        record.input_format = extras.input_format;
        record.input_encoding = extras.input_encoding;
        record.rate = static_cast<long>(extras.rate);
        record.channels = static_cast<int>(extras.channels);
        // For an input of unknown length run() sets 0 at opening and puts the block loop's count
        // here only when the run completes.
        record.frames = static_cast<long long>(extras.frames);
        record.resampled = extras.resampled;
        record.seeds = extras.seeds;
    }
    // The name is empty until the output has been chosen; a run that fails before that leaves both
    // fields null.
    if (!extras.output_format.empty()) {
        record.output_format = extras.output_format;
        record.output_encoding = extras.output_encoding;
    }
    // Without a search for Q, the record keeps the Q its caller put there.
    if (extras.q_found) {
        record.q = *extras.q_found;
    }
    // Copied even from a failed run: the input's level and gain are known after the first pass for
    // the targets, before the output is opened.
    record.input_level = extras.input_level;
    record.input_gain_db = extras.input_gain_db;
    record.output_gain_db = extras.output_gain_db;
    record.output_gain_mode = extras.output_gain_mode;
    // The counts in extras are plain numbers, so copying them from a run that stopped early would
    // report a figure where null belongs.
    if (extras.complete) {
        record.output_level = extras.output_level;
        record.channel_input_levels = extras.channel_input_levels;
        record.channel_output_levels = extras.channel_output_levels;
        record.channel_snrs = extras.channel_snrs;
        record.clipped = extras.clipped;
        record.nonfinite_outputs = extras.nonfinite_outputs;
        // run() sets the place of measurement whether or not an SNR is measured, so it is passed
        // on only together with one.
        if (extras.snr_db) {
            record.snr_measured_at = extras.snr_measured_at;
        }
    }
    record.snr_db = extras.snr_db;
    record.nonfinite_inputs = extras.nonfinite_inputs;
}

std::string plain_text(const std::string& console_text) {
    const auto first = console_text.find_first_not_of(" \n");
    // Empty or blank text ends here; substr() would throw for a start of npos.
    if (first == std::string::npos) {
        return {};
    }
    // Both positions are inclusive, hence the 1: in " ab \n" they are 1 and 2, and the length is
    // 2. Blanks inside the text stay.
    return console_text.substr(first, console_text.find_last_not_of(" \n") - first + 1);
}

}  // namespace talverno

#include "driver/report.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "audio/files.h"
#include "audio/resampling.h"
#include "talverno/talverno.h"

namespace talverno {

namespace {

// The shortest decimal of a float, read back as the double nearest to it:
// nlohmann writes doubles in their shortest form, so 0.1f prints as 0.1.
double shortest_decimal(float v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    double d = 0.0;
    std::from_chars(text, r.ptr, d);
    return d;
}

template <typename T>
nlohmann::json optional_value(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::ordered_json finite_value(const std::optional<double>& v) {
    return (v && std::isfinite(*v)) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A level's figures: null for a level not measured, or "no active speech".
void put_level(nlohmann::ordered_json& j, const char* level_key, const char* activity_key,
               const std::optional<Level>& l) {
    const bool ok = l && *l;
    j[level_key] = ok ? nlohmann::ordered_json(l->dbov) : nlohmann::ordered_json(nullptr);
    j[activity_key] = ok ? nlohmann::ordered_json(l->activity) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string program_version() {
    return std::to_string(TALVERNO_VERSION_MAJOR) + "." + std::to_string(TALVERNO_VERSION_MINOR) +
           "." + std::to_string(TALVERNO_VERSION_PATCH);
}

std::string report_line(const run_record& r) {
    nlohmann::ordered_json j;
    if (r.row > 0) {
        j["row"] = r.row;
    }
    j["input"] = r.input;
    j["output"] = r.output;
    j["input_format"] = optional_value(r.input_format);
    j["input_encoding"] = optional_value(r.input_encoding);
    j["output_format"] = optional_value(r.output_format);
    j["output_encoding"] = optional_value(r.output_encoding);
    j["rate"] = optional_value(r.rate);
    j["channels"] = optional_value(r.channels);
    j["frames"] = optional_value(r.frames);
    j["q"] = std::isfinite(r.q) ? nlohmann::ordered_json(shortest_decimal(r.q))
                                : nlohmann::ordered_json(nullptr);
    j["snr_target_db"] = optional_value(r.snr_target);
    j["mode"] = std::string(1, r.mode);
    j["seed"] = r.seed;
    j["seeds"] = r.seeds;
    j["resampled"] = optional_value(r.resampled);
    put_level(j, "input_level_dbov", "input_activity", r.input_level);
    put_level(j, "output_level_dbov", "output_activity", r.output_level);
    j["input_level_target_dbov"] = optional_value(r.input_level_target);
    j["output_level_target_dbov"] = optional_value(r.output_level_target);
    j["input_gain_db"] = optional_value(r.input_gain_db);
    j["output_gain_db"] = optional_value(r.output_gain_db);
    j["clipped"] = optional_value(r.clipped);
    j["non_finite"] = optional_value(r.non_finite);
    j["snr_db"] = finite_value(r.snr_db);
    j["snr_measured_at"] = optional_value(r.snr_measured_at);
    j["version"] = program_version();
    j["library_version"] = talverno_version();
    j["audio_libraries"] = audio::library_version() + ", " + audio::resampler_version();
    j["command_line"] = r.command_line;
    j["nonfinite_inputs"] = optional_value(r.nonfinite);
    j["wall_seconds"] = r.wall_seconds;
    j["status"] = r.status;
    // Invalid UTF-8 in file names is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

report_file::~report_file() {
    if (f_ != nullptr) {
        std::fclose(f_);
    }
}

bool report_file::open(const std::string& path, std::string& error) {
    f_ = std::fopen(path.c_str(), "a");
    if (f_ == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool report_file::write(const run_record& r) {
    const std::string line = report_line(r) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fflush(f_) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

void fill_record(const run_extras& extras, run_record& record) {
    if (extras.opened) {
        record.input_format = extras.input_format;
        record.input_encoding = extras.input_encoding;
        record.rate = static_cast<long>(extras.rate);
        record.channels = static_cast<int>(extras.channels);
        record.frames = static_cast<long long>(extras.frames);
        record.resampled = extras.resampled;
        record.seeds = extras.seeds;
    }
    if (!extras.output_format.empty()) {
        record.output_format = extras.output_format;
        record.output_encoding = extras.output_encoding;
    }
    if (extras.q_found) {
        record.q = *extras.q_found;
    }
    record.input_level = extras.input_level;
    record.input_gain_db = extras.input_gain_db;
    record.output_gain_db = extras.output_gain_db;
    if (extras.complete) {
        record.output_level = extras.output_level;
        record.clipped = extras.clipped;
        record.non_finite = extras.non_finite;
        if (extras.snr_db) {
            record.snr_measured_at = extras.snr_measured_at;
        }
    }
    record.snr_db = extras.snr_db;
    record.nonfinite = extras.nonfinite;
}

std::string plain_text(const std::string& console_text) {
    const auto first = console_text.find_first_not_of(" \n");
    if (first == std::string::npos) {
        return {};
    }
    return console_text.substr(first, console_text.find_last_not_of(" \n") - first + 1);
}

bool report_file::close() {
    std::FILE* f = f_;
    f_ = nullptr;
    return f != nullptr && std::fclose(f) == 0 && !failed_;
}

}  // namespace talverno

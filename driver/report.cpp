#include "driver/report.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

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

}  // namespace

std::string report_line(const run_record& r) {
    nlohmann::ordered_json j;
    if (r.row > 0) {
        j["row"] = r.row;
    }
    j["input"] = r.input;
    j["output"] = r.output;
    j["input_format"] = optional_value(r.input_format);
    j["input_encoding"] = optional_value(r.input_encoding);
    j["rate"] = optional_value(r.rate);
    j["channels"] = optional_value(r.channels);
    j["frames"] = optional_value(r.frames);
    j["q"] = std::isfinite(r.q) ? nlohmann::ordered_json(shortest_decimal(r.q))
                                : nlohmann::ordered_json(nullptr);
    j["mode"] = std::string(1, r.mode);
    j["seed"] = r.seed;
    j["resampled"] = optional_value(r.resampled);
    j["snr_db"] = (r.snr_db && std::isfinite(*r.snr_db)) ? nlohmann::ordered_json(*r.snr_db)
                                                         : nlohmann::ordered_json(nullptr);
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

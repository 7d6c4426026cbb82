#include "driver/report.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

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

template <typename T>
std::string json_text(const std::optional<T>& v) {
    return v ? json_text(*v) : std::string("null");
}

// Appends "key":value to a line, after a comma unless it is the first field.
void add_field(std::string& line, const char* key, const std::string& value) {
    line += line.size() > 1 ? ",\"" : "\"";
    line += key;
    line += "\":";
    line += value;
}

}  // namespace

std::string report_line(const run_record& r) {
    std::string line = "{";
    if (r.row > 0) {
        add_field(line, "row", json_text(r.row));
    }
    add_field(line, "input", json_text(r.input));
    add_field(line, "output", json_text(r.output));
    add_field(line, "input_format", json_text(r.input_format));
    add_field(line, "input_encoding", json_text(r.input_encoding));
    add_field(line, "rate", json_text(r.rate));
    add_field(line, "channels", json_text(r.channels));
    add_field(line, "frames", json_text(r.frames));
    add_field(line, "q", std::isfinite(r.q) ? json_text(shortest_decimal(r.q)) : "null");
    add_field(line, "mode", json_text(std::string(1, r.mode)));
    add_field(line, "seed", json_text(r.seed));
    add_field(line, "resampled", json_text(r.resampled));
    add_field(line, "snr_db", (r.snr_db && std::isfinite(*r.snr_db)) ? json_text(*r.snr_db) : "null");
    add_field(line, "wall_seconds", json_text(r.wall_seconds));
    add_field(line, "status", json_text(r.status));
    line += '}';
    return line;
}

report_file::~report_file() {
    if (f_ != nullptr) {
        std::fclose(f_);
    }
}

bool report_file::open(const std::string& path, std::string& error) {
    f_ = std::fopen(path.c_str(), "a");
    if (f_ == nullptr) {
        error = errno == ENOMEM ? "can't allocate memory" : std::strerror(errno);
        return false;
    }
    return true;
}

bool report_file::write(const run_record& r) noexcept {
    std::string line;
    try {
        line = report_line(r);
        line += '\n';
    } catch (const std::bad_alloc&) {
        lose_line();
        return false;
    } catch (const std::exception&) {
        failed_ = true;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fflush(f_) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

void report_file::lose_line() noexcept {
    out_of_memory_ = true;
    failed_ = true;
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

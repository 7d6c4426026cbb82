// The talverno Python module: NumPy arrays through the streams of talverno.h,
// with the interpreter lock released while they run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/files.h"
#include "batch/batch.h"
#include "batch/job_runner.h"
#include "batch/manifest.h"
#include "filejob/partials.h"
#include "driver/options.h"
#include "driver/report.h"
#include "engine/engine.h"
#include "engine/targets.h"
#include "mnru/stream.h"
#include "talverno/talverno.h"

namespace py = pybind11;
namespace engine = talverno::engine;
namespace audio = talverno::audio;

namespace {

constexpr double FULL_SCALE = 32768.0;  // float samples: 1.0 is this in 16-bit scale
constexpr std::uint32_t PROCESS_RATE = 48000;

// ---------------------------------------------------------------------------
// Arguments

enum class sample_type { s16, f32, f64 };

// An array's values as channels x frames, addressed by byte strides.
struct samples_view {
    py::array array;  // holds the memory
    sample_type type = sample_type::s16;
    py::ssize_t channels = 0;
    py::ssize_t frames = 0;
    py::ssize_t channel_stride = 0;  // bytes
    py::ssize_t frame_stride = 0;    // bytes
    const char* base = nullptr;      // channel 0's first value
    const char* channel(py::ssize_t c) const { return base + c * channel_stride; }
};

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string shape_text(const py::array& a) {
    return py::str(a.attr("shape")).cast<std::string>();
}

// x as an array of an accepted dtype in native byte order; anything else raises TypeError.
py::array accepted_array(py::handle obj, const char* name, sample_type& type) {
    py::array a = py::module_::import("numpy").attr("asarray")(obj);
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'i' && size == 2) {
        type = sample_type::s16;
    } else if (kind == 'f' && size == 4) {
        type = sample_type::f32;
    } else if (kind == 'f' && size == 8) {
        type = sample_type::f64;
    } else {
        throw py::type_error(std::string(name) + " has dtype " +
                             py::str(a.attr("dtype")).cast<std::string>() +
                             "; accepted are int16 (16-bit samples), float32 and float64 "
                             "(full scale 1.0)");
    }
    if (!a.attr("dtype").attr("isnative").cast<bool>()) {
        a = a.attr("astype")(a.attr("dtype").attr("newbyteorder")("="));
    }
    return a;
}

// A whole signal: 1-D (frames,) or 2-D (channels, frames).
samples_view signal_view(py::handle obj, const char* name) {
    samples_view v;
    v.array = accepted_array(obj, name, v.type);
    const py::array& a = v.array;
    if (a.ndim() == 1) {
        v.channels = 1;
        v.frames = a.shape(0);
        v.frame_stride = a.strides(0);
    } else if (a.ndim() == 2) {
        v.channels = a.shape(0);
        v.frames = a.shape(1);
        v.channel_stride = a.strides(0);
        v.frame_stride = a.strides(1);
        if (v.frames > 0 && v.channels > v.frames) {
            throw py::value_error(std::string(name) + " has shape " + shape_text(a) +
                                  ", which looks like (frames, channels); a 2-D " + name +
                                  " must be (channels, frames): pass " + name + ".T");
        }
    } else {
        throw py::value_error(std::string(name) +
                              " must be 1-D (frames,) or 2-D (channels, frames); got shape " +
                              shape_text(a));
    }
    v.base = static_cast<const char*>(a.data());
    return v;
}

// Q in dB, rounded to single precision as the program holds it.
float q_value(py::handle obj) {
    if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj)) {
        throw py::type_error("q must be a real number (Q in dB), not " + type_name(obj));
    }
    const double q = PyFloat_AsDouble(obj.ptr());
    if (q == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::type_error("q must be a real number (Q in dB), not " + type_name(obj));
    }
    return static_cast<float>(q);
}

// The mode letter, upper case; with reference, 'R' (the input after the DC removal alone) too.
char mode_value(py::handle obj, bool reference = false) {
    const char* letters = reference ? "'M', 'N', 'S' or 'R'" : "'M', 'N' or 'S'";
    if (!py::isinstance<py::str>(obj)) {
        throw py::type_error(std::string("mode must be a str, ") + letters + ", not " +
                             type_name(obj));
    }
    const std::string m = obj.cast<std::string>();
    if (m.size() == 1) {
        switch (m[0]) {
            case 'M':
            case 'm':
                return 'M';
            case 'N':
            case 'n':
                return 'N';
            case 'S':
            case 's':
                return 'S';
            case 'R':
            case 'r':
                if (reference) {
                    return 'R';
                }
                break;
            default:
                break;
        }
    }
    throw py::value_error(std::string("mode must be ") + letters + " (either case), not " +
                          py::repr(obj).cast<std::string>());
}

// An integer argument (anything with __index__), in [low, high].
long long integer_value(py::handle obj, const char* name, long long low, long long high) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(obj));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0 || v < low || v > high) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(low) + " ... " +
                              std::to_string(high) + ", not " + py::repr(obj).cast<std::string>());
    }
    return v;
}

constexpr long long SEED_MAX = 0xFFFFFFFFLL;

std::uint32_t seed_value(py::handle obj) {
    return static_cast<std::uint32_t>(integer_value(obj, "seed", 0, SEED_MAX));
}

unsigned rate_value(py::handle obj, const char* name) {
    return static_cast<unsigned>(integer_value(obj, name, engine::MIN_RATE, engine::MAX_RATE));
}

// ---------------------------------------------------------------------------
// Interrupts

// The interpreter's main thread, where signal handlers run.
unsigned long main_thread = 0;

// Between the blocks of a long call without the interpreter lock: on the main thread, every
// CHECK_EVERY the lock is taken back for a moment to run pending signal handlers (Ctrl-C),
// and a handler's exception ends the call. Other threads never see signals.
class interrupts {
public:
    static constexpr std::chrono::milliseconds CHECK_EVERY{20};

    interrupts() : main_(PyThread_get_thread_ident() == main_thread) {}

    // Without the lock. True once a handler raised: the call must stop.
    bool stop() {
        if (!main_ || raised_) {
            return raised_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < CHECK_EVERY) {
            return false;
        }
        last_ = now;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&type_, &value_, &trace_);
            raised_ = true;
        }
        return raised_;
    }

    // With the lock: raises the handler's exception, if any.
    void raise_if_stopped() {
        if (raised_) {
            raised_ = false;
            PyErr_Restore(type_, value_, trace_);
            throw py::error_already_set();
        }
    }

private:
    bool main_;
    bool raised_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// ---------------------------------------------------------------------------
// The channel path

int threads_value(py::handle obj) {
    return static_cast<int>(integer_value(obj, "threads", 1, TALVERNO_MAX_THREADS));
}

// The engine's path for these settings; its errors as Python exceptions (q_given names Q).
// A path needs a channel: for none, one is set up all the same, so that a bad Q still raises.
engine::channel_path make_path(engine::settings s, py::handle q_given) {
    s.channels = std::max(s.channels, 1u);
    try {
        engine::channel_path path(s);
        if (*path.converter_reason() != '\0') {
            throw py::value_error("can't convert " + std::to_string(s.rate) +
                                  " Hz to 48000 Hz and back: " + path.converter_reason());
        }
        return path;
    } catch (const talverno::Error& e) {
        switch (e.code()) {
            case TALVERNO_ERR_ALLOC:
                throw std::bad_alloc();
            case TALVERNO_ERR_THREAD_START:
                throw std::runtime_error(e.what());
            case TALVERNO_ERR_Q:
                throw py::value_error("q = " + py::repr(q_given).cast<std::string>() + ": " +
                                      e.what());
            default:
                throw py::value_error(e.what());
        }
    }
}

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One value of an array in 16-bit scale: int16 as it is, floats times 32768.
double scaled(sample_type type, const char* p) {
    switch (type) {
        case sample_type::s16:
            return load<std::int16_t>(p);
        case sample_type::f32:
            return static_cast<double>(load<float>(p)) * FULL_SCALE;
        case sample_type::f64:
            break;
    }
    return load<double>(p) * FULL_SCALE;
}

// Frames [at, at + n) of v, interleaved, in 16-bit scale, into out.
void gather_frames(const samples_view& v, std::size_t at, std::size_t n, double* out) {
    const auto channels = static_cast<std::size_t>(v.channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const char* in = v.channel(static_cast<py::ssize_t>(c)) +
                         static_cast<py::ssize_t>(at) * v.frame_stride;
        for (std::size_t i = 0; i < n; ++i) {
            out[i * channels + c] = scaled(v.type, in + static_cast<py::ssize_t>(i) * v.frame_stride);
        }
    }
}

// Writes interleaved frames (16-bit scale) into rows of a C-contiguous (channels, frames)
// array at frame `at`: int16 rounded and saturated as the program writes, floats scaled back
// to full scale 1.0.
void scatter_frames(const double* in, std::size_t n, std::size_t channels, sample_type type,
                    char* base, std::size_t row_frames, std::size_t at) {
    for (std::size_t c = 0; c < channels; ++c) {
        switch (type) {
            case sample_type::s16: {
                auto* row = reinterpret_cast<std::int16_t*>(base) + c * row_frames + at;
                for (std::size_t i = 0; i < n; ++i) {
                    row[i] = mnru::to_sample(in[i * channels + c]);
                }
                break;
            }
            case sample_type::f32: {
                auto* row = reinterpret_cast<float*>(base) + c * row_frames + at;
                for (std::size_t i = 0; i < n; ++i) {
                    row[i] = static_cast<float>(in[i * channels + c] / FULL_SCALE);
                }
                break;
            }
            case sample_type::f64: {
                auto* row = reinterpret_cast<double*>(base) + c * row_frames + at;
                for (std::size_t i = 0; i < n; ++i) {
                    row[i] = in[i * channels + c] / FULL_SCALE;
                }
                break;
            }
        }
    }
}

py::dtype dtype_of(sample_type type) {
    switch (type) {
        case sample_type::s16:
            return py::dtype::of<std::int16_t>();
        case sample_type::f32:
            return py::dtype::of<float>();
        case sample_type::f64:
            break;
    }
    return py::dtype::of<double>();
}

// Values handed to the path per call: long calls (a path with helper threads gathers more).
constexpr std::size_t CALL_VALUES = std::size_t{1} << 16;

enum class run_end { done, converter_failed, stopped };

// v through the path into a C-contiguous (channels, frames) array of v's dtype at out, without
// the interpreter lock. finish: the whole signal (the path's tail included); otherwise one
// block of a stream, whose path gives back as many frames as it is given. stop() is asked
// between blocks.
template <class Stop>
run_end run_frames(const samples_view& v, engine::channel_path& path, bool finish, char* out,
                   Stop&& stop) {
    const auto channels = static_cast<std::size_t>(v.channels);
    const auto frames = static_cast<std::size_t>(v.frames);
    const std::size_t step = std::max<std::size_t>(1, CALL_VALUES / channels);
    std::vector<double> block(std::min(step, frames) * channels);
    std::vector<double> degraded;
    std::size_t written = 0;
    auto store = [&]() {
        const std::size_t n = std::min(degraded.size() / channels, frames - written);
        scatter_frames(degraded.data(), n, channels, v.type, out, frames, written);
        written += n;
        degraded.clear();
    };
    for (std::size_t at = 0; at < frames; at += step) {
        if (stop()) {
            return run_end::stopped;
        }
        const std::size_t n = std::min(step, frames - at);
        gather_frames(v, at, n, block.data());
        if (!path.process(block.data(), n, degraded)) {
            return run_end::converter_failed;
        }
        store();
    }
    if (finish) {
        if (!path.finish(degraded)) {
            return run_end::converter_failed;
        }
        store();
    }
    return run_end::done;
}

void raise_converter_failed(const engine::channel_path& path) {
    throw py::value_error(std::string("can't convert the rate: ") + path.converter_reason());
}

// A new C-contiguous array of v's shape and dtype: v through the path, with the interpreter
// lock released; Ctrl-C ends it between blocks.
py::array run_path(const samples_view& v, engine::channel_path& path, bool finish,
                   std::mutex* busy = nullptr) {
    std::vector<py::ssize_t> shape(v.array.shape(), v.array.shape() + v.array.ndim());
    py::array out(dtype_of(v.type), shape);
    if (v.channels == 0) {
        return out;
    }
    char* base = static_cast<char*>(out.mutable_data());
    interrupts checks;
    run_end end = run_end::done;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock;
        if (busy != nullptr) {
            lock = std::unique_lock<std::mutex>(*busy);
        }
        end = run_frames(v, path, finish, base, [&] { return checks.stop(); });
    }
    checks.raise_if_stopped();
    if (end == run_end::converter_failed) {
        raise_converter_failed(path);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Targets: a level for the input, a level for the output, an SNR (engine/targets.h)

// A target in [low, high] (dB or dBov), or none for None.
std::optional<double> target_value(py::handle obj, const char* name, double low, double high) {
    if (obj.is_none()) {
        return std::nullopt;
    }
    if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
        py::isinstance<py::bool_>(obj)) {
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    if (!(v >= low && v <= high)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s must be %g ... %g, not %s", name, low, high,
                      py::repr(obj).cast<std::string>().c_str());
        throw py::value_error(text);
    }
    return v;
}

engine::targets targets_value(py::handle snr, py::handle input_level, py::handle level) {
    return engine::targets{
        target_value(input_level, "input_level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST),
        target_value(level, "level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST),
        target_value(snr, "snr", talverno::SNR_LOWEST, talverno::SNR_HIGHEST)};
}

bool any_target(const engine::targets& t) {
    return t.input_level || t.level || t.snr;
}

// A signal's frames for the passes of a search, replayed from its first frame; stop() is
// asked before each read, and a stop ends the search.
template <class Stop>
class array_frames final : public engine::frame_source {
public:
    array_frames(const samples_view& v, Stop& stop) : v_(v), stop_(stop) {}
    int restart() override {
        at_ = 0;
        return 0;
    }
    std::int64_t read(double* values, std::size_t frames) override {
        if (stop_()) {
            return -1;
        }
        const std::size_t n = std::min(frames, static_cast<std::size_t>(v_.frames) - at_);
        gather_frames(v_, at_, n, values);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }

private:
    const samples_view& v_;
    Stop& stop_;
    std::size_t at_ = 0;
};

// The settings for s that meet t on v's frames (without the interpreter lock).
template <class Stop>
engine::target_result search_targets(const samples_view& v, const engine::settings& s,
                                     const engine::targets& t, Stop& stop) {
    array_frames<Stop> frames(v, stop);
    return engine::meet_targets(s, t, frames);
}

// Why a search failed, as the ValueError's text ("" when it was stopped: the caller raises
// the interrupt's exception). `what` names the signal ("x", "item 3").
std::string target_failure(const engine::target_result& r, const engine::targets& t,
                           const std::string& what) {
    char text[400];
    switch (r.status) {
        case engine::target_status::met:
        case engine::target_status::source_failed:
            return "";
        case engine::target_status::converter_setup:
        case engine::target_status::converter_failed:
            return std::string("can't convert the rate: ") + r.converter_reason;
        case engine::target_status::input_no_level:
            return "can't set the input level of " + what + ": " +
                   engine::level_problem(*r.input_level);
        case engine::target_status::no_snr:
            std::snprintf(text, sizeof text,
                          "can't find the Q for an SNR of %g dB: %s has no measurable SNR "
                          "(it is silent after the DC removal)",
                          *t.snr, what.c_str());
            return text;
        case engine::target_status::output_no_level:
            return "can't set the output level of " + what + ": " +
                   engine::level_problem(*r.output_level) + " in the output";
        case engine::target_status::snr_missed:
            std::snprintf(text, sizeof text,
                          "can't reach an SNR of %g dB for %s: %.3f dB at Q %g dB after %d "
                          "passes (the output clips: lower level= or input_level=)",
                          *t.snr, what.c_str(), *r.snr, r.found.q_db, r.passes);
            return text;
        case engine::target_status::level_missed:
            std::snprintf(text, sizeof text,
                          "can't reach a level of %g dBov for %s: %.3f dBov after %d passes "
                          "(the output clips: lower level=)",
                          *t.level, what.c_str(), r.output_level->dbov, r.passes);
            return text;
    }
    return "";
}

// What one signal's run found and measured, for its record.
struct run_facts {
    engine::target_result search;  // the settings the run used (found, or as given)
    engine::targets asked;
    bool resampled = false;
    std::optional<double> snr;
    std::optional<talverno::Level> input_level;
    std::optional<talverno::Level> output_level;
    std::uint64_t clipped = 0;
    std::uint64_t non_finite = 0;
    std::uint64_t nonfinite = 0;

    void measured(const engine::channel_path& path) {
        snr = path.snr();
        input_level = path.input_level();
        output_level = path.output_level();
        clipped = path.clipped();
        non_finite = path.non_finite();
        nonfinite = path.nonfinite();
    }
};

const char* encoding_text(engine::encoding e) {
    return e == engine::encoding::int16 ? "PCM_16" : "FLOAT";
}

py::object optional_float(const std::optional<double>& v) {
    return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// The record of a run, with the fields and names of the program's run report where they
// are the same facts.
py::dict record_of(const run_facts& f) {
    const engine::settings& s = f.search.found;
    py::dict d;
    d["q"] = s.mode == 'R' ? py::object(py::none())
                           : py::object(py::float_(static_cast<float>(s.q_db)));
    d["snr_target_db"] = optional_float(f.asked.snr);
    d["mode"] = std::string(1, s.mode);
    d["seed"] = s.seed;
    d["resampled"] = f.resampled;
    auto level = [&](const char* key, const char* activity,
                     const std::optional<talverno::Level>& l) {
        const bool ok = l && *l;
        d[key] = ok ? py::object(py::float_(l->dbov)) : py::object(py::none());
        d[activity] = ok ? py::object(py::float_(l->activity)) : py::object(py::none());
    };
    level("input_level_dbov", "input_activity", f.input_level);
    level("output_level_dbov", "output_activity", f.output_level);
    d["input_level_target_dbov"] = optional_float(f.asked.input_level);
    d["output_level_target_dbov"] = optional_float(f.asked.level);
    d["input_gain_db"] = optional_float(f.search.input_gain_db);
    d["output_gain_db"] = optional_float(f.search.output_gain_db);
    d["clipped"] = f.clipped;
    d["non_finite"] = f.non_finite;
    d["nonfinite_inputs"] = f.nonfinite;
    d["snr_db"] = optional_float(f.snr);
    d["snr_encoding"] = encoding_text(s.output_encoding);
    d["snr_measured_at"] = f.resampled ? "48000 Hz" : "output";
    d["passes"] = f.search.passes;
    return d;
}

// ---------------------------------------------------------------------------
// The functions

// The output encoding an array's dtype holds values in: int16 rounded, floats unrounded.
engine::encoding encoding_of(sample_type type) {
    return type == sample_type::s16 ? engine::encoding::int16 : engine::encoding::floating;
}

// x degraded as degrade() does; with targets, the Q and gains searched first. With record:
// (array, dict) with what the run found and measured; else the array.
py::object degrade(py::handle x, py::handle q, py::handle mode, py::handle seed, py::handle rate,
                   bool resample, py::handle threads_given, py::handle snr, py::handle input_level,
                   py::handle level, bool record) {
    const samples_view v = signal_view(x, "x");
    engine::settings s;
    s.mode = mode_value(mode, true);
    s.q_db = q.is_none() ? 0.0 : static_cast<double>(q_value(q));
    s.seed = seed_value(seed);
    const unsigned hz = rate_value(rate, "sample_rate");
    s.threads = threads_value(threads_given);
    s.channels = static_cast<unsigned>(v.channels);
    s.output_encoding = encoding_of(v.type);
    // int16 results are to_sample() of the values: the faster rounded path (the samples,
    // the measurements and the clipped count are the same either way).
    s.rounded16 = v.type == sample_type::s16;
    const engine::targets t = targets_value(snr, input_level, level);
    // A bad Q or thread count is named before the rate.
    make_path(s, q);
    if (hz != PROCESS_RATE) {
        if (!resample) {
            throw py::value_error("input is " + std::to_string(hz) +
                                  " Hz; 48000 Hz is needed (use resample=True)");
        }
        s.rate = hz;
    }
    run_facts f;
    f.asked = t;
    f.resampled = hz != PROCESS_RATE;
    f.search.found = s;
    if (any_target(t)) {
        if (v.channels == 0) {
            throw py::value_error("x has no channels: snr=, input_level= and level= measure it");
        }
        make_path(s, q);  // the converter's refusal
        interrupts checks;
        auto stop = [&] { return checks.stop(); };
        {
            py::gil_scoped_release unlocked;
            f.search = search_targets(v, s, t, stop);
        }
        checks.raise_if_stopped();
        if (f.search.status != engine::target_status::met) {
            throw py::value_error(target_failure(f.search, t, "x"));
        }
    }
    engine::settings run = f.search.found;
    run.measure_snr = record;
    run.measure_levels = record;
    engine::channel_path path = make_path(run, q);
    py::array y = run_path(v, path, true);
    if (!record) {
        return y;
    }
    f.measured(path);
    return py::make_tuple(y, record_of(f));
}

// One value as the encoding e holds it (16-bit scale), or as it is without one.
double held(double v, const std::optional<engine::encoding>& e) {
    bool clipped = false;
    return e ? engine::written_value(v, *e, clipped) : v;
}

// The encoding named as the run report names them, or none for None.
std::optional<engine::encoding> encoding_value(py::handle obj) {
    if (obj.is_none()) {
        return std::nullopt;
    }
    static const char* const names[] = {
        "PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE", "ULAW", "ALAW",
        "IMA_ADPCM", "MS_ADPCM", "GSM610", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II",
        "MPEG_LAYER_III"};
    if (py::isinstance<py::str>(obj)) {
        const std::string name = obj.cast<std::string>();
        for (const char* n : names) {
            if (name == n) {
                return engine::encoding_of_name(name);
            }
        }
    } else {
        throw py::type_error("encoding must be a str, the output_encoding of the run report "
                             "('PCM_16', 'PCM_24', 'FLOAT', ...), not " + type_name(obj));
    }
    throw py::value_error("encoding must be an output_encoding of the run report ('PCM_16', "
                          "'PCM_24', 'PCM_32', 'PCM_S8', 'PCM_U8', 'FLOAT', 'DOUBLE', a codec's "
                          "name), not " + py::repr(obj).cast<std::string>());
}

py::object measured_snr(py::handle x, py::handle y, py::handle mode_given, py::handle rate,
                        py::handle encoding_given) {
    const samples_view vx = signal_view(x, "x");
    const samples_view vy = signal_view(y, "y");
    if (!vx.array.attr("shape").equal(vy.array.attr("shape"))) {
        throw py::value_error("y must have the shape of x: x is " + shape_text(vx.array) +
                              ", y is " + shape_text(vy.array));
    }
    const char mode = mode_value(mode_given, true);
    const unsigned hz = rate.is_none() ? PROCESS_RATE : rate_value(rate, "sample_rate");
    const std::optional<engine::encoding> e = encoding_value(encoding_given);
    if (mode == 'R') {
        return py::none();  // the reference adds nothing: no SNR, as in mode S
    }
    engine::snr_meter meter(mode, static_cast<std::size_t>(vx.channels));
    interrupts checks;
    const char* failed = nullptr;
    {
        py::gil_scoped_release unlocked;
        const auto frames = static_cast<std::size_t>(vx.frames);
        const auto channels = static_cast<std::size_t>(vx.channels);
        if (hz == PROCESS_RATE) {
            constexpr std::size_t step = 4096;
            std::vector<double> bx(step);
            std::vector<double> by(step);
            for (py::ssize_t c = 0; c < vx.channels; ++c) {
                for (std::size_t at = 0; at < frames && !checks.stop(); at += step) {
                    const std::size_t n = std::min(step, frames - at);
                    const auto offset = static_cast<py::ssize_t>(at);
                    for (std::size_t i = 0; i < n; ++i) {
                        const auto k = offset + static_cast<py::ssize_t>(i);
                        bx[i] = scaled(vx.type, vx.channel(c) + k * vx.frame_stride);
                        by[i] = held(scaled(vy.type, vy.channel(c) + k * vy.frame_stride), e);
                    }
                    meter.add(static_cast<std::size_t>(c), bx.data(), by.data(), n);
                }
            }
        } else if (channels > 0) {
            // Both at 48 kHz, through the converter the channel path takes there.
            std::vector<double> ix(frames * channels);
            std::vector<double> iy(frames * channels);
            gather_frames(vx, 0, frames, ix.data());
            gather_frames(vy, 0, frames, iy.data());
            for (double& value : iy) {
                value = held(value, e);
            }
            const std::uint64_t total = audio::converted_frames(frames, hz, PROCESS_RATE);
            std::vector<double> up_x;
            std::vector<double> up_y;
            for (auto [from, to] : {std::pair{&ix, &up_x}, std::pair{&iy, &up_y}}) {
                audio::resampler up(hz, PROCESS_RATE, static_cast<unsigned>(channels));
                if (up.status() != audio::RESAMPLE_OK ||
                    up.process(from->data(), frames, *to) != audio::RESAMPLE_OK ||
                    up.finish(total, *to) != audio::RESAMPLE_OK) {
                    failed = up.status() == audio::RESAMPLE_ERR_LIBRARY
                                 ? up.library_reason()
                                 : audio::resample_strerror(up.status());
                    break;
                }
                from->clear();
                from->shrink_to_fit();
            }
            std::vector<double> cx(static_cast<std::size_t>(total));
            std::vector<double> cy(static_cast<std::size_t>(total));
            for (std::size_t c = 0; c < channels && failed == nullptr && !checks.stop(); ++c) {
                for (std::size_t i = 0; i < total; ++i) {
                    cx[i] = up_x[i * channels + c];
                    cy[i] = up_y[i * channels + c];
                }
                meter.add(c, cx.data(), cy.data(), cx.size());
            }
        }
    }
    checks.raise_if_stopped();
    if (failed != nullptr) {
        throw py::value_error(std::string("can't convert the rate: ") + failed);
    }
    const std::optional<double> snr = meter.value();
    if (!snr) {
        return py::none();
    }
    return py::float_(*snr);
}

// The active speech level (dBov) and activity of x, all channels pooled or one of them; None
// when there is no active speech (or the level is out of the meter's range).
py::object active_level(py::handle x, py::handle rate_given, py::handle channel_given) {
    const samples_view v = signal_view(x, "x");
    const unsigned hz = rate_value(rate_given, "sample_rate");
    int channel = TALVERNO_LEVEL_ALL;
    if (!channel_given.is_none()) {
        channel = static_cast<int>(integer_value(channel_given, "channel", 0,
                                                 std::max<py::ssize_t>(v.channels, 1) - 1));
    }
    const unsigned channels = static_cast<unsigned>(std::max<py::ssize_t>(v.channels, 1));
    std::optional<talverno::LevelMeter> meter;
    try {
        meter.emplace(hz, channels);
    } catch (const talverno::Error& e) {
        throw py::value_error(std::string("can't measure x: ") + e.what());
    }
    interrupts checks;
    bool finite = true;
    {
        py::gil_scoped_release unlocked;
        constexpr std::size_t step = 4096;
        std::vector<double> frames(step * channels);
        const auto total = static_cast<std::size_t>(v.frames);
        for (std::size_t at = 0; at < total && finite && !checks.stop(); at += step) {
            const std::size_t n = std::min(step, total - at);
            for (std::size_t i = 0; i < n; ++i) {
                const auto k = static_cast<py::ssize_t>(at + i);
                for (unsigned c = 0; c < channels; ++c) {
                    frames[i * channels + c] =
                        scaled(v.type, v.channel(static_cast<py::ssize_t>(c)) + k * v.frame_stride);
                }
            }
            finite = talverno_level_add_f64(meter->get(), frames.data(), n) == TALVERNO_OK;
        }
    }
    checks.raise_if_stopped();
    if (!finite) {
        throw py::value_error("x has a NaN or infinite value: the level is measured on finite "
                              "values only");
    }
    const talverno::Level r = meter->result(channel);
    if (!r) {
        return py::none();
    }
    return py::make_tuple(r.dbov, r.activity);
}

// ---------------------------------------------------------------------------
// Stream

class stream_object {
public:
    stream_object(py::handle q, py::handle mode, py::handle seed, py::handle channels,
                  py::handle threads, py::handle rate)
        : q_(q_value(q)), mode_(mode_value(mode)) {
        channels_ = static_cast<py::ssize_t>(integer_value(channels, "channels", 1, 1 << 20));
        seed_ = seed_value(seed);
        threads_ = threads_value(threads);
        const unsigned hz = rate_value(rate, "sample_rate");
        engine::settings s;
        s.q_db = q_;
        s.mode = mode_;
        s.seed = seed_;
        s.threads = threads_;
        s.channels = static_cast<unsigned>(channels_);
        s.hold = 0;  // each block's frames come back with it
        path_.emplace(make_path(s, q));
        if (hz != PROCESS_RATE) {
            throw py::value_error("a Stream takes 48000 Hz blocks, not " + std::to_string(hz) +
                                  " Hz; for another rate use degrade(..., resample=True)");
        }
        owner_ = ::getpid();
    }

    py::array process(py::handle block) {
        samples_view v;
        v.array = accepted_array(block, "block", v.type);
        const py::array& a = v.array;
        if (a.ndim() == 1 && channels_ == 1) {
            v.channels = 1;
            v.frames = a.shape(0);
            v.frame_stride = a.strides(0);
        } else if (a.ndim() == 2 && a.shape(0) == channels_) {
            v.channels = channels_;
            v.frames = a.shape(1);
            v.channel_stride = a.strides(0);
            v.frame_stride = a.strides(1);
        } else {
            const std::string n = std::to_string(channels_);
            throw py::value_error("block has shape " + shape_text(a) + "; this stream of " + n +
                                  (channels_ == 1
                                       ? " channel takes 1-D blocks (frames,) or (1, frames)"
                                       : " channels takes 2-D blocks (" + n + ", frames)"));
        }
        v.base = static_cast<const char*>(a.data());
        // A fork copies the stream but only the forking thread: a call another thread was
        // making then never ends in the child, and the stream's state is half way through it.
        const pid_t here = ::getpid();
        if (here != owner_.load()) {
            if (in_call_.load()) {
                throw std::runtime_error(
                    "this Stream was in a call on another thread when the process forked: its "
                    "state is incomplete here; create a new Stream in this process");
            }
            owner_ = here;
        }
        struct in_call {
            std::atomic<int>& n;
            explicit in_call(std::atomic<int>& c) : n(c) { ++n; }
            ~in_call() { --n; }
        } mark(in_call_);
        if (v.frames > 0) {
            used_ = true;
        }
        return run_path(v, *path_, false, &busy_);
    }

    double q() const { return q_; }
    std::string mode() const { return std::string(1, mode_); }
    std::uint32_t seed() const { return seed_; }
    py::ssize_t channels() const { return channels_; }
    int threads() const { return threads_; }
    bool used() const { return used_.load(); }

private:
    float q_;
    char mode_;
    std::uint32_t seed_ = 0;
    py::ssize_t channels_ = 1;
    int threads_ = 1;
    std::optional<engine::channel_path> path_;
    std::mutex busy_;  // one process call at a time
    std::atomic<bool> used_{false};
    std::atomic<pid_t> owner_{0};
    std::atomic<int> in_call_{0};  // calls begun and not ended
};

// ---------------------------------------------------------------------------
// Batches

// items (N, frames) or (N, channels, frames): item i is a signal of degrade's with q[i] and
// seed[i]; the items run on `workers` threads at once, the calling thread one of them.
// With targets (snr, input_level, level: None, or one value per item, NaN for none) each
// item's Q and gains are searched first, its SNR measured in the dtype's encoding; without
// them the SNR is measured rounded to 16 bits. Returns the outputs (a new array of x's shape
// and dtype) and, with measure, each item's record (record_of; None without measure).
py::tuple degrade_batch(py::handle x, py::handle q_items, py::handle mode_given,
                        py::handle seed_items, py::handle rate, bool resample,
                        py::handle threads_given, py::handle workers_given, bool measure,
                        py::handle snr_items, py::handle input_level_items,
                        py::handle level_items) {
    samples_view all;
    all.array = accepted_array(x, "x", all.type);
    const py::array& a = all.array;
    if (a.ndim() != 2 && a.ndim() != 3) {
        throw py::value_error("x must be 2-D (items, frames) or 3-D (items, channels, frames); "
                              "got shape " + shape_text(a));
    }
    const py::ssize_t items = a.shape(0);
    samples_view item;
    item.type = all.type;
    if (a.ndim() == 2) {
        item.channels = 1;
        item.frames = a.shape(1);
        item.frame_stride = a.strides(1);
    } else {
        item.channels = a.shape(1);
        item.frames = a.shape(2);
        item.channel_stride = a.strides(1);
        item.frame_stride = a.strides(2);
    }
    const auto qs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(q_items);
    const auto seeds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(seed_items);
    if (!qs || !seeds || qs.ndim() != 1 || seeds.ndim() != 1 || qs.shape(0) != items ||
        seeds.shape(0) != items) {
        throw std::logic_error("degrade_batch: q and seed must have one value per item");
    }
    // One value per item or None, NaN where an item has none.
    auto per_item = [&](py::handle given) -> std::vector<double> {
        if (given.is_none()) {
            return std::vector<double>(static_cast<std::size_t>(items),
                                       std::numeric_limits<double>::quiet_NaN());
        }
        const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!a || a.ndim() != 1 || a.shape(0) != items) {
            throw std::logic_error("degrade_batch: a target must have one value per item");
        }
        return std::vector<double>(a.data(), a.data() + items);
    };
    const std::vector<double> snr_of_item = per_item(snr_items);
    const std::vector<double> input_level_of_item = per_item(input_level_items);
    const std::vector<double> level_of_item = per_item(level_items);
    std::vector<engine::targets> wanted(static_cast<std::size_t>(items));
    bool targeted = false;
    for (py::ssize_t i = 0; i < items; ++i) {
        const auto k = static_cast<std::size_t>(i);
        auto value = [&](double v) { return v == v ? py::object(py::float_(v)) : py::object(py::none()); };
        try {
            wanted[k] = targets_value(value(snr_of_item[k]), value(input_level_of_item[k]),
                                      value(level_of_item[k]));
        } catch (const py::value_error& e) {
            throw py::value_error(std::string(e.what()) + " (item " + std::to_string(i) + ")");
        }
        targeted = targeted || any_target(wanted[k]);
    }
    engine::settings base;
    base.mode = mode_value(mode_given, true);
    base.threads = threads_value(threads_given);
    base.channels = static_cast<unsigned>(std::max<py::ssize_t>(item.channels, 1));
    base.measure_snr = measure;
    base.measure_levels = measure;
    // Measured, and targets met, in the encoding the items come back in, as degrade does.
    base.output_encoding = encoding_of(all.type);
    if (targeted && item.channels == 0) {
        throw py::value_error("x has no channels: snr=, input_level= and level= measure them");
    }
    // As degrade: the faster rounded path for int16 items.
    base.rounded16 = all.type == sample_type::s16;
    const unsigned hz = rate_value(rate, "sample_rate");
    const int workers = static_cast<int>(integer_value(workers_given, "workers", 1, 1024));
    // Every item's settings are checked first, so that a bad Q or seed raises before any
    // work: a path is set up for each Q value once. The items' paths are made as they run.
    std::vector<engine::settings> settings;
    settings.reserve(static_cast<std::size_t>(items));
    std::vector<double> checked_q;
    for (py::ssize_t i = 0; i < items; ++i) {
        engine::settings s = base;
        const py::float_ qi(qs.at(i));
        s.q_db = q_value(qi);
        const std::int64_t seed = seeds.at(i);
        if (seed < 0 || seed > SEED_MAX) {
            throw py::value_error("seed must be 0 ... 4294967295, not " + std::to_string(seed) +
                                  " (item " + std::to_string(i) + ")");
        }
        s.seed = static_cast<std::uint32_t>(seed);
        if (std::find(checked_q.begin(), checked_q.end(), s.q_db) == checked_q.end()) {
            make_path(s, qi);  // a bad Q is named before the rate
            checked_q.push_back(s.q_db);
        }
        if (hz != PROCESS_RATE) {
            if (!resample) {
                throw py::value_error("input is " + std::to_string(hz) +
                                      " Hz; 48000 Hz is needed (use resample=True)");
            }
            s.rate = hz;
        }
        settings.push_back(s);
    }
    if (hz != PROCESS_RATE && items > 0) {
        make_path(settings[0], py::float_(settings[0].q_db));  // the converter's refusal
    }
    std::vector<run_facts> facts(static_cast<std::size_t>(items));
    std::string converter_reason;
    std::string target_reason;  // the first item whose targets failed
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array out(dtype_of(all.type), shape);
    const auto in_base = static_cast<const char*>(a.data());
    char* out_base = static_cast<char*>(out.mutable_data());
    const std::size_t item_bytes = static_cast<std::size_t>(item.channels * item.frames) *
                                   static_cast<std::size_t>(out.itemsize());
    std::atomic<py::ssize_t> next{0};
    std::atomic<bool> stopping{false};
    std::atomic<py::ssize_t> failed{-1};
    interrupts checks;
    auto work = [&](bool caller) {
        for (py::ssize_t i; !stopping.load() && (i = next++) < items;) {
            samples_view v = item;
            v.base = in_base + i * a.strides(0);
            auto stop = [&] {
                if (caller && checks.stop()) {
                    stopping = true;
                }
                return stopping.load();
            };
            const auto k = static_cast<std::size_t>(i);
            run_facts& f = facts[k];
            f.asked = wanted[k];
            f.resampled = hz != PROCESS_RATE;
            f.search.found = settings[k];
            if (item.channels == 0) {
                continue;
            }
            try {
                if (any_target(wanted[k])) {
                    f.search = search_targets(v, settings[k], wanted[k], stop);
                    if (f.search.status != engine::target_status::met) {
                        const std::string why =
                            target_failure(f.search, wanted[k], "item " + std::to_string(i));
                        py::ssize_t none = -1;
                        if (!why.empty() && failed.compare_exchange_strong(none, i)) {
                            target_reason = why;
                        }
                        stopping = true;
                        continue;
                    }
                    f.search.found.measure_snr = measure;
                    f.search.found.measure_levels = measure;
                }
                engine::channel_path path(f.search.found);
                const run_end end =
                    run_frames(v, path, true, out_base + k * item_bytes, stop);
                if (end == run_end::converter_failed) {
                    py::ssize_t none = -1;
                    if (failed.compare_exchange_strong(none, i)) {
                        converter_reason = path.converter_reason();
                    }
                    stopping = true;
                }
                f.measured(path);
            } catch (...) {
                const std::lock_guard<std::mutex> held(failure_lock);
                if (!failure) {
                    failure = std::current_exception();
                }
                stopping = true;
            }
        }
    };
    {
        py::gil_scoped_release unlocked;
        std::vector<std::thread> helpers;
        try {
            for (int w = 1; w < workers && w < items; ++w) {
                helpers.emplace_back(work, false);
            }
        } catch (const std::system_error&) {
            // Fewer threads: the same outputs.
        }
        work(true);
        for (std::thread& t : helpers) {
            t.join();
        }
    }
    checks.raise_if_stopped();
    if (failure) {
        std::rethrow_exception(failure);  // memory or a thread that ran out
    }
    if (failed.load() >= 0) {
        throw py::value_error(target_reason.empty() ? "can't convert the rate: " + converter_reason
                                                    : target_reason);
    }
    py::list records;
    if (measure) {
        for (const run_facts& f : facts) {
            records.append(record_of(f));
        }
    }
    return py::make_tuple(out, measure ? py::object(records) : py::object(py::none()));
}

// ---------------------------------------------------------------------------
// Files: a batch row's run, and manifests

// The row of the program's batch run: input into output (written beside it and renamed over
// it when complete), with the options of its command line. Returns the report line (JSON)
// the run report would get for it; failures are in its status.
std::string process_file(const std::string& input, const std::string& output,
                         const std::string& q_text, py::handle mode, py::handle seed,
                         py::handle rate, bool resample, const std::string& format,
                         py::handle threads, long row, const std::string& snr_text,
                         py::handle input_level, py::handle level) {
    talverno::batch_row r;
    r.row = row;
    r.input = input;
    r.output = output;
    r.mode = mode_value(mode, true);
    // A row has a Q, or an SNR in its place; the reference has neither.
    if (!snr_text.empty()) {
        if (!talverno::is_decimal_number(snr_text)) {
            throw py::value_error("snr must be a decimal number (dB), not '" + snr_text + "'");
        }
        r.snr_text = snr_text;
    } else if (r.mode != 'R' || !q_text.empty()) {
        if (!talverno::is_decimal_number(q_text)) {
            throw py::value_error("q must be a decimal number (Q in dB), not '" + q_text + "'");
        }
        r.q_text = q_text;
    }
    r.seed = seed_value(seed);
    talverno::job options;
    options.input_level =
        target_value(input_level, "input_level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST);
    options.level = target_value(level, "level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST);
    options.rate = rate_value(rate, "rate");
    options.resample = resample;
    options.threads = threads_value(threads);
    if (!format.empty()) {
        if (talverno::audio::find_format(format) == nullptr) {
            throw py::value_error("unknown format: '" + format + "'");
        }
        options.format = format;
    }
    talverno::run_record rec;
    interrupts irq;
    {
        py::gil_scoped_release unlocked;
        std::FILE* quiet = std::fopen("/dev/null", "w");
        if (quiet == nullptr) {
            throw std::runtime_error("can't open /dev/null");
        }
        // An interrupt (Ctrl-C) stops the row within CHECK_EVERY; its partial file goes.
        talverno::partial_files partials;
        talverno::run_row_atomically(r, options, true, quiet, partials, rec,
                                     [&irq] { return irq.stop(); });
        std::fclose(quiet);
    }
    irq.raise_if_stopped();
    return talverno::report_line(rec);
}

// The rows of a manifest as the batch run reads them: (row, input, output, q text, snr text,
// mode, seed) each (the texts "" where the row has none), and the problems of the manifest and
// between its rows; path, when not empty, is the manifest's file, which no row may write.
py::tuple parse_manifest(const std::string& text, py::handle default_seed,
                         const std::string& path) {
    talverno::manifest_result m = talverno::parse_manifest(text, seed_value(default_seed));
    if (m.problems.empty()) {
        m.problems = talverno::check_rows(m.rows, {path, {}});
    }
    py::list rows;
    for (const talverno::batch_row& r : m.rows) {
        rows.append(py::make_tuple(r.row, r.input, r.output, r.q_text, r.snr_text,
                                   std::string(1, r.mode), r.seed));
    }
    py::list problems;
    for (const std::string& p : m.problems) {
        problems.append(p);
    }
    return py::make_tuple(rows, problems);
}

}  // namespace

PYBIND11_MODULE(_talverno, m) {
    m.doc() = "The compiled part of the talverno package: import talverno instead.";
    m.attr("__version__") = talverno_version();
    m.attr("MAX_THREADS") = TALVERNO_MAX_THREADS;
    main_thread = py::module_::import("threading")
                      .attr("main_thread")()
                      .attr("ident")
                      .cast<unsigned long>();

    m.def("degrade", &degrade,
          "degrade(x, q, mode, seed, sample_rate, resample, threads, snr, input_level, level, "
          "record)");
    m.def("measured_snr", &measured_snr, "measured_snr(x, y, mode, sample_rate, encoding)");
    m.def("active_level", &active_level, "active_level(x, sample_rate, channel)");
    m.def("degrade_batch", &degrade_batch,
          "degrade_batch(x, q, mode, seed, sample_rate, resample, threads, workers, measure, "
          "snr, input_level, level)");
    m.def("process_file", &process_file,
          "process_file(input, output, q_text, mode, seed, rate, resample, format, threads, row, "
          "snr_text, input_level, level)");
    m.def("parse_manifest", &parse_manifest, "parse_manifest(text, default_seed, path)",
          py::arg("text"), py::arg("default_seed"), py::arg("path") = std::string());
    m.def("remove_dead_partials", [](const std::vector<std::string>& outputs) {
        py::gil_scoped_release unlocked;
        return talverno::remove_dead_partials(outputs);
    }, "remove_dead_partials(outputs): removes the partial files of killed runs beside them");
    m.def("channel_seed", [](std::uint32_t seed, unsigned channel) {
        return engine::channel_seed(seed, channel);
    }, "channel_seed(seed, channel): the seed channel `channel` of a row with `seed` uses");

    py::class_<stream_object>(m, "Stream")
        .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle, py::handle>())
        .def("process", &stream_object::process)
        .def_property_readonly("q", &stream_object::q)
        .def_property_readonly("mode", &stream_object::mode)
        .def_property_readonly("seed", &stream_object::seed)
        .def_property_readonly("channels", &stream_object::channels)
        .def_property_readonly("threads", &stream_object::threads)
        .def_property_readonly("used", &stream_object::used);
}

// The engine's channel path on arrays: values gathered in 16-bit scale, run in blocks,
// written back in the array's dtype.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "python/arguments.h"

namespace talverno::python {

// The engine's path for these settings; its errors as Python exceptions (q_given names Q).
// A path needs a channel: for none, one is set up all the same, so that a bad Q still raises.
engine::channel_path make_path(engine::settings s, py::handle q_given);

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One value of an array in 16-bit scale: int16 as it is, floats times 32768.
double scaled(sample_type type, const char* p);

// Frames [at, at + n) of v, interleaved, in 16-bit scale, into out.
void gather_frames(const samples_view& v, std::size_t at, std::size_t n, double* out);

// Writes interleaved frames (16-bit scale) into rows of a C-contiguous (channels, frames)
// array at frame `at`: int16 rounded and saturated as the program writes, floats scaled back
// to full scale 1.0.

void scatter_frames(const double* in, std::size_t n, std::size_t channels, sample_type type,
                    char* base, std::size_t row_frames, std::size_t at);

py::dtype dtype_of(sample_type type);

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

void raise_converter_failed(const engine::channel_path& path);

// A new C-contiguous array of v's shape and dtype: v through the path, with the interpreter
// lock released; Ctrl-C ends it between blocks.

py::array run_path(const samples_view& v, engine::channel_path& path, bool finish,
                   std::mutex* busy = nullptr);

}  // namespace talverno::python

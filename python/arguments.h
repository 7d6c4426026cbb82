// Arguments of the module's functions: arrays as channels x frames, and the checked
// values of Q, mode, seed, rate, threads, targets and encodings.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/targets.h"
#include "talverno/talverno.h"

namespace talverno::python {

namespace py = pybind11;
namespace engine = talverno::engine;
namespace audio = talverno::audio;

constexpr double FULL_SCALE = 32768.0;  // float samples: 1.0 is this in 16-bit scale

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

std::string type_name(py::handle obj);
std::string shape_text(const py::array& a);

// x as an array of an accepted dtype in native byte order; anything else raises TypeError.
py::array accepted_array(py::handle obj, const char* name, sample_type& type);

// A whole signal: 1-D (frames,) or 2-D (channels, frames).
samples_view signal_view(py::handle obj, const char* name);

// Q in dB, rounded to single precision as the program holds it.
float q_value(py::handle obj);

// The mode letter, upper case; with reference, 'R' (the input after the DC removal alone) too.
char mode_value(py::handle obj, bool reference = false);

// An integer argument (anything with __index__), in [low, high].
long long integer_value(py::handle obj, const char* name, long long low, long long high);

constexpr long long SEED_MAX = 0xFFFFFFFFLL;

std::uint32_t seed_value(py::handle obj);
unsigned rate_value(py::handle obj, const char* name);
int threads_value(py::handle obj);

// A rate other than the processing rate needs resample: ValueError without it.
void require_resample(unsigned hz, bool resample);

// A target in [low, high] (dB or dBov), or none for None.
std::optional<double> target_value(py::handle obj, const char* name, double low, double high);
engine::targets targets_value(py::handle snr, py::handle input_level, py::handle level);
bool any_target(const engine::targets& t);

// The output encoding an array's dtype holds values in: int16 rounded, floats unrounded.
engine::encoding encoding_of(sample_type type);

// The encoding named as the run report names them, or none for None.
std::optional<engine::encoding> encoding_value(py::handle obj);

}  // namespace talverno::python

#include "python/path.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "mnru/samples.h"
#include "python/interrupts.h"

namespace talverno::python {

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

namespace {

// n values of one channel from in (frame_stride bytes apart), in 16-bit scale, every
// channels-th value of out: the dtype fixed, no branch in the loop.
template <class T>
void gather_channel(const char* in, py::ssize_t frame_stride, std::size_t n, double scale,
                    std::size_t channels, double* out) {
    if (frame_stride == static_cast<py::ssize_t>(sizeof(T)) && channels == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<double>(load<T>(in + i * sizeof(T))) * scale;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i * channels] =
            static_cast<double>(load<T>(in + static_cast<py::ssize_t>(i) * frame_stride)) * scale;
    }
}

}  // namespace

// Frames [at, at + n) of v, interleaved, in 16-bit scale, into out.
void gather_frames(const samples_view& v, std::size_t at, std::size_t n, double* out) {
    const auto channels = static_cast<std::size_t>(v.channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const char* in = v.channel(static_cast<py::ssize_t>(c)) +
                         static_cast<py::ssize_t>(at) * v.frame_stride;
        // As scaled() has it: int16 as it is (times 1, exact), floats times 32768.
        switch (v.type) {
            case sample_type::s16:
                gather_channel<std::int16_t>(in, v.frame_stride, n, 1.0, channels, out + c);
                break;
            case sample_type::f32:
                gather_channel<float>(in, v.frame_stride, n, FULL_SCALE, channels, out + c);
                break;
            case sample_type::f64:
                gather_channel<double>(in, v.frame_stride, n, FULL_SCALE, channels, out + c);
                break;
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

void raise_converter_failed(const engine::channel_path& path) {
    throw py::value_error(std::string("can't convert the rate: ") + path.converter_reason());
}

// A new C-contiguous array of v's shape and dtype: v through the path, with the interpreter
// lock released; Ctrl-C ends it between blocks.
py::array run_path(const samples_view& v, engine::channel_path& path, bool finish,
                   std::mutex* busy) {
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

}  // namespace talverno::python

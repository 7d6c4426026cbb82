// The talverno Python module: NumPy arrays through the streams of talverno.h,
// with the interpreter lock released while they run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "mnru/stream.h"
#include "talverno/talverno.h"

namespace py = pybind11;
namespace engine = talverno::engine;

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
    const char* channel(py::ssize_t c) const {
        return static_cast<const char*>(array.data()) + c * channel_stride;
    }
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

char mode_value(py::handle obj) {
    if (!py::isinstance<py::str>(obj)) {
        throw py::type_error("mode must be a str, 'M', 'N' or 'S', not " + type_name(obj));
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
            default:
                break;
        }
    }
    throw py::value_error("mode must be 'M', 'N' or 'S' (either case), not " +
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

std::uint32_t seed_value(py::handle obj, py::ssize_t channels) {
    const long long seed = integer_value(obj, "seed", 0, SEED_MAX);
    // Channel c uses seed + c: every channel's seed must exist.
    if (channels > 1 && seed > SEED_MAX - (channels - 1)) {
        throw py::value_error("seed + channel must stay below 2**32: seed " + std::to_string(seed) +
                              " with " + std::to_string(channels) + " channels");
    }
    return static_cast<std::uint32_t>(seed);
}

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

// A new C-contiguous array of v's shape and dtype: v through the path, with the interpreter
// lock released. finish: the whole signal (the path's tail included); otherwise one block of a
// stream, whose path gives back as many frames as it is given.
py::array run_path(const samples_view& v, engine::channel_path& path, bool finish,
                   std::mutex* busy = nullptr) {
    std::vector<py::ssize_t> shape(v.array.shape(), v.array.shape() + v.array.ndim());
    py::array out(dtype_of(v.type), shape);
    if (v.channels == 0) {
        return out;
    }
    const auto channels = static_cast<std::size_t>(v.channels);
    const auto frames = static_cast<std::size_t>(v.frames);
    char* base = static_cast<char*>(out.mutable_data());
    bool ok = true;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock;
        if (busy != nullptr) {
            lock = std::unique_lock<std::mutex>(*busy);
        }
        const std::size_t step = std::max<std::size_t>(1, CALL_VALUES / channels);
        std::vector<double> block(std::min(step, frames) * channels);
        std::vector<double> degraded;
        std::size_t written = 0;
        auto store = [&]() {
            const std::size_t n = std::min(degraded.size() / channels, frames - written);
            scatter_frames(degraded.data(), n, channels, v.type, base, frames, written);
            written += n;
            degraded.clear();
        };
        for (std::size_t at = 0; ok && at < frames; at += step) {
            const std::size_t n = std::min(step, frames - at);
            gather_frames(v, at, n, block.data());
            ok = path.process(block.data(), n, degraded);
            store();
        }
        if (ok && finish) {
            ok = path.finish(degraded);
            store();
        }
    }
    if (!ok) {
        throw py::value_error(std::string("can't convert the rate: ") + path.converter_reason());
    }
    return out;
}

// ---------------------------------------------------------------------------
// The functions

py::array degrade(py::handle x, py::handle q, py::handle mode, py::handle seed, py::handle rate,
                  bool resample, py::handle threads_given) {
    const samples_view v = signal_view(x, "x");
    engine::settings s;
    s.q_db = q_value(q);
    s.mode = mode_value(mode);
    s.seed = seed_value(seed, v.channels);
    const long long hz = integer_value(rate, "rate", engine::MIN_RATE, engine::MAX_RATE);
    s.threads = threads_value(threads_given);
    s.channels = static_cast<unsigned>(v.channels);
    // int16 results are to_sample() of the values: the faster rounded path.
    s.rounded16 = v.type == sample_type::s16;
    // A bad Q or thread count is named before the rate.
    make_path(s, q);
    if (hz != PROCESS_RATE) {
        if (!resample) {
            throw py::value_error("input is " + std::to_string(hz) +
                                  " Hz; 48000 Hz is needed (use resample=True)");
        }
        s.rate = static_cast<unsigned>(hz);
    }
    engine::channel_path path = make_path(s, q);
    return run_path(v, path, true);
}

py::object measured_snr(py::handle x, py::handle y, py::handle mode) {
    const samples_view vx = signal_view(x, "x");
    const samples_view vy = signal_view(y, "y");
    if (!vx.array.attr("shape").equal(vy.array.attr("shape"))) {
        throw py::value_error("y must have the shape of x: x is " + shape_text(vx.array) +
                              ", y is " + shape_text(vy.array));
    }
    engine::snr_meter meter(mode_value(mode), static_cast<std::size_t>(vx.channels));
    {
        py::gil_scoped_release unlocked;
        constexpr std::size_t step = 4096;
        std::vector<double> bx(step);
        std::vector<double> by(step);
        const auto frames = static_cast<std::size_t>(vx.frames);
        for (py::ssize_t c = 0; c < vx.channels; ++c) {
            for (std::size_t at = 0; at < frames; at += step) {
                const std::size_t n = std::min(step, frames - at);
                const auto offset = static_cast<py::ssize_t>(at);
                for (std::size_t i = 0; i < n; ++i) {
                    const auto k = offset + static_cast<py::ssize_t>(i);
                    bx[i] = scaled(vx.type, vx.channel(c) + k * vx.frame_stride);
                    by[i] = scaled(vy.type, vy.channel(c) + k * vy.frame_stride);
                }
                meter.add(static_cast<std::size_t>(c), bx.data(), by.data(), n);
            }
        }
    }
    const std::optional<double> snr = meter.value();
    if (!snr) {
        return py::none();
    }
    return py::float_(*snr);
}

// ---------------------------------------------------------------------------
// Stream

class stream_object {
public:
    stream_object(py::handle q, py::handle mode, py::handle seed, py::handle channels,
                  py::handle threads)
        : q_(q_value(q)), mode_(mode_value(mode)) {
        channels_ = static_cast<py::ssize_t>(integer_value(channels, "channels", 1, 1 << 20));
        seed_ = seed_value(seed, channels_);
        threads_ = threads_value(threads);
        engine::settings s;
        s.q_db = q_;
        s.mode = mode_;
        s.seed = seed_;
        s.threads = threads_;
        s.channels = static_cast<unsigned>(channels_);
        s.hold = 0;  // each block's frames come back with it
        path_.emplace(make_path(s, q));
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
        return run_path(v, *path_, false, &busy_);
    }

    double q() const { return q_; }
    std::string mode() const { return std::string(1, mode_); }
    std::uint32_t seed() const { return seed_; }
    py::ssize_t channels() const { return channels_; }
    int threads() const { return threads_; }

private:
    float q_;
    char mode_;
    std::uint32_t seed_ = 0;
    py::ssize_t channels_ = 1;
    int threads_ = 1;
    std::optional<engine::channel_path> path_;
    std::mutex busy_;  // one process call at a time
};
// ---------------------------------------------------------------------------
// Documentation. Each text starts with the signature in the form Python's inspect reads.

const char* const DEGRADE_DOC =
    R"doc(degrade(x, q, mode='M', seed=0, rate=48000, resample=False, threads=1)
--

Degrade speech with speech-shaped modulated noise at the level q (dB).

Returns a new C-contiguous array of the shape and dtype of x; x is never changed. For int16
samples the result is bit for bit the talverno program's output file for the same samples,
Q and mode (seed 0 is the program's noise).

Parameters
----------
x : array_like, 1-D or 2-D
    The speech. 1-D: one channel, shape (frames,). 2-D: shape (channels, frames), the layout
    most Python audio libraries use; a 2-D array with more rows than columns looks like
    (frames, channels) and is refused with ValueError (pass x.T). Views, slices and other
    non-contiguous arrays are fine. Other dimensions raise ValueError.
    dtype int16: 16-bit samples; the output is rounded half away from zero and saturated to
    -32768 ... 32767, as the program writes it.
    dtype float32 or float64: full scale 1.0 (an int16 sample s is s / 32768); processed in
    16-bit scale (x 32768) without rounding or clipping; the output has the same dtype and
    may go beyond +-1.0. A NaN or infinity spoils the rest of its channel (the DC removal
    is recursive).
    Any other dtype raises TypeError; convert first, e.g. x.astype(numpy.float32).
    Non-native byte order is accepted; the result is in native byte order.
q : float
    The noise level Q in dB: the noise gain is 3.0287 * 10**(-Q/20), so a higher Q means less
    noise. Rounded to single precision, as the program holds it. ValueError if Q or its gain
    is not finite (e.g. q = -7000); TypeError if q is not a real number.
mode : {'M', 'N', 'S'}, default 'M'
    'M': the DC-removed input times (1 + shaped noise), speech with modulated noise;
    'N': the DC-removed input times the shaped noise, the modulated noise alone;
    'S': the input unchanged (a copy). Lower case works too; anything else: ValueError.
seed : int, default 0
    The noise realisation, 0 ... 2**32 - 1; channel c uses seed + c, which must stay below
    2**32 (ValueError). Seed 0 is the program's noise. The same arguments always give the
    same output.
rate : int, default 48000
    The sampling rate of x in Hz. The processor works at 48000 Hz: any other rate needs
    resample=True, else ValueError.
resample : bool, default False
    For a rate other than 48000: convert x to 48000 Hz, degrade, and convert back to `rate`
    (libsoxr, very high quality, linear phase, all channels in one converter), keeping the
    frame count and the time alignment; int16 results are rounded after the way back, and
    in mode 'S' the result is the round trip of x. At 48000 Hz nothing is converted.
threads : int, default 1
    The threads each channel's stream may use, 1 ... 64 (ValueError outside). Helper
    threads compute the noise ahead while the calling thread combines: the result is the
    same for any count. They pay for long signals (tens of thousands of frames and more);
    for many short arrays, degrade them on several Python threads instead.

Returns
-------
numpy.ndarray
    A new array, same shape and dtype as x (native byte order).

Raises
------
TypeError
    x has a dtype other than int16, float32, float64; q, mode, seed or rate has the
    wrong type.
ValueError
    x is not 1-D or 2-D (channels, frames); Q out of range; mode not M, N or S; seed out of
    range; rate not positive, or not 48000 without resample=True; the rate conversion
    refused the rate.

Notes
-----
Every channel starts from the processor's initial state, so degrade(x, ...) equals the
blocks of Stream(q, mode, seed, channels).process over x, however x is cut. The call
releases the interpreter lock while it runs; the channels of one call run one after the
other on the calling thread.

Examples
--------
>>> import numpy as np, talverno
>>> x = (np.sin(np.arange(48000) * 0.05) * 8000).astype(np.int16)
>>> y = talverno.degrade(x, 20.0)
>>> y.dtype, y.shape
(dtype('int16'), (48000,))
>>> stereo = np.stack([x, x]) / 32768.0            # (channels, frames), float64
>>> talverno.degrade(stereo, 20.0, seed=7).shape
(2, 48000)
)doc";

const char* const SNR_DOC = R"doc(measured_snr(x, y, mode='M')
--

The measured SNR in dB of y, the output of degrade (or of a Stream) for the input x.

The ratio of the DC-removed input's energy to the energy of what was added:
    mode 'M': 10 log10(sum x'**2 / sum (y - x')**2)
    mode 'N': 10 log10(sum x'**2 / sum y**2)
over the whole signal and all channels, where x' is x after the processor's DC removal
(d = x - x_prev + 0.985 d_prev, per channel from zero state), in 16-bit scale: int16 values
as they are, float values times 32768. It is computed on the values given, so pass the output
as it was written (the int16 result is already rounded and saturated). The definition is at
48000 Hz: on arrays at another rate (degrade with resample=True) the result also counts
what the round trip through 48000 Hz changed.

Parameters
----------
x : array_like
    The input, 1-D (frames,) or 2-D (channels, frames); dtype int16, float32 or float64.
y : array_like
    The output for x with the mode given: the same shape as x (ValueError otherwise); its
    dtype may differ from x's, each is scaled by its own dtype.
mode : {'M', 'N', 'S'}, default 'M'
    The mode y was made with.

Returns
-------
float or None
    The SNR in dB; +inf if nothing was added; None in mode 'S' or when the DC-removed input
    is silent (all zero).

Raises
------
TypeError, ValueError
    As degrade does for x, y and mode.
)doc";

const char* const STREAM_DOC =
    R"doc(A degrading stream: the same processing as degrade, fed block by block.

The output of the blocks, put together, equals degrade(x, q, mode, seed) of the whole signal
for any block lengths (0 included), bit for bit. Each Stream holds its own state; any number
work independently, on any threads. Calls to one Stream from several threads are taken one
at a time (the order is then up to the threads).

Parameters
----------
q, mode, seed :
    As for degrade: Q in dB (rounded to single precision), 'M', 'N' or 'S', and the seed of
    channel 0 (channel c uses seed + c).
channels : int, default 1
    The number of channels, 1 ... 1048576. A one-channel stream takes 1-D blocks (frames,) or
    (1, frames); a stream of n channels takes 2-D blocks (n, frames).
threads : int, default 1
    As for degrade: the threads each channel's stream may use, 1 ... 64. Blocks of tens of
    thousands of frames or more let them help.

Attributes
----------
q : float
    Q in dB as held, rounded to single precision.
mode : str
    'M', 'N' or 'S'.
seed : int
    The seed of channel 0.
channels : int
    The number of channels.
threads : int
    The threads each channel's stream may use.

Raises
------
TypeError, ValueError
    As degrade does for q, mode and seed; ValueError for a channel count out of range.
)doc";

const char* const INIT_DOC = R"doc(__init__(self, q, mode='M', seed=0, channels=1, threads=1)
--

Creates the stream; see help(talverno.Stream).
)doc";

const char* const PROCESS_DOC = R"doc(process(self, block, /)
--

Degrade the next block; returns a new array of its shape and dtype.

block is 1-D (frames,) or (1, frames) for a one-channel stream, (channels, frames) for more;
dtype int16, float32 or float64, with the meaning they have for degrade (the dtype may change
from block to block). Any length, 0 included; the block itself is never changed. Raises
TypeError for another dtype and ValueError for another shape.
)doc";

}  // namespace

PYBIND11_MODULE(_talverno, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The compiled part of the talverno package: import talverno instead.";
    m.attr("__version__") = talverno_version();

    m.def("degrade", &degrade, DEGRADE_DOC, py::arg("x"), py::arg("q"), py::arg("mode") = "M",
          py::arg("seed") = 0, py::arg("rate") = PROCESS_RATE, py::arg("resample") = false,
          py::arg("threads") = 1);
    m.def("measured_snr", &measured_snr, SNR_DOC, py::arg("x"), py::arg("y"),
          py::arg("mode") = "M");

    py::class_<stream_object>(m, "Stream", STREAM_DOC)
        .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle>(), INIT_DOC,
             py::arg("q"), py::arg("mode") = "M", py::arg("seed") = 0, py::arg("channels") = 1,
             py::arg("threads") = 1)
        .def("process", &stream_object::process, PROCESS_DOC, py::arg("block"))
        .def_property_readonly("q", &stream_object::q, "Q in dB as held (single precision).")
        .def_property_readonly("mode", &stream_object::mode, "The mode: 'M', 'N' or 'S'.")
        .def_property_readonly("seed", &stream_object::seed, "The seed of channel 0.")
        .def_property_readonly("channels", &stream_object::channels, "The number of channels.")
        .def_property_readonly("threads", &stream_object::threads,
                               "The threads each channel's stream may use.")
        .def("__repr__", [](const stream_object& s) {
            return "talverno.Stream(q=" + py::repr(py::float_(s.q())).cast<std::string>() +
                   ", mode='" + s.mode() + "', seed=" + std::to_string(s.seed()) +
                   ", channels=" + std::to_string(s.channels()) + ")";
        });
}

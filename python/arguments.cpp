/*
 * Turns Python arguments into checked C++ values and raises Python exceptions with readable texts:
 * TypeError for a wrong kind of object or dtype, ValueError for a bad shape, range or name. Arrays
 * go through accepted_array() into signal_view(), which describes their memory by strides instead
 * of copying it into a fixed layout. Seed, rate and thread count share integer_value(), and the
 * three targets share target_value(). The functions keep no state between calls but work on Python
 * objects, so the caller must hold the GIL.
 */
#include "python/arguments.h"

#include <Python.h>

#include "driver/options.h"

namespace talverno::python {

// The bare class name without its module, for error texts: a list gives "list".
std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string shape_text(const py::array& a) {
    return py::str(a.attr("shape")).cast<std::string>();
}

// x as an array of an accepted dtype in native byte order; anything else raises TypeError.
py::array accepted_array(py::handle obj, const char* name, sample_type& type) {
    // An object that is already an array comes back without a copy, so the view may share the
    // caller's memory. Other objects are converted by numpy's rules: a list of Python floats
    // becomes float64 and is accepted, a list of strings is refused below.
    py::array a = py::module_::import("numpy").attr("asarray")(obj);
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    // Kind and size say nothing about byte order, so a big-endian int16 array passes here too and
    // is converted further down. Unsigned integers and half precision match no branch.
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
        // Makes a converted copy with the same values in the machine's byte order, as readers of
        // the view take the bytes as they lie. The type set above stays right.
        a = a.attr("astype")(a.attr("dtype").attr("newbyteorder")("="));
    }
    return a;
}

// A whole signal: 1-D (frames,) or 2-D (channels, frames).
samples_view signal_view(py::handle obj, const char* name) {
    samples_view v;
    // The view keeps its own reference to the array, which may be a fresh conversion with no other
    // owner; base is valid only as long as that reference lives.
    v.array = accepted_array(obj, name, v.type);
    const py::array& a = v.array;
    if (a.ndim() == 1) {
        v.channels = 1;
        v.frames = a.shape(0);
        // Strides are in bytes and need not equal the sample size: every second sample of a
        // float32 array has stride 8, and a reversed array a negative one. The channel stride can
        // stay 0, since channel 0 is the only one.
        v.frame_stride = a.strides(0);
    } else if (a.ndim() == 2) {
        v.channels = a.shape(0);
        v.frames = a.shape(1);
        v.channel_stride = a.strides(0);
        v.frame_stride = a.strides(1);
        if (v.channels == 0) {
            throw py::value_error(std::string(name) +
                                  " must be 1-D (frames,) or 2-D (channels, frames) with at least "
                                  "one channel; got shape " +
                                  shape_text(a));
        }
        // Catches a transposed signal: shape (48000, 2) would mean 48000 channels of 2 frames. An
        // empty signal such as (2, 0) and a square one pass.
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
    // -1.0 is both a legal Q and the error return of PyFloat_AsDouble, so only a pending exception
    // tells them apart. It is cleared before the throw, so that the clearer text replaces it.
    if (q == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::type_error("q must be a real number (Q in dB), not " + type_name(obj));
    }
    return static_cast<float>(q);
}

// The mode letter, upper case; with reference, 'R' (the input after the DC removal alone) too.
char mode_value(py::handle obj, bool reference) {
    const char* letters = reference ? "'M', 'N', 'S' or 'R'" : "'M', 'N' or 'S'";
    if (!py::isinstance<py::str>(obj)) {
        throw py::type_error(std::string("mode must be a str, ") + letters + ", not " +
                             type_name(obj));
    }
    const std::string m = obj.cast<std::string>();
    // The size counts UTF-8 bytes, so an empty string, a longer word and a single non-ASCII letter
    // all end in the ValueError below.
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
                // Without reference, R leaves the switch and is refused like an unknown letter,
                // with a text that does not list it.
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
    // Takes ints, numpy integers and bools (True is 1) but refuses floats, even 3.0. The result is
    // a new reference, released before the range check can throw.
    PyObject* index = PyNumber_Index(obj.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(obj));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // For an integer beyond long long, v is -1 and only overflow shows it, so both must be tested.
    // The message prints the original object, not v.
    if (overflow != 0 || v < low || v > high) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(low) + " ... " +
                              std::to_string(high) + ", not " + py::repr(obj).cast<std::string>());
    }
    return v;
}


// The upper limit 4294967295 is the largest 32-bit value, so the cast loses nothing.
std::uint32_t seed_value(py::handle obj) {
    return static_cast<std::uint32_t>(integer_value(obj, "seed", 0, SEED_MAX));
}

unsigned rate_value(py::handle obj, const char* name) {
    return static_cast<unsigned>(integer_value(obj, name, engine::MIN_RATE, engine::MAX_RATE));
}

int threads_value(py::handle obj) {
    return static_cast<int>(integer_value(obj, "threads", 1, TALVERNO_MAX_THREADS));
}

// 48000 Hz passes whatever resample says; 44100 Hz passes only with resample set.
void require_resample(unsigned hz, bool resample) {
    if (hz != engine::PROCESSING_RATE && !resample) {
        throw py::value_error("input is " + std::to_string(hz) +
                              " Hz; 48000 Hz is needed (use resample=True)");
    }
}

// A target in [low, high] (dB or dBov), or none for None.
std::optional<double> target_value(py::handle obj, const char* name, double low, double high) {
    if (obj.is_none()) {
        return std::nullopt;
    }
    // Bools are refused by name because PyFloat_AsDouble would take True as 1.0.
    if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
        py::isinstance<py::bool_>(obj)) {
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(v >= low && v <= high)) {
        char text[160];
        // snprintf cuts the text to the buffer, so a long repr cannot overrun it.
        std::snprintf(text, sizeof text, "%s must be %g ... %g, not %s", name, low, high,
                      py::repr(obj).cast<std::string>().c_str());
        throw py::value_error(text);
    }
    return v;
}

// The initialisers follow the order of the struct's members, not that of the parameters. All three
// have the same type, so a swap would compile unnoticed. They are evaluated left to right: with
// several bad targets, input_level is reported first.
engine::targets targets_value(py::handle snr, py::handle input_level, py::handle level) {
    return engine::targets{
        target_value(input_level, "input_level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST),
        target_value(level, "level", talverno::LEVEL_LOWEST, talverno::LEVEL_HIGHEST),
        target_value(snr, "snr", talverno::SNR_LOWEST, talverno::SNR_HIGHEST)};
}

// Tests whether a target is present, not its value: a target of 0 dB counts.
bool any_target(const engine::targets& t) {
    return t.input_level || t.level || t.snr;
}

// The output encoding an array's dtype holds values in: int16 rounded, floats unrounded.
engine::encoding encoding_of(sample_type type) {
    return type == sample_type::s16 ? engine::encoding::int16 : engine::encoding::floating;
}

// The encoding named as the run report names them, or none for None.
std::optional<engine::encoding> encoding_value(py::handle obj) {
    if (obj.is_none()) {
        return std::nullopt;
    }
    // Only these exact, case-sensitive names reach encoding_of_name(); "pcm_16" is refused. A
    // further encoding has to be added here before Python callers can name it.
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

}  // namespace talverno::python

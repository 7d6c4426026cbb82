// The talverno Python module: NumPy arrays through the streams of talverno.h,
// with the interpreter lock released while they run. This file binds the functions
// (functions.h) and the Stream class (stream.h).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "audio/resampling.h"
#include "engine/engine.h"
#include "python/functions.h"
#include "python/interrupts.h"
#include "python/stream.h"
#include "talverno/talverno.h"

namespace py = pybind11;
namespace engine = talverno::engine;
using namespace talverno::python;

// Runs once at import, with the interpreter lock held. No binding has a call guard that releases
// the lock: arguments are Python objects and must be read under it, so each function releases it
// itself around its long work.
PYBIND11_MODULE(_talverno, m) {
    m.doc() = "The compiled part of the talverno package: import talverno instead.";
    // At import, under the interpreter lock: libsoxr's engine, the same on every machine.
    talverno::audio::use_fixed_resampling_engine();
    m.attr("__version__") = talverno_version();
    m.attr("MAX_THREADS") = TALVERNO_MAX_THREADS;
    // Asks threading for the main thread instead of taking the current one, as the import may
    // happen on another thread. interrupts compares its own thread with this number; while it is
    // 0, Ctrl-C would not be checked for during long calls.
    main_thread = py::module_::import("threading")
                      .attr("main_thread")()
                      .attr("ident")
                      .cast<unsigned long>();

    // Bound without py::arg, so arguments are positional only; the text gives their order, which
    // must follow the C++ signature.
    m.def("degrade", &degrade,
          "degrade(x, q, mode, seed, sample_rate, resample, threads, snr, input_level, level, "
          "record)");
    m.def("check_signal", &check_signal, "check_signal(x, sample_rate, resample)");
    m.def("measured_snr", &measured_snr, "measured_snr(x, y, mode, sample_rate, encoding)");
    m.def("active_level", &active_level, "active_level(x, sample_rate, channel)");
    m.def("degrade_batch", &degrade_batch,
          "degrade_batch(x, q, mode, seed, sample_rate, resample, threads, workers, measure, "
          "snr, input_level, level)");
    m.def("process_file", &process_file,
          "process_file(input, output, q_text, mode, seed, rate, resample, format, threads, row, "
          "snr_text, input_level, level, measure)");
    // The one function here that takes keywords. The default path is empty, which means there is
    // no manifest file for the rows to be checked against.
    m.def("parse_manifest", &parse_manifest, "parse_manifest(text, default_seed, path)",
          py::arg("text"), py::arg("default_seed"), py::arg("path") = std::string());
    // pybind11 converts the arguments, so a negative seed or one above 4294967295 raises TypeError
    // before the engine is called.
    m.def("channel_seed", [](std::uint32_t seed, unsigned channel) {
        return engine::channel_seed(seed, channel);
    }, "channel_seed(seed, channel): the seed channel `channel` of a row with `seed` uses");

    // The constructor takes its six arguments by position. The properties have no setter, so
    // assigning to one from Python raises AttributeError.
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

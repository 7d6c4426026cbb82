// The functions of the compiled module, one file each by job: degrade.cpp, levels.cpp,
// batch.cpp, files.cpp (and the Stream class, stream.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "python/arguments.h"

namespace talverno::python {

// x degraded as degrade() does; with targets, the Q and gains searched first. With record:
// (array, dict) with what the run found and measured; else the array.
py::object degrade(py::handle x, py::handle q, py::handle mode, py::handle seed, py::handle rate,
                   bool resample, py::handle threads_given, py::handle snr, py::handle input_level,
                   py::handle level, bool record);

// Checks x and the rate as degrade(x, ..., sample_rate=rate, resample=resample) does, without
// degrading: the same errors, raised before any work.
void check_signal(py::handle x, py::handle rate, bool resample);

// The SNR of y against x (None where there is none).
py::object measured_snr(py::handle x, py::handle y, py::handle mode_given, py::handle rate,
                        py::handle encoding_given);

// The active speech level (dBov) and activity of x, all channels pooled or one of them; None
// when there is no active speech (or the level is out of the meter's range).
py::object active_level(py::handle x, py::handle rate_given, py::handle channel_given);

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
                        py::handle level_items);

// The row of the program's batch run: input into output (written beside it and renamed over
// it when complete), with the options of its command line. Returns the report line (JSON)
// the run report would get for it; failures are in its status.
std::string process_file(const std::string& input, const std::string& output,
                         const std::string& q_text, py::handle mode, py::handle seed,
                         py::handle rate, bool resample, const std::string& format,
                         py::handle threads, long row, const std::string& snr_text,
                         py::handle input_level, py::handle level, bool measure);

// The rows of a manifest as the batch run reads them: (row, input, output, q text, snr text,
// mode, seed) each (the texts "" where the row has none), and the problems of the manifest
// and between its rows.
py::tuple parse_manifest(const std::string& text, py::handle default_seed,
                         const std::string& path);

}  // namespace talverno::python

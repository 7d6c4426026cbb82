// The record of a run: what it found and measured, with the run report's names.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/targets.h"
#include "python/arguments.h"

namespace talverno::python {

// What one signal's run found and measured, for its record.
struct run_facts {
    engine::target_result search;  // the settings the run used (found, or as given)
    engine::targets asked;
    bool resampled = false;
    std::optional<double> snr;
    std::optional<talverno::Level> input_level;
    std::optional<talverno::Level> output_level;
    std::uint64_t clipped = 0;
    std::uint64_t nonfinite_outputs = 0;
    std::uint64_t nonfinite_inputs = 0;
    std::vector<talverno::Level> channel_input_levels;
    std::vector<talverno::Level> channel_output_levels;
    std::vector<std::optional<double>> channel_snrs;

    void measured(const engine::channel_path& path) {
        snr = path.snr();
        input_level = path.input_level();
        output_level = path.output_level();
        channel_input_levels = path.channel_input_levels();
        channel_output_levels = path.channel_output_levels();
        channel_snrs = path.channel_snrs();
        clipped = path.clipped();
        nonfinite_outputs = path.nonfinite_outputs();
        nonfinite_inputs = path.nonfinite_inputs();
    }
};

// The record of a run, with the fields and names of the program's run report where they
// are the same facts.

py::dict record_of(const run_facts& f);

}  // namespace talverno::python

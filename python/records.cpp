/*
 * Turns one run's facts into a Python dict, drawing on the settings the search found, the targets
 * asked for and the values measured. Every key is set on every call and an absent value becomes
 * None, so readers need not test for keys. It creates Python objects, so the caller must hold the
 * interpreter lock.
 */
#include "python/records.h"

#include <string>

#include "driver/report.h"

namespace talverno::python {

const char* encoding_text(engine::encoding e) {
    return e == engine::encoding::int16 ? "PCM_16" : "FLOAT";
}

py::object optional_float(const std::optional<double>& v) {
    // Both branches are wrapped as py::object because float_ and none share no type the
    // conditional could pick.
    return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// The record of a run, with the fields and names of the program's run report where they
// are the same facts.
py::dict record_of(const run_facts& f) {
    const engine::settings& s = f.search.found;
    py::dict d;
    // Mode R reports no Q. Otherwise the float goes through shortest_decimal, as plainly widening
    // 0.1f to double would show 0.10000000149011612.
    d["q"] = s.mode == 'R' ? py::object(py::none())
                           : py::object(py::float_(shortest_decimal(static_cast<float>(s.q_db))));
    d["snr_target_db"] = optional_float(f.asked.snr);
    d["mode"] = std::string(1, s.mode);
    d["seed"] = s.seed;
    d["resampled"] = f.resampled;
    auto level = [&](const char* key, const char* activity,
                     const std::optional<talverno::Level>& l) {
        // Two tests in this order: the optional must hold a Level before that Level can be asked
        // whether it is valid.
        const bool ok = l && *l;
        d[key] = ok ? py::object(py::float_(l->dbov)) : py::object(py::none());
        d[activity] = ok ? py::object(py::float_(l->activity)) : py::object(py::none());
    };
    level("input_level_dbov", "input_activity", f.input_level);
    level("output_level_dbov", "output_activity", f.output_level);
    auto channel_levels = [&](const char* key, const char* activity,
                              const std::vector<talverno::Level>& levels) {
        // An invalid level still appends None to both lists, so index c stays channel c in each.
        py::list dbov, activities;
        for (const talverno::Level& l : levels) {
            dbov.append(l ? py::object(py::float_(l.dbov)) : py::object(py::none()));
            activities.append(l ? py::object(py::float_(l.activity)) : py::object(py::none()));
        }
        d[key] = dbov;
        d[activity] = activities;
    };
    channel_levels("channel_input_levels_dbov", "channel_input_activities",
                   f.channel_input_levels);
    channel_levels("channel_output_levels_dbov", "channel_output_activities",
                   f.channel_output_levels);
    py::list snrs;
    for (const std::optional<double>& v : f.channel_snrs) {
        snrs.append(optional_float(v));
    }
    d["channel_snrs_db"] = snrs;
    d["input_level_target_dbov"] = optional_float(f.asked.input_level);
    d["output_level_target_dbov"] = optional_float(f.asked.level);
    d["input_gain_db"] = optional_float(f.search.input_gain_db);
    d["output_gain_db"] = optional_float(f.search.output_gain_db);
    // The gain's mode is reported only along with a gain.
    d["output_gain_mode"] = f.search.output_gain_db
                                ? py::object(py::str(std::string(1, f.search.gain_mode)))
                                : py::object(py::none());
    d["clipped"] = f.clipped;
    d["non_finite"] = f.nonfinite_outputs;
    d["nonfinite_inputs"] = f.nonfinite_inputs;
    d["snr_db"] = optional_float(f.snr);
    d["snr_encoding"] = encoding_text(s.output_encoding);
    d["snr_measured_at"] = f.resampled ? "48000 Hz" : "output";
    d["passes"] = f.search.passes;
    return d;
}

}  // namespace talverno::python

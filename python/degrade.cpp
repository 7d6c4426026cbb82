// degrade and measured_snr: whole signals through the channel path, and their SNR.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/targets.h"
#include "python/arguments.h"
#include "python/functions.h"
#include "python/interrupts.h"
#include "python/path.h"
#include "python/records.h"
#include "python/targets.h"

namespace talverno::python {

// x degraded as degrade() does; with targets, the Q and gains searched first. With record:
// (array, dict) with what the run found and measured; else the array.
py::object degrade(py::handle x, py::handle q, py::handle mode, py::handle seed, py::handle rate,
                   bool resample, py::handle threads_given, py::handle snr, py::handle input_level,
                   py::handle level, bool record) {
    // Arguments are read and checked with the interpreter lock held; the search below runs without
    // it and works only on the view and plain settings.
    const samples_view v = signal_view(x, "x");
    engine::settings s;
    s.mode = mode_value(mode, true);
    // With no q the number is only a placeholder; make_path below is still handed q itself, so it
    // can tell None from a Q of 0.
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
    if (hz != engine::PROCESSING_RATE) {
        require_resample(hz, resample);
        s.rate = hz;
    }
    run_facts f;
    f.asked = t;
    f.resampled = hz != engine::PROCESSING_RATE;
    // Without targets this is what the run uses unchanged; a search replaces it with the settings
    // it found.
    f.search.found = s;
    if (any_target(t)) {
        if (v.channels == 0) {
            throw py::value_error("x has no channels: snr=, input_level= and level= measure it");
        }
        // Same trial as above, but s now carries the rate, so a rate that can't be converted
        // raises before the search spends any time.
        make_path(s, q);  // the converter's refusal
        interrupts checks;
        auto stop = [&] { return checks.stop(); };
        {
            py::gil_scoped_release unlocked;
            f.search = search_targets(v, s, t, stop);
        }
        // Has to come before the status is looked at: a search ended by Ctrl-C must raise the
        // handler's exception, not be reported as a target that failed.
        checks.raise_if_stopped();
        if (f.search.status != engine::target_status::met) {
            throw py::value_error(target_failure(f.search, t, "x"));
        }
    }
    // A copy, so that switching the measurements on leaves the settings kept in f.search.found as
    // they were.
    engine::settings run = f.search.found;
    run.measure_snr = record;
    run.measure_levels = record;
    engine::channel_path path = make_path(run, q);
    py::array y = run_path(v, path, true);
    if (!record) {
        return y;
    }
    // The path holds the measurements of the run, so they can be taken over only after run_path
    // has returned.
    f.measured(path);
    return py::make_tuple(y, record_of(f));
}

void check_signal(py::handle x, py::handle rate, bool resample) {
    // The view is thrown away; the call is made for its errors. The array is checked first, so a
    // bad x is named before a bad rate.
    signal_view(x, "x");
    require_resample(rate_value(rate, "sample_rate"), resample);
}

// One value as the encoding e holds it (16-bit scale), or as it is without one.
double held(double v, const std::optional<engine::encoding>& e) {
    // written_value has to report clipping somewhere; only the value matters here, so the flag is
    // dropped.
    bool clipped = false;
    return e ? engine::written_value(v, *e, clipped) : v;
}

py::object measured_snr(py::handle x, py::handle y, py::handle mode_given, py::handle rate,
                        py::handle encoding_given) {
    const samples_view vx = signal_view(x, "x");
    const samples_view vy = signal_view(y, "y");
    // Compared as Python tuples, so the number of dimensions counts too: (100,) and (1, 100)
    // differ although both hold 100 values.
    if (!vx.array.attr("shape").equal(vy.array.attr("shape"))) {
        throw py::value_error("y must have the shape of x: x is " + shape_text(vx.array) +
                              ", y is " + shape_text(vy.array));
    }
    const char mode = mode_value(mode_given, true);
    const unsigned hz = rate.is_none() ? engine::PROCESSING_RATE : rate_value(rate, "sample_rate");
    const std::optional<engine::encoding> e = encoding_value(encoding_given);
    // Placed after the argument checks, so a bad shape, rate or encoding raises in this mode as
    // well.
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
        // No conversion needed: each channel is read straight from the arrays in blocks, so memory
        // stays the same for any length. 10000 frames go as 4096, 4096 and 1808.
        if (hz == engine::PROCESSING_RATE) {
            constexpr std::size_t step = 4096;
            std::vector<double> bx(step);
            std::vector<double> by(step);
            for (py::ssize_t c = 0; c < vx.channels; ++c) {
                // A stop leaves only this inner loop, but stop() stays true once a handler has
                // raised, so the remaining channels add nothing either.
                for (std::size_t at = 0; at < frames && !checks.stop(); at += step) {
                    const std::size_t n = std::min(step, frames - at);
                    const auto offset = static_cast<py::ssize_t>(at);
                    for (std::size_t i = 0; i < n; ++i) {
                        const auto k = offset + static_cast<py::ssize_t>(i);
                        // Strides are in bytes, so sliced or transposed arrays are read in place.
                        // Only y goes through held: the encoding's rounding then counts as part of
                        // the difference from x.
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
            // Before the conversion, because the encoding held the samples at the signal's own
            // rate; rounding afterwards would act on different values.
            for (double& value : iy) {
                value = held(value, e);
            }
            const std::uint64_t total = audio::converted_frames(frames, hz, engine::PROCESSING_RATE);
            std::vector<double> up_x;
            std::vector<double> up_y;
            // A new converter for each signal, so nothing of x is carried over into y, and both
            // pass through the same conversion and stay aligned.
            for (auto [from, to] : {std::pair{&ix, &up_x}, std::pair{&iy, &up_y}}) {
                audio::resampler up(hz, engine::PROCESSING_RATE, static_cast<unsigned>(channels));
                // The order matters: process runs only if the converter was set up, and finish,
                // which is given the expected total, only if process succeeded.
                if (up.status() != audio::RESAMPLE_OK ||
                    up.process(from->data(), frames, *to) != audio::RESAMPLE_OK ||
                    up.finish(total, *to) != audio::RESAMPLE_OK) {
                    failed = up.status() == audio::RESAMPLE_ERR_LIBRARY
                                 ? up.library_reason()
                                 : audio::resample_strerror(up.status());
                    break;
                }
                // Frees the input before the next signal is converted, which lowers the peak
                // memory; clear() alone would keep the allocation.
                from->clear();
                from->shrink_to_fit();
            }
            std::vector<double> cx(static_cast<std::size_t>(total));
            std::vector<double> cy(static_cast<std::size_t>(total));
            // After a failed conversion up_x or up_y may hold fewer than total frames, so the
            // indexing below must not be reached.
            for (std::size_t c = 0; c < channels && failed == nullptr && !checks.stop(); ++c) {
                for (std::size_t i = 0; i < total; ++i) {
                    cx[i] = up_x[i * channels + c];
                    cy[i] = up_y[i * channels + c];
                }
                meter.add(c, cx.data(), cy.data(), cx.size());
            }
        }
    }
    // Outside the block above because raising needs the lock. An interrupt goes first: the meter
    // has then seen only part of the signal and its value must not be returned.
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

}  // namespace talverno::python

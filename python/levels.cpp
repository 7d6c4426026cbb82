// active_level: the active speech level of an array.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "python/arguments.h"
#include "python/functions.h"
#include "python/interrupts.h"
#include "python/path.h"

namespace talverno::python {

// The active speech level (dBov) and activity of x, all channels pooled or one of them; None
// when there is no active speech (or the level is out of the meter's range).
py::object active_level(py::handle x, py::handle rate_given, py::handle channel_given) {
    const samples_view v = signal_view(x, "x");
    const unsigned hz = rate_value(rate_given, "sample_rate");
    // Stays at the pooled level unless a channel is given; with 2 channels the accepted numbers
    // are 0 and 1.
    int channel = TALVERNO_LEVEL_ALL;
    if (!channel_given.is_none()) {
        channel = static_cast<int>(integer_value(channel_given, "channel", 0,
                                                 std::max<py::ssize_t>(v.channels, 1) - 1));
    }
    const unsigned channels = static_cast<unsigned>(std::max<py::ssize_t>(v.channels, 1));
    std::optional<talverno::LevelMeter> meter;
    // The meter refuses what it can't measure by throwing from its constructor; this turns that
    // into a Python ValueError while the lock is still held.
    try {
        meter.emplace(hz, channels);
    } catch (const talverno::Error& e) {
        throw py::value_error(std::string("can't measure x: ") + e.what());
    }
    interrupts checks;
    bool finite = true;
    {
        py::gil_scoped_release unlocked;
        constexpr std::size_t step = 4096;
        // One block of interleaved frames, used again for each step, so memory doesn't grow with
        // the length of x. 10000 frames go in as 4096, 4096 and 1808.
        std::vector<double> frames(step * channels);
        const auto total = static_cast<std::size_t>(v.frames);
        for (std::size_t at = 0; at < total && finite && !checks.stop(); at += step) {
            const std::size_t n = std::min(step, total - at);
            for (std::size_t i = 0; i < n; ++i) {
                const auto k = static_cast<py::ssize_t>(at + i);
                for (unsigned c = 0; c < channels; ++c) {
                    frames[i * channels + c] =
                        scaled(v.type, v.channel(static_cast<py::ssize_t>(c)) + k * v.frame_stride);
                }
            }
            // The result is only noted here and ends the loop; the Python error is raised further
            // down, once the lock is held again.
            finite = talverno_level_add_f64(meter->get(), frames.data(), n) == TALVERNO_OK;
        }
    }
    // Comes before the result is read, since a stopped loop has fed the meter only the start of x.
    checks.raise_if_stopped();
    if (!finite) {
        throw py::value_error("x has a NaN or infinite value: the level is measured on finite "
                              "values only");
    }
    // All channels were fed whichever was asked for; the choice between one and the pool is made
    // only now.
    const talverno::Level r = meter->result(channel);
    if (!r) {
        return py::none();
    }
    return py::make_tuple(r.dbov, r.activity);
}

}  // namespace talverno::python

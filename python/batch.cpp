// degrade_batch: many items of one array on several threads.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "python/arguments.h"
#include "python/functions.h"
#include "python/interrupts.h"
#include "python/path.h"
#include "python/records.h"
#include "python/targets.h"

namespace talverno::python {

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
                        py::handle level_items) {
    samples_view all;
    all.array = accepted_array(x, "x", all.type);
    const py::array& a = all.array;
    if (a.ndim() != 2 && a.ndim() != 3) {
        throw py::value_error("x must be 2-D (items, frames) or 3-D (items, channels, frames); "
                              "got shape " + shape_text(a));
    }
    const py::ssize_t items = a.shape(0);
    samples_view item;
    item.type = all.type;
    if (a.ndim() == 2) {
        item.channels = 1;
        item.frames = a.shape(1);
        item.frame_stride = a.strides(1);
    } else {
        item.channels = a.shape(1);
        item.frames = a.shape(2);
        item.channel_stride = a.strides(1);
        item.frame_stride = a.strides(2);
    }
    const auto qs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(q_items);
    const auto seeds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(seed_items);
    if (!qs || !seeds || qs.ndim() != 1 || seeds.ndim() != 1 || qs.shape(0) != items ||
        seeds.shape(0) != items) {
        throw std::logic_error("degrade_batch: q and seed must have one value per item");
    }
    // One value per item or None, NaN where an item has none.
    auto per_item = [&](py::handle given) -> std::vector<double> {
        if (given.is_none()) {
            return std::vector<double>(static_cast<std::size_t>(items),
                                       std::numeric_limits<double>::quiet_NaN());
        }
        const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!a || a.ndim() != 1 || a.shape(0) != items) {
            throw std::logic_error("degrade_batch: a target must have one value per item");
        }
        return std::vector<double>(a.data(), a.data() + items);
    };
    const std::vector<double> snr_of_item = per_item(snr_items);
    const std::vector<double> input_level_of_item = per_item(input_level_items);
    const std::vector<double> level_of_item = per_item(level_items);
    std::vector<engine::targets> wanted(static_cast<std::size_t>(items));
    bool targeted = false;
    for (py::ssize_t i = 0; i < items; ++i) {
        const auto k = static_cast<std::size_t>(i);
        auto value = [&](double v) { return v == v ? py::object(py::float_(v)) : py::object(py::none()); };
        try {
            wanted[k] = targets_value(value(snr_of_item[k]), value(input_level_of_item[k]),
                                      value(level_of_item[k]));
        } catch (const py::value_error& e) {
            throw py::value_error(std::string(e.what()) + " (item " + std::to_string(i) + ")");
        }
        targeted = targeted || any_target(wanted[k]);
    }
    engine::settings base;
    base.mode = mode_value(mode_given, true);
    base.threads = threads_value(threads_given);
    base.channels = static_cast<unsigned>(std::max<py::ssize_t>(item.channels, 1));
    base.measure_snr = measure;
    base.measure_levels = measure;
    // Measured, and targets met, in the encoding the items come back in, as degrade does.
    base.output_encoding = encoding_of(all.type);
    if (targeted && item.channels == 0) {
        throw py::value_error("x has no channels: snr=, input_level= and level= measure them");
    }
    // As degrade: the faster rounded path for int16 items.
    base.rounded16 = all.type == sample_type::s16;
    const unsigned hz = rate_value(rate, "sample_rate");
    const int workers = static_cast<int>(integer_value(workers_given, "workers", 1, 1024));
    // Every item's settings are checked first, so that a bad Q or seed raises before any
    // work: a path is set up for each Q value once. The items' paths are made as they run.
    std::vector<engine::settings> settings;
    settings.reserve(static_cast<std::size_t>(items));
    std::vector<double> checked_q;
    for (py::ssize_t i = 0; i < items; ++i) {
        engine::settings s = base;
        const py::float_ qi(qs.at(i));
        s.q_db = q_value(qi);
        const std::int64_t seed = seeds.at(i);
        if (seed < 0 || seed > SEED_MAX) {
            throw py::value_error("seed must be 0 ... 4294967295, not " + std::to_string(seed) +
                                  " (item " + std::to_string(i) + ")");
        }
        s.seed = static_cast<std::uint32_t>(seed);
        if (std::find(checked_q.begin(), checked_q.end(), s.q_db) == checked_q.end()) {
            make_path(s, qi);  // a bad Q is named before the rate
            checked_q.push_back(s.q_db);
        }
        if (hz != engine::PROCESSING_RATE) {
            require_resample(hz, resample);
            s.rate = hz;
        }
        settings.push_back(s);
    }
    if (hz != engine::PROCESSING_RATE && items > 0) {
        make_path(settings[0], py::float_(settings[0].q_db));  // the converter's refusal
    }
    std::vector<run_facts> facts(static_cast<std::size_t>(items));
    std::string converter_reason;
    std::string target_reason;  // the first item whose targets failed
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array out(dtype_of(all.type), shape);
    const auto in_base = static_cast<const char*>(a.data());
    char* out_base = static_cast<char*>(out.mutable_data());
    const std::size_t item_bytes = static_cast<std::size_t>(item.channels * item.frames) *
                                   static_cast<std::size_t>(out.itemsize());
    std::atomic<py::ssize_t> next{0};
    std::atomic<bool> stopping{false};
    std::atomic<py::ssize_t> failed{-1};
    interrupts checks;
    auto work = [&](bool caller) {
        for (py::ssize_t i; !stopping.load() && (i = next++) < items;) {
            samples_view v = item;
            v.base = in_base + i * a.strides(0);
            auto stop = [&] {
                if (caller && checks.stop()) {
                    stopping = true;
                }
                return stopping.load();
            };
            const auto k = static_cast<std::size_t>(i);
            run_facts& f = facts[k];
            f.asked = wanted[k];
            f.resampled = hz != engine::PROCESSING_RATE;
            f.search.found = settings[k];
            if (item.channels == 0) {
                continue;
            }
            try {
                if (any_target(wanted[k])) {
                    f.search = search_targets(v, settings[k], wanted[k], stop);
                    if (f.search.status != engine::target_status::met) {
                        const std::string why =
                            target_failure(f.search, wanted[k], "item " + std::to_string(i));
                        py::ssize_t none = -1;
                        if (!why.empty() && failed.compare_exchange_strong(none, i)) {
                            target_reason = why;
                        }
                        stopping = true;
                        continue;
                    }
                    f.search.found.measure_snr = measure;
                    f.search.found.measure_levels = measure;
                }
                engine::channel_path path(f.search.found);
                const run_end end =
                    run_frames(v, path, true, out_base + k * item_bytes, stop);
                if (end == run_end::converter_failed) {
                    py::ssize_t none = -1;
                    if (failed.compare_exchange_strong(none, i)) {
                        converter_reason = path.converter_reason();
                    }
                    stopping = true;
                }
                f.measured(path);
            } catch (...) {
                const std::lock_guard<std::mutex> held(failure_lock);
                if (!failure) {
                    failure = std::current_exception();
                }
                stopping = true;
            }
        }
    };
    {
        py::gil_scoped_release unlocked;
        std::vector<std::thread> helpers;
        try {
            for (int w = 1; w < workers && w < items; ++w) {
                helpers.emplace_back(work, false);
            }
        } catch (const std::system_error&) {
            // Fewer threads: the same outputs.
        }
        work(true);
        for (std::thread& t : helpers) {
            t.join();
        }
    }
    checks.raise_if_stopped();
    if (failure) {
        std::rethrow_exception(failure);  // memory or a thread that ran out
    }
    if (failed.load() >= 0) {
        throw py::value_error(target_reason.empty() ? "can't convert the rate: " + converter_reason
                                                    : target_reason);
    }
    py::list records;
    if (measure) {
        for (const run_facts& f : facts) {
            records.append(record_of(f));
        }
    }
    return py::make_tuple(out, measure ? py::object(records) : py::object(py::none()));
}

}  // namespace talverno::python

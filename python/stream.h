// Stream: 48 kHz blocks through one channel path, the state kept between calls.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "engine/engine.h"
#include "python/arguments.h"

namespace talverno::python {

class stream_object {
public:
    stream_object(py::handle q, py::handle mode, py::handle seed, py::handle channels,
                  py::handle threads, py::handle rate);

    py::array process(py::handle block);

    double q() const { return q_; }
    std::string mode() const { return std::string(1, mode_); }
    std::uint32_t seed() const { return seed_; }
    py::ssize_t channels() const { return channels_; }
    int threads() const { return threads_; }
    bool used() const { return used_.load(); }

private:
    float q_;
    char mode_;
    std::uint32_t seed_ = 0;
    py::ssize_t channels_ = 1;
    int threads_ = 1;
    std::optional<engine::channel_path> path_;
    std::mutex busy_;  // one process call at a time
    std::atomic<bool> used_{false};
    std::atomic<pid_t> owner_{0};
    std::atomic<int> in_call_{0};  // calls begun and not ended
};

}  // namespace talverno::python

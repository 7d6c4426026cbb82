// Targets met on an array: a level for the input, a level for the output, an SNR
// (engine/targets.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/targets.h"
#include "python/arguments.h"
#include "python/path.h"

namespace talverno::python {

// A signal's frames for the passes of a search, replayed from its first frame; stop() is
// asked before each read, and a stop ends the search.
template <class Stop>
class array_frames final : public engine::frame_source {
public:
    array_frames(const samples_view& v, Stop& stop) : v_(v), stop_(stop) {}
    int restart() override {
        at_ = 0;
        return 0;
    }
    std::int64_t read(double* values, std::size_t frames) override {
        if (stop_()) {
            return -1;
        }
        const std::size_t n = std::min(frames, static_cast<std::size_t>(v_.frames) - at_);
        gather_frames(v_, at_, n, values);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }

private:
    const samples_view& v_;
    Stop& stop_;
    std::size_t at_ = 0;
};

// The settings for s that meet t on v's frames (without the interpreter lock).
template <class Stop>
engine::target_result search_targets(const samples_view& v, const engine::settings& s,
                                     const engine::targets& t, Stop& stop) {
    array_frames<Stop> frames(v, stop);
    return engine::meet_targets(s, t, frames);
}

// Why a search failed, as the ValueError's text ("" when it was stopped: the caller raises
// the interrupt's exception). `what` names the signal ("x", "item 3").

std::string target_failure(const engine::target_result& r, const engine::targets& t,
                           const std::string& what);

}  // namespace talverno::python

// The rate converter's interface for a build without libsoxr (the web page's
// core, compiled with TALVERNO_ENGINE_NO_RESAMPLING in place of
// audio/resampling.cpp): a channel path refuses other rates before it would
// make a converter, and a converter made anyway refuses every call.
#include "audio/resampling.h"

namespace talverno::audio {

namespace {
constexpr const char* NO_CONVERSION = "this build has no rate conversion";
}

const char* resample_strerror(int status) {
    return status == RESAMPLE_OK ? "no error" : NO_CONVERSION;
}

void use_fixed_resampling_engine() {}

const char* resampler_version() {
    return "none";
}

std::uint64_t converted_frames(std::uint64_t in_frames, unsigned in_rate, unsigned out_rate) {
    using wide = unsigned __int128;
    const wide scaled = static_cast<wide>(in_frames) * out_rate * 2 + in_rate;
    return static_cast<std::uint64_t>(scaled / (static_cast<wide>(in_rate) * 2));
}

resampler::resampler(unsigned in_rate, unsigned out_rate, unsigned channels)
    : in_rate_(in_rate),
      out_rate_(out_rate),
      channels_(channels),
      status_(RESAMPLE_ERR_LIBRARY),
      reason_(NO_CONVERSION) {}

resampler::~resampler() = default;
resampler::resampler(resampler&& other) noexcept = default;
resampler& resampler::operator=(resampler&& other) noexcept = default;

int resampler::process(const double*, std::size_t, std::vector<double>&) {
    return status_;
}

void resampler::reserve(std::size_t) {}

int resampler::finish(std::uint64_t, std::vector<double>&) {
    return status_;
}

}  // namespace talverno::audio

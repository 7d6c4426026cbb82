#include "audio/resampling.h"

#include <soxr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace talverno::audio {

namespace {

// Products of a frame count and a rate exceed 64 bits for long streams.
__extension__ typedef unsigned __int128 wide;

// Input frames a libsoxr call of process() takes at most, and the output frames of room
// it gives beyond their span.
constexpr std::size_t PROCESS_CHUNK = 8192;
constexpr std::size_t ROOM_EXTRA = 256;

soxr_t handle(void* p) {
    return static_cast<soxr_t>(p);
}

// Frames that may be delivered before the end: the output that the input so
// far spans, less a margin, so that nothing delivered early can exceed the
// count named at the end. A round trip's count, N frames back from
// converted_frames(N) frames, lies within out_rate / (2 in_rate) frames of
// the span; the margin adds two frames to that.
std::uint64_t early_cap(std::uint64_t frames_in, unsigned in_rate, unsigned out_rate) {
    const wide spanned = static_cast<wide>(frames_in) * out_rate / in_rate;
    const wide margin = out_rate / (2 * static_cast<wide>(in_rate)) + 2;
    // One second from 48000 to 16000 spans 16000 frames; the margin is 0 + 2, so 15998 may go out
    // early. A span no larger than the margin gives 0 instead of wrapping around.
    return spanned > margin ? static_cast<std::uint64_t>(spanned - margin) : 0;
}

// libsoxr chooses its double-precision engine at each soxr_create: SOXR_USE_SIMD if set,
// else SOXR_USE_SIMD64, else the processor (its AVX kernel "cr64s" where there is AVX, the
// scalar "cr64" elsewhere and in WebAssembly). Their outputs differ in the lowest bits.
constexpr const char* ENGINE_VARIABLE = "SOXR_USE_SIMD";
constexpr const char* SCALAR_ENGINE = "cr64";

bool engine_fixed() {
    const char* v = std::getenv(ENGINE_VARIABLE);
    return v != nullptr && std::strcmp(v, "0") == 0;
}

}  // namespace

void use_fixed_resampling_engine() {
    if (!engine_fixed()) {
        ::setenv(ENGINE_VARIABLE, "0", 1);
    }
}

const char* resample_strerror(int status) {
    switch (status) {
        case RESAMPLE_OK:
            return "success";
        case RESAMPLE_ERR_RATE:
            return "sample rate must not be 0";
        case RESAMPLE_ERR_CHANNELS:
            return "channel count must not be 0";
        case RESAMPLE_ERR_LIBRARY:
            return "the resampling library failed";
        case RESAMPLE_ERR_STATE:
            return "the conversion has already been finished";
        case RESAMPLE_ERR_ALLOC:
            return "can't allocate memory";
        case RESAMPLE_ERR_ENGINE:
            return "SOXR_USE_SIMD is not 0 in the environment, so libsoxr would pick an engine "
                   "whose bytes differ by machine: leave it 0, as talverno sets it when it starts";
        default:
            return "unknown error code";
    }
}

const char* resampler_version() {
    return soxr_version();
}

// Rounds to the nearest frame, halves upward, by adding half the divisor before dividing. Three
// frames from 16000 to 8000 give (48000 + 16000) / 32000 = 2. in_rate must not be 0.
std::uint64_t converted_frames(std::uint64_t in_frames, unsigned in_rate, unsigned out_rate) {
    const wide scaled = static_cast<wide>(in_frames) * out_rate * 2 + in_rate;
    return static_cast<std::uint64_t>(scaled / (static_cast<wide>(in_rate) * 2));
}

resampler::resampler(unsigned in_rate, unsigned out_rate, unsigned channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
    if (in_rate == 0 || out_rate == 0) {
        status_ = RESAMPLE_ERR_RATE;
        return;
    }
    if (channels == 0) {
        status_ = RESAMPLE_ERR_CHANNELS;
        return;
    }
    // Refused rather than set here: setenv is not safe while other threads read the
    // environment, and the front ends set it where no other thread runs yet.
    if (!engine_fixed()) {
        status_ = RESAMPLE_ERR_ENGINE;
        return;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread: no shared pool
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(in_rate, out_rate, channels, &error, &io, &quality, &runtime);
    if (soxr_ == nullptr || error != nullptr) {
        status_ = RESAMPLE_ERR_LIBRARY;
        reason_ = error != nullptr ? error : "soxr_create failed";
        release();
        return;
    }
    if (std::strcmp(soxr_engine(handle(soxr_)), SCALAR_ENGINE) != 0) {
        status_ = RESAMPLE_ERR_LIBRARY;
        reason_ = "this libsoxr has no scalar double-precision engine (cr64)";
        release();
    }
}

resampler::~resampler() {
    release();
}

resampler::resampler(resampler&& other) noexcept {
    *this = std::move(other);
}

resampler& resampler::operator=(resampler&& other) noexcept {
    if (this != &other) {
        // The stream held so far is deleted before its handle is overwritten, or it would leak.
        // The exchange below leaves the other object without one, so the same stream is not
        // deleted twice.
        release();
        soxr_ = std::exchange(other.soxr_, nullptr);
        in_rate_ = other.in_rate_;
        out_rate_ = other.out_rate_;
        channels_ = other.channels_;
        status_ = other.status_;
        reason_ = other.reason_;
        finished_ = other.finished_;
        frames_in_ = other.frames_in_;
        frames_out_ = other.frames_out_;
        pending_ = std::move(other.pending_);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

void resampler::release() {
    if (soxr_ != nullptr) {
        soxr_delete(handle(soxr_));
        soxr_ = nullptr;
    }
}

// The cap counts frames since the start of the stream, not for this call. With a cap of 15998,
// 15000 frames delivered and 2000 pending, 998 go out and 1002 stay.
void resampler::deliver(std::uint64_t cap, std::vector<double>& out) {
    const std::uint64_t ready = pending_.size() / channels_;
    // The subtraction is unsigned, so a cap below what has already gone out must be caught first.
    const std::uint64_t room = cap > frames_out_ ? cap - frames_out_ : 0;
    const std::uint64_t n = std::min(ready, room);
    if (n == 0) {
        return;
    }
    const auto values = static_cast<std::ptrdiff_t>(n * channels_);
    out.insert(out.end(), pending_.begin(), pending_.begin() + values);
    pending_.erase(pending_.begin(), pending_.begin() + values);
    frames_out_ += n;
}

void resampler::reserve(std::size_t frames) {
    if (status_ != RESAMPLE_OK) {
        return;
    }
    // process() converts at most PROCESS_CHUNK frames a libsoxr call, into room for their
    // span and ROOM_EXTRA more; what the cap holds back stays below one call's room.
    const std::size_t chunk = std::min(frames, PROCESS_CHUNK);
    const std::size_t room = chunk * out_rate_ / in_rate_ + ROOM_EXTRA;
    const std::size_t spanned = frames * out_rate_ / in_rate_ + 1;
    scratch_.reserve(room * channels_);
    pending_.reserve((spanned + 2 * room) * channels_);
}

int resampler::process(const double* in, std::size_t frames, std::vector<double>& out) {
    if (status_ != RESAMPLE_OK) {
        return status_;
    }
    if (finished_) {
        return RESAMPLE_ERR_STATE;
    }
    try {
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t chunk = std::min(frames - done, PROCESS_CHUNK);
            const std::size_t room = chunk * out_rate_ / in_rate_ + ROOM_EXTRA;
            scratch_.resize(room * channels_);
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_error_t error = soxr_process(handle(soxr_), in + done * channels_, chunk, &used,
                                              scratch_.data(), room, &made);
            if (error != nullptr) {
                status_ = RESAMPLE_ERR_LIBRARY;
                reason_ = error;
                return status_;
            }
            if (used == 0 && made == 0) {
                status_ = RESAMPLE_ERR_LIBRARY;
                reason_ = "libsoxr took no input";
                return status_;
            }
            pending_.insert(pending_.end(), scratch_.begin(),
                            scratch_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
            done += used;
            frames_in_ += used;
        }
        deliver(early_cap(frames_in_, in_rate_, out_rate_), out);
    } catch (const std::bad_alloc&) {
        status_ = RESAMPLE_ERR_ALLOC;
    }
    return status_;
}

int resampler::finish(std::uint64_t total_out, std::vector<double>& out) {
    if (status_ != RESAMPLE_OK) {
        return status_;
    }
    if (finished_) {
        return RESAMPLE_ERR_STATE;
    }
    // Set before draining, because the stream cannot take input once its end has been signalled.
    finished_ = true;
    try {
        // Drain the filter: input null ends the stream in libsoxr.
        for (;;) {
            const std::size_t room = 8192;
            scratch_.resize(room * channels_);
            std::size_t made = 0;
            soxr_error_t error =
                soxr_process(handle(soxr_), nullptr, 0, nullptr, scratch_.data(), room, &made);
            if (error != nullptr) {
                status_ = RESAMPLE_ERR_LIBRARY;
                reason_ = error;
                return status_;
            }
            // An empty result means the filter's tail is fully out.
            if (made == 0) {
                break;
            }
            pending_.insert(pending_.end(), scratch_.begin(),
                            scratch_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
        }
        // With a total of 16000 and 15998 delivered, five pending frames give two and the other
        // three are dropped by the clear below. If only one were pending, a frame of zeros would
        // fill the gap. A total below what was already delivered takes nothing back.
        deliver(total_out, out);
        if (frames_out_ < total_out) {
            out.resize(out.size() + (total_out - frames_out_) * channels_, 0.0);
            frames_out_ = total_out;
        }
        pending_.clear();
    } catch (const std::bad_alloc&) {
        // An allocation failure is remembered like a library error, so the object refuses further
        // work.
        status_ = RESAMPLE_ERR_ALLOC;
    }
    return status_;
}

}  // namespace talverno::audio

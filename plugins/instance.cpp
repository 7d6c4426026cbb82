/*
 * Runs the noise path for a plugin host: planar float channels are interleaved, scaled to 16-bit
 * range, processed in pieces of at most CHUNK frames and scaled back. activate must succeed before
 * run gives anything but silence; it builds the path and the buffers that run and write then
 * share. At a rate other than the processing rate, output goes through a ring that starts with
 * latency_ frames of silence, so a path that delivers its frames unevenly still yields one frame
 * out for each frame in.
 */
#include "plugins/instance.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "mnru/rules.h"

namespace talverno::plugins {

namespace {

// v rounded to the nearest integer and limited to 0 ... top; NaN gives 0.
std::uint32_t whole(float v, std::uint32_t top) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Infinity and large values end here, so lround only sees numbers between 0 and top.
    if (v >= static_cast<float>(top)) {
        return top;
    }
    return static_cast<std::uint32_t>(std::lround(v));
}

constexpr char MODE_LETTERS[] = {'M', 'N', 'S', 'R'};

}  // namespace

// The mode control is an index into MODE_LETTERS, so 1.6 rounds to 2 and gives S. The high seed
// control supplies the bits from 24 up: low 5 and high 2 give 5 + 2 * 16777216 = 33554437.
run_settings settings_of(const controls& c) {
    run_settings s;
    s.q_db = static_cast<double>(c.q);
    s.mode = MODE_LETTERS[whole(c.mode, 3)];
    s.seed = whole(c.seed, SEED_LOW_MAX) + (whole(c.seed_high, SEED_HIGH_MAX) << 24);
    return s;
}

unsigned latency_frames(unsigned rate) {
    if (rate == engine::PROCESSING_RATE) {
        return 0;
    }
    // The converters' output lags their input by their filters' delays and the steps in which
    // they give frames: at most 3297 frames at the rates up to 96 kHz, and 0.0393 s above (seen
    // over 12 s in blocks of 1 ... 1024 frames at 1000 ... 768000 Hz); 24 % more, at least.
    return std::max(4096u, (rate + 19) / 20);
}

const char* rate_refusal(double rate) {
    // NaN fails the range test and is refused too; an empty result means the rate is accepted.
    if (!(rate >= engine::MIN_RATE && rate <= engine::MAX_RATE) || rate != std::floor(rate)) {
        return "talverno: the sample rate must be a whole number of 1000 to 768000 Hz; set the "
               "host's rate in that range";
    }
    return "";
}

instance::instance(unsigned rate, unsigned channels)
    : rate_(rate), channels_(channels), latency_(latency_frames(rate)) {}

bool instance::activate(const controls& c) {
    deactivate();
    current_ = settings_of(c);
    if (!mnru::q_valid(current_.q_db)) {
        current_.q_db = 20.0;
    }
    try {
        engine::settings s;
        s.q_db = current_.q_db;
        s.mode = current_.mode;
        s.seed = current_.seed;
        s.rate = rate_;
        s.channels = channels_;
        s.output_encoding = engine::encoding::floating;
        // apply changes the settings of a running path through restart.
        s.restartable = true;
        path_.emplace(s);
        if (path_->converter_reason()[0] != '\0') {
            path_.reset();
            return false;
        }
        path_->reserve(CHUNK);
        in_.assign(CHUNK * channels_, 0.0);
        out_.reserve((CHUNK + latency_ + 1024) * channels_);
        if (latency_ != 0) {
            ring_frames_ = CHUNK + 2 * static_cast<std::size_t>(latency_) + 1024;
            ring_.assign(ring_frames_ * channels_, 0.0);
            ring_read_ = 0;
            ring_count_ = latency_;  // the latency's frames of silence come first
        }
    } catch (const std::exception&) {
        path_.reset();
        return false;
    }
    underruns_ = 0;
    return true;
}

void instance::deactivate() {
    path_.reset();
}

std::uint64_t instance::nonfinite() const {
    return path_ ? path_->nonfinite_inputs() : 0;
}

// Needs an active path. The ring is left alone, so frames made under the old settings still play
// out first. After a failed restart current_ keeps the old values, and the next run tries again.
void instance::apply(const controls& c) {
    const run_settings wanted = settings_of(c);
    if (wanted == current_) {
        return;
    }
    if (path_->restart(wanted.q_db, wanted.mode, wanted.seed) == TALVERNO_OK) {
        current_ = wanted;
    }
}

void instance::write(float* const* out, std::size_t at, std::size_t frames) {
    if (latency_ == 0) {
        for (unsigned c = 0; c < channels_; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                out[c][at + i] = static_cast<float>(out_[i * channels_ + c] / 32768.0);
            }
        }
        return;
    }
    // The path's frames join the ring; the frames due leave it.
    const std::size_t made = out_.size() / channels_;
    // Frames that find the ring full are dropped.
    for (std::size_t i = 0; i < made && ring_count_ < ring_frames_; ++i) {
        const std::size_t slot = (ring_read_ + ring_count_) % ring_frames_;
        std::copy_n(out_.data() + i * channels_, channels_, ring_.data() + slot * channels_);
        ++ring_count_;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (ring_count_ == 0) {
            // Each silent frame put in here delays everything after it by one frame.
            ++underruns_;
            for (unsigned c = 0; c < channels_; ++c) {
                out[c][at + i] = 0.0f;
            }
            continue;
        }
        const double* frame = ring_.data() + ring_read_ * channels_;
        for (unsigned c = 0; c < channels_; ++c) {
            out[c][at + i] = static_cast<float>(frame[c] / 32768.0);
        }
        ring_read_ = (ring_read_ + 1) % ring_frames_;
        --ring_count_;
    }
}

void instance::run(const float* const* in, float* const* out, std::size_t frames,
                   const controls& c) {
    if (!path_) {
        for (unsigned ch = 0; ch < channels_; ++ch) {
            std::fill_n(out[ch], frames, 0.0f);
        }
        return;
    }
    apply(c);
    for (std::size_t at = 0; at < frames; at += CHUNK) {
        const std::size_t n = std::min(CHUNK, frames - at);
        // The whole piece is read before write touches the same range, so a channel's in and out
        // may be the same buffer.
        for (unsigned ch = 0; ch < channels_; ++ch) {
            for (std::size_t i = 0; i < n; ++i) {
                in_[i * channels_ + ch] = static_cast<double>(in[ch][at + i]) * 32768.0;
            }
        }
        // write counts every frame in out_ as new, so those of the previous piece must go first.
        out_.clear();
        path_->process(in_.data(), n, out_);
        write(out, at, n);
    }
}

}  // namespace talverno::plugins

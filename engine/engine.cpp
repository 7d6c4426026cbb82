#include "engine/engine.h"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "mnru/stream.h"

namespace talverno::engine {

std::uint32_t channel_seed(std::uint32_t seed, unsigned channel) {
    return seed + static_cast<std::uint32_t>(channel);
}

struct channel_path::way_back {
    std::thread thread;
    std::vector<double> in;   // degraded frames at 48 kHz
    std::vector<double> out;  // the same at the input's rate
    bool ok = true;
    std::exception_ptr failure;

    ~way_back() { wait(); }
    void wait() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Converts `in` through r on the thread, or here when no thread can start.
    void start(audio::resampler* r, unsigned channels) {
        auto work = [this, r, channels] {
            try {
                ok = r->process(in.data(), in.size() / channels, out) == audio::RESAMPLE_OK;
            } catch (...) {
                failure = std::current_exception();
            }
        };
        try {
            thread = std::thread(work);
        } catch (const std::system_error&) {
            work();
        }
    }
};

channel_path::channel_path(const settings& s) : channels_(s.channels), rate_(s.rate) {
    if (s.channels == 0 || !rate_supported(s.rate)) {
        throw std::invalid_argument("a channel path needs a channel and a rate of 1000 to 768000 Hz");
    }
    hold_ = s.hold.value_or(s.threads > 1 ? THREADED_HOLD : 0);
    rounded_ = s.rounded16 && s.rate == PROCESSING_RATE;
    if (s.measure_snr) {
        meter_.emplace(s.mode, s.channels);
    }
    streams_.reserve(s.channels);
    for (unsigned c = 0; c < s.channels; ++c) {
        streams_.emplace_back(s.q_db, s.mode, channel_seed(s.seed, c), s.threads);
    }
    if (s.rate != PROCESSING_RATE) {
        up_ = std::make_unique<audio::resampler>(s.rate, PROCESSING_RATE, s.channels);
        down_ = std::make_unique<audio::resampler>(PROCESSING_RATE, s.rate, s.channels);
        if (s.threads > 1 && hold_ != 0) {
            back_ = std::make_unique<way_back>();
        }
    }
}

channel_path::channel_path(channel_path&&) noexcept = default;
channel_path& channel_path::operator=(channel_path&&) noexcept = default;
channel_path::~channel_path() = default;

const char* channel_path::converter_reason() const {
    for (const auto* r : {&up_, &down_}) {
        if (*r != nullptr && (*r)->status() != audio::RESAMPLE_OK) {
            return (*r)->status() == audio::RESAMPLE_ERR_LIBRARY
                       ? (*r)->library_reason()
                       : audio::resample_strerror((*r)->status());
        }
    }
    return "";
}

void channel_path::add_probe(probe* p) {
    probes_.push_back(p);
}

std::optional<double> channel_path::snr() const {
    return meter_ ? meter_->value() : std::nullopt;
}

bool channel_path::process(const double* in, std::size_t frames, std::vector<double>& out) {
    frames_in_ += frames;
    if (hold_ == 0) {
        return chain(in, frames, out);
    }
    // Held back until a long call's worth has come.
    pending_.insert(pending_.end(), in, in + frames * channels_);
    if (pending_.size() / channels_ < hold_) {
        return true;
    }
    const bool ok = chain(pending_.data(), pending_.size() / channels_, out);
    pending_.clear();
    return ok;
}

bool channel_path::chain(const double* in, std::size_t frames, std::vector<double>& out) {
    const std::size_t before = out.size();
    bool ok = true;
    if (up_) {
        fast_.clear();
        ok = up_->process(in, frames, fast_) == audio::RESAMPLE_OK && through_down(out);
        if (!ok && back_ != nullptr) {
            back_->wait();  // converter_reason() may read the way back's converter
        }
    } else {
        degrade(in, frames, out);
    }
    frames_out_ += (out.size() - before) / channels_;
    return ok;
}

bool channel_path::through_down(std::vector<double>& out) {
    degraded_.clear();
    degrade(fast_.data(), fast_.size() / channels_, degraded_);
    if (back_ == nullptr) {
        return down_->process(degraded_.data(), degraded_.size() / channels_, out) ==
               audio::RESAMPLE_OK;
    }
    // The previous call's way back ends, and this call's begins.
    if (!collect(out)) {
        return false;
    }
    std::swap(back_->in, degraded_);
    back_->out.clear();
    back_->start(down_.get(), channels_);
    return true;
}

bool channel_path::collect(std::vector<double>& out) {
    back_->wait();
    if (back_->failure) {
        std::rethrow_exception(std::exchange(back_->failure, nullptr));
    }
    out.insert(out.end(), back_->out.begin(), back_->out.end());
    back_->out.clear();
    return std::exchange(back_->ok, true);
}

bool channel_path::finish(std::vector<double>& out) {
    if (!pending_.empty()) {
        const bool ok = chain(pending_.data(), pending_.size() / channels_, out);
        pending_.clear();
        if (!ok) {
            return false;
        }
    }
    if (!up_) {
        return true;
    }
    // The converters' tails: the way up ends with the frames the input lasts
    // at 48 kHz, the way back with the input's own count.
    const std::size_t before = out.size();
    fast_.clear();
    const bool ok =
        up_->finish(audio::converted_frames(frames_in_, rate_, PROCESSING_RATE), fast_) ==
            audio::RESAMPLE_OK &&
        through_down(out) && (back_ == nullptr || collect(out)) &&
        down_->finish(frames_in_, out) == audio::RESAMPLE_OK;
    frames_out_ += (out.size() - before) / channels_;
    return ok;
}

void channel_path::degrade(const double* in, std::size_t frames, std::vector<double>& out) {
    const std::size_t at = out.size();
    out.resize(at + frames * channels_);
    double* y = out.data() + at;
    if (channels_ == 1) {
        run_stream(0, in, y, frames);
        watch(0, in, y, frames);
        return;
    }
    const bool watched = meter_.has_value() || !probes_.empty();
    channel_.resize(frames);
    for (unsigned c = 0; c < channels_; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            channel_[i] = in[i * channels_ + c];
        }
        if (watched) {
            channel_in_.assign(channel_.begin(), channel_.end());
        }
        run_stream(c, channel_.data(), channel_.data(), frames);
        watch(c, channel_in_.data(), channel_.data(), frames);
        for (std::size_t i = 0; i < frames; ++i) {
            y[i * channels_ + c] = channel_[i];
        }
    }
}

void channel_path::run_stream(unsigned channel, const double* in, double* out,
                              std::size_t frames) {
    if (!rounded_) {
        streams_[channel].process(std::span<const double>(in, frames),
                                  std::span<double>(out, frames));
        return;
    }
#if defined(TALVERNO_PLAIN_PROCESSOR)
    // The plain processor has no rounded path: its values, rounded.
    streams_[channel].process(std::span<const double>(in, frames), std::span<double>(out, frames));
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = mnru::to_sample(out[i]);
    }
#else
    mnru::stream_process_rounded(*mnru::core_of(streams_[channel].get()), in, out, frames);
#endif
}

void channel_path::watch(unsigned channel, const double* in, const double* out,
                         std::size_t frames) {
    for (probe* p : probes_) {
        p->processed(channel, in, out, frames);
    }
    if (!meter_) {
        return;
    }
    // The SNR of the output as it is written: rounded and saturated to 16 bits.
    written_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        written_[i] = mnru::to_sample(out[i]);
    }
    meter_->add(channel, in, written_.data(), frames);
}

}  // namespace talverno::engine

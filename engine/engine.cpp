#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "mnru/restart.h"
#include "mnru/rounded.h"
#include "mnru/rules.h"
#include "mnru/samples.h"

namespace talverno::engine {

namespace {

// The 32-bit finaliser of MurmurHash3: a bijection that spreads every input bit over every
// output bit.
constexpr std::uint32_t mix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

}  // namespace

std::uint32_t seed_mix(std::uint32_t h) {
    return mix32(h);
}

std::uint32_t channel_seed(std::uint32_t seed, unsigned channel) {
    if (channel == 0) {
        return seed;
    }
    // A key per channel (the golden-ratio step, mixed), then the row's seed under it.
    const std::uint32_t key = mix32(static_cast<std::uint32_t>(channel) * 0x9E3779B9u);
    return mix32(seed ^ key);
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

channel_path::channel_path(const settings& s)
    : channels_(s.channels),
      rate_(s.rate),
      reference_(s.mode == 'R' || s.mode == 'r'),
      finite_input_(s.finite_input),
      input_gain_(s.input_gain),
      output_gain_(s.output_gain),
      encoding_(s.output_encoding) {
    if (s.channels == 0 || !rate_supported(s.rate)) {
        throw std::invalid_argument("a channel path needs a channel and a rate of 1000 to 768000 Hz");
    }
#ifdef TALVERNO_ENGINE_NO_RESAMPLING
    // Built without a rate converter (the web page's core): 48 kHz only.
    if (s.rate != PROCESSING_RATE) {
        throw std::invalid_argument("this build converts no rates: a channel path needs 48000 Hz");
    }
#endif
    hold_ = s.hold.value_or(s.threads > 1 ? THREADED_HOLD : 0);
    // Rounded values straight from the streams only where nothing scales
    // them afterwards: an output gain must act before the rounding.
    rounded_ = s.rounded16 && s.rate == PROCESSING_RATE && s.output_gain == 1.0 &&
               !(s.mode == 'R' || s.mode == 'r') && !s.restartable;
    rounded32_ = !rounded_ && s.rounded_float32 && s.rate == PROCESSING_RATE &&
                 s.output_gain == 1.0 && s.threads <= 1 && !(s.mode == 'R' || s.mode == 'r') &&
                 !s.restartable;
    if (s.measure_snr) {
        // The reference adds nothing: it has no SNR, as mode S has none.
        meter_.emplace(reference_ ? 'S' : s.mode, s.channels);
    }
    if (s.measure_levels) {
        input_meter_.emplace(s.rate, s.channels);
        output_meter_.emplace(s.rate, s.channels);
    }
    if (reference_ || s.restartable) {
        if (s.threads < 1 || s.threads > (s.restartable ? 1 : TALVERNO_MAX_THREADS)) {
            throw Error(TALVERNO_ERR_THREADS);
        }
        dc_.resize(s.channels);
    }
    if (!reference_ || s.restartable) {
        // Mode R's streams wait for a restart into another mode: any valid one does.
        const char mode = reference_ ? 'S' : s.mode;
        streams_.reserve(s.channels);
        for (unsigned c = 0; c < s.channels; ++c) {
            streams_.emplace_back(s.q_db, mode, channel_seed(s.seed, c), s.threads);
            if (s.tables != nullptr && !reference_ && !s.restartable && mode != 'S' && mode != 's') {
                s.tables->provide(streams_.back().get(), channel_seed(s.seed, c));
            }
        }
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

int channel_path::restart(double q_db, char mode, std::uint32_t seed) {
    const bool reference = mode == 'R' || mode == 'r';
    if (!mnru::q_valid(q_db)) {
        return TALVERNO_ERR_Q;
    }
    std::int8_t value = 0;
    if (!reference && !mnru::mode_of_letter(mode, value)) {
        return TALVERNO_ERR_MODE;
    }
    if (reference ? dc_.size() != channels_ : streams_.size() != channels_) {
        return TALVERNO_ERR_MODE;  // to or from R: not set up with settings.restartable
    }
    for (unsigned c = 0; c < streams_.size(); ++c) {
        const char stream_mode = reference ? 'S' : mode;
#if defined(TALVERNO_PLAIN_PROCESSOR)
        // The plain processor makes a new stream.
        streams_[c] = Stream(q_db, stream_mode, channel_seed(seed, c));
#else
        const int status =
            mnru::restart_stream(streams_[c].get(), q_db, stream_mode, channel_seed(seed, c));
        if (status != TALVERNO_OK) {
            return status;  // helper threads: a path that is not restartable
        }
#endif
    }
    reference_ = reference;
    for (dc_state& dc : dc_) {
        dc = dc_state{};
    }
    return TALVERNO_OK;
}

void channel_path::reserve(std::size_t frames) {
    const std::size_t at48 =
        up_ ? static_cast<std::size_t>(audio::converted_frames(frames, rate_, PROCESSING_RATE)) +
                  1024
            : frames;
    clean_.reserve(frames * channels_);
    fast_.reserve(at48 * channels_);
    degraded_.reserve(at48 * channels_);
    channel_.reserve(at48 * channels_);
    if (up_) {
        up_->reserve(frames);
        down_->reserve(at48);
    }
}

void channel_path::add_probe(probe* p) {
    probes_.push_back(p);
}

std::optional<double> channel_path::snr() const {
    return meter_ ? meter_->value() : std::nullopt;
}

std::vector<std::optional<double>> channel_path::channel_snrs() const {
    std::vector<std::optional<double>> v;
    if (meter_) {
        for (std::size_t c = 0; c < meter_->channels(); ++c) {
            v.push_back(meter_->channel_value(c));
        }
    }
    return v;
}

namespace {

std::vector<Level> each_channel(const std::optional<LevelMeter>& meter, unsigned channels) {
    std::vector<Level> v;
    if (meter) {
        for (unsigned c = 0; c < channels; ++c) {
            v.push_back(meter->result(static_cast<int>(c)));
        }
    }
    return v;
}

}  // namespace

std::vector<Level> channel_path::channel_input_levels() const {
    return each_channel(input_meter_, channels_);
}

std::vector<Level> channel_path::channel_output_levels() const {
    return each_channel(output_meter_, channels_);
}

std::optional<Level> channel_path::input_level() const {
    return input_meter_ ? std::optional<Level>(input_meter_->result()) : std::nullopt;
}

std::optional<Level> channel_path::output_level() const {
    return output_meter_ ? std::optional<Level>(output_meter_->result()) : std::nullopt;
}

namespace {

// Values for a level meter, which takes finite values only: a NaN or an
// infinity counts as silence there (and as non-finite in the output).
const std::vector<double>& finite_copy(const double* v, std::size_t count,
                                       std::vector<double>& room) {
    room.assign(v, v + count);
    for (double& x : room) {
        if (!std::isfinite(x)) {
            x = 0.0;
        }
    }
    return room;
}

}  // namespace

const double* channel_path::scaled_input(const double* in, std::size_t frames) {
    if (input_meter_ && frames > 0) {
        input_meter_->add(std::span<const double>(
            finite_copy(in, frames * channels_, metered_)));
    }
    if (input_gain_ == 1.0) {
        return in;
    }
    scaled_.resize(frames * channels_);
    for (std::size_t i = 0; i < scaled_.size(); ++i) {
        scaled_[i] = in[i] * input_gain_;
    }
    return scaled_.data();
}

void channel_path::measure_output(std::vector<double>& out, std::size_t from) {
    if (from >= out.size()) {
        return;
    }
    double* y = out.data() + from;
    const std::size_t count = out.size() - from;
    if (rounded_) {
        // Whole numbers in the 16-bit range already (the streams counted what they
        // saturated): held as they are, none clipped, none non-finite.
        if (output_meter_) {
            output_meter_->add(std::span<const double>(y, count));
        }
        return;
    }
    if (floats_now()) {
        return;  // the streams counted what is beyond full scale and what is not finite
    }
    if (output_gain_ != 1.0) {
        for (std::size_t i = 0; i < count; ++i) {
            y[i] *= output_gain_;
        }
    }
    if (!output_meter_) {
        // Only the counts: loops the compiler can keep tight.
        const value_counts counts = output_counts(y, count, encoding_);
        clipped_ += counts.clipped;
        nonfinite_outputs_ += counts.nonfinite;
        return;
    }
    metered_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        bool clipped = false;
        const double held = written_value(y[i], encoding_, clipped);
        clipped_ += clipped ? 1 : 0;
        const bool finite = std::isfinite(y[i]);
        nonfinite_outputs_ += finite ? 0 : 1;
        metered_[i] = std::isfinite(held) ? held : 0.0;
    }
    output_meter_->add(std::span<const double>(metered_));
}

bool channel_path::process(const double* in, std::size_t frames, std::vector<double>& out) {
    frames_in_ += frames;
    // A value that is not finite would stay in the rate converter's and the
    // DC removal's memories and spoil everything after it: it is taken as 0.
    const std::size_t values = frames * channels_;
    if (!finite_input_ && nonfinite_values(in, values) != 0) {
        clean_.assign(in, in + values);
        for (double& v : clean_) {
            if (!(v - v == 0.0)) {
                v = 0.0;
                ++nonfinite_inputs_;
            }
        }
        in = clean_.data();
    }
    in = scaled_input(in, frames);
    const std::size_t before = out.size();
    if (hold_ == 0) {
        const bool ok = chain(in, frames, out);
        measure_output(out, before);
        return ok;
    }
    // Held back until a long call's worth has come.
    pending_.insert(pending_.end(), in, in + frames * channels_);
    if (pending_.size() / channels_ < hold_) {
        return true;
    }
    const bool ok = chain(pending_.data(), pending_.size() / channels_, out);
    pending_.clear();
    measure_output(out, before);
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
    const std::size_t from = out.size();
    const bool ok = finish_tail(out);
    measure_output(out, from);
    return ok;
}

bool channel_path::finish_tail(std::vector<double>& out) {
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

namespace {

// Interleaved frames into one array per channel (channel c at out + c frames), and back;
// apart (a path's buffers never overlap), each in one pass over the frames, and with the
// common stereo stride known, so that the compiler vectorises them.
void deinterleave(const double* __restrict in, std::size_t frames, unsigned channels,
                  double* __restrict out) {
    if (channels == 2) {
        double* __restrict second = out + frames;
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = in[2 * i];
            second[i] = in[2 * i + 1];
        }
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            out[c * frames + i] = in[i * channels + c];
        }
    }
}

void interleave(const double* __restrict in, std::size_t frames, unsigned channels,
                double* __restrict out) {
    if (channels == 2) {
        const double* __restrict second = in + frames;
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = in[i];
            out[2 * i + 1] = second[i];
        }
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            out[i * channels + c] = in[c * frames + i];
        }
    }
}

}  // namespace

void channel_path::degrade(const double* in, std::size_t frames, std::vector<double>& out) {
    const std::size_t at = out.size();
    out.resize(at + frames * channels_);
    double* y = out.data() + at;
    if (channels_ == 1) {
        run_channel(0, in, y, frames);
        watch(0, in, y, frames);
        return;
    }
    const bool watched = meter_.has_value() || !probes_.empty();
    channel_.resize(frames * channels_);
    deinterleave(in, frames, channels_, channel_.data());
    for (unsigned c = 0; c < channels_; ++c) {
        double* v = channel_.data() + c * frames;
        if (watched) {
            channel_in_.assign(v, v + frames);
        }
        run_channel(c, v, v, frames);
        watch(c, channel_in_.data(), v, frames);
    }
    interleave(channel_.data(), frames, channels_, y);
}

void channel_path::run_channel(unsigned channel, const double* in, double* out,
                               std::size_t frames) {
    if (!reference_ && floats_now()) {
        // The values come as float32 holds them, with the counts of the unrounded values.
        const mnru::float_counts counts =
            mnru::process_rounded_f32(streams_[channel].get(), in, out, frames);
        clipped_ += counts.clipped;
        nonfinite_outputs_ += counts.nonfinite;
        return;
    }
    if (!reference_ && !rounded_) {
        if (finite_streams()) {
            mnru::process_finite_f64(streams_[channel].get(), in, out, frames);
        } else {
            streams_[channel].process(std::span<const double>(in, frames),
                                      std::span<double>(out, frames));
        }
        return;
    }
    if (rounded_) {
        // The values come rounded, with the count of those whose rounding saturated.
        clipped_ += mnru::process_rounded(streams_[channel].get(), in, out, frames);
        return;
    }
    // The processor's DC removal in its order of operations: mode M's
    // (1 + 0) * x' with no noise, bit for bit.
    dc_state& dc = dc_[channel];
    double prev_in = dc.prev_in;
    double prev_out = dc.prev_out;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = in[i];
        const double d = x - prev_in + mnru::DC_POLE * prev_out;
        prev_in = x;
        prev_out = d;
        out[i] = d;
    }
    dc.prev_in = prev_in;
    dc.prev_out = prev_out;
}

void channel_path::watch(unsigned channel, const double* in, const double* out,
                         std::size_t frames) {
    for (probe* p : probes_) {
        p->processed(channel, in, out, frames);
    }
    if (!meter_) {
        return;
    }
    // The SNR of the output as it is held: after the output gain, in the
    // output's encoding; the signal it is measured against scaled alike.
    if (rounded_) {
        // Whole numbers in the 16-bit range already: held as they are.
        meter_->add(channel, in, out, frames);
        return;
    }
    written_.resize(frames);
    bool clipped = false;
    if (output_gain_ == 1.0) {
        for (std::size_t i = 0; i < frames; ++i) {
            written_[i] = written_value(out[i], encoding_, clipped);
        }
        meter_->add(channel, in, written_.data(), frames);
        return;
    }
    channel_in_scaled_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        written_[i] = written_value(out[i] * output_gain_, encoding_, clipped);
        channel_in_scaled_[i] = in[i] * output_gain_;
    }
    meter_->add(channel, channel_in_scaled_.data(), written_.data(), frames);
}

}  // namespace talverno::engine

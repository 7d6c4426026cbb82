// The channel path every front end shares: interleaved frames at the input's
// rate -> [converted to 48 kHz] -> one stream per channel -> [converted back,
// with exactly the input's frame count] -> interleaved frames, with the
// measurements watching the values the streams see.
//
// Values are doubles in 16-bit scale (full scale 32768), as the streams take
// them. The output of a run depends only on its settings and its frames, never
// on how the frames are cut into calls: the program, a batch row, the Python
// module and the page all get the same values from the same input.
#ifndef TALVERNO_ENGINE_ENGINE_H
#define TALVERNO_ENGINE_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/resampling.h"
#include "engine/gauss_tables.h"
#include "engine/snr.h"
#include "engine/written.h"
#include "mnru/rules.h"
#include "talverno/talverno.hpp"

namespace talverno::engine {

using mnru::PROCESSING_RATE;

// The rates a path takes, in Hz: a rate converted to 48 kHz and back costs
// memory in proportion to 48000 / rate, so the lowest rate bounds it.
inline constexpr unsigned MIN_RATE = 1000;
inline constexpr unsigned MAX_RATE = 768000;
constexpr bool rate_supported(unsigned rate) {
    return rate >= MIN_RATE && rate <= MAX_RATE;
}

// Frames a path with helper threads gathers before its streams run: the
// helpers pay only for long calls.
inline constexpr std::size_t THREADED_HOLD = std::size_t{1} << 15;

// The seed of channel `channel` of a run whose channel 0 has `seed`: channel 0
// keeps the seed; channel c >= 1 gets mix(seed XOR mix(c * 0x9E3779B9)), mix
// being MurmurHash3's 32-bit finaliser. For each channel this is a bijection
// of the seed, so rows with different seeds never share a channel's noise,
// and between channels the seeds look independent: rows with consecutive
// seeds (0, 1, 2, ...) do not share noise across channels either. The one
// rule of the program, batch rows, the C++ front ends and the Python module.
std::uint32_t channel_seed(std::uint32_t seed, unsigned channel);

// MurmurHash3's 32-bit finaliser, the mix of channel_seed(): a bijection that
// spreads every input bit over every output bit.
std::uint32_t seed_mix(std::uint32_t h);

struct settings {
    double q_db = 0.0;        // Q as held (single precision, widened); not used in mode R
    // 'M', 'N' or 'S' (either case), or 'R': the reference, the input after
    // the processor's DC removal alone (mode M with no noise), no streams.
    char mode = 'M';
    std::uint32_t seed = 0;   // channel 0's seed; see channel_seed()
    int threads = 1;          // threads of each channel's stream, 1 ... TALVERNO_MAX_THREADS
    unsigned rate = PROCESSING_RATE;  // the frames' rate; any other is converted and back
    unsigned channels = 1;    // channels a frame has, at least 1
    bool measure_snr = false; // keep the measured SNR (engine/snr.h) of the run
    // A factor on the input values before the streams (1: none), and one on
    // the output values before they are written (1: none).
    double input_gain = 1.0;
    double output_gain = 1.0;
    // How the output holds the values (engine/written.h): the measurements
    // of the output (SNR, level, clipped values) are taken on them as held.
    encoding output_encoding = encoding::int16;
    // Keep the active speech level of the input (as given, before
    // input_gain) and of the output (as held), all channels pooled.
    bool measure_levels = false;
    // The output is written as 16-bit samples, each exactly to_sample() of the value
    // (headerless and 16-bit PCM sinks, int16 arrays): a path at 48 kHz then gives the
    // values rounded so, by a faster filter (mnru/fft_filter.h), and so do the probes see
    // them. The written samples are the same either way. Ignored when a rate is converted.
    bool rounded16 = false;
    // The output is written as float32 values, each exactly float(v / 32768) of the value v
    // (the float encodings of the files): a path at 48 kHz on one thread then gives the values
    // so rounded (in 16-bit scale), by the faster filter, while nothing measures the values
    // (no SNR, no levels, no probes: they take the values unrounded). Ignored otherwise.
    bool rounded_float32 = false;
    // The input values are all finite (read from integer samples): process() then does not
    // look for NaN and infinities among them, which it otherwise takes as 0 and counts.
    bool finite_input = false;
    // Frames gathered before the streams run: none (each call's frames come
    // out with the call, a 48 kHz path giving as many as it was given), or a
    // number, or the default: THREADED_HOLD with helper threads, else none.
    std::optional<std::size_t> hold;
    // Streams for every mode, R included, so that restart() may change the mode (one thread;
    // rounded16 and rounded_float32 are then not used).
    bool restartable = false;
    // Tables of Gaussian values shared with other runs (a batch's), or null: the streams of
    // modes M and N take theirs from it instead of building them. Must outlive the path's set-up.
    gauss_tables* tables = nullptr;
};

// Something watching a run's values at 48 kHz, channel by channel, in calls
// of any length: `in` what a stream was given, `out` what it gave. Not owned
// by the path; it must outlive the calls it watches.
class probe {
public:
    virtual ~probe() = default;
    virtual void processed(unsigned channel, const double* in, const double* out,
                           std::size_t count) = 0;
};

// One run's channel path. Move-only; holds its streams and converters, no
// process-wide state: any number run at once on any threads. With helper
// threads, a hold and a rate converted, the way back of one call's frames runs
// on a thread of its own while the next call goes up and through the streams;
// its frames come out with the next call or at finish().
class channel_path {
public:
    // Sets the path up for s. Throws talverno::Error for a bad Q, mode or
    // thread count, for a helper thread that can't start or memory that runs
    // out (TALVERNO_ERR_ALLOC), std::bad_alloc, and std::invalid_argument for
    // no channels or a rate outside MIN_RATE ... MAX_RATE (front ends check
    // these first, with their own texts). A rate converter that cannot be set
    // up does not throw: check converter_reason(). Built with
    // TALVERNO_ENGINE_NO_RESAMPLING, any rate but 48000 Hz is invalid_argument.
    explicit channel_path(const settings& s);
    channel_path(channel_path&&) noexcept;
    channel_path& operator=(channel_path&&) noexcept;
    ~channel_path();

    // The converters' reason when setting up or a call failed in them, "" while they are fine.
    // Static text.
    const char* converter_reason() const;

    // Degrades `frames` interleaved frames of `in` and appends the frames ready to `out`
    // (interleaved, at the input's rate). A NaN or infinite value is taken as 0 and counted
    // (nonfinite_inputs()). False when a converter failed (see converter_reason). Must not be
    // called after finish().
    bool process(const double* in, std::size_t frames, std::vector<double>& out);

    // Ends the input: appends the rest, so that exactly as many frames came out as went in.
    // False when a converter failed. Nothing may be called after it but the queries.
    bool finish(std::vector<double>& out);

    // Starts the noise and the filter memories anew with q_db, mode and seed, as a path just set
    // up with them, the converters' state kept; allocates nothing. TALVERNO_OK, or (nothing
    // changed) _ERR_MODE, _ERR_Q, _ERR_THREADS (helpers); to or from R only with restartable.
    int restart(double q_db, char mode, std::uint32_t seed);

    // Makes room for process() calls of up to `frames` frames without a hold, so that they
    // allocate nothing, given room in `out` for frames_in() + frames - frames_out() + 2 frames.
    void reserve(std::size_t frames);

    // Watches the values at 48 kHz from now on; p must outlive the path's calls.
    void add_probe(probe* p);

    // The measured SNR of everything degraded so far, with settings.measure_snr: at 48 kHz
    // (before a conversion back), on the output values as the output encoding holds them.
    std::optional<double> snr() const;
    // The same for each channel alone (empty without settings.measure_snr).
    std::vector<std::optional<double>> channel_snrs() const;

    // The input values so far that were not finite (NaN, infinity), each taken as 0.
    std::uint64_t nonfinite_inputs() const { return nonfinite_inputs_; }

    // The active speech levels so far, with settings.measure_levels (none without): of the
    // input frames as given, and of the output frames as held; all channels pooled.
    std::optional<Level> input_level() const;
    std::optional<Level> output_level() const;
    // The same for each channel alone, by the same meters (empty without measure_levels).
    std::vector<Level> channel_input_levels() const;
    std::vector<Level> channel_output_levels() const;

    // Output values so far (at the input's rate, after output_gain) that the output encoding
    // saturates (engine/written.h), and those that are NaN or infinite. With settings.rounded16
    // at 48 kHz the values come rounded, and the streams count what they saturated: the same
    // count as without the setting.
    std::uint64_t clipped() const { return clipped_; }
    std::uint64_t nonfinite_outputs() const { return nonfinite_outputs_; }

    unsigned channels() const { return channels_; }
    bool resampling() const { return up_ != nullptr; }
    // The streams' inputs are the values process() found finite (it takes the others as
    // 0): no input gain or rate converter changes them after.
    bool finite_streams() const { return !finite_input_ && input_gain_ == 1.0 && !up_; }
    std::uint64_t frames_in() const { return frames_in_; }
    std::uint64_t frames_out() const { return frames_out_; }

private:
    struct way_back;  // a call's way back on a thread of its own

    bool chain(const double* in, std::size_t frames, std::vector<double>& out);
    bool through_down(std::vector<double>& out);
    bool collect(std::vector<double>& out);
    bool finish_tail(std::vector<double>& out);
    void degrade(const double* in, std::size_t frames, std::vector<double>& out);
    void watch(unsigned channel, const double* in, const double* out, std::size_t frames);
    void run_channel(unsigned channel, const double* in, double* out, std::size_t frames);
    const double* scaled_input(const double* in, std::size_t frames);
    void measure_output(std::vector<double>& out, std::size_t from);

    struct dc_state {
        double prev_in = 0.0;
        double prev_out = 0.0;
    };

    unsigned channels_ = 1;
    unsigned rate_ = PROCESSING_RATE;
    std::size_t hold_ = 0;
    bool rounded_ = false;    // settings.rounded16 at 48 kHz
    bool rounded32_ = false;  // settings.rounded_float32 at 48 kHz on one thread
    // Whether the values come as float32 holds them now: rounded32_ while nothing measures them.
    bool floats_now() const { return rounded32_ && !meter_ && !output_meter_ && probes_.empty(); }
    std::vector<Stream> streams_;
    std::unique_ptr<audio::resampler> up_;
    std::unique_ptr<audio::resampler> down_;
    std::unique_ptr<way_back> back_;  // with helper threads and a converted rate
    std::optional<snr_meter> meter_;
    std::vector<probe*> probes_;
    bool reference_ = false;          // mode R: DC removal alone
    bool finite_input_ = false;       // settings.finite_input
    std::vector<dc_state> dc_;        // mode R, per channel
    double input_gain_ = 1.0;
    double output_gain_ = 1.0;
    encoding encoding_ = encoding::int16;
    std::optional<LevelMeter> input_meter_;
    std::optional<LevelMeter> output_meter_;
    std::uint64_t clipped_ = 0;
    std::uint64_t nonfinite_outputs_ = 0;
    std::vector<double> scaled_;      // the input after input_gain
    std::vector<double> metered_;     // values for a level meter
    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_out_ = 0;
    std::uint64_t nonfinite_inputs_ = 0;
    std::vector<double> clean_;     // a call's frames with non-finite values taken as 0
    std::vector<double> pending_;   // frames held back (interleaved, input rate)
    std::vector<double> fast_;      // at 48 kHz, before the noise
    std::vector<double> degraded_;  // at 48 kHz, after it
    std::vector<double> channel_;   // the channels apart, one after the other, degraded in place
    std::vector<double> channel_in_;  // one channel's input, for the probes
    std::vector<double> written_;     // one channel's output as written, for the meter
    std::vector<double> channel_in_scaled_;  // one channel's input times output_gain
};

}  // namespace talverno::engine

#endif

#include "driver/talverno.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "audio/formats.h"
#include "audio/input.h"
#include "audio/io.h"
#include "audio/raw_io.h"
#include "audio/resampling.h"
#include "audio/sndfile_sink.h"
#include "audio/sndfile_source.h"
#include "audio/sniff.h"
#include "audio/snr.h"
#include "driver/block_loop.h"
#include "driver/job_runner.h"
#include "mnru/stream.h"
#include "talverno/talverno.hpp"

namespace talverno {

namespace {

const char* mode_text(char mode) {
    switch (mode) {
        case 'M':
            return "\n Mode .................. Mod-Noise";
        case 'N':
            return "\n Mode .................. Noise only";
        default:
            return "\n Mode .................. Signal only";
    }
}

// The degradation of one block: one stream per channel, with the rate
// converted to 48 kHz and back around them when the input has another rate.
class degrader {
public:
    bool set_up(const job& work, unsigned rate, unsigned channels, bool measure) {
        channels_ = channels;
        rate_ = rate;
        if (measure) {
            meter_.emplace(work.mode, channels);
        }
        for (unsigned c = 0; c < channels; ++c) {
            streams_.emplace_back(work.q_db, work.mode, work.seed + c, work.threads);
        }
        if (rate != audio::PROCESSING_RATE) {
            up_.emplace(rate, audio::PROCESSING_RATE, channels);
            down_.emplace(audio::PROCESSING_RATE, rate, channels);
            return up_->status() == audio::RESAMPLE_OK && down_->status() == audio::RESAMPLE_OK;
        }
        return true;
    }

    // The library's reason when set_up() or a block failed in the converter.
    const char* converter_reason() const {
        for (const auto* r : {&up_, &down_}) {
            if (r->has_value() && (*r)->status() != audio::RESAMPLE_OK) {
                return (*r)->status() == audio::RESAMPLE_ERR_LIBRARY
                           ? (*r)->library_reason()
                           : audio::resample_strerror((*r)->status());
            }
        }
        return "";
    }

    // Degrades `frames` interleaved frames; the result (at the input's rate)
    // is in output(). False when the converter failed.
    bool block(const double* in, std::size_t frames) {
        out_.clear();
        if (!up_) {
            degrade(in, frames, out_);
            return true;
        }
        frames_in_ += frames;
        fast_.clear();
        if (up_->process(in, frames, fast_) != audio::RESAMPLE_OK) {
            return false;
        }
        return through_down();
    }

    // Ends the input: the converters' tails, so that the output has exactly
    // the input's frame count.
    bool finish() {
        out_.clear();
        if (!up_) {
            return true;
        }
        fast_.clear();
        if (up_->finish(audio::converted_frames(frames_in_, rate_, audio::PROCESSING_RATE),
                        fast_) != audio::RESAMPLE_OK ||
            !through_down()) {
            return false;
        }
        return down_->finish(frames_in_, out_) == audio::RESAMPLE_OK;
    }

    const std::vector<double>& output() const { return out_; }

    // The measured SNR of everything degraded so far (set_up with measure).
    std::optional<double> snr() const { return meter_ ? meter_->value() : std::nullopt; }

private:
    bool through_down() {
        const std::size_t frames = fast_.size() / channels_;
        degraded_.clear();
        degrade(fast_.data(), frames, degraded_);
        return down_->process(degraded_.data(), frames, out_) == audio::RESAMPLE_OK;
    }

    // Appends the degraded frames to out.
    void degrade(const double* in, std::size_t frames, std::vector<double>& out) {
        const std::size_t at = out.size();
        out.resize(at + frames * channels_);
        double* y = out.data() + at;
        if (channels_ == 1) {
            streams_[0].process(std::span<const double>(in, frames), std::span<double>(y, frames));
            measure(0, in, y, frames);
            return;
        }
        channel_.resize(frames);
        for (unsigned c = 0; c < channels_; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                channel_[i] = in[i * channels_ + c];
            }
            if (meter_) {
                channel_in_.assign(channel_.begin(), channel_.end());
            }
            streams_[c].process(std::span<const double>(channel_), std::span<double>(channel_));
            measure(c, channel_in_.data(), channel_.data(), frames);
            for (std::size_t i = 0; i < frames; ++i) {
                y[i * channels_ + c] = channel_[i];
            }
        }
    }

    // Adds one channel's values at 48 kHz to the SNR: the input, and the
    // output as it is written, rounded and saturated to 16 bits.
    void measure(std::size_t channel, const double* x, const double* y, std::size_t frames) {
        if (!meter_) {
            return;
        }
        written_.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            written_[i] = mnru::to_sample(y[i]);
        }
        meter_->add(channel, x, written_.data(), frames);
    }

    unsigned channels_ = 1;
    unsigned rate_ = audio::PROCESSING_RATE;
    std::vector<Stream> streams_;
    std::optional<audio::resampler> up_;
    std::optional<audio::resampler> down_;
    std::uint64_t frames_in_ = 0;
    std::vector<double> fast_;      // at 48 kHz, before the noise
    std::vector<double> degraded_;  // at 48 kHz, after it
    std::vector<double> channel_;
    std::vector<double> out_;
    std::optional<audio::snr_meter> meter_;
    std::vector<double> channel_in_;  // a channel's input, for the meter
    std::vector<double> written_;     // a channel's output as written, for the meter
};

// Blocks a job whose streams have helper threads reads and degrades at once:
// the helpers need long calls (shorter ones run on the caller's thread).
constexpr int THREADED_BATCH_BLOCKS = 64;

// One job's blocks for the block loop: frames from the source, the streams
// (and rate converters), the sink and the console's counter. With helper
// threads, the frames of `batch_blocks` blocks are read and degraded in one
// go, and then handed to the loop block by block: it counts and writes the
// blocks as it does without them, so the output and the texts are the same.
class job_blocks {
public:
    job_blocks(audio::source& source, degrader& noise, audio::sink& sink, console& out,
               std::size_t channels, int batch_blocks)
        : source_(source),
          noise_(noise),
          sink_(sink),
          out_(out),
          channels_(channels),
          batch_frames_(static_cast<std::size_t>(BLOCK_SAMPLES) *
                        static_cast<std::size_t>(batch_blocks)),
          values_(batch_frames_ * channels) {}

    int read(int count) {
        int got = 0;
        if (batch_frames_ == BLOCK_SAMPLES) {
            got = static_cast<int>(source_.read(values_.data(), static_cast<std::size_t>(count)));
        } else {
            if (taken_ == held_) {
                const std::int64_t batch = source_.read(values_.data(), batch_frames_);
                if (batch <= 0) {
                    return static_cast<int>(batch);
                }
                held_ = static_cast<std::size_t>(batch);
                taken_ = 0;
                written_ = 0;
                degraded_ = degrade(held_);
            }
            got = static_cast<int>(std::min(static_cast<std::size_t>(count), held_ - taken_));
            taken_ += static_cast<std::size_t>(got);
        }
        if (got > 0) {
            frames_ += static_cast<std::uint64_t>(got);
        }
        return got;
    }
    std::uint64_t frames() const { return frames_; }
    bool process(bool, int count) {
        return batch_frames_ == BLOCK_SAMPLES ? degrade(static_cast<std::size_t>(count))
                                              : degraded_;
    }
    bool write(int) {
        const auto& y = noise_.output();
        if (batch_frames_ == BLOCK_SAMPLES) {
            return y.empty() || sink_.write(y.data(), y.size() / channels_);
        }
        // The output frames in proportion to the input frames taken: each
        // block's own, unless the rate is converted.
        const std::size_t frames = y.size() / channels_;
        const std::size_t until = taken_ == held_ ? frames : frames * taken_ / held_;
        const std::size_t from = written_;
        written_ = until;
        return until == from || sink_.write(y.data() + from * channels_, until - from);
    }
    void show_counter(std::int64_t value) { out_.counter(value); }

private:
    bool degrade(std::size_t frames) {
        // A stream that gets its buffers on its first block (the plain
        // build's) reports running out of memory here.
        try {
            return noise_.block(values_.data(), frames);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const Error&) {
            return false;
        }
    }

    audio::source& source_;
    degrader& noise_;
    audio::sink& sink_;
    console& out_;
    std::size_t channels_;
    std::size_t batch_frames_;
    std::vector<double> values_;
    // A batch: frames read, frames handed to the loop, output frames written.
    std::size_t held_ = 0;
    std::size_t taken_ = 0;
    std::size_t written_ = 0;
    bool degraded_ = true;
    std::uint64_t frames_ = 0;  // frames handed to the loop
};

}  // namespace

int format_counter(std::int64_t value, char* text) {
    char digits[19 + 1];
    int n = 0;
    // Digits of |value|, last first; as unsigned so that the most negative
    // value has a magnitude too.
    std::uint64_t magnitude =
        value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int width = n + (value < 0 ? 1 : 0);
    int length = 0;
    for (int i = 0; i < 5; ++i) {
        text[length++] = '\b';
    }
    for (int i = width; i < 5; ++i) {
        text[length++] = ' ';
    }
    if (value < 0) {
        text[length++] = '-';
    }
    while (n > 0) {
        text[length++] = digits[--n];
    }
    return length;
}

std::int16_t to_sample(double v) {
    return mnru::to_sample(v);
}

namespace {

int run_job(const job& work, console& out, run_extras* extras) {
    const char* input_name = work.input.c_str();
    const char* output_name = work.output.c_str();

    // The input: opened, measured and recognised.
    audio::input_file in;
    switch (audio::open_input(work.input, in)) {
        case audio::open_status::ok:
            break;
        case audio::open_status::cannot_open:
            out.error(" can't open input file: %s \n", input_name);
            return 1;
        case audio::open_status::cannot_measure:
            out.error(" can't measure input file: %s \n", input_name);
            return -1;
        case audio::open_status::cannot_read:
            out.error(" can't read input file: %s \n", input_name);
            return 1;
    }
    const struct stat input_info = in.info;
    const bool header_input = in.kind != audio::container::none;
    const long input_size = in.size;
    std::unique_ptr<audio::source> source;
    if (header_input) {
        if (!in.seekable && !audio::pipe_readable(in.kind)) {
            out.error(" can't read %s from a pipe: %s (give it as a file) \n",
                      audio::container_name(in.kind), input_name);
            return 1;
        }
        std::string reason;
        source = audio::open_sndfile_source(in, reason);
        if (source == nullptr) {
            out.error(" can't read audio file: %s (%s) \n", input_name, reason.c_str());
            return 1;
        }
    } else {
        source = audio::open_raw_source(in, work.rate);
    }
    const audio::audio_info& info = source->info();
    if (extras != nullptr) {
        extras->opened = true;
        extras->input_format = header_input ? audio::container_name(in.kind) : "RAW";
        extras->input_encoding = audio::encoding_name(info.format);
        extras->rate = info.rate;
        extras->channels = info.channels;
        extras->frames = info.length_known ? info.frames : 0;
        extras->resampled = info.rate != audio::PROCESSING_RATE;
    }
    if (info.rate != audio::PROCESSING_RATE && !work.resample) {
        out.error(" input is %u Hz; %u Hz is needed (use --resample) \n", info.rate,
                  audio::PROCESSING_RATE);
        return 1;
    }

    // The output's format, checked before the output is touched.
    const audio::format_entry* entry = nullptr;
    if (!work.format.empty()) {
        entry = audio::find_format(work.format);
    } else if (work.output != "-") {
        entry = audio::format_of_name(work.output);
    }
    if (entry == nullptr) {
        entry = &audio::raw_format();
    }
    audio::audio_info out_info = info;
    out_info.format = audio::output_format(*entry, info);
    const bool header_output = out_info.format != 0;
    if (header_output) {
        const std::string problem =
            audio::check_writable(out_info.format, out_info.rate, out_info.channels);
        if (!problem.empty()) {
            out.error(" can't write %s as %s at %u Hz with %u channel%s: %s \n", output_name,
                      entry->name, out_info.rate, out_info.channels,
                      out_info.channels == 1 ? "" : "s", problem.c_str());
            return 1;
        }
    }

    degrader noise;
    try {
        if (!noise.set_up(work, info.rate, info.channels,
                          extras != nullptr && extras->measure_snr)) {
            out.error(" can't set up the rate conversion: %s \n", noise.converter_reason());
            return 1;
        }
    } catch (const Error& e) {
        out.error(e.code() == TALVERNO_ERR_ALLOC ? " can't allocate memory \n" : " %s \n",
                  e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        out.error(" can't allocate memory \n");
        return 1;
    }

    // The output, opened only now; or the file the caller writes it through,
    // the output name still checked against the input.
    std::unique_ptr<audio::sink> sink;
    audio::sink_status sink_status = audio::sink_status::ok;
    std::string reason;
    const bool elsewhere = extras != nullptr && extras->open_output;
    struct stat output_info {};
    int fd = -1;
    if (elsewhere && ::stat(output_name, &output_info) == 0 &&
        output_info.st_dev == input_info.st_dev && output_info.st_ino == input_info.st_ino) {
        sink_status = audio::sink_status::same_file;
    } else if (elsewhere && (fd = extras->open_output(reason)) < 0) {
        sink_status = audio::sink_status::cannot_open;
        if (!header_output) {
            reason.clear();  // the headerless form's text names no reason
        }
    } else if (header_output) {
        sink = audio::open_sndfile_sink(work.output, input_info, out_info, sink_status, reason,
                                        fd);
    } else {
        sink = audio::open_raw_sink(work.output, input_info, sink_status, fd);
    }
    switch (sink_status) {
        case audio::sink_status::ok:
            break;
        case audio::sink_status::same_file:
            out.error(" input and output are the same file: %s \n", output_name);
            return 1;
        case audio::sink_status::cannot_pipe:
            out.error(
                " can't write %s to a pipe: %s (use WAV, AU, FLAC, Ogg, Opus, MP3 or "
                "headerless) \n",
                entry->name, output_name);
            return 1;
        case audio::sink_status::cannot_open:
            if (reason.empty()) {
                out.error(" can't open output file: %s \n", output_name);
            } else {
                out.error(" can't open output file: %s (%s) \n", output_name, reason.c_str());
            }
            return 1;
    }

    // The report.
    const bool resampling = info.rate != audio::PROCESSING_RATE;
    const bool described = header_input || header_output || resampling;
    const bool counting_down = info.length_known;
    std::int64_t block_counter = 0;
    if (counting_down) {
        block_counter = header_input ? static_cast<std::int64_t>(info.frames / BLOCK_FRAMES)
                                     : static_cast<std::int64_t>(input_size / BLOCK_BYTES);
    }
    out.say(" Input file ............ %s ", input_name);
    if (described) {
        out.say("\n Input format .......... %s", audio::describe(info).c_str());
    }
    out.say("\n Output file ........... %s ", output_name);
    if (described) {
        out.say("\n Output format ......... %s", audio::describe(out_info, false).c_str());
    }
    out.say("\n Q ..................... %g dB", work.q_db);
    out.say(mode_text(work.mode));
    if (work.seed != 0) {
        out.say("\n Seed .................. %u", static_cast<unsigned>(work.seed));
    }
    if (resampling) {
        out.say("\n Resampling ............ %u Hz to %u Hz and back", info.rate,
                audio::PROCESSING_RATE);
    }
    out.say("\n blocks ................ %5lld", static_cast<long long>(block_counter));

    // The block loop: counting down as the program always has for a measured
    // headerless input, down to the end for a header input, up from a pipe.
    const std::size_t channels = info.channels;
    job_blocks blocks(*source, noise, *sink, out, channels,
                      work.threads > 1 ? THREADED_BATCH_BLOCKS : 1);
    const counting how = !counting_down ? counting::up
                         : header_input ? counting::down_to_end
                                        : counting::down;
    switch (run_blocks(block_counter, blocks, how)) {
        case loop_end::complete:
            break;
        case loop_end::read_failed:
            out.error(" can't read input file: %s \n", input_name);
            return 1;
        case loop_end::no_memory:
            if (*noise.converter_reason() != '\0') {
                out.error(" can't convert the rate: %s \n", noise.converter_reason());
            } else {
                out.error(" can't allocate memory \n");
            }
            return 1;
        case loop_end::write_failed:
            out.error(" can't write output file: %s \n", output_name);
            return 1;
    }
    if (!noise.finish()) {
        out.error(" can't convert the rate: %s \n", noise.converter_reason());
        return 1;
    }
    const auto& tail = noise.output();
    if ((!tail.empty() && !sink->write(tail.data(), tail.size() / channels)) || !sink->close()) {
        out.error(" can't write output file: %s \n", output_name);
        return 1;
    }
    if (extras != nullptr) {
        extras->frames = blocks.frames();
        extras->snr_db = noise.snr();
    }
    out.say("\n\n ==> FERTIG ! \n\n");
    return 0;
}

}  // namespace

int run(const job& work, console& out, run_extras* extras) {
    // Memory can run out anywhere; what was printed and opened until then
    // stays as it is (the output is touched only after every check).
    try {
        return run_job(work, out, extras);
    } catch (const std::bad_alloc&) {
        out.error(" can't allocate memory \n");
        return 1;
    } catch (const Error& e) {
        out.error(e.code() == TALVERNO_ERR_ALLOC ? " can't allocate memory \n" : " %s \n",
                  e.what());
        return 1;
    }
}

int run(int argc, char** argv) {
    command c;
    try {
        c = parse_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        console(stdout, false).error(" can't allocate memory \n");
        return 1;
    }
    console out(c.to_stderr ? stderr : stdout, c.work.quiet);
    if (c.what == command::exit) {
        out.text(c.message);
        return c.status;
    }
    if (c.report.empty()) {
        return run(c.work, out);
    }
    return run_with_report(c.work, c.report, out);
}

}  // namespace talverno

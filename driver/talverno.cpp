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
#include "audio/same_file.h"
#include "audio/sample_values.h"
#include "audio/sndfile_sink.h"
#include "audio/sndfile_source.h"
#include "audio/sniff.h"
#include "driver/block_loop.h"
#include "engine/engine.h"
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

// Blocks a job whose streams have helper threads reads and degrades at once:
// the helpers need long calls (shorter ones run on the caller's thread).
constexpr int THREADED_BATCH_BLOCKS = 64;

// One job's blocks for the block loop: frames from the source, the channel
// path, the sink and the console's counter. With helper
// threads, the frames of `batch_blocks` blocks are read and degraded in one
// go, and then handed to the loop block by block: it counts and writes the
// blocks as it does without them, so the output and the texts are the same.
class job_blocks {
public:
    job_blocks(audio::source& source, engine::channel_path& path, audio::sink& sink, console& out,
               std::size_t channels, int batch_blocks)
        : source_(source),
          path_(path),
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
        const auto& y = degraded_values_;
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
            degraded_values_.clear();
            return path_.process(values_.data(), frames, degraded_values_);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const Error&) {
            return false;
        }
    }

    audio::source& source_;
    engine::channel_path& path_;  // without a hold: each call's frames come out with it
    audio::sink& sink_;
    console& out_;
    std::size_t channels_;
    std::size_t batch_frames_;
    std::vector<double> values_;
    std::vector<double> degraded_values_;
    // A batch: frames read, frames handed to the loop, output frames written.
    std::size_t held_ = 0;
    std::size_t taken_ = 0;
    std::size_t written_ = 0;
    bool degraded_ = true;
    std::uint64_t frames_ = 0;  // frames handed to the loop
};

}  // namespace

std::int16_t to_sample(double v) {
    return mnru::to_sample(v);
}

namespace {

// What the steps of one run learn and hand on.
struct opened_input {
    audio::input_file file;
    std::unique_ptr<audio::source> source;
    bool header = false;  // a container, not headerless samples
};

struct chosen_output {
    const audio::format_entry* entry = nullptr;
    audio::audio_info info;
    bool header = false;  // written through libsndfile
};

// Step 1: the input, opened, measured and recognised, and its source.
// Returns 0, or the run's status after printing why not.
int open_job_input(const job& work, console& out, opened_input& in) {
    const char* name = work.input.c_str();
    switch (audio::open_input(work.input, in.file)) {
        case audio::open_status::ok:
            break;
        case audio::open_status::cannot_open:
            out.error(" can't open input file: %s \n", name);
            return 1;
        case audio::open_status::cannot_measure:
            out.error(" can't measure input file: %s \n", name);
            return -1;
        case audio::open_status::cannot_read:
            out.error(" can't read input file: %s \n", name);
            return 1;
    }
    in.header = in.file.kind != audio::container::none;
    if (!in.header) {
        in.source = audio::open_raw_source(in.file, work.rate);
        return 0;
    }
    if (!in.file.seekable && !audio::pipe_readable(in.file.kind)) {
        out.error(" can't read %s from a pipe: %s (give it as a file) \n",
                  audio::container_name(in.file.kind), name);
        return 1;
    }
    std::string reason;
    in.source = audio::open_sndfile_source(in.file, reason);
    if (in.source == nullptr) {
        out.error(" can't read audio file: %s (%s) \n", name, reason.c_str());
        return 1;
    }
    return 0;
}

// What the caller of run() learns once the input is open.
void tell_input(const opened_input& in, run_extras* extras) {
    if (extras == nullptr) {
        return;
    }
    const audio::audio_info& info = in.source->info();
    extras->opened = true;
    extras->input_format = in.header ? audio::container_name(in.file.kind) : "RAW";
    extras->input_encoding = audio::encoding_name(info.format);
    extras->rate = info.rate;
    extras->channels = info.channels;
    extras->frames = info.length_known ? info.frames : 0;
}

// Step 2: the output's format and encoding, checked before the output is
// touched. Returns 0, or 1 after printing why not.
int choose_output(const job& work, const audio::audio_info& input, console& out,
                  chosen_output& chosen) {
    if (!work.format.empty()) {
        chosen.entry = audio::find_format(work.format);
    } else if (work.output != "-") {
        chosen.entry = audio::format_of_name(work.output);
    }
    if (chosen.entry == nullptr) {
        chosen.entry = &audio::raw_format();
    }
    chosen.info = input;
    chosen.info.format = audio::output_format(*chosen.entry, input);
    chosen.header = chosen.info.format != 0;
    if (!chosen.header) {
        return 0;
    }
    const std::string problem =
        audio::check_writable(chosen.info.format, chosen.info.rate, chosen.info.channels);
    if (!problem.empty()) {
        out.error(" can't write %s as %s at %u Hz with %u channel%s: %s \n", work.output.c_str(),
                  chosen.entry->name, chosen.info.rate, chosen.info.channels,
                  chosen.info.channels == 1 ? "" : "s", problem.c_str());
        return 1;
    }
    return 0;
}

// Step 3: the channel path for the job and the input's rate and channels.
// Returns 0, or 1 after printing why not.
// Whether every sample of the output is written as to_sample() of its
// value: headerless output and 16-bit PCM (other encodings round otherwise).
bool written_as_samples(const chosen_output& chosen) {
    return !chosen.header || audio::kind_of(chosen.info.format) == audio::value_kind::int16;
}

int set_up_path(const job& work, const audio::audio_info& input, bool measure, bool rounded16,
                console& out, std::optional<engine::channel_path>& path) {
    engine::settings s;
    s.rounded16 = rounded16;
    s.q_db = work.q_db;
    s.mode = work.mode;
    s.seed = work.seed;
    s.threads = work.threads;
    s.rate = input.rate;
    s.channels = input.channels;
    s.measure_snr = measure;
    // The loop reads long calls' worth itself and writes each block's frames
    // with the block, so a run that fails stops at the same block for every
    // thread count.
    s.hold = 0;
    try {
        path.emplace(s);
    } catch (const Error& e) {
        out.error(e.code() == TALVERNO_ERR_ALLOC ? " can't allocate memory \n" : " %s \n",
                  e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        out.error(" can't allocate memory \n");
        return 1;
    }
    if (*path->converter_reason() != '\0') {
        out.error(" can't set up the rate conversion: %s \n", path->converter_reason());
        return 1;
    }
    return 0;
}

// Step 4: the output, opened only now; or the file the caller writes it
// through, the output's name still checked against the input. Returns 0, or
// 1 after printing why not.
int open_output(const job& work, const opened_input& in, const chosen_output& chosen,
                run_extras* extras, console& out, std::unique_ptr<audio::sink>& sink) {
    const char* name = work.output.c_str();
    audio::sink_status status = audio::sink_status::ok;
    std::string reason;
    const bool elsewhere = extras != nullptr && extras->open_output;
    struct stat output_info {};
    int fd = -1;
    if (elsewhere && ::stat(name, &output_info) == 0 &&
        audio::same_file(output_info, in.file.info)) {
        status = audio::sink_status::same_file;
    } else if (elsewhere && (fd = extras->open_output(reason)) < 0) {
        status = audio::sink_status::cannot_open;
        if (!chosen.header) {
            reason.clear();  // the headerless form's text names no reason
        }
    } else if (chosen.header) {
        sink = audio::open_sndfile_sink(work.output, in.file.info, chosen.info, status, reason,
                                        fd);
    } else {
        sink = audio::open_raw_sink(work.output, in.file.info, status, fd);
    }
    switch (status) {
        case audio::sink_status::ok:
            return 0;
        case audio::sink_status::same_file:
            out.error(" input and output are the same file: %s \n", name);
            return 1;
        case audio::sink_status::cannot_pipe:
            out.error(
                " can't write %s to a pipe: %s (use WAV, AU, FLAC, Ogg, Opus, MP3 or "
                "headerless) \n",
                chosen.entry->name, name);
            return 1;
        case audio::sink_status::cannot_open:
            if (reason.empty()) {
                out.error(" can't open output file: %s \n", name);
            } else {
                out.error(" can't open output file: %s (%s) \n", name, reason.c_str());
            }
            return 1;
    }
    return 1;
}

// Step 5: the report of the run's arguments; returns the block count the
// counter starts from.
std::int64_t print_report(const job& work, const opened_input& in, const chosen_output& chosen,
                          console& out) {
    const audio::audio_info& info = in.source->info();
    const bool resampling = info.rate != audio::PROCESSING_RATE;
    const bool described = in.header || chosen.header || resampling;
    std::int64_t blocks = 0;
    if (info.length_known) {
        blocks = in.header ? static_cast<std::int64_t>(info.frames / BLOCK_FRAMES)
                           : static_cast<std::int64_t>(in.file.size / BLOCK_BYTES);
    }
    out.say(" Input file ............ %s ", work.input.c_str());
    if (described) {
        out.say("\n Input format .......... %s", audio::describe(info).c_str());
    }
    out.say("\n Output file ........... %s ", work.output.c_str());
    if (described) {
        out.say("\n Output format ......... %s", audio::describe(chosen.info, false).c_str());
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
    out.say("\n blocks ................ %5lld", static_cast<long long>(blocks));
    return blocks;
}

// Step 6: the block loop, counting down as the program always has for a
// measured headerless input, down to the end for a header input, up from a
// pipe; then the path's tail and the output's completion. Returns 0, or 1
// after printing why not.
int degrade_blocks(const job& work, const opened_input& in, std::int64_t blocks,
                   engine::channel_path& path, audio::sink& sink, console& out,
                   run_extras* extras) {
    const char* output_name = work.output.c_str();
    const audio::audio_info& info = in.source->info();
    const std::size_t channels = info.channels;
    job_blocks loop(*in.source, path, sink, out, channels,
                    work.threads > 1 ? THREADED_BATCH_BLOCKS : 1);
    const counting how = !info.length_known ? counting::up
                         : in.header        ? counting::down_to_end
                                            : counting::down;
    switch (run_blocks(blocks, loop, how)) {
        case loop_end::complete:
            break;
        case loop_end::read_failed:
            if (in.source->failure().empty()) {
                out.error(" can't read input file: %s \n", work.input.c_str());
            } else {
                out.error(" can't read input file: %s (%s) \n", work.input.c_str(),
                          in.source->failure().c_str());
            }
            return 1;
        case loop_end::no_memory:
            if (*path.converter_reason() != '\0') {
                out.error(" can't convert the rate: %s \n", path.converter_reason());
            } else {
                out.error(" can't allocate memory \n");
            }
            return 1;
        case loop_end::write_failed:
            out.error(" can't write output file: %s \n", output_name);
            return 1;
    }
    std::vector<double> tail;
    if (!path.finish(tail)) {
        out.error(" can't convert the rate: %s \n", path.converter_reason());
        return 1;
    }
    if ((!tail.empty() && !sink.write(tail.data(), tail.size() / channels)) || !sink.close()) {
        out.error(" can't write output file: %s \n", output_name);
        return 1;
    }
    if (extras != nullptr) {
        extras->frames = loop.frames();
        extras->snr_db = path.snr();
    }
    return 0;
}

int run_job(const job& work, console& out, run_extras* extras) {
    opened_input in;
    if (const int status = open_job_input(work, out, in); status != 0) {
        return status;
    }
    tell_input(in, extras);
    const audio::audio_info& info = in.source->info();
    if (!engine::rate_supported(info.rate)) {
        out.error(" can't process input file: %s (its rate, %u Hz, is outside %u to %u Hz) \n",
                  work.input.c_str(), info.rate, engine::MIN_RATE, engine::MAX_RATE);
        return 1;
    }
    if (info.rate != audio::PROCESSING_RATE && !work.resample) {
        out.error(" input is %u Hz; %u Hz is needed (use --resample) \n", info.rate,
                  audio::PROCESSING_RATE);
        return 1;
    }
    if (extras != nullptr) {
        extras->resampled = info.rate != audio::PROCESSING_RATE;
    }
    chosen_output chosen;
    std::optional<engine::channel_path> path;
    std::unique_ptr<audio::sink> sink;
    if (choose_output(work, info, out, chosen) != 0 ||
        set_up_path(work, info, extras != nullptr && extras->measure_snr,
                    written_as_samples(chosen), out, path) != 0 ||
        open_output(work, in, chosen, extras, out, sink) != 0) {
        return 1;
    }
    const std::int64_t blocks = print_report(work, in, chosen, out);
    if (degrade_blocks(work, in, blocks, *path, *sink, out, extras) != 0) {
        return 1;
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

}  // namespace talverno

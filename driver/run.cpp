#include "driver/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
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
#include "driver/job_blocks.h"
#include "engine/engine.h"
#include "engine/targets.h"
#include "mnru/samples.h"
#include "talverno/talverno.hpp"

namespace talverno {

namespace {

const char* mode_text(char mode) {
    switch (mode) {
        case 'M':
            return "\n Mode .................. Mod-Noise";
        case 'N':
            return "\n Mode .................. Noise only";
        case 'R':
            return "\n Mode .................. Reference (DC removal only)";
        default:
            return "\n Mode .................. Signal only";
    }
}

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

// What the caller of run() learns once the output is chosen.
void tell_output(const chosen_output& chosen, const audio::audio_info& input, const job& work,
                 run_extras& extras) {
    std::string name = chosen.header ? chosen.entry->name : "raw";
    for (char& c : name) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    extras.output_format = name;
    extras.output_encoding = audio::encoding_name(chosen.info.format);
    extras.seeds.clear();
    for (unsigned c = 0; c < input.channels; ++c) {
        extras.seeds.push_back(engine::channel_seed(work.seed, c));
    }
    extras.snr_measured_at = input.rate == engine::PROCESSING_RATE ? "output" : "48000 Hz";
}

// The serial number of an Ogg output's stream: from what the job is (the
// condition, the output's format and the input's shape), so that every run
// of one job writes the same bytes and the outputs of other conditions of
// one input, chained, still have streams of their own.
std::uint32_t stream_serial(const job& work, const audio::audio_info& output) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3u;
        }
    };
    const float q = static_cast<float>(work.q_db);
    std::uint32_t q_bits = 0;
    std::memcpy(&q_bits, &q, sizeof q_bits);
    mix(q_bits);
    mix(static_cast<std::uint64_t>(work.mode));
    mix(work.seed);
    mix(static_cast<std::uint64_t>(output.format));
    mix(output.rate);
    mix(output.channels);
    mix(output.length_known ? output.frames : ~std::uint64_t{0});
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Step 2: the output's format and encoding, checked before the output is
// touched. Returns 0, or 1 after printing why not.
int choose_output(const job& work, const audio::audio_info& input, console& out,
                  chosen_output& chosen) {
    if (!work.format.empty()) {
        chosen.entry = audio::find_format(work.format);
    } else if (work.output != "-") {
        chosen.entry = audio::format_of_name(work.output);
        if (work.form == job_form::four_argument && chosen.entry != nullptr &&
            chosen.entry->option_form_only) {
            chosen.entry = nullptr;  // headerless in the four-argument form
        }
    }
    if (chosen.entry == nullptr) {
        if (work.form != job_form::four_argument && work.output != "-" && work.format.empty() &&
            audio::names_other_format(work.output)) {
            // Headerless samples under another format's name would pass for it.
            out.error(" can't write %s: its extension names a format this program does not write "
                      "(use --format) \n",
                      work.output.c_str());
            return 1;
        }
        chosen.entry = &audio::raw_format();
    }
    chosen.info = input;
    chosen.info.format = audio::output_format(*chosen.entry, input);
    chosen.info.serial = stream_serial(work, chosen.info);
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

// Whether every sample of the output is written as to_sample() of its
// value: headerless output and 16-bit PCM (other encodings round otherwise).
bool written_as_samples(const chosen_output& chosen) {
    return !chosen.header || audio::kind_of(chosen.info.format) == audio::value_kind::int16;
}

// The channel path's settings for the job, the input's rate and channels and
// the output's encoding (its measurements are taken on the values as held).
engine::settings path_settings(const job& work, const audio::audio_info& input,
                               const chosen_output& chosen) {
    engine::settings s;
    // Rounded values straight from the streams (the faster filter) where the
    // output holds them exactly; the streams count what the rounding saturated.
    s.rounded16 = written_as_samples(chosen);
    s.rounded_float32 = chosen.header && audio::holds_float32(chosen.info.format);
    s.q_db = work.q_db;
    s.mode = work.mode;
    s.seed = work.seed;
    s.threads = work.threads;
    s.rate = input.rate;
    s.channels = input.channels;
    s.output_encoding = engine::encoding_of_name(audio::encoding_name(chosen.info.format));
    // The loop reads long calls' worth itself and writes each block's frames
    // with the block, so a run that fails stops at the same block for every
    // thread count.
    s.hold = 0;
    return s;
}

// Step 3: the channel path for s. Returns 0, or 1 after printing why not.
int set_up_path(const engine::settings& s, console& out, std::optional<engine::channel_path>& path) {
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

// The job's input for the passes of a search, opened anew for each pass:
// failures are printed as a run prints them.
class job_frames final : public engine::frame_source {
public:
    job_frames(const job& work, console& out, run_extras& extras)
        : work_(work), out_(out), extras_(extras) {}

    int restart() override {
        in_.reset();
        return open_job_input(work_, out_, in_.emplace());
    }
    std::int64_t read(double* values, std::size_t frames) override {
        if (extras_.interrupt && extras_.interrupt()) {
            extras_.interrupted = true;
            out_.error(" interrupted: %s was not written \n", work_.output.c_str());
            return -1;
        }
        const std::int64_t got = in_->source->read(values, frames);
        if (got < 0) {
            out_.error(" can't read input file: %s \n", work_.input.c_str());
        }
        return got;
    }

private:
    const job& work_;
    console& out_;
    run_extras& extras_;
    std::optional<opened_input> in_;  // this pass's
};

static_assert(SNR_TOLERANCE == engine::SNR_TOLERANCE, "one tolerance for --snr");

// Step 2b: the targets that need passes over the input, read before the
// output is touched (engine/targets.h): the input's level and gain
// (--input-level), then the Q (--snr) and the output gain (--level)
// together. s gets the gains and the Q; extras (if any) what was found.
// Returns 0, or the run's status after printing why not.
int meet_targets(const job& work, const opened_input& in, engine::settings& s, console& out,
                 run_extras* extras) {
    if (!work.input_level && !work.level && !work.snr) {
        return 0;
    }
    if (!in.file.seekable || in.file.is_stdin) {
        out.error(
            " can't read %s more than once: --input-level, --level and --snr measure the input "
            "before the run (give it as a file) \n",
            work.input.c_str());
        return 1;
    }
    const char* name = work.input.c_str();
    job_frames frames(work, out, *extras);
    const engine::target_result r =
        engine::meet_targets(s, engine::targets{work.input_level, work.level, work.snr}, frames);
    if (extras != nullptr && r.input_gain_db) {
        // Known once the input's pass is done, whatever comes after it.
        extras->input_level = r.input_level;
        extras->input_gain_db = r.input_gain_db;
    }
    if (r.status == engine::target_status::source_failed) {
        return r.source_status;
    }
    if (r.status != engine::target_status::met) {
        out.error(" %s \n",
                  engine::failure_text(r, engine::targets{work.input_level, work.level, work.snr},
                                       name, engine::PROGRAM_TARGET_NAMES)
                      .c_str());
        return 1;
    }
    s = r.found;
    if (extras != nullptr) {
        if (r.q_found) {
            extras->q_found = r.q_found;
        }
        if (r.output_gain_db) {
            extras->output_gain_db = r.output_gain_db;
            extras->output_gain_mode = r.gain_mode;
        }
        extras->passes = r.passes;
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
    const bool named = work.output != "-";
    struct stat output_info {};
    int fd = -1;
    // The four-argument form with a headerless input writes a headerless
    // output in place; every other run writes a regular file beside it and
    // has it renamed, so that a run that fails leaves an existing output as
    // it was.
    const bool in_place = work.form == job_form::four_argument && !in.header && !chosen.header;
    if (named && ::stat(name, &output_info) == 0 && audio::same_file(output_info, in.file.info)) {
        status = audio::sink_status::same_file;
    } else if (named && (extras == nullptr || !extras->open_output ||
                         (fd = extras->open_output(in_place, reason)) < 0)) {
        if (reason == OUT_OF_MEMORY_REASON) {
            out.error(" can't allocate memory \n");
            return 1;
        }
        status = audio::sink_status::cannot_open;
        if (!chosen.header) {
            reason.clear();  // the headerless form's text names no reason
        }
    } else if (chosen.header) {
        sink = audio::open_sndfile_sink(work.output, in.file.info, chosen.info, status, reason,
                                        fd);
    } else {
        sink = audio::open_raw_sink(work.output, in.file.info, chosen.info.channels, status,
                                    reason, fd);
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
                          const run_extras& found, console& out) {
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
    if (work.mode != 'R') {
        out.say("\n Q ..................... %g dB", work.q_db);
    }
    out.say(mode_text(work.mode));
    if (work.seed != 0) {
        out.say("\n Seed .................. %u", static_cast<unsigned>(work.seed));
    }
    if (work.snr) {
        out.say("\n SNR ................... %g dB (measured; the Q found in %d passes)",
                *work.snr, found.passes);
    }
    if (found.input_gain_db) {
        out.say("\n Input level ........... %.2f dBov, gain %+.2f dB to %g dBov",
                found.input_level->dbov, *found.input_gain_db, *work.input_level);
    }
    if (resampling) {
        out.say("\n Resampling ............ %u Hz to %u Hz and back", info.rate,
                audio::PROCESSING_RATE);
    }
    out.say("\n blocks ................ %5lld", static_cast<long long>(blocks));
    return blocks;
}

// Step 6: the block loop, counting down from the block count for a
// measured headerless input, down to the end for a header input, up from a
// pipe; then the path's tail and the output's completion. Returns 0, or 1
// after printing why not.
int degrade_blocks(const job& work, const opened_input& in, std::int64_t blocks,
                   engine::channel_path& path, audio::sink& sink, console& out,
                   run_extras* extras) {
    const char* output_name = work.output.c_str();
    const audio::audio_info& info = in.source->info();
    const std::size_t channels = info.channels;
    sink.before_writing([&out] { out.flush_counter(); });
    job_blocks loop(*in.source, path, sink, out, channels,
                    work.threads > 1 ? THREADED_BATCH_BLOCKS : 1, extras->interrupt);
    const counting how = !info.length_known ? counting::up
                         : in.header        ? counting::down_to_end
                                            : counting::down;
    const loop_end end = run_blocks(blocks, loop, how);
    loop.settle();  // the source and the path are this thread's again
    switch (end) {
        case loop_end::complete:
            break;
        case loop_end::read_failed:
            if (loop.interrupted()) {
                extras->interrupted = true;
                out.error(" interrupted: %s was not written \n", output_name);
            } else if (in.source->failure().empty()) {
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
    // Each channel's figures, taken before the output is complete: memory
    // that runs out here fails the run with the output as it was.
    std::vector<Level> channel_input_levels = path.channel_input_levels();
    std::vector<Level> channel_output_levels = path.channel_output_levels();
    std::vector<std::optional<double>> channel_snrs = path.channel_snrs();
    if ((!tail.empty() && !sink.write(tail.data(), tail.size() / channels)) || !sink.close()) {
        const std::string why = sink.failure_reason();
        if (why.empty()) {
            out.error(" can't write output file: %s \n", output_name);
        } else {
            out.error(" can't write output file: %s (%s) \n", output_name, why.c_str());
        }
        return 1;
    }
    extras->frames = loop.frames();
    extras->snr_db = path.snr();
    extras->complete = true;
    extras->clipped = path.clipped();
    extras->nonfinite_outputs = path.nonfinite_outputs();
    extras->nonfinite_inputs = path.nonfinite_inputs();
    if (path.input_level() && !extras->input_level) {
        extras->input_level = path.input_level();
    }
    extras->output_level = path.output_level();
    extras->channel_input_levels = std::move(channel_input_levels);
    extras->channel_output_levels = std::move(channel_output_levels);
    extras->channel_snrs = std::move(channel_snrs);
    return 0;
}

// Step 7, in the option form: what the run clipped, and the level it reached.
void print_results(const job& work, const run_extras& found, console& out) {
    if (work.form != job_form::options) {
        return;
    }
    if (found.output_gain_db && found.output_level && *found.output_level) {
        out.say("\n Output level .......... %.2f dBov, gain %+.2f dB", found.output_level->dbov,
                *found.output_gain_db);
        if (found.output_gain_mode != 0 && found.output_gain_mode != work.mode) {
            out.say(" (mode %c's at %g dBov)", found.output_gain_mode, *work.level);
        }
    }
    out.say("\n Clipped ............... %llu sample%s",
            static_cast<unsigned long long>(found.clipped), found.clipped == 1 ? "" : "s");
    if (found.nonfinite_inputs && *found.nonfinite_inputs != 0) {
        out.say("\n Non-finite input ...... %llu values taken as 0", *found.nonfinite_inputs);
    }
    if (found.nonfinite_outputs != 0) {
        out.say("\n Not finite ............ %llu sample%s",
                static_cast<unsigned long long>(found.nonfinite_outputs),
                found.nonfinite_outputs == 1 ? "" : "s");
    }
    if (found.clipped != 0 && (work.level || work.input_level)) {
        out.say("\n The gain clips the output: leave headroom (a lower --level or --input-level)");
    }
}

int run_job(const job& given, console& out, run_extras* asked) {
    job work = given;  // with --snr, the Q found
    run_extras own;
    run_extras* extras = asked != nullptr ? asked : &own;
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
    extras->resampled = info.rate != audio::PROCESSING_RATE;
    chosen_output chosen;
    if (choose_output(work, info, out, chosen) != 0) {
        return 1;
    }
    tell_output(chosen, info, work, *extras);
    engine::settings s = path_settings(work, info, chosen);
    s.tables = extras->tables;
    if (const int status = meet_targets(work, in, s, out, extras); status != 0) {
        return status;
    }
    work.q_db = s.q_db;
    s.measure_snr = extras->measure_snr;
    s.measure_levels = extras->measure_levels || work.level.has_value();
    std::optional<engine::channel_path> path;
    std::unique_ptr<audio::sink> sink;
    if (set_up_path(s, out, path) != 0 || open_output(work, in, chosen, extras, out, sink) != 0) {
        return 1;
    }
    const std::int64_t blocks = print_report(work, in, chosen, *extras, out);
    if (degrade_blocks(work, in, blocks, *path, *sink, out, extras) != 0) {
        return 1;
    }
    print_results(work, *extras, out);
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

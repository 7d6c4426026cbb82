/*
 * Turns a batch run's command line into the settings and the per-row callback that run_batch()
 * needs. A scan of the raw arguments decides whether they ask for a batch at all; a second
 * function then parses them, checks the combinations the parser can't express and starts the run.
 * Settings split in two: what concerns the whole run goes into batch_options, and what is the same
 * for each row's processing goes into one base job. Errors found here print one message and give
 * status 1 before run_batch() is reached.
 */
#include "batch/batch_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <CLI/CLI.hpp>

#include "audio/formats.h"
#include "batch/batch.h"
#include "batch/job_runner.h"
#include "driver/decimal.h"
#include "driver/options.h"

namespace talverno {

// Looks for either option as a whole argument or with a value joined by '='. So
// "--conditions=5,10" counts, while "--batches" doesn't, because the character after "--batch" is
// 'e'. Arguments after "--" are file names and end the search.
bool is_batch_command(int argc, char** argv) {
    // Allocates nothing: the single-file form must get every byte of memory
    // it asks for, also when little is left.
    for (int i = 1; i < argc; ++i) {
        // A view onto argv's own characters, so comparing it copies nothing.
        const std::string_view a = argv[i];
        if (a == "--") {
            return false;
        }
        for (const std::string_view name : {std::string_view("--batch"), std::string_view("--conditions")}) {
            // The length test comes first: it keeps a[name.size()] inside the argument.
            if (a == name || (a.size() > name.size() && a.substr(0, name.size()) == name &&
                              a[name.size()] == '=')) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// Returns the process's exit status, 0 or 1. std::bad_alloc passes through to batch_command(),
// which reports it.
int batch_command_line(int argc, char** argv) {
    CLI::App app{"TALVERNO batch runs: many files and conditions in one process"};
    app.name("talverno");
    // Long names only (-h is answered below, before CLI11 parses): CLI11
    // looks an argument that begins with '-' and a digit (an input named -1)
    // up among the options' short names, copying each option's list of them
    // in a noexcept function, so that memory running out there would end
    // the process.
    app.set_help_flag("--help", "Print this help message and exit");
    // The parser keeps references to these variables and fills them during app.parse(), so they
    // must be declared before it and hold only their defaults until then.
    batch_options options;
    std::string mode, shard;
    auto* batch = app.add_option("--batch", options.manifest,
                                 "CSV manifest with columns input,output,q,mode[,seed], snr in place of q, mode R "
                                 "for the reference ('-': standard input)");
    auto* conditions = app.add_option("--conditions", options.conditions,
                                      "Q values for every input: 5,10,20 or start:stop:step, and ref for the "
                                      "reference (the DC removal alone)");
    // Giving both is a parse error, so the code below never has to choose between a manifest and a
    // condition set.
    batch->excludes(conditions);
    app.add_option("inputs", options.inputs, "inputs of --conditions");
    app.add_option("--out-dir", options.out_dir, "folder of --conditions outputs");
    app.add_option("--mode", mode,
                   "modes of --conditions outputs: M, N or S, or a list such as M,N");
    app.add_option("--name", options.name_template,
                   "names of --conditions outputs from {stem} {q} {mode} {seed} {snr} {ext}, "
                   "zero-padded as {q:02} (default {stem}_Q{q}_{mode}{ext})");
    app.add_flag("--snr", options.by_snr,
                 "the --conditions values are measured SNRs in dB: each output's Q is found "
                 "so that its SNR is the value within 0.01 dB (modes M and N)");
    // Kept as text, not bound to a double, so that the stricter decimal check below decides what
    // counts as a number and an absent option stays distinguishable as empty.
    std::string input_level, level;
    app.add_option("--input-level", input_level,
                   "scale each input to this active speech level in dBov (-100 to 0)");
    app.add_option("--level", level,
                   "scale each output to this active speech level in dBov (-100 to 0)");
    app.add_option("--seed", options.seed, "noise seed of rows without one (default 0)");
    // The settings shared by each row: resampling, headerless rate, output format and levels. The
    // runner passes it along with the row.
    job base;
    std::string format;
    app.add_flag("--resample", base.resample,
                 "convert inputs at other rates to 48000 Hz for the noise and back");
    app.add_option("--rate", base.rate, "the rate of headerless inputs (default 48000)")
        ->check(CLI::Range(1000u, 768000u));
    app.add_option("--format", format,
                   "output format whatever the names: wav flac aiff aif w64 rf64 caf au ogg opus mp3 sph raw");
    // The range applies only to a value that is given: "--jobs 0" is refused, and the 0 that means
    // "the processors" comes from leaving the option out.
    app.add_option("--jobs", options.jobs, "files at once (default: the number of processors)")
        ->check(CLI::Range(1u, 4096u));
    app.add_flag("--skip-existing", options.skip_existing, "skip rows whose output exists");
    app.add_option("--shard", shard, "run only rows with (row - 1) mod N = K");
    app.add_option("--report", options.report, "append one JSON line per run to this file");
    app.add_option("--condition-list", options.condition_list,
                   "write a CSV row per output to this file at the end, by condition then input "
                   "(levels, SNRs, gains, clipped samples), and print a summary per condition");
    std::string input_seeds;
    app.add_option("--input-seeds", input_seeds,
                   "seeds of rows without one: same (--seed for every input, the default), "
                   "position or name (each input its own, mixed from --seed and the input's "
                   "position or file name)");
    auto* blind = app.add_option("--blind", options.blind_key,
                                 "name each output by a random code and write the key (code, "
                                 "condition, input) to this CSV file; with --name, {code}");
    auto* blind_seed = app.add_option("--blind-seed", options.blind_seed,
                                      "the seed the codes are drawn from (default 0)");
    app.add_flag("--dry-run", options.dry_run,
                 "list each output with its condition and what would become of it; write "
                 "nothing");
    app.add_flag("--quiet", options.quiet, "no progress line");
    // Help is answered ahead of parsing, so it works even when the rest of the line is wrong.
    // After "--", an argument such as -h is an input's name and is left alone.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            break;
        }
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit() prints the message; its various error codes are reduced to 1.
        return app.exit(e) == 0 ? 0 : 1;
    }
    if (!format.empty()) {
        if (audio::find_format(format) == nullptr) {
            std::fprintf(stderr, "unknown format for --format: %s\n", format.c_str());
            return 1;
        }
        base.format = format;
        // Condition outputs are named for their format.
        options.extension = "." + format;
        // Lowers ASCII letters only, whatever the locale: "--format FLAC" gives the extension
        // ".flac", while base.format keeps the spelling typed.
        for (char& c : options.extension) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (!input_seeds.empty() && !parse_seed_rule(input_seeds, options.input_seeds)) {
        std::fprintf(stderr, "bad value for --input-seeds: %s (same, position or name)\n",
                     input_seeds.c_str());
        return 1;
    }
    // Asks whether the option was given, not what it holds, since 0 is both the default and a
    // valid seed.
    if (blind_seed->count() > 0 && blind->count() == 0) {
        std::fprintf(stderr, "--blind-seed goes with --blind KEYFILE\n");
        return 1;
    }
    // An empty key name means "not blind" to the rest of the run, so "--blind=" has to be caught
    // here or it would silently produce openly named outputs.
    if (blind->count() > 0 && options.blind_key.empty()) {
        std::fprintf(stderr, "--blind needs the key file's name\n");
        return 1;
    }
    // The closing brace is left out of the search so that a field with a width, such as {code:04},
    // is found too.
    if (!options.blind_key.empty() && !options.name_template.empty() &&
        options.name_template.find("{code") == std::string::npos) {
        std::fprintf(stderr,
                     "--blind names the outputs by their codes: --name needs {code} (such as "
                     "{code}{ext})\n");
        return 1;
    }
    if (!shard.empty()) {
        std::string error;
        if (!parse_shard(shard, options.shard, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    // The count sends an empty --conditions value down this branch as well, instead of treating it
    // as a manifest run.
    if (!options.conditions.empty() || conditions->count() > 0) {
        if (options.inputs.empty() || options.out_dir.empty() || mode.empty()) {
            std::fprintf(stderr,
                         "--conditions needs inputs, --out-dir DIR and --mode M, N or S\n");
            return 1;
        }
        // Drops the default 'M', which would otherwise precede the modes asked for and make "M"
        // look like a repeat.
        options.modes.clear();
        // Walks the comma-separated list. For "M,N" the pieces start at 0 and 2, then at becomes 4
        // and the loop ends. The bound is <= so that "M," yields an empty last piece at 2, which
        // is refused.
        for (std::size_t at = 0; at <= mode.size();) {
            const std::size_t comma = std::min(mode.find(',', at), mode.size());
            const std::string one = mode.substr(at, comma - at);
            // The length is tested first because strchr() also finds the terminating zero, so an
            // empty piece would otherwise pass as a mode.
            if (one.size() != 1 || std::strchr("MNSmns", one[0]) == nullptr) {
                std::fprintf(stderr, "unknown mode: %s (use M, N or S, or a list such as M,N)\n",
                             one.c_str());
                return 1;
            }
            // Clearing bit 0x20 makes the letter upper case ('m' 0x6D becomes 'M' 0x4D), so "M,m"
            // is caught as a repeat.
            const char m = static_cast<char>(one[0] & ~0x20);
            if (std::find(options.modes.begin(), options.modes.end(), m) != options.modes.end()) {
                std::fprintf(stderr, "--mode %s names %c twice\n", mode.c_str(), m);
                return 1;
            }
            if (options.by_snr && m == 'S') {
                std::fprintf(stderr, "--snr needs modes M and N (mode S adds no noise)\n");
                return 1;
            }
            options.modes.push_back(m);
            at = comma + 1;
        }
    } else if (!options.inputs.empty() || !options.out_dir.empty() || !mode.empty() ||
               !options.name_template.empty() || options.by_snr) {
        std::fprintf(stderr,
                     "inputs, --out-dir, --mode, --name and --snr go with --conditions; a "
                     "manifest names them per row (an snr column in place of q)\n");
        return 1;
    }
    // Both levels go through one check; each tuple holds the option's name for the message, its
    // text and the field of base to set. An empty text leaves that field at its default.
    for (auto [name, text, target] : {std::tuple{"--input-level", &input_level, &base.input_level},
                                      std::tuple{"--level", &level, &base.level}}) {
        if (text->empty()) {
            continue;
        }
        // Text that isn't a decimal number becomes NaN, which fails both comparisons below;
        // written as a negated range test, the condition rejects it together with values out of
        // range.
        const double v = is_decimal_number(*text) ? parse_decimal(text->c_str()) : std::nan("");
        if (!(v >= LEVEL_LOWEST && v <= LEVEL_HIGHEST)) {
            std::fprintf(stderr, "bad value for %s: %s (a decimal number, -100 to 0)\n", name,
                         text->c_str());
            return 1;
        }
        *target = v;
    }
    options.command_line.assign(argv, argv + argc);
    // Rows are measured only when a report or a condition list will use the figures.
    const bool measure = !options.report.empty() || !options.condition_list.empty();
    // Each row's console texts are dropped: the batch prints failures itself.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> null_console(std::fopen("/dev/null", "w"),
                                                                 std::fclose);
    if (null_console == nullptr) {
        // Lack of memory is passed on as bad_alloc so that it gets the same message as elsewhere;
        // other causes are reported here.
        if (errno == ENOMEM) {
            throw std::bad_alloc();
        }
        std::fprintf(stderr, "can't open /dev/null\n");
        return 1;
    }
    // Standard output may be a pipe whose reader has gone (`| head`): the
    // rows go on, and their outputs are completed or removed as always,
    // instead of the process dying mid-row with partial files left.
    std::signal(SIGPIPE, SIG_IGN);
    // The rows' Gaussian tables, one build for each seed (the last few seeds held).
    engine::gauss_tables tables;
    // Called from several threads at once when options.jobs allows, so base, the null console and
    // the tables are shared by the rows in progress. They are captured by reference and must
    // outlive run_batch().
    return run_batch(options, [&](const batch_row& row, job_output& output, run_record& record) {
        run_job_row(row, output, base, measure, null_console.get(), record, {}, &tables);
    });
}

}  // namespace

// Runs the batch and returns its exit status. When memory runs out, unwinding has already released
// the parser and the options before the message is printed.
int batch_command(int argc, char** argv) {
    // Memory that runs out while the command line is read stops the run
    // before anything is touched; run_batch() deals with its own.
    try {
        return batch_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("can't allocate memory\n");
        std::fflush(stdout);
        return 1;
    }
}

}  // namespace talverno

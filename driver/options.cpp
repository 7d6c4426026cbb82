/*
 * Turns the program's arguments into a command: a job to run, or a message with an exit status.
 * The absence of any argument beginning with two hyphens selects the strict four-argument form;
 * otherwise options and positional arguments are separated first, CLI11 sees only the options, and
 * the positional ones are read afterwards. The readers of Q, mode and dB values return an empty
 * string on success or a finished failure text, which the caller wraps with failure() and returns
 * at once, so the order of the checks decides which problem is reported. Modes are upper-cased
 * inside argv itself, before argv is copied into the command.
 */
#include "driver/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio/formats.h"
#include "audio/resampling.h"
#include "driver/decimal.h"
#include "mnru/rules.h"
#include "talverno/talverno.h"

namespace talverno {

namespace {

// Each piece brings its own leading newline, and the last one ends without one. usage_text() joins
// them unchanged, so a new line of text needs its newline at the front.
const char* const USAGE[] = {
    "\n",
    "\n      USE: TALVERNO <inputfile> <outputfile> <Q/dB> <Mode>\n\n",
    "\n           The noise is P.50-filtered. Requires 48kHz sampling rate.\n",
    "\n           Mode M:   Modulated Noise",
    "\n                N:   Noise only",
    "\n                S:   Signal only",
};

std::string usage_text() {
    std::string s;
    for (const char* piece : USAGE) {
        s += piece;
    }
    return s;
}

// Changes only the letters a to z and ignores the locale. The string is changed in place, so the
// argument must be writable: an argv string or a local array, not a literal.
void upper_case_ascii(char* s) {
    for (; *s != '\0'; ++s) {
        if (*s >= 'a' && *s <= 'z') {
            *s = static_cast<char>(*s - 'a' + 'A');
        }
    }
}

// format must hold exactly one %s. The first call only measures: " Q out of range: %s \n" with
// "99" gives n = 21, without the terminator. The second call is given 22 so that the last
// character is not cut off; its terminator lands on the one the string already has.
std::string printf_text(const char* format, const std::string& a) {
    const int n = std::snprintf(nullptr, 0, format, a.c_str());
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, format, a.c_str());
    return s;
}

// Q and the mode, checked in the program's order with its texts. Returns ""
// or the failure text. The mode argument is upper-cased in place and must
// then be one of the whole strings M, N and S.
std::string read_q_and_mode(char* q_arg, char* mode_arg, job& j) {
    // Q passes through float before it is stored and checked, so the range test sees the rounded
    // value. Text without a leading number arrives here as 0.
    const float q = static_cast<float>(parse_decimal(q_arg));
    j.q_db = q;
    if (!mnru::q_valid(j.q_db)) {
        return printf_text(" Q out of range: %s \n", q_arg);
    }
    upper_case_ascii(mode_arg);
    const std::string_view m(mode_arg);
    if (m != "M" && m != "N" && m != "S") {
        return printf_text(" unknown mode: %s (use M, N or S) \n", mode_arg);
    }
    // The comparison above was with whole strings, so m has exactly one character here; an empty
    // mode or "MN" has already been refused.
    j.mode = m[0];
    return "";
}

// Every failure leaves with status 1. to_stderr is the caller's to decide, because only it knows
// whether the output file is standard output.
command failure(std::string text, bool to_stderr) {
    command c;
    c.what = command::exit;
    c.status = 1;
    c.message = std::move(text);
    c.to_stderr = to_stderr;
    return c;
}

std::string option_error(const std::string& what) {
    return " " + what + " (see talverno --help) \n";
}

// The range of --threads, as the texts name it.
#define TEXT_OF_VALUE(x) #x
// The extra macro level makes the preprocessor expand x before it is quoted. With TEXT_OF_VALUE
// used directly, the texts would show the name TALVERNO_MAX_THREADS in place of its value.
#define TEXT_OF(x) TEXT_OF_VALUE(x)
#define THREADS_RANGE "1 to " TEXT_OF(TALVERNO_MAX_THREADS)

// A single hyphen does not make an option: "-" (standard input or output) and a negative Q such as
// -2.5 stay positional. "--" alone does count, and the caller handles it.
bool is_option(std::string_view a) {
    return a.size() >= 2 && a[0] == '-' && a[1] == '-';
}

// Options that take a value; the value is the next argument unless the
// option is written NAME=VALUE.
bool takes_value(std::string_view name) {
    // The whole argument is compared, so "--seed=5" gives false and no further argument is
    // consumed for it. An option with a value that is missing from this list would leave its value
    // among the positional arguments.
    return name == "--seed" || name == "--rate" || name == "--format" || name == "--report" ||
           name == "--threads" || name == "--input-level" || name == "--level" ||
           name == "--snr";
}

// The mode of the option form: M, N, S or R (the reference), in either case.
// Returns "" or the failure text.
std::string read_option_mode(char* mode_arg, job& j) {
    upper_case_ascii(mode_arg);
    const std::string_view m(mode_arg);
    if (m != "M" && m != "N" && m != "S" && m != "R") {
        return printf_text(" unknown mode: %s (use M, N, S or R) \n", mode_arg);
    }
    j.mode = m[0];
    return "";
}

// A dB value of an option: a decimal number within [lo, hi]. Returns "" or
// the failure text.
std::string read_db(const std::string& name, const std::string& text, double lo, double hi,
                    std::optional<double>& value) {
    // NaN stands for text that is not a number. It fails both comparisons below, so the one
    // negated test refuses bad syntax and values out of range alike: with bounds -100 and 0, "-26"
    // passes, while "26", "-26dB" and "1e999" (infinity) do not. value is left untouched on
    // failure.
    const double v = is_decimal_number(text) ? parse_decimal(text.c_str()) : std::nan("");
    if (!(v >= lo && v <= hi)) {
        char range[64];
        std::snprintf(range, sizeof range, " (a decimal number, %g to %g)", lo, hi);
        return option_error("bad value for " + name + ": " + text + range);
    }
    value = v;
    return "";
}


// The options the option form has. Looked up here, not in CLI11: its
// look-up is noexcept and allocates, so that running out of memory there
// would end the process.
bool is_known_option(std::string_view name) {
    // These names have to agree with the options added to the CLI11 parser. A new option also
    // belongs in the name list of the parse error handler and, if it has a value, in
    // takes_value().
    for (const char* o : {"--help", "--version", "--quiet", "--resample", "--seed", "--rate",
                          "--format", "--report", "--input-level", "--level", "--snr",
                          "--threads"}) {
        if (name == o) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only the thread range is built from its constant. The other limits are written out here and must
// be kept in step by hand with the checks in parse_command_line() and with the ranges in its error
// texts.
std::string help_text() {
    return "Usage: talverno [options] <input> <output> <Q/dB> <Mode>\n"
           "       talverno [options] --snr DB <input> <output> <Mode>\n"
           "\n"
           "Degrades speech with speech-shaped modulated noise at the level Q (in dB).\n"
           "\n"
           "  <input>    the audio file to degrade; - for standard input. WAV, RF64, W64,\n"
           "             AIFF, CAF, AU, FLAC, Ogg Vorbis and Opus, MP3 and NIST SPHERE are\n"
           "             recognised by their content; anything else is read as headerless\n"
           "             16-bit signed little-endian mono samples.\n"
           "  <output>   the file to write; - for standard output. Its extension names the\n"
           "             format: .wav .flac .aif .aiff .w64 .rf64 .caf .au .ogg .opus .mp3\n"
           "             .sph (NIST SPHERE); in the option form a name of a format not\n"
           "             written here (.voc, .m4a, ...) is refused; any other name (and -)\n"
           "             gets headerless 16-bit samples.\n"
           "  <Q/dB>     the ratio of signal to modulated noise, in dB: a decimal number\n"
           "             and nothing else (10, -2.5, 1e1). Without options the program\n"
           "             reads the leading decimal number of the argument (10dB as 10).\n"
           "  <Mode>     M  modulated noise: the DC-removed input times (1 + shaped noise)\n"
           "             N  noise only: the DC-removed input times the shaped noise\n"
           "             S  signal only: the input, unchanged\n"
           "             R  reference: the DC-removed input alone (M with no noise; the\n"
           "                same first-order high-pass, -3 dB near 115 Hz); Q is not used\n"
           "\n"
           "Options:\n"
           "  --seed N       the noise realisation, 0 to 4294967295 (default 0, the standard\n"
           "                 noise); channel 0 uses N, channel c a seed mixed from (N, c)\n"
           "  --resample     convert an input at another rate to 48000 Hz for the noise and\n"
           "                 back to its own rate (libsoxr, very high quality)\n"
           "  --rate N       the rate of a headerless input, 1000 to 768000 Hz (default 48000)\n"
           "  --format NAME  the output format whatever the name: wav flac aiff aif w64 rf64\n"
           "                 caf au ogg opus mp3 sph raw\n"
           "  --input-level DB  scale the input to this active speech level (dBov, -100\n"
           "                 to 0; P.56 method B) before the noise\n"
           "  --level DB     scale the output so that its own active speech level is DB\n"
           "                 dBov (-100 to 0), before it is rounded\n"
           "  --snr DB       in place of Q: the Q for which the measured SNR of the output\n"
           "                 is DB (within 0.01 dB), found by search; modes M and N\n"
           "                 (--input-level, --level and --snr read the input more than\n"
           "                 once: it must be a file, not a pipe)\n"
           "  --report FILE  append a line of JSON about the run to FILE: versions, command\n"
           "                 line, input, output, formats and encodings, rate, channels,\n"
           "                 frames, Q, mode, seeds, levels and activity of input and\n"
           "                 output, gains, clipped and non-finite samples, measured SNR,\n"
           "                 time, status\n"
           "  --threads N    threads for each channel's noise, " THREADS_RANGE
           " (default 1): for one\n"
           "                 long input; the output is the same for any N\n"
           "  --quiet        print errors only\n"
           "  --help         print this text\n"
           "  --version      print the versions of the program and its libraries\n"
           "  --             end of options (for a file name that begins with --)\n"
           "\n"
           "The run prints the samples the output clips (saturated in its encoding, or\n"
           "beyond full scale in a float output); the block counter goes only to a\n"
           "terminal.\n"
           "\n"
           "Many files in one run, on every processor:\n"
           "  talverno [options] --batch MANIFEST\n"
           "  talverno [options] --conditions QLIST INPUT... --out-dir DIR --mode M[,N...]\n"
           "MANIFEST is CSV (- for standard input) with the columns input,output,mode and\n"
           "q or snr, optionally seed; mode R rows need neither. QLIST is values and\n"
           "ranges, 5,10,20 or 5:40:5, and ref for the reference; with --snr its values\n"
           "are measured SNRs. Their own options: --name TEMPLATE, --jobs N,\n"
           "--skip-existing, --shard K/N, and for listening tests --condition-list\n"
           "FILE, --input-seeds RULE, --blind KEYFILE, --dry-run (talverno --batch\n"
           "--help).\n"
           "\n"
           "The noise shaping is defined at 48000 Hz: an input at another rate needs\n"
           "--resample. Every channel is degraded on its own. Without any option the\n"
           "program keeps its original four-argument form.\n";
}

// argv[0] must be present, as the arguments proper start after it. The mode argument may be
// modified, and the strings must stay valid during the call.
command parse_command_line(int argc, char** argv) {
    // Copies the pointers, not the strings, so upper-casing a mode through them changes argv too.
    std::vector<char*> args(argv + 1, argv + argc);
    bool has_option = false;
    for (char* a : args) {
        has_option = has_option || is_option(a);
    }

    if (!has_option) {
        // The four-argument form: exactly four arguments, read as they are.
        if (argc != 5) {
            // argc counts the program name, so 5 means four arguments. Any other number, none
            // included, gives the usage text and status 1.
            return failure(usage_text(), false);
        }
        command c;
        c.work.input = argv[1];
        c.work.output = argv[2];
        c.work.form = job_form::four_argument;
        // When the audio goes to standard output, messages have to go elsewhere or they would mix
        // with the samples. This is set before Q and mode are read so that their failures follow
        // it too.
        c.to_stderr = c.work.output == "-";
        std::string problem = read_q_and_mode(argv[3], argv[4], c.work);
        if (!problem.empty()) {
            return failure(std::move(problem), c.to_stderr);
        }
        c.what = command::run;
        c.status = 0;
        // Copied after the mode was read, so a mode typed as "m" is recorded as "M".
        c.arguments.assign(argv, argv + argc);
        return c;
    }

    // The option form: options and their values, then the positional arguments.
    std::vector<std::string> options;
    // Kept away from CLI11, so a Q such as -2.5 or a file name after "--" is never taken for an
    // option there.
    std::vector<char*> positional;
    bool options_ended = false;
    // For "--level -26 in.wav out.wav 10 M", options receives "--level" and "-26", and positional
    // the other four. "--level=-26" stays one entry. Once "--" has been met, everything is
    // positional, even a second "--". An option that lacks its value at the end is stored alone,
    // for the parser to refuse.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (options_ended || !is_option(a)) {
            positional.push_back(args[i]);
        } else if (a == "--") {
            options_ended = true;
        } else {
            options.emplace_back(a);
            if (takes_value(a) && i + 1 < args.size()) {
                options.emplace_back(args[++i]);
            }
        }
    }
    // Found before any option is checked, so that every failure from here on goes to the right
    // stream.
    const bool to_stderr = positional.size() >= 2 && std::string_view(positional[1]) == "-";

    job j;
    std::string format;
    bool help = false;
    bool version = false;
    CLI::App app("talverno");
    // Removes CLI11's built-in help flag, which would leave parse() as an exception derived from
    // ParseError and so reach the handler below. --help is then an ordinary flag.
    app.set_help_flag();
    app.allow_extras(false);
    app.add_flag("--help", help);
    app.add_flag("--version", version);
    app.add_flag("--quiet", j.quiet);
    app.add_flag("--resample", j.resample);
    // For this and the other options with a value, TakeLast lets a repeated option override the
    // earlier one: "--seed 1 --seed 2" gives 2. CLI11 would otherwise refuse the repetition.
    app.add_option("--seed", j.seed)
        ->check(CLI::Range(0.0, 4294967295.0))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--rate", j.rate)
        ->check(CLI::Range(1000u, 768000u))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--format", format)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string report;
    app.add_option("--report", report)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Received as text, not as numbers, so that read_db() can apply the strict decimal syntax and
    // name the allowed range in its failure text.
    std::string input_level, level, snr;
    // Kept, so that their counts are read without CLI11's look-up by name
    // (noexcept, and it allocates).
    CLI::Option* const input_level_option = app.add_option("--input-level", input_level)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    CLI::Option* const level_option =
        app.add_option("--level", level)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    CLI::Option* const snr_option =
        app.add_option("--snr", snr)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--threads", j.threads)
        ->check(CLI::Range(1, TALVERNO_MAX_THREADS))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // This pass runs before the parser, so an unknown name is reported ahead of a bad value that
    // stands earlier on the line. "--foo=3" is reported as "--foo".
    for (const std::string& o : options) {
        // Unknown names first, with the name as written.
        const std::string name = o.substr(0, o.find('='));
        if (!is_option(name)) {
            continue;  // a value
        }
        if (!is_known_option(name)) {
            return failure(option_error("unknown option: " + name), to_stderr);
        }
    }
    // CLI11's parse() for a vector takes the arguments from the back, so they go in last first:
    // "--seed", "5" becomes "5", "--seed".
    std::vector<std::string> reversed(options.rbegin(), options.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Name the option in the message: CLI11's own texts name it too.
        const std::string what = e.what();
        std::string name;
        // The first name found in the message wins. No name here is contained in another
        // ("--input-level" has just one hyphen before "level"); a new name that contains a listed
        // one would have to stand before it.
        for (const char* n : {"--seed", "--rate", "--format", "--report", "--threads",
                              "--input-level", "--level", "--snr", "--quiet", "--resample",
                              "--help", "--version"}) {
            if (what.find(n) != std::string::npos) {
                name = n;
                break;
            }
        }
        if (name.empty()) {
            return failure(option_error("bad options: " + what), to_stderr);
        }
        std::string value;
        // Recovers the value as typed, from either spelling: "--seed 9x" and "--seed=9x" both give
        // "9x". The loop runs to the end so that the last occurrence counts, as it does with
        // TakeLast.
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (options[i] == name && i + 1 < options.size() && takes_value(name)) {
                value = options[i + 1];
            } else if (options[i].rfind(name + "=", 0) == 0) {
                value = options[i].substr(name.size() + 1);
            }
        }
        // An option with nothing after it gets a message of its own; without this branch the text
        // would read "bad value for" followed by an empty value.
        if (takes_value(name) && value.empty() &&
            dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
            return failure(option_error(name + " needs a value"), to_stderr);
        }
        const char* range = name == "--seed"      ? " (0 to 4294967295)"
                            : name == "--rate"    ? " (1000 to 768000 Hz)"
                            : name == "--threads" ? " (" THREADS_RANGE ")"
                                                  : "";
        return failure(option_error("bad value for " + name + ": " + value + range), to_stderr);
    }
    // Tested after parsing but before the positional arguments are counted: "--help" alone works,
    // while "--help --foo" still fails on the unknown option. Help wins when --version is given
    // too.
    if (help) {
        command c;
        c.status = 0;
        c.message = help_text();
        return c;
    }
    if (version) {
        command c;
        c.status = 0;
        c.message = std::string("talverno ") + talverno_version() + " (" +
                    audio::library_version() + ", " + audio::resampler_version() + ")\n";
        return c;
    }
    // An empty name is let through, which covers a run without --format.
    if (!format.empty() && audio::find_format(format) == nullptr) {
        return failure(option_error("unknown format for --format: " + format), to_stderr);
    }
    j.format = format;
    // Each row ties an option to its text, its bounds and the member of j it fills through a
    // pointer. The rows must have identical types for the list to be deduced. When several values
    // are bad, the first row's is reported.
    for (auto [name, option, text, lo, hi, target] :
         {std::tuple{"--input-level", input_level_option, &input_level, LEVEL_LOWEST,
                     LEVEL_HIGHEST, &j.input_level},
          std::tuple{"--level", level_option, &level, LEVEL_LOWEST, LEVEL_HIGHEST, &j.level},
          std::tuple{"--snr", snr_option, &snr, SNR_LOWEST, SNR_HIGHEST, &j.snr}}) {
        // Whether the option was given is decided by its count, not by its text, so an empty value
        // reaches read_db() and is refused rather than ignored.
        if (option->count() > 0) {
            std::string problem = read_db(name, *text, lo, hi, *target);
            if (!problem.empty()) {
                return failure(std::move(problem), to_stderr);
            }
        }
    }
    // With --snr the Q is found, not given.
    const std::size_t wanted = j.snr ? 3 : 4;
    // The test behind wanted is whether an SNR is held, not its value, so "--snr 0" also expects
    // three arguments.
    if (positional.size() != wanted) {
        char text[96];
        std::snprintf(text, sizeof text, "expected <input> <output> %s<Mode>, got %zu argument%s",
                      j.snr ? "" : "<Q/dB> ", positional.size(),
                      positional.size() == 1 ? "" : "s");
        return failure(option_error(text), to_stderr);
    }
    j.input = positional[0];
    j.output = positional[1];
    j.form = job_form::options;
    if (!j.snr) {
        // Q is a decimal number and nothing else, as in manifests.
        const char* q_arg = positional[2];
        if (!is_decimal_number(q_arg)) {
            return failure(option_error(std::string("Q is not a decimal number: ") + q_arg),
                           to_stderr);
        }
        // A placeholder that satisfies the mode check of read_q_and_mode(), which does not know R.
        // It is a writable array because that function upper-cases its argument in place. The mode
        // it stores is replaced by read_option_mode() below.
        char zero[] = "M";
        std::string problem = read_q_and_mode(positional[2], zero, j);
        if (!problem.empty()) {
            return failure(std::move(problem), to_stderr);
        }
    }
    // The mode is the last positional argument: index 3 after a Q, index 2 with --snr.
    std::string problem = read_option_mode(positional[wanted - 1], j);
    if (!problem.empty()) {
        return failure(std::move(problem), to_stderr);
    }
    if (j.snr && j.mode != 'M' && j.mode != 'N') {
        return failure(option_error("--snr needs mode M or N (modes S and R add no noise)"),
                       to_stderr);
    }
    command c;
    c.arguments.assign(argv, argv + argc);
    c.what = command::run;
    c.status = 0;
    c.to_stderr = to_stderr;
    // The parser's options are bound to j and report, so both can be moved from only now that all
    // parsing and checking is finished.
    c.work = std::move(j);
    c.report = std::move(report);
    return c;
}

}  // namespace talverno

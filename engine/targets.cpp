/*
 * Finds gains and Q by running a replayable input through the channel path again and again.
 * meet_targets() first fixes the input gain from one metering pass, then loops: read_through()
 * measures a whole pass with the current settings, and the misses correct Q and output gain for
 * the next. Each pass restarts the source and builds a fresh path or meter, so passes differ by
 * their settings alone. A failed pass ends the search at once with its status, which
 * failure_text() can put into words.
 */
#include "engine/targets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace talverno::engine {

namespace {

// Frames each read of a pass asks for.
constexpr std::size_t PASS_FRAMES = std::size_t{1} << 14;

// What a pass over the input measured.
struct pass_measures {
    // A set optional does not mean a measured level: the Level inside is tested on its own, as in
    // !*r.input_level, and its status tells why there is none.
    std::optional<Level> input_level;
    std::optional<Level> output_level;
    std::optional<double> snr;
    std::uint64_t clipped = 0;  // output values the encoding saturated
};

// A pass over the input from its first frame: through the channel path of s,
// its output measured and dropped; or, when s is null, into a level meter of
// the input alone (its non-finite values taken as 0). Returns met, or why not.
target_status read_through(const settings& base, const settings* s, frame_source& source,
                           target_result& result, pass_measures& r) {
    if (const int status = source.restart(); status != 0) {
        result.source_status = status;
        return target_status::source_failed;
    }
    std::optional<channel_path> path;
    std::optional<LevelMeter> meter;
    if (s != nullptr) {
        path.emplace(*s);
        // A converter that could not be set up shows here as a non-empty reason, before any frame
        // is read.
        if (*path->converter_reason() != '\0') {
            result.converter_reason = path->converter_reason();
            return target_status::converter_setup;
        }
    } else {
        meter.emplace(base.rate, base.channels);
    }
    std::vector<double> frames(PASS_FRAMES * base.channels);
    std::vector<double> y;
    for (;;) {
        const std::int64_t got = source.read(frames.data(), PASS_FRAMES);
        if (got < 0) {
            result.source_status = 1;
            return target_status::source_failed;
        }
        // Only 0 ends the input; a read shorter than PASS_FRAMES just processes its n frames and
        // asks again.
        if (got == 0) {
            break;
        }
        const auto n = static_cast<std::size_t>(got);
        if (meter) {
            for (std::size_t i = 0; i < n * base.channels; ++i) {
                frames[i] = std::isfinite(frames[i]) ? frames[i] : 0.0;
            }
            meter->add(std::span<const double>(frames.data(), n * base.channels));
            continue;
        }
        y.clear();
        if (!path->process(frames.data(), n, y)) {
            result.converter_reason = path->converter_reason();
            return target_status::converter_failed;
        }
    }
    if (meter) {
        r.input_level = meter->result();
        return target_status::met;
    }
    // The measurements are read only after finish(), which can still put output into y and can
    // fail like process().
    y.clear();
    if (!path->finish(y)) {
        result.converter_reason = path->converter_reason();
        return target_status::converter_failed;
    }
    r.input_level = path->input_level();
    r.output_level = path->output_level();
    r.snr = path->snr();
    r.clipped = path->clipped();
    return target_status::met;
}

}  // namespace

target_result meet_targets(const settings& base, const targets& t, frame_source& source) {
    target_result result;
    settings& s = result.found;
    s = base;
    // Gains in base are dropped, so a target that is not set leaves its gain at 1.
    s.input_gain = 1.0;
    s.output_gain = 1.0;
    if (t.input_level) {
        pass_measures r;
        result.status = read_through(base, nullptr, source, result, r);
        if (result.status != target_status::met) {
            return result;
        }
        ++result.passes;
        result.input_level = r.input_level;
        if (!*r.input_level) {
            result.status = target_status::input_no_level;
            return result;
        }
        const double gain_db = *t.input_level - r.input_level->dbov;
        // An amplitude gain, hence the 20: a target of -26 dBov for an input at -32 dBov gives 6
        // dB, a factor of about 1.995.
        s.input_gain = std::pow(10.0, gain_db / 20.0);
        result.input_gain_db = gain_db;
    }
    if (!t.level && !t.snr) {
        return result;
    }
    s.measure_snr = t.snr.has_value();
    s.measure_levels = t.level.has_value();
    const bool noise_alone = base.mode == 'N' || base.mode == 'n';
    // Clearing bit 0x20 makes an ASCII letter upper case, 'n' (0x6E) to 'N' (0x4E). Mode N with
    // only an SNR target is searched as N itself.
    result.gain_mode = (noise_alone && t.level) ? 'M' : static_cast<char>(base.mode & ~0x20);
    s.mode = result.gain_mode;
    double gain_db = 0.0;
    // Speech loses about 1 dB of the Q in the measured SNR: the first try.
    double q = t.snr ? *t.snr + 1.0 : s.q_db;
    double last_q = 0.0;
    double last_snr = 0.0;
    bool have_last = false;
    bool met = false;
    double used_gain_db = 0.0;
    for (int k = 0; k < MAX_PASSES && !met; ++k) {
        s.q_db = static_cast<float>(q);
        // gain_db is corrected at the end of a pass, so the gain this pass runs with is kept apart
        // for the result.
        used_gain_db = gain_db;
        s.output_gain = std::pow(10.0, gain_db / 20.0);
        pass_measures r;
        result.status = read_through(base, &s, source, result, r);
        if (result.status != target_status::met) {
            return result;
        }
        ++result.passes;
        result.snr = r.snr;
        result.output_level = r.output_level;
        result.clipped = r.clipped;
        met = true;
        if (t.snr) {
            // Infinity or NaN would make the miss useless for a step, so they end the search like
            // a missing SNR.
            if (!r.snr || !std::isfinite(*r.snr)) {
                result.status = target_status::no_snr;
                return result;
            }
            const double miss = *t.snr - *r.snr;
            if (std::fabs(miss) > SETTLED_DB) {
                met = false;
                // The secant through the last two passes, its slope kept
                // near the 1 dB per dB of an output without clipping.
                double slope = 1.0;
                // Equal Qs would divide by zero, and equal SNRs would give a slope of 0, clamped
                // to a step of four times the miss; in both cases the slope stays 1.
                if (have_last && *r.snr != last_snr && s.q_db != last_q) {
                    slope = std::clamp((*r.snr - last_snr) / (s.q_db - last_q), 0.25, 4.0);
                }
                last_q = s.q_db;
                last_snr = *r.snr;
                have_last = true;
                // For a target of 30 dB the first Q is 31. If that measures 29.5, Q becomes 31.5;
                // if that measures 29.9, the slope is 0.4 / 0.5 = 0.8 and the next Q is 31.5 + 0.1
                // / 0.8 = 31.625.
                q = s.q_db + miss / slope;
            }
        }
        if (t.level) {
            if (!*r.output_level) {
                result.status = target_status::output_no_level;
                return result;
            }
            const double miss = *t.level - r.output_level->dbov;
            if (std::fabs(miss) > SETTLED_DB) {
                met = false;
                // Added to the gain so far, because the level was measured with that gain applied:
                // -27 dBov for a target of -26 raises it by 1 dB.
                gain_db += miss;
            }
        }
    }
    // The result is for the run itself, so the mode and measuring switches of the passes are
    // undone. q_db and output_gain stay those of the last pass: after an unmet one, q and gain_db
    // hold a correction that no pass has tried.
    s.measure_snr = base.measure_snr;
    s.measure_levels = base.measure_levels;
    s.mode = base.mode;
    if (t.snr) {
        result.q_found = static_cast<float>(s.q_db);
    }
    if (t.level) {
        result.output_gain_db = used_gain_db;
    }
    if (!met) {
        // The last pass's settings stand; they must be within the tolerances.
        if (t.snr && std::fabs(*t.snr - *result.snr) > SNR_TOLERANCE) {
            // A miss between SETTLED_DB and the tolerance, such as 0.005 dB, leaves the status at
            // met. If both targets are missed, the SNR is the one reported.
            result.status = target_status::snr_missed;
        } else if (t.level && std::fabs(*t.level - result.output_level->dbov) > LEVEL_TOLERANCE) {
            result.status = target_status::level_missed;
        }
    }
    return result;
}

namespace {

// The bits of an integer encoding's samples; 0 for floats and codecs.
int bits_of(encoding e) {
    switch (e) {
        case encoding::int8:
            return 8;
        case encoding::int16:
            return 16;
        case encoding::int24:
            return 24;
        case encoding::int32:
            return 32;
        case encoding::floating:
        case encoding::codec:
            return 0;
    }
    return 0;
}

}  // namespace

const char* level_problem(const Level& l) {
    return l.status == TALVERNO_ERR_NO_SPEECH ? "no active speech" : "a level out of range";
}

std::string failure_text(const target_result& r, const targets& t, const std::string& what,
                         const target_names& names) {
    // snprintf bounds its text to this buffer, so a very long `what` is cut in the no_snr message;
    // the branches that join std::string keep it whole.
    char text[512];
    switch (r.status) {
        case target_status::met:
        case target_status::source_failed:
            return "";
        case target_status::converter_setup:
            return std::string("can't set up the rate conversion: ") + r.converter_reason;
        case target_status::converter_failed:
            return std::string("can't convert the rate: ") + r.converter_reason;
        case target_status::input_no_level:
            return "can't set the input level of " + what + ": " + level_problem(*r.input_level);
        case target_status::no_snr:
            std::snprintf(text, sizeof text,
                          "can't find the Q for an SNR of %g dB: %s has no measurable SNR", *t.snr,
                          what.c_str());
            return text;
        case target_status::output_no_level:
            return "can't set the output level of " + what + ": " +
                   level_problem(*r.output_level) + " in the output";
        case target_status::snr_missed: {
            // The cause the last pass shows: values the encoding saturated, or
            // noise that an integer encoding's rounding drowns (speech far
            // below full scale, or an SNR beyond what its steps can hold).
            const int bits = bits_of(r.found.output_encoding);
            char cause[256];
            // Clipping is named first: once saturated values were counted, the rounding of an
            // integer output is not considered.
            if (r.clipped > 0) {
                std::snprintf(cause, sizeof cause, "the output clips: lower %s or %s",
                              names.level, names.input_level);
            } else if (bits > 0) {
                std::snprintf(cause, sizeof cause,
                              "the output's %d-bit rounding limits the SNR at this level: raise "
                              "%s or %s, or give a float input for a float output",
                              bits, names.level, names.input_level);
            } else {
                std::snprintf(cause, sizeof cause, "the measured SNR does not follow Q here");
            }
            std::snprintf(text, sizeof text,
                          "can't reach an SNR of %g dB: %.3f dB at Q %g dB after %d passes (%s)",
                          *t.snr, *r.snr, r.found.q_db, r.passes, cause);
            return text;
        }
        case target_status::level_missed:
            std::snprintf(text, sizeof text,
                          "can't reach a level of %g dBov: %.3f dBov after %d passes (the output "
                          "clips: lower %s)",
                          *t.level, r.output_level->dbov, r.passes, names.level);
            return text;
    }
    return "";
}

}  // namespace talverno::engine

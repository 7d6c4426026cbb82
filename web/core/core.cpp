// The page's core: the shared channel path (engine/) over the processor
// (mnru/), with libsoxr's rate conversion (audio/resampling.h), built to
// WebAssembly. The page reads and writes the files in JavaScript; this
// degrades their frames at their rate, as the program's --resample does.
//
// WebAssembly here catches no C++ exceptions (a throw traps), so every
// argument the path would throw for is checked first; only running out of
// memory traps, which the page reports as a failed run.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "audio/sniff.h"
#include "engine/engine.h"
#include "engine/written.h"
#include "talverno/talverno.h"

#define TW_EXPORT extern "C" __attribute__((used, visibility("default")))

// A status of the path's own, beside talverno.h's codes.
#define TW_ERR_CHANNELS (-100) /* no channels, or more than TW_MAX_CHANNELS */
#define TW_ERR_RATE (-101)     /* a rate outside 1000 ... 768000 Hz */
#define TW_ERR_CONVERTER (-102) /* the rate converter failed: tw_path_reason says why */
#define TW_MAX_CHANNELS 1024u

struct tw_path {
    talverno::engine::channel_path path;
    unsigned channels;
    std::vector<double> ready;  // frames degraded, not yet taken (interleaved)
    std::size_t taken = 0;      // values of `ready` taken already
};

namespace {

int check_settings(double q_db, char mode, std::uint32_t seed, unsigned channels, unsigned rate) {
    if (channels == 0 || channels > TW_MAX_CHANNELS) {
        return TW_ERR_CHANNELS;
    }
    if (!talverno::engine::rate_supported(rate)) {
        return TW_ERR_RATE;
    }
    if (mode == 'R' || mode == 'r') {
        return TALVERNO_OK;  // the reference: the DC removal alone, no Q, no stream
    }
    // The C interface checks Q and the mode as the path's streams would.
    int error = TALVERNO_OK;
    talverno_stream* probe = talverno_create(q_db, mode, seed, &error);
    talverno_destroy(probe);
    return error;
}

}  // namespace

// The output encodings tw_path_create takes, as the page's writer names them.
enum tw_encoding { TW_INT8, TW_INT16, TW_INT24, TW_INT32, TW_FLOATING, TW_CODEC };

// What a path measures besides its clipped count (tw_path_create's `measure`).
enum tw_measure { TW_MEASURE_SNR = 1, TW_MEASURE_LEVELS = 2 };

namespace {

// The engine's encodings, by tw_encoding.
constexpr talverno::engine::encoding ENCODINGS[] = {
    talverno::engine::encoding::int8,     talverno::engine::encoding::int16,
    talverno::engine::encoding::int24,    talverno::engine::encoding::int32,
    talverno::engine::encoding::floating, talverno::engine::encoding::codec};

}  // namespace

// Makes a path for frames at `rate` Hz (1000 ... 768000; any but 48000 converted there and
// back as the program's --resample does): q_db as the program holds it ((double)(float)q), mode 'M', 'N',
// 'S' or 'R' (the matched reference; either case), channel 0's seed, 1 ... TW_MAX_CHANNELS
// channels, the output's tw_encoding (its values, SNR, levels and clipped count as the output
// holds them; TW_INT16 gives the values rounded, by the faster filter), and what to measure:
// TW_MEASURE_* bits (the input's level is the same for every condition of an input, so a
// caller measures it on one). Returns the path, or null with *error set (TALVERNO_ERR_* or
// TW_ERR_CHANNELS); free it with tw_path_destroy.
TW_EXPORT tw_path* tw_path_create(double q_db, int mode, std::uint32_t seed, unsigned channels,
                                  unsigned rate, int encoding, int measure, int* error) {
    int status = check_settings(q_db, static_cast<char>(mode), seed, channels, rate);
    if (status == TALVERNO_OK && (encoding < TW_INT8 || encoding > TW_CODEC)) {
        status = TALVERNO_ERR_NULL;
    }
    if (error != nullptr) {
        *error = status;
    }
    if (status != TALVERNO_OK) {
        return nullptr;
    }
    // The page's module has one thread and an environment of its own.
    talverno::audio::use_fixed_resampling_engine();
    talverno::engine::settings s;
    s.q_db = q_db;
    s.mode = mode == 'r' ? 'R' : static_cast<char>(mode);
    s.seed = seed;
    s.channels = channels;
    s.rate = rate;
    s.measure_snr = (measure & TW_MEASURE_SNR) != 0;
    s.measure_levels = (measure & TW_MEASURE_LEVELS) != 0;
    s.output_encoding = ENCODINGS[encoding];
    s.rounded16 = encoding == TW_INT16;
    s.hold = 0;  // each call's frames come out as soon as they are ready
    auto* p = new tw_path{talverno::engine::channel_path(s), channels, {}, 0};
    if (p->path.converter_reason()[0] != '\0') {
        delete p;
        if (error != nullptr) {
            *error = TW_ERR_CONVERTER;
        }
        return nullptr;
    }
    return p;
}

// Degrades `frames` interleaved frames of `in` (16-bit scale); the frames ready come out
// through tw_path_take. Returns TALVERNO_OK, TALVERNO_ERR_NULL for a null path or array, or
// TW_ERR_CONVERTER. Must not be called after tw_path_finish.
TW_EXPORT int tw_path_process(tw_path* p, const double* in, std::size_t frames) {
    if (p == nullptr || (in == nullptr && frames > 0)) {
        return TALVERNO_ERR_NULL;
    }
    return p->path.process(in, frames, p->ready) ? TALVERNO_OK : TW_ERR_CONVERTER;
}

// Ends the input: the rest of the frames come out through tw_path_take, as many in all as
// went in. Returns TALVERNO_OK, TALVERNO_ERR_NULL for a null path, or TW_ERR_CONVERTER.
// Nothing but tw_path_take, the queries and tw_path_destroy after it.
TW_EXPORT int tw_path_finish(tw_path* p) {
    if (p == nullptr) {
        return TALVERNO_ERR_NULL;
    }
    return p->path.finish(p->ready) ? TALVERNO_OK : TW_ERR_CONVERTER;
}

// Copies up to `room` of the frames ready, in order, into `out`; returns how many (0: none
// ready now).
TW_EXPORT std::size_t tw_path_take(tw_path* p, double* out, std::size_t room) {
    if (p == nullptr || out == nullptr) {
        return 0;
    }
    const std::size_t frames = std::min(room, (p->ready.size() - p->taken) / p->channels);
    const std::size_t values = frames * p->channels;
    std::copy_n(p->ready.begin() + static_cast<std::ptrdiff_t>(p->taken), values, out);
    p->taken += values;
    if (p->taken == p->ready.size()) {
        p->ready.clear();
        p->taken = 0;
    }
    return frames;
}

// The converter's reason after TW_ERR_CONVERTER; "" otherwise. Static text.
TW_EXPORT const char* tw_path_reason(const tw_path* p) {
    return p == nullptr ? "" : p->path.converter_reason();
}

// The measured SNR so far (dB) into *snr_db: 1, or 0 when there is none (mode S, a silent
// input, or a path made without measure_snr), *snr_db untouched then.
TW_EXPORT int tw_path_snr(const tw_path* p, double* snr_db) {
    if (p == nullptr || snr_db == nullptr) {
        return 0;
    }
    const std::optional<double> v = p->path.snr();
    if (!v) {
        return 0;
    }
    *snr_db = *v;
    return 1;
}

// The active speech level (dBov) and activity of the input (which 0) or the output as held
// (1) so far, all channels pooled, into out[0] and out[1]: 1, or 0 when there is none (no
// speech, or a path made without measure), out untouched then.
TW_EXPORT int tw_path_level(const tw_path* p, int which, double* out) {
    if (p == nullptr || out == nullptr) {
        return 0;
    }
    const std::optional<talverno::Level> v =
        which == 0 ? p->path.input_level() : p->path.output_level();
    if (!v || !*v) {
        return 0;
    }
    out[0] = v->dbov;
    out[1] = v->activity;
    return 1;
}

// Replaces each of the `count` values (16-bit scale) with the value an output in `encoding`
// holds (engine/written.h), as the program's measurements of an output see them.
TW_EXPORT void tw_hold(double* values, std::size_t count, int encoding) {
    if (values == nullptr || encoding < TW_INT8 || encoding > TW_CODEC) {
        return;
    }
    bool clipped = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Whole values in the 16-bit range (the rounded path's) a 16-bit output holds as they are.
        const double v = values[i];
        if (encoding == TW_INT16 && v >= -32768.0 && v <= 32767.0 && v == std::trunc(v)) {
            continue;
        }
        const double held = talverno::engine::written_value(v, ENCODINGS[encoding], clipped);
        values[i] = std::isfinite(held) ? held : 0.0;
    }
}

// The output values so far that the output's encoding saturates (the program's clipped
// count); 0 for a null path.
TW_EXPORT double tw_path_clipped(const tw_path* p) {
    return p == nullptr ? 0.0 : static_cast<double>(p->path.clipped());
}

// Frees a path of tw_path_create; null is harmless. It must not be used afterwards.
TW_EXPORT void tw_path_destroy(tw_path* p) {
    delete p;
}

// The seed channel `channel` of a run with `seed` gets, as the program gives it.
TW_EXPORT std::uint32_t tw_channel_seed(std::uint32_t seed, unsigned channel) {
    return talverno::engine::channel_seed(seed, channel);
}

// The container a file's first n bytes begin with, as the program names it ("WAV", "RF64",
// ...; "headerless" for none): the program's own recognition (audio/sniff.h). Static text.
TW_EXPORT const char* tw_sniff(const unsigned char* head, std::size_t n) {
    return talverno::audio::container_name(talverno::audio::sniff(head, n));
}

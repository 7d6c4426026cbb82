/*
 * Sorts libsndfile formats into sample kinds and turns doubles on the 16-bit scale into 32-bit
 * integers. The kind from kind_of selects the scale, limits and shift that to_int32 applies to
 * each sample.
 */
#include "audio/sample_values.h"

#include <sndfile.h>

#include <cmath>

namespace talverno::audio {

namespace {

// Rounds half away from zero and saturates to [lo, hi]; NaN gives 0.
std::int64_t round_saturate(double v, double lo, double hi) {
    if (v != v) {
        return 0;
    }
    // The cast below truncates, so adding a signed half rounds: 2.5 becomes 3 and -2.5 becomes -3.
    double r = v + std::copysign(0.5, v);
    // Clamping has to precede the cast, because converting an out-of-range double to an integer is
    // undefined.
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return static_cast<std::int64_t>(r);
}

// A 16-bit-scale value as the 32-bit integer libsndfile takes for an integer
// encoding (the sample in the top bits).
std::int32_t int32_of(double v, value_kind k) {
    switch (k) {
        case value_kind::int8:
            // Shifting as unsigned keeps negative samples well defined: -256.0 scales to -1 and
            // becomes 0xFF000000.
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v / 256.0, -128.0, 127.0)) << 24);
        case value_kind::int16:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v, -32768.0, 32767.0)) << 16);
        case value_kind::int24:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(round_saturate(v * 256.0, -8388608.0, 8388607.0)) << 8);
        // Also reached for floating and codec; the full 32-bit scale needs no shift, so 1.0 gives
        // 65536.
        default:
            return static_cast<std::int32_t>(
                round_saturate(v * 65536.0, -2147483648.0, 2147483647.0));
    }
}

}  // namespace

value_kind kind_of(int format) {
    // The mask drops the container and byte-order bits, leaving the encoding alone to decide.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return value_kind::int8;
        case SF_FORMAT_PCM_16:
            return value_kind::int16;
        case SF_FORMAT_PCM_24:
            return value_kind::int24;
        case SF_FORMAT_PCM_32:
            return value_kind::int32;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return value_kind::floating;
        default:
            return value_kind::codec;
    }
}

bool holds_float32(int format) {
    return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
}

bool is_integer_pcm(value_kind k) {
    return k == value_kind::int8 || k == value_kind::int16 || k == value_kind::int24 ||
           k == value_kind::int32;
}

void to_int32(const double* in, std::int32_t* out, std::size_t n, value_kind k) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = int32_of(in[i], k);
    }
}

}  // namespace talverno::audio

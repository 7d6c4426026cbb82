#include "engine/written.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace talverno::engine {

namespace {

// Whether v, whose value rounded to the step before the saturation is r,
// lies beyond [lo, hi]: the integer encodings' clipped values.
inline bool beyond(double v, double r, double lo, double hi) {
    return std::isfinite(v) & ((r >= hi + 1.0) | (r <= lo - 1.0));
}

// Whether v lies beyond full scale: the floating encodings' and the codecs'
// clipped values.
inline bool beyond_full_scale(double v) {
    return std::isfinite(v) & (std::fabs(v) > 32768.0);
}

// Rounds v * scale half away from zero, saturated at [lo, hi], back in
// 16-bit scale; the same arithmetic as the sinks' (their results are exact
// integers, so dividing back by the power of two is exact too).
double rounded(double v, double scale, double lo, double hi, bool& clipped) {
    if (v != v) {
        return 0.0;
    }
    double r = v * scale + std::copysign(0.5, v);
    if (beyond(v, r, lo, hi)) {
        clipped = true;
    }
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return std::trunc(r) / scale;
}

// An integer encoding's step (as a factor on 16-bit scale) and range.
struct integer_range {
    double scale, lo, hi;
};

constexpr integer_range range_of(encoding e) {
    switch (e) {
        case encoding::int8:
            return {1.0 / 256.0, -128.0, 127.0};
        case encoding::int16:
            return {1.0, -32768.0, 32767.0};
        case encoding::int24:
            return {256.0, -8388608.0, 8388607.0};
        case encoding::int32:
            break;
        case encoding::floating:
        case encoding::codec:
            return {0.0, 0.0, 0.0};  // not integer encodings
    }
    return {65536.0, -2147483648.0, 2147483647.0};
}

}  // namespace

encoding encoding_of_name(std::string_view name) {
    if (name == "PCM_16") {
        return encoding::int16;
    }
    if (name == "PCM_S8" || name == "PCM_U8") {
        return encoding::int8;
    }
    if (name == "PCM_24") {
        return encoding::int24;
    }
    if (name == "PCM_32") {
        return encoding::int32;
    }
    if (name == "FLOAT" || name == "DOUBLE") {
        return encoding::floating;
    }
    return encoding::codec;
}

namespace {

inline double held_value(double v, encoding e, bool& clipped) {
    switch (e) {
        case encoding::int8:
        case encoding::int16:
        case encoding::int24:
        case encoding::int32: {
            const integer_range r = range_of(e);
            return rounded(v, r.scale, r.lo, r.hi, clipped);
        }
        case encoding::floating:
            if (beyond_full_scale(v)) {
                clipped = true;
            }
            return v;
        case encoding::codec:
            if (v != v) {
                return 0.0;
            }
            if (std::fabs(v) > 32768.0) {
                clipped = clipped || beyond_full_scale(v);
                return std::copysign(32768.0, v);
            }
            return v;
    }
    return v;
}

// Two values at a time (GNU vector extensions, any target): each lane's
// compare gives -1 where true.
typedef double pair_d __attribute__((vector_size(16)));
typedef std::int64_t pair_i __attribute__((vector_size(16)));

// beyond and beyond_full_scale on two values.
inline pair_i pair_beyond(pair_d v, integer_range range, bool full_scale) {
    pair_i bits;
    std::memcpy(&bits, &v, sizeof bits);
    const pair_i magnitude_bits = bits & INT64_MAX;
    pair_d magnitude;
    std::memcpy(&magnitude, &magnitude_bits, sizeof magnitude);
    const pair_i finite = magnitude <= DBL_MAX;  // NaN compares false
    if (full_scale) {
        return finite & (magnitude > 32768.0);
    }
    const pair_i half_bits = (bits & INT64_MIN) | 0x3FE0000000000000;  // copysign(0.5, v)
    pair_d half;
    std::memcpy(&half, &half_bits, sizeof half);
    const pair_d r = v * range.scale + half;
    return finite & ((r >= range.hi + 1.0) | (r <= range.lo - 1.0));
}

// The values of y that E saturates, the encoding fixed and no branch in the
// loop.
template <encoding E>
std::size_t clipped_in(const double* y, std::size_t n) {
    constexpr bool full_scale = E == encoding::floating || E == encoding::codec;
    constexpr integer_range range = range_of(E);
    pair_i hits = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        pair_d v;
        std::memcpy(&v, y + i, sizeof v);
        hits -= pair_beyond(v, range, full_scale);
    }
    std::size_t count = static_cast<std::size_t>(hits[0] + hits[1]);
    for (; i < n; ++i) {
        const double v = y[i];
        const bool clipped =
            full_scale ? beyond_full_scale(v)
                       : beyond(v, v * range.scale + std::copysign(0.5, v), range.lo, range.hi);
        count += clipped ? 1 : 0;
    }
    return count;
}

// Whether every one of y[0 ... n-1] is finite and of magnitude below limit:
// four values a step, in two pairs.
bool all_below(const double* y, std::size_t n, double limit) {
    const pair_d lim = {limit, limit};
    const pair_i magnitude_mask = {INT64_MAX, INT64_MAX};
    pair_i outside_a = {0, 0};
    pair_i outside_b = {0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        pair_i a;
        pair_i b;
        std::memcpy(&a, y + i, sizeof a);
        std::memcpy(&b, y + i + 2, sizeof b);
        a &= magnitude_mask;
        b &= magnitude_mask;
        pair_d ma;
        pair_d mb;
        std::memcpy(&ma, &a, sizeof ma);
        std::memcpy(&mb, &b, sizeof mb);
        // Each compare gives -1 where it holds; a NaN compares unequal to itself.
        outside_a -= ma >= lim;
        outside_b -= mb >= lim;
        outside_a -= ma != ma;
        outside_b -= mb != mb;
    }
    const pair_i outside = outside_a + outside_b;
    bool any = outside[0] + outside[1] != 0;
    for (; i < n; ++i) {
        any = any || !(std::fabs(y[i]) < limit);
    }
    return !any;
}

}  // namespace

double written_value(double v, encoding e, bool& clipped) {
    return held_value(v, e, clipped);
}

std::size_t clipped_values(const double* y, std::size_t n, encoding e) {
    switch (e) {
        case encoding::int8:
            return clipped_in<encoding::int8>(y, n);
        case encoding::int16:
            return clipped_in<encoding::int16>(y, n);
        case encoding::int24:
            return clipped_in<encoding::int24>(y, n);
        case encoding::int32:
            return clipped_in<encoding::int32>(y, n);
        case encoding::floating:
            return clipped_in<encoding::floating>(y, n);
        case encoding::codec:
            return clipped_in<encoding::codec>(y, n);
    }
    return 0;
}

std::size_t nonfinite_values(const double* y, std::size_t n) {
    pair_i hits = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        pair_d x;
        std::memcpy(&x, y + i, sizeof x);
        hits -= x - x != 0.0;  // not 0 (NaN) for a NaN or an infinity
    }
    auto count = static_cast<std::size_t>(hits[0] + hits[1]);
    for (; i < n; ++i) {
        count += y[i] - y[i] == 0.0 ? 0 : 1;
    }
    return count;
}

value_counts output_counts(const double* y, std::size_t n, encoding e) {
    // Every encoding holds a finite value of magnitude below NEAR unclipped: int8 is the
    // first to saturate, from 32640 (127.5 of its steps) up.
    constexpr double NEAR = 32639.0;
    constexpr std::size_t PIECE = 1024;
    value_counts counts;
    for (std::size_t at = 0; at < n; at += PIECE) {
        const std::size_t m = n - at < PIECE ? n - at : PIECE;
        if (all_below(y + at, m, NEAR)) {
            continue;
        }
        counts.clipped += clipped_values(y + at, m, e);
        counts.nonfinite += nonfinite_values(y + at, m);
    }
    return counts;
}

}  // namespace talverno::engine

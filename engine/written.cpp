#include "engine/written.h"

namespace talverno::engine {

namespace {

// Rounds v * scale half away from zero, saturated at [lo, hi], back in
// 16-bit scale; the same arithmetic as the sinks' (their results are exact
// integers, so dividing back by the power of two is exact too).
double rounded(double v, double scale, double lo, double hi, bool& clipped) {
    if (v != v) {
        return 0.0;
    }
    double r = v * scale + std::copysign(0.5, v);
    if (std::isfinite(v) && (r >= hi + 1.0 || r <= lo - 1.0)) {
        clipped = true;
    }
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return std::trunc(r) / scale;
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
            return rounded(v, 1.0 / 256.0, -128.0, 127.0, clipped);
        case encoding::int16:
            return rounded(v, 1.0, -32768.0, 32767.0, clipped);
        case encoding::int24:
            return rounded(v, 256.0, -8388608.0, 8388607.0, clipped);
        case encoding::int32:
            return rounded(v, 65536.0, -2147483648.0, 2147483647.0, clipped);
        case encoding::floating:
            if (std::isfinite(v) && std::fabs(v) > 32768.0) {
                clipped = true;
            }
            return v;
        case encoding::codec:
            if (v != v) {
                return 0.0;
            }
            if (std::fabs(v) > 32768.0) {
                clipped = clipped || std::isfinite(v);
                return std::copysign(32768.0, v);
            }
            return v;
    }
    return v;
}

// The values of y that E saturates, the encoding fixed so that the loop
// keeps only its own case.
template <encoding E>
std::size_t clipped_in(const double* y, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool clipped = false;
        (void)held_value(y[i], E, clipped);
        count += clipped ? 1 : 0;
    }
    return count;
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

}  // namespace talverno::engine

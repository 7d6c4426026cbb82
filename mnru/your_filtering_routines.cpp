/*
 * Runs the noise-shaping filters over caller-owned memory: a recursive second-order section and an
 * FIR whose delay line is kept newest value first. The FIR copies that delay line into a stack
 * buffer, lets the active kernel filter it chunk by chunk, and writes the delay line back at the
 * end. Filters too long for the buffer take a plain shifting loop that leaves the delay line in
 * the same layout, so calls can follow one another.
 */
#include "mnru/your_filtering_routines.h"

#include <cassert>

#include "mnru/kernel_impl.h"

namespace mnru {

void filter_sos(const double* input, double* output, std::int32_t count, const double* coefs,
                int order, double* memory) {
    assert(order == 2);
    (void)order;
    const double b0 = coefs[0];
    const double b1 = coefs[1];
    const double b2 = coefs[2];
    const double a1 = coefs[4];
    const double a2 = coefs[5];
    double m0 = memory[0];
    double m1 = memory[1];
    for (std::int32_t i = 0; i < count; ++i) {
        const double x = input[i];
        const double y = b0 * x + m1;
        // Needs m0 from the previous value, so it must run before m0 is overwritten below.
        m1 = b1 * x - a1 * y + m0;
        m0 = b2 * x - a2 * y;
        output[i] = y;
    }
    memory[0] = m0;
    memory[1] = m1;
}

namespace {

constexpr int MAX_FAST_TAPS = 1024;
constexpr int CHUNK = 256;

// The delay-line form, for filters longer than the working buffer.
void filter_fir_shifting(const double* input, double* output, std::int32_t count,
                         const double* coefs, int taps, double* delay) {
    for (std::int32_t i = 0; i < count; ++i) {
        // Runs from the oldest end down, so each value is copied before its slot is overwritten.
        for (int k = taps - 2; k >= 0; --k) {
            delay[k + 1] = delay[k];
        }
        delay[0] = input[i];
        double y = 0.0;
        for (int k = 0; k < taps; ++k) {
            y += coefs[k] * delay[k];
        }
        output[i] = y;
    }
}

}  // namespace

void filter_fir(const double* input, double* output, std::int32_t count, const double* coefs,
                int taps, double* delay) {
    if (count <= 0 || taps <= 0) {
        return;
    }
    if (taps > MAX_FAST_TAPS) {
        filter_fir_shifting(input, output, count, coefs, taps, delay);
        return;
    }
    // A linear buffer instead of a shifting delay line, in the kernels'
    // expanded form: taps-1 history values (oldest first), then the chunk.
    constexpr int E = detail::EXPANDED;
    alignas(64) double lin[E * (MAX_FAST_TAPS - 1 + CHUNK)];
    const detail::expanded src{lin};
    alignas(64) double taps_expanded[E * MAX_FAST_TAPS];
    for (int k = 0; k < taps; ++k) {
        for (int t = 0; t < E; ++t) {
            taps_expanded[E * k + t] = coefs[k];
        }
    }
    const int history = taps - 1;
    // Stores value j once per lane t, in row j - t, so row r holds values r, r+1 and so on side by
    // side. With E = 4, value 1 goes to lin[4] and lin[1]; t <= j stops rows below 0.
    auto put = [&](int j, double v) {
        for (int t = 0; t < E && t <= j; ++t) {
            lin[E * (j - t) + t] = v;
        }
    };
    // The oldest element, delay[taps-1], is left out: the first new input would shift it away.
    for (int k = 0; k < history; ++k) {
        put(history - 1 - k, delay[k]);
    }
    const detail::kernel_entries& kernel = detail::active();
    for (std::int32_t at = 0; at < count;) {
        const int n = count - at < CHUNK ? static_cast<int>(count - at) : CHUNK;
        for (int i = 0; i < n; ++i) {
            put(history + i, input[at + i]);
        }
        kernel.fir(taps_expanded, taps, src, history, output + at, n);
        at += n;
        if (at == count) {
            // The delay line as the shifting form leaves it: element 0 newest.
            for (int k = 0; k < taps; ++k) {
                delay[k] = lin[E * (history + n - 1 - k)];
            }
        } else {
            // Rows move toward the front in ascending order, so none is overwritten before it is
            // read.
            for (int k = 0; k < history; ++k) {
                put(k, lin[E * (n + k)]);
            }
        }
    }
}

}  // namespace mnru

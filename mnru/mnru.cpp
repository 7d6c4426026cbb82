#include "mnru/mnru.h"

#include <cmath>
#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/coefficients.h"
#include "mnru/noise.h"
#include "mnru/your_filtering_routines.h"

namespace {

// Process-wide filter buffers: one record may be active at a time.
double* noise_scratch = nullptr;  // high-pass output, speech-shape input
double* fir_delay = nullptr;      // P50_TAPS doubles, element 0 newest
double* sos_memory = nullptr;     // two doubles

template <typename T>
void release(T*& p) {
    std::free(p);
    p = nullptr;
}

void release_all(MNRU_context* s) {
    release(s->gauss_table);
    release(s->noise);
    release(noise_scratch);
    release(fir_delay);
    release(sos_memory);
}

template <typename T>
bool allocate(T*& p, std::size_t n) {
    p = static_cast<T*>(mnru::zero_alloc(n, sizeof(T)));
    return p != nullptr;
}

bool initialise(MNRU_context* s, std::int32_t count, std::int32_t seed, std::int8_t mode,
                double q_db) {
    // A second OP_INIT on an active record starts it afresh.
    release_all(s);
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    if (!allocate(s->noise, n) || !allocate(noise_scratch, n)) {
        return false;
    }
    s->seed = seed;
    s->signal_gain = (mode == MODE_MODULATED || mode == MODE_SIGNAL) ? 1.0 : 0.0;
    s->noise_gain = (mode == MODE_MODULATED || mode == MODE_NOISE)
                        ? std::pow(10.0, q_db * -0.05) * NOISE_GAIN_REF
                        : 0.0;
    s->table_pending = 1;
    s->prev_out = 0.0;
    s->prev_in = 0.0;
    return allocate(fir_delay, mnru::P50_TAPS) && allocate(sos_memory, 2);
}

}  // namespace

double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db) {
    MNRU_context* s = record;
    if (op == OP_RELEASE) {
        release_all(s);
        return nullptr;
    }
    if (op == OP_INIT && !initialise(s, count, seed, mode, q_db)) {
        return nullptr;
    }

    if (s->noise == nullptr) {
        return nullptr;  // never initialised, or its initialisation failed
    }
    if (mode == MODE_SIGNAL) {
        for (std::int32_t i = 0; i < count; ++i) {
            output[i] = input[i];
        }
        return s->noise;
    }

    if (fir_delay == nullptr || sos_memory == nullptr) {
        return nullptr;
    }
    double* noise = s->noise;
    for (std::int32_t i = 0; i < count; ++i) {
        noise[i] = 0.0;
        noise_scratch[i] = 0.0;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        noise[i] = mnru::gauss_noise(s->table_pending, s->gauss_table);
        if (s->gauss_table == nullptr) {
            return nullptr;
        }
    }
    for (std::int32_t i = 0; i < count; ++i) {
        noise[i] = noise[i] * s->noise_gain;
    }
    mnru::filter_sos(noise, noise_scratch, count, mnru::HP115_SOS.data(), 2, sos_memory);
    mnru::filter_fir(noise_scratch, noise, count, mnru::P50_FIR.data(), mnru::P50_TAPS,
                     fir_delay);
    for (std::int32_t i = 0; i < count; ++i) {
        const double d = input[i] - s->prev_in + DC_POLE * s->prev_out;
        s->prev_in = input[i];
        s->prev_out = d;
        input[i] = d;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        output[i] = (s->signal_gain + noise[i]) * input[i];
    }
    return noise;
}

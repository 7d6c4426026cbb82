/*
 * Multiplies a signal by scaled and filtered Gaussian noise, one block per call of MNRU_run.
 * OP_INIT allocates the buffers, sets the gains and goes on to process its own block; later calls
 * draw noise, filter it, take the DC out of the input in place and multiply the two. The gains and
 * previous samples live in the record, but the generators and filter memories are shared by the
 * process, so two streams can't be interleaved. OP_RELEASE frees the buffers and leaves the
 * generators where they stand.
 */
#include "tests/oracle/plain_mnru.h"

#include <cassert>
#include <cmath>
#include <cstdlib>

#include "mnru/coefficients.h"
#include "mnru/rules.h"

namespace plain {

namespace {

std::uint32_t uniform_state = 0;
std::uint16_t started = 0;
float index_state = 12345.0f;

double* noise_scratch = nullptr;
double* fir_delay = nullptr;
double* sos_memory = nullptr;

}  // namespace

// The low 8 bits are masked off so that the quotient fits a float exactly: the largest result is 1
// - 2^-24, where an unmasked 0xFFFFFFFF would round up to 1.
float uniform_draw() {
    if (started == 0) {
        started = 1;
        uniform_state = 314159265u;
    }
    uniform_state = uniform_state * 69069u + 1u;
    return static_cast<float>(static_cast<double>(uniform_state & 0xFFFFFF00u) / 4294967296.0);
}

// The state stays below 2^24, so a float holds it exactly. From 12345, t is 3123286 and the result
// 12200; results run from 0 to 65535.
std::uint32_t index_draw() {
    double t = 253.0 * static_cast<double>(index_state) + 1.0;
    t = t - 16777216.0 * std::trunc(t / 16777216.0);
    index_state = static_cast<float>(t);
    return static_cast<std::uint32_t>(std::trunc(t / 256.0));
}

float gauss_noise(std::uint8_t& table_pending, float*& gauss_table) {
    if (table_pending == 1) {
        gauss_table = static_cast<float*>(std::calloc(GAUSS_TABLE_SIZE, sizeof(float)));
        if (gauss_table == nullptr) {
            return 0.0f;  // no table and still pending: the caller reports it
        }
        table_pending = 0;
        for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
            double x;
            double p;
            double v;
            // Rejection sampling: x is uniform in [-8, 8) and kept with probability p, 0.61 at x =
            // 2, which gives a deviation of about 2. Drawing v before x would change the table.
            do {
                const double u = uniform_draw();
                x = u * 16.0 - 8.0;
                p = std::exp(-x * x / 8.0);
                v = uniform_draw();
            } while (p < v);
            gauss_table[i] = static_cast<float>(x);
        }
    }
    // Eight entries of variance 4 sum to 32, and halving the sum makes it 8. The division of the
    // draw keeps k within 0 to 8191.
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) {
        const std::uint32_t k = index_draw() / 8;
        sum = sum + gauss_table[k];
    }
    return static_cast<float>(sum / 2.0);
}

void filter_sos(const double* input, double* output, std::int32_t count, const double* coefs,
                int order, double* memory) {
    assert(order == 2);
    (void)order;
    for (std::int32_t i = 0; i < count; ++i) {
        const double x = input[i];
        const double y = coefs[0] * x + memory[1];
        // This needs memory[0] from the previous sample, so it must come before the next line.
        // coefs[3] isn't read: it is taken as 1.
        memory[1] = coefs[1] * x - coefs[4] * y + memory[0];
        memory[0] = coefs[2] * x - coefs[5] * y;
        output[i] = y;
    }
}

void filter_fir(const double* input, double* output, std::int32_t count, const double* coefs,
                int taps, double* delay) {
    for (std::int32_t i = 0; i < count; ++i) {
        // From the old end down, so that no value is overwritten before it has moved.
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

double* MNRU_run(std::int8_t op, MNRU_context* s, double* input, double* output, std::int32_t count,
                 std::int32_t seed, std::int8_t mode, double q_db) {
    if (op == OP_RELEASE) {
        std::free(s->gauss_table);
        s->gauss_table = nullptr;
        std::free(s->noise);
        s->noise = nullptr;
        std::free(noise_scratch);
        noise_scratch = nullptr;
        std::free(fir_delay);
        fir_delay = nullptr;
        std::free(sos_memory);
        sos_memory = nullptr;
        return nullptr;
    }
    if (op == OP_INIT) {
        s->noise =
            static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
        if (s->noise == nullptr) {
            return nullptr;
        }
        noise_scratch =
            static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
        if (noise_scratch == nullptr) {
            return nullptr;
        }
        s->seed = seed;
        // Mode 1 is signal plus noise, 0 noise alone, -1 signal alone; with another value both
        // gains are 0. At Q = 20 the noise gain is 0.1 * 3.0287 = 0.30287.
        s->signal_gain = (mode == 1 || mode == -1) ? 1.0 : 0.0;
        // 10^(-Q/20) as the processor defines it: the correctly rounded power.
        s->noise_gain =
            (mode == 1 || mode == 0) ? mnru::power_of_ten(q_db * -0.05) * 3.0287 : 0.0;
        s->table_pending = 1;
        s->prev_out = 0.0;
        s->prev_in = 0.0;
        fir_delay = static_cast<double*>(std::calloc(257, sizeof(double)));
        if (fir_delay == nullptr) {
            return nullptr;
        }
        sos_memory = static_cast<double*>(std::calloc(2, sizeof(double)));
        if (sos_memory == nullptr) {
            return nullptr;
        }
    }
    if (mode == -1) {
        for (std::int32_t i = 0; i < count; ++i) {
            output[i] = input[i];
        }
        return s->noise;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        s->noise[i] = 0.0;
        noise_scratch[i] = 0.0;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        s->noise[i] = gauss_noise(s->table_pending, s->gauss_table);
        if (s->gauss_table == nullptr) {
            return nullptr;  // no memory for the Gaussian table
        }
    }
    for (std::int32_t i = 0; i < count; ++i) {
        s->noise[i] = s->noise[i] * s->noise_gain;
    }
    // Both filters keep their memory across calls, so cutting a stream into other blocks doesn't
    // change its output.
    filter_sos(s->noise, noise_scratch, count, mnru::HP115_SOS.data(), 2, sos_memory);
    filter_fir(noise_scratch, s->noise, count, mnru::P50_FIR.data(), 257, fir_delay);
    for (std::int32_t i = 0; i < count; ++i) {
        // A constant 1000 from rest gives 1000, 985, 970.2 and so on towards 0. input[i] must
        // reach prev_in before it is overwritten.
        const double d = input[i] - s->prev_in + 0.985 * s->prev_out;
        s->prev_in = input[i];
        s->prev_out = d;
        input[i] = d;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        output[i] = (s->signal_gain + s->noise[i]) * input[i];
    }
    return s->noise;
}

void generator_state(std::uint32_t& u, std::uint16_t& st, float& idx) {
    u = uniform_state;
    st = started;
    idx = index_state;
}

}  // namespace plain

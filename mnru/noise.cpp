#include "mnru/noise.h"

#include <cmath>
#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/mnru.h"

namespace mnru {

namespace {

constexpr std::uint32_t UNIFORM_START = 314159265;
constexpr double TWO_24 = 16777216.0;

std::uint32_t uniform_state = 0;
std::uint16_t started = 0;
float index_state = 12345.0f;

}  // namespace

float uniform_draw() {
    if (started == 0) {
        started = 1;
        uniform_state = UNIFORM_START;
    }
    uniform_state = uniform_state * 69069u + 1u;  // modulo 2^32
    return static_cast<float>(static_cast<double>(uniform_state & 0xFFFFFF00u) / 4294967296.0);
}

std::uint32_t index_draw() {
    double t = 253.0 * static_cast<double>(index_state) + 1.0;
    t = t - TWO_24 * std::trunc(t / TWO_24);
    index_state = static_cast<float>(t);
    return static_cast<std::uint32_t>(std::trunc(t / 256.0));
}

void build_gauss_table(float* table) {
    for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
        double x = 0.0;
        for (;;) {
            const double u = uniform_draw();
            x = u * 16.0 - 8.0;
            const double p = std::exp(-x * x / 8.0);
            const double v = uniform_draw();
            if (p >= v) {
                break;
            }
        }
        table[i] = static_cast<float>(x);
    }
}

float gauss_noise(std::uint8_t& table_pending, float*& gauss_table) {
    if (table_pending == 1) {
        gauss_table = static_cast<float*>(zero_alloc(GAUSS_TABLE_SIZE, sizeof(float)));
        if (gauss_table == nullptr) {
            return 0.0f;
        }
        table_pending = 0;
        build_gauss_table(gauss_table);
    }
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) {
        const std::uint32_t k = index_draw() / 8;
        sum = sum + gauss_table[k];
    }
    return static_cast<float>(sum / 2.0);
}

generator_state current_generator_state() {
    return {uniform_state, started, index_state};
}

}  // namespace mnru

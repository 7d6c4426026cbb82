#include "mnru/noise.h"

#include <cstdlib>

#include "mnru/allocation.h"
#include "mnru/kernel_impl.h"
#include "mnru/mnru.h"
#include "mnru/noise_state.h"

namespace mnru {

namespace {

uniform_generator process_uniform;

}  // namespace

namespace detail {
// The index generator's state. It always holds an integer below 2^24, which
// single precision holds exactly, so 253 s + 1 modulo 2^24 is computed in
// integers: the same value the double-precision form gives.
std::uint32_t index_state = INDEX_START;
}  // namespace detail

float uniform_draw(uniform_generator& g) {
    if (g.started == 0) {
        g.started = 1;
        g.state = UNIFORM_START;
    }
    g.state = g.state * 69069u + 1u;  // modulo 2^32
    return static_cast<float>(static_cast<double>(g.state & 0xFFFFFF00u) / 4294967296.0);
}

float uniform_draw() {
    return uniform_draw(process_uniform);
}

std::uint32_t index_draw() {
    detail::index_state = (253u * detail::index_state + 1u) & 0xFFFFFFu;
    return detail::index_state >> 8;
}

void build_gauss_table(float* table, uniform_generator& g) {
    build_gauss_table(table, g, detail::active());
}

void build_gauss_table(float* table, uniform_generator& g, const detail::kernel_entries& k) {
    // Trials until GAUSS_TABLE_SIZE values are accepted, each
    //     u = uniform_draw(g); x = u * 16 - 8; v = uniform_draw(g);
    //     accepted if exp(-x * x / 8) >= v; the value is x,
    // in blocks of trials on vectors (gauss_build.inc).
    if (g.started == 0) {
        g.started = 1;
        g.state = UNIFORM_START;
    }
    k.gauss_table(table, g.state);
}

void build_gauss_table(float* table) {
    build_gauss_table(table, process_uniform);
}

bool detail::ensure_table(std::uint8_t& table_pending, float*& gauss_table) {
    if (table_pending == 1) {
        gauss_table = static_cast<float*>(zero_alloc(GAUSS_TABLE_SIZE, sizeof(float)));
        if (gauss_table == nullptr) {
            return false;
        }
        table_pending = 0;
        build_gauss_table(gauss_table);
    }
    return gauss_table != nullptr;
}

float gauss_noise(std::uint8_t& table_pending, float*& gauss_table) {
    if (!detail::ensure_table(table_pending, gauss_table)) {
        return 0.0f;
    }
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) {
        const std::uint32_t k = index_draw() / 8;
        sum = sum + gauss_table[k];
    }
    return static_cast<float>(sum / 2.0);
}

generator_state current_generator_state() {
    return {process_uniform.state, process_uniform.started,
            static_cast<float>(detail::index_state)};
}

}  // namespace mnru

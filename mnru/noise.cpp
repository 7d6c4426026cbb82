#include "mnru/noise.h"

#include <cstdlib>

#include "mnru/kernel_impl.h"
#include "mnru/rules.h"

namespace mnru {

float uniform_draw(uniform_generator& g) {
    if (g.started == 0) {
        g.started = 1;
        g.state = UNIFORM_START;
    }
    g.state = g.state * 69069u + 1u;  // modulo 2^32
    return static_cast<float>(static_cast<double>(g.state & 0xFFFFFF00u) / 4294967296.0);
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

}  // namespace mnru

#include "mnru/noise.h"

#include <cmath>
#include <cstdlib>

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
    for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
        double x = 0.0;
        for (;;) {
            const double u = uniform_draw(g);
            x = u * 16.0 - 8.0;
            const double p = std::exp(-x * x / 8.0);
            const double v = uniform_draw(g);
            if (p >= v) {
                break;
            }
        }
        table[i] = static_cast<float>(x);
    }
}

}  // namespace mnru

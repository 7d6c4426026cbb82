#include "mnru/your_filtering_routines.h"

#include <cassert>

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
        m1 = b1 * x - a1 * y + m0;
        m0 = b2 * x - a2 * y;
        output[i] = y;
    }
    memory[0] = m0;
    memory[1] = m1;
}

void filter_fir(const double* input, double* output, std::int32_t count, const double* coefs,
                int taps, double* delay) {
    for (std::int32_t i = 0; i < count; ++i) {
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

}  // namespace mnru

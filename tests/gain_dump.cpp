// Prints the noise gain of every Q = k/1000 in [-100, 200], as a double and
// rounded to single precision, one line per k in hexadecimal. With the
// argument "libm" it prints the C library's pow(10, Q * -0.05) * 3.0287
// instead. tests/gain_cpu_check.sh runs it with and without the C library's
// FMA code paths: the gains must not change.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mnru/rules.h"

int main(int argc, char** argv) {
    const bool libm = argc > 1 && std::strcmp(argv[1], "libm") == 0;
    auto gain = [libm](double q) {
        return libm ? std::pow(10.0, q * -0.05) * mnru::NOISE_GAIN_REF : mnru::noise_gain(q);
    };
    for (int k = -100000; k <= 200000; ++k) {
        const double q = k / 1000.0;
        std::printf("%d %a %a\n", k, gain(q), gain(static_cast<float>(q)));
    }
    return std::ferror(stdout) != 0 ? 1 : 0;
}

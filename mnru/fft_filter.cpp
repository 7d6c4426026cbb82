#include "mnru/fft_filter.h"

#include <cfloat>
#include <cmath>

namespace mnru::detail {

namespace {

using ld = long double;

// cos and sin of 2 pi x / FFT_SIZE for 0 <= x <= FFT_SIZE / 8, by their
// Taylor series in long double. The argument is at most pi/4, so the terms
// left out are below 0.79^29 / 29! < 1e-33; with the rounding of the argument
// (2 pi / FFT_SIZE is pi in long double times a power of two) and of the
// Horner steps, each result is within TRIG_ERROR_ULPS units of long double's
// epsilon / 2 of the true value (docs/fft_filter.md).
void cos_sin_octant(int x, ld& c, ld& s) {
    constexpr ld PI = 3.141592653589793238462643383279502884L;
    const ld a = static_cast<ld>(x) * (2.0L * PI / FFT_SIZE);
    const ld a2 = a * a;
    ld sn = 1.0L;
    ld cn = 1.0L;
    for (int k = 14; k >= 1; --k) {
        sn = 1.0L - a2 / static_cast<ld>((2 * k) * (2 * k + 1)) * sn;
        cn = 1.0L - a2 / static_cast<ld>((2 * k - 1) * (2 * k)) * cn;
    }
    s = a * sn;
    c = cn;
}

// exp(-2 pi i j / FFT_SIZE) for any j, from the first octant by exact
// symmetries.
void twiddle_ld(int j, ld& re, ld& im) {
    const int q = ((j % FFT_SIZE) + FFT_SIZE) % FFT_SIZE;
    const int quadrant = q / (FFT_SIZE / 4);
    const int rem = q % (FFT_SIZE / 4);
    ld c;
    ld s;
    if (rem <= FFT_SIZE / 8) {
        cos_sin_octant(rem, c, s);
    } else {
        cos_sin_octant(FFT_SIZE / 4 - rem, s, c);
    }
    // (c, s) = cos, sin of the angle within the quadrant.
    ld cq = c;
    ld sq = s;
    switch (quadrant) {
        case 1:
            cq = -s;
            sq = c;
            break;
        case 2:
            cq = -c;
            sq = -s;
            break;
        case 3:
            cq = s;
            sq = -c;
            break;
        default:
            break;
    }
    re = cq;
    im = -sq;
}

int bit_reverse(int v) {
    int r = 0;
    for (int b = 0; b < FFT_LOG; ++b) {
        r = (r << 1) | ((v >> b) & 1);
    }
    return r;
}

constexpr double U = DBL_EPSILON / 2;  // unit roundoff of double
constexpr ld U_LD = LDBL_EPSILON / 2;  // ... and of long double
constexpr double TRIG_ERROR_ULPS = 64.0;

double gamma(int n) {
    return n * U / (1.0 - n * U);
}

fft_plan make_plan() {
    fft_plan p{};
    // Twiddles of each stage.
    for (int h = 1; h < FFT_SIZE; h <<= 1) {
        for (int i = 0; i < h; ++i) {
            ld re;
            ld im;
            twiddle_ld(i * (FFT_SIZE / (2 * h)), re, im);
            p.twr[h + i] = static_cast<double>(re);
            p.twi[h + i] = static_cast<double>(im);
        }
    }
    p.twr[0] = 1.0;
    p.twi[0] = 0.0;
    // The spectrum, by the plain DFT sum in long double.
    ld h1 = 0.0L;
    for (int k = 0; k < P50_TAPS; ++k) {
        h1 += std::fabs(static_cast<ld>(P50_FIR[static_cast<std::size_t>(k)]));
    }
    static_assert(P50_TAPS <= FFT_SIZE);
    ld wr[FFT_SIZE];
    ld wi[FFT_SIZE];
    for (int j = 0; j < FFT_SIZE; ++j) {
        twiddle_ld(j, wr[j], wi[j]);
    }
    for (int f = 0; f < FFT_SIZE; ++f) {
        ld sr = 0.0L;
        ld si = 0.0L;
        for (int k = 0; k < P50_TAPS; ++k) {
            const int j = (k * f) % FFT_SIZE;
            const ld c = P50_FIR[static_cast<std::size_t>(k)];
            sr += c * wr[j];
            si += c * wi[j];
        }
        // Value f is at natural place bit_reverse(f) after the forward
        // transform; that place, transposed within its block.
        const int j = bit_reverse(f);
        constexpr int G = FFT_GROUP;
        const int at = j / (G * G) * (G * G) + G * (j % G) + (j / G) % G;
        p.hr[at] = static_cast<double>(sr / FFT_SIZE);
        p.hi[at] = static_cast<double>(si / FFT_SIZE);
    }

    // The bound (docs/fft_filter.md, section "The bound").
    const double u_ld = static_cast<double>(U_LD);
    const double delta_ld = TRIG_ERROR_ULPS * u_ld;  // long double twiddles, per part
    p.h1 = static_cast<double>(h1) * (1.0 + 4 * U);
    p.mu = U + 2.0 * delta_ld;
    const double sq2g2 = 1.4142135623730951 * (1.0 + 4 * U) * gamma(2);
    const double theta = p.mu + sq2g2 + p.mu * sq2g2;  // (1 + mu)(1 + sqrt2 gamma2) - 1
    const double rho = U + theta * (1.0 + U);          // one stage, either direction
    const double t_rho = FFT_LOG * rho;
    p.eps_f = t_rho / (1.0 - t_rho);
    const double ld_sum = 2.0 * delta_ld + 600.0 * u_ld;  // the DFT sum in long double
    p.eps_h = U * (1.0 + ld_sum) + ld_sum;
    const double e = p.eps_f;
    const double eh = p.eps_h;
    const double d = (1.0 + eh) * e + eh + sq2g2 * (1.0 + eh) * (1.0 + e);
    const double conv = e * (1.0 + d) + d;
    constexpr double MARGIN = 1.01;
    p.norm_factor = MARGIN * p.h1 * conv;
    p.max_factor = MARGIN * gamma(P50_TAPS) * p.h1 + 4.0 * U * p.h1;
    p.absolute = 0x1p-1000;
    return p;
}

}  // namespace

const fft_plan& p50_fft_plan() {
    static const fft_plan plan = make_plan();
    return plan;
}

double exact_fir(const double* L) {
    double y = 0.0;
    for (int k = 0; k < P50_TAPS; ++k) {
        y += P50_FIR[static_cast<std::size_t>(k)] * L[-k];
    }
    return y;
}

}  // namespace mnru::detail

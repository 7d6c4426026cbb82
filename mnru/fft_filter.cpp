#include "mnru/fft_filter.h"

#include <cfloat>
#include <cmath>
#include <vector>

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

// cos and sin of 2 pi x / FFT_SIZE for x = 0 ... FFT_SIZE / 8.
struct octant {
    ld c[FFT_SIZE / 8 + 1];
    ld s[FFT_SIZE / 8 + 1];
};

// exp(-2 pi i j / FFT_SIZE) for any j, from the first octant by exact
// symmetries.
void twiddle_ld(const octant& o, int j, ld& re, ld& im) {
    const int q = ((j % FFT_SIZE) + FFT_SIZE) % FFT_SIZE;
    const int quadrant = q / (FFT_SIZE / 4);
    const int rem = q % (FFT_SIZE / 4);
    ld c;
    ld s;
    if (rem <= FFT_SIZE / 8) {
        c = o.c[rem];
        s = o.s[rem];
    } else {
        c = o.s[FFT_SIZE / 4 - rem];
        s = o.c[FFT_SIZE / 4 - rem];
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

constexpr double U = DBL_EPSILON / 2;  // unit roundoff of double
constexpr ld U_LD = LDBL_EPSILON / 2;  // ... and of long double
constexpr double TRIG_ERROR_ULPS = 64.0;

double gamma(int n) {
    return n * U / (1.0 - n * U);
}

fft_plan make_plan() {
    fft_plan p{};
    // exp(-2 pi i j / N) for j < N/2 in long double, then the twiddles of each stage.
    std::vector<ld> wr(FFT_SIZE / 2);
    std::vector<ld> wi(FFT_SIZE / 2);
    octant o;
    for (int x = 0; x <= FFT_SIZE / 8; ++x) {
        cos_sin_octant(x, o.c[x], o.s[x]);
    }
    for (int j = 0; j < FFT_SIZE / 2; ++j) {
        twiddle_ld(o, j, wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    }
    auto w_of = [&](int h, int i) { return static_cast<std::size_t>(i * (FFT_SIZE / (2 * h))); };
    for (int h = 1; h < FFT_SIZE; h <<= 1) {
        for (int i = 0; i < h; ++i) {
            p.twr[h + i] = static_cast<double>(wr[w_of(h, i)]);
            p.twi[h + i] = static_cast<double>(wi[w_of(h, i)]);
        }
    }
    p.twr[0] = 1.0;
    p.twi[0] = 0.0;
    // The spectrum: the taps through the same radix-2 forward transform in
    // long double (natural order in, bit-reversed order out).
    ld h1 = 0.0L;
    ld h2 = 0.0L;
    for (int k = 0; k < P50_TAPS; ++k) {
        const ld c = P50_FIR[static_cast<std::size_t>(k)];
        h1 += std::fabs(c);
        h2 += c * c;
    }
    static_assert(P50_TAPS <= FFT_SIZE);
    std::vector<ld> xr(FFT_SIZE, 0.0L);
    std::vector<ld> xi(FFT_SIZE, 0.0L);
    for (int k = 0; k < P50_TAPS; ++k) {
        xr[static_cast<std::size_t>(k)] = P50_FIR[static_cast<std::size_t>(k)];
    }
    for (int h = FFT_SIZE / 2; h >= 1; h >>= 1) {
        for (int j0 = 0; j0 < FFT_SIZE; j0 += 2 * h) {
            for (int i = 0; i < h; ++i) {
                const ld c = wr[w_of(h, i)];
                const ld d = wi[w_of(h, i)];
                const auto a = static_cast<std::size_t>(j0 + i);
                const auto b = a + static_cast<std::size_t>(h);
                const ld dr = xr[a] - xr[b];
                const ld di = xi[a] - xi[b];
                xr[a] += xr[b];
                xi[a] += xi[b];
                xr[b] = dr * c - di * d;
                xi[b] = dr * d + di * c;
            }
        }
    }
    for (int j = 0; j < FFT_SIZE; ++j) {
        // Place j holds frequency bit_reverse(j); the kernels read it
        // transposed within its block.
        constexpr int G = FFT_GROUP;
        const int at = j / (G * G) * (G * G) + G * (j % G) + (j / G) % G;
        p.hr[at] = static_cast<double>(xr[static_cast<std::size_t>(j)] / FFT_SIZE);
        p.hi[at] = static_cast<double>(xi[static_cast<std::size_t>(j)] / FFT_SIZE);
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
    // The spectrum's transform in long double, by the same argument as the
    // double one's: every value within eps_F_ld ||H||_2 = eps_F_ld sqrt(N) ||h||_2.
    const double mu_ld = 2.0 * delta_ld;
    const double sq2g2_ld = 1.4142135623730951 * (1.0 + 4 * U) * (2 * u_ld / (1 - 2 * u_ld));
    const double theta_ld = mu_ld + sq2g2_ld + mu_ld * sq2g2_ld;
    const double rho_ld = u_ld + theta_ld * (1.0 + u_ld);
    const double eps_f_ld = FFT_LOG * rho_ld / (1.0 - FFT_LOG * rho_ld);
    const double norm2 = std::sqrt(static_cast<double>(h2)) * (1.0 + 4 * U);
    const double ld_part = eps_f_ld * std::sqrt(static_cast<double>(FFT_SIZE)) * norm2 /
                           static_cast<double>(h1) * (1.0 + 8 * U);
    p.eps_h = U * (1.0 + ld_part) + ld_part;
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

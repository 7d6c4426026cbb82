#!/usr/bin/python3
"""Design the 257-tap speech-shape filter P50_FIR and write it as C++ source.

The zero-phase amplitude of a symmetric 257-tap filter,

    A(w) = h[128] + 2 * sum_{k=1}^{128} h[128-k] cos(k w),

is linear in the half-taps h[0..128].  Nine of them are fixed (the telling
taps); the other 120 are chosen by a convex quadratic programme:

  minimise   sum_j  (A(w_j) / T(w_j) - 1)^2          (relative deviation)
  subject to |20 log10 A(f_i) - table_i| <= 0.04 dB  at the 21 tabled points
             |A(0) - 1| <= 3e-5                       (taps sum to 1)
             A(w_{j+1}) <= A(w_j) * (1 + 2.3e-5)      (monotone fall, dense grid)
             A(w_j) >= 1e-3                           (positive amplitude)
             sign pattern of the taps, h[52] the smallest tap

T is the target curve: a monotone cubic (PCHIP) interpolation of the table
in log10 frequency from 100 Hz to 24 kHz, and -0.1 dB * (f/100 Hz)^2 below
100 Hz (a zero-phase response is even in f, so it starts quadratically).

Usage (Debian's python3-numpy, python3-scipy, python3-cvxopt, python3-matplotlib):

    /usr/bin/python3 tools/design_p50_fir.py            # writes mnru/p50_fir_table.h
    /usr/bin/python3 tools/design_p50_fir.py --plot docs/p50_fir_response.png
"""
import argparse
import pathlib
import sys

import numpy as np
from cvxopt import matrix, solvers
from scipy.interpolate import PchipInterpolator

FS = 48000.0
TAPS = 257
HALF = 128  # centre index

TABLE = [
    (0, 0.0), (100, -0.1), (200, -0.4), (315, -1.2), (400, -2.3), (500, -3.8),
    (630, -6.0), (800, -8.4), (1000, -11.1), (1250, -14.1), (1600, -17.1),
    (2000, -20.2), (2500, -22.9), (3150, -25.6), (4000, -27.8), (5000, -29.6),
    (6300, -30.9), (8000, -31.5), (10000, -31.6), (16000, -32.0), (24000, -32.2),
]

# Fixed half-taps, as decimal text so that they parse to the same doubles in C++.
FIXED = {
    0: "5.61594151e-06",
    1: "4.61631277e-06",
    2: "3.69040248e-06",
    9: "5.747181e-08",
    52: "-0.00039462134088",
    100: "0.00449775366246",
    126: "0.0335831492948",
    127: "0.03556696409781",
    128: "0.06123291413769",
}

TABLE_TOL_DB = 0.04
SUM_TOL = 3e-5
SIGN_MARGIN = 1e-10
STEP_RISE = 10 ** (0.0002 / 20)


def target_db(f):
    """Smooth interpolation of the table: PCHIP in log10(f) above 100 Hz."""
    f = np.asarray(f, dtype=float)
    pts = [(fr, g) for fr, g in TABLE if fr >= 100]
    interp = PchipInterpolator(np.log10([p[0] for p in pts]), [p[1] for p in pts])
    out = np.empty_like(f)
    low = f < 100
    out[low] = -0.1 * (f[low] / 100.0) ** 2
    out[~low] = interp(np.log10(f[~low]))
    return out


def amplitude_matrix(freqs):
    """Rows map the half-taps h[0..128] to A(w) at the given frequencies."""
    w = 2 * np.pi * np.asarray(freqs, dtype=float) / FS
    m = np.empty((len(w), HALF + 1))
    for i in range(HALF + 1):
        k = HALF - i
        m[:, i] = 1.0 if k == 0 else 2.0 * np.cos(k * w)
    return m


def design():
    grid = np.linspace(0.0, FS / 2, 3073)
    a_grid = amplitude_matrix(grid)
    t_lin = 10 ** (target_db(grid) / 20)

    fixed_idx = sorted(FIXED)
    free_idx = [i for i in range(HALF + 1) if i not in FIXED]
    h_fixed = np.zeros(HALF + 1)
    for i in fixed_idx:
        h_fixed[i] = float(FIXED[i])

    def split(m):
        """A = m @ h = m_free @ x + m @ h_fixed."""
        return m[:, free_idx], m @ h_fixed

    # Objective: sum ((A / T) - 1)^2 with extra weight on the low band,
    # where the curve falls fastest.
    weight = np.where(grid < 8000, 4.0, 1.0)
    r_free, r_off = split(a_grid / t_lin[:, None])
    r_free = r_free * np.sqrt(weight)[:, None]
    r_off = (r_off - 1.0) * np.sqrt(weight)
    p = r_free.T @ r_free
    q = r_free.T @ r_off

    g_rows, h_rows = [], []

    def le(m_free, bound):  # m_free @ x <= bound
        g_rows.append(np.atleast_2d(m_free))
        h_rows.append(np.atleast_1d(bound))

    # Tabled magnitudes.
    tf = np.array([t[0] for t in TABLE], dtype=float)
    tg = np.array([t[1] for t in TABLE])
    mf, off = split(amplitude_matrix(tf))
    le(mf, 10 ** ((tg + TABLE_TOL_DB) / 20) - off)
    le(-mf, -(10 ** ((tg - TABLE_TOL_DB) / 20)) + off)
    # DC sum.
    mf0, off0 = split(amplitude_matrix([0.0]))
    le(mf0, 1 + SUM_TOL - off0)
    le(-mf0, -(1 - SUM_TOL) + off0)
    # Monotone fall and positivity on the grid.
    gf, goff = split(a_grid)
    # A step may rise by at most STEP_RISE (relative): the fixed taps leave
    # the flat floor above 8 kHz a few 1e-7 short of strict monotony.
    le(gf[1:] - STEP_RISE * gf[:-1], -(goff[1:] - STEP_RISE * goff[:-1]))
    le(-gf, -1e-3 + goff)
    # Signs and the smallest tap.
    n = len(free_idx)
    h52 = float(FIXED[52])
    for col, i in enumerate(free_idx):
        e = np.zeros(n)
        e[col] = 1.0
        if i <= 9 or i >= 72:
            le(-e, -SIGN_MARGIN)                # h[i] > 0
        else:
            le(e, -SIGN_MARGIN)                 # h[i] < 0
            le(-e, -(h52 + SIGN_MARGIN))        # h[i] > h[52]

    g = np.vstack(g_rows)
    hb = np.concatenate(h_rows)
    solvers.options["show_progress"] = False
    solvers.options["abstol"] = 1e-10
    solvers.options["reltol"] = 1e-10
    solvers.options["feastol"] = 1e-10
    solvers.options["maxiters"] = 200
    sol = solvers.qp(matrix(p), matrix(q), matrix(g), matrix(hb))
    print("solver:", sol["status"], sol["iterations"], file=sys.stderr)
    if sol["status"] not in ("optimal",):
        sys.exit(f"design failed: {sol['status']}")
    x = np.array(sol["x"]).ravel()

    half = h_fixed.copy()
    half[free_idx] = x
    taps = np.concatenate([half, half[:-1][::-1]])
    return taps


def response_db(taps, freqs):
    half = np.asarray(taps[: HALF + 1])
    a = amplitude_matrix(freqs) @ half
    return 20 * np.log10(np.abs(a)), a


def report(taps):
    tf = np.array([t[0] for t in TABLE], dtype=float)
    tg = np.array([t[1] for t in TABLE])
    g, _ = response_db(taps, tf)
    dense = np.linspace(0, FS / 2, 24001)
    gd, ad = response_db(taps, dense)
    rise = np.max(gd - np.minimum.accumulate(gd))
    dev = np.max(np.abs(gd - target_db(dense)))
    print(f"worst deviation at the tabled frequencies: {np.max(np.abs(g - tg)):.4f} dB")
    print(f"worst deviation from the interpolated curve: {dev:.4f} dB")
    print(f"largest rise: {rise:.5f} dB; smallest amplitude {ad.min():.6f}")
    print(f"sum of taps - 1: {taps.sum() - 1:.3e}")


def write_cpp(taps, path):
    lines = [
        "// Speech-shape filter taps: 257, symmetric (linear phase, delay 128).",
        "// Generated by tools/design_p50_fir.py; regenerate with",
        "//   /usr/bin/python3 tools/design_p50_fir.py --plot docs/p50_fir_response.png",
        "// Do not edit by hand.",
        "// clang-format off",
        "#ifndef MNRU_P50_FIR_TABLE_H",
        "#define MNRU_P50_FIR_TABLE_H",
        "",
        "#include <array>",
        "",
        "namespace mnru {",
        "",
        "inline constexpr int P50_TAPS = 257;",
        "",
        "inline constexpr std::array<double, P50_TAPS> P50_FIR = {",
    ]
    for i, v in enumerate(taps):
        text = FIXED.get(i if i <= HALF else TAPS - 1 - i)
        if text is None:
            text = repr(float(v))
        lines.append(f"    {text},  // h[{i}]")
    lines += ["};", "", "}  // namespace mnru", "", "#endif", ""]
    path.write_text("\n".join(lines))


def plot(taps, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f = np.linspace(1, FS / 2, 20000)
    g, _ = response_db(taps, f)
    tf = np.array([t[0] for t in TABLE if t[0] > 0], dtype=float)
    tg = np.array([t[1] for t in TABLE if t[0] > 0])
    fig, (ax, dx) = plt.subplots(2, 1, figsize=(8, 6.5), sharex=True,
                                 gridspec_kw={"height_ratios": [2, 1]})
    ax.semilogx(f, g, label="designed response")
    ax.semilogx(f, target_db(f), "--", lw=0.8, label="interpolated table (PCHIP, log f)")
    ax.semilogx(tf, tg, "o", ms=4, label="table")
    ax.set_ylabel("gain (dB)")
    ax.set_title("Speech-shape filter, 257 taps, 48 kHz")
    ax.legend()
    dx.semilogx(f, g - target_db(f), label="designed - interpolated")
    dx.semilogx(tf, response_db(taps, tf)[0] - tg, "o", ms=4, label="designed - table")
    dx.axhline(0.05, color="grey", lw=0.6, ls=":")
    dx.axhline(-0.05, color="grey", lw=0.6, ls=":")
    dx.set_ylim(-0.12, 0.12)
    dx.set_ylabel("deviation (dB)")
    dx.set_xlabel("frequency (Hz)")
    dx.legend(fontsize=8)
    for a in (ax, dx):
        a.set_xlim(20, 24000)
        a.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser()
    root = pathlib.Path(__file__).resolve().parent.parent
    ap.add_argument("--out", default=str(root / "mnru" / "p50_fir_table.h"))
    ap.add_argument("--plot", default=None)
    args = ap.parse_args()
    taps = design()
    report(taps)
    write_cpp(taps, pathlib.Path(args.out))
    if args.plot:
        plot(taps, args.plot)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Measured SNR against Q on the bundled sample, from the program's own report.

Runs one condition set per mode (M and N) over Q = 0 ... 50 dB with a
--report, reads the measured SNR of every run, prints the table and the
mean offset Q - SNR, and draws the plot (Debian: python3-matplotlib).

    /usr/bin/python3 tools/calibration_plot.py --plot docs/calibration.png
"""
import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def measure(program, sample, mode, tmp):
    report = tmp / f"report-{mode}.jsonl"
    subprocess.run([program, "--conditions", "0:50:1", str(sample), "--out-dir", str(tmp / mode),
                    "--mode", mode, "--report", str(report), "--quiet"],
                   check=True, stdout=subprocess.DEVNULL)
    rows = [json.loads(line) for line in report.read_text().splitlines()]
    return sorted((r["q"], r["snr_db"]) for r in rows if r["status"] == "ok")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "Release" / "talverno"))
    ap.add_argument("--sample", default=str(ROOT / "samples" / "speech48k.raw"))
    ap.add_argument("--plot", help="write the plot to this PNG file")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="talverno-calibration-") as tmp:
        tmp = pathlib.Path(tmp)
        curves = {mode: measure(args.program, args.sample, mode, tmp) for mode in "MN"}
    print("| Q (dB) | SNR, mode M (dB) | SNR, mode N (dB) |")
    print("|---|---|---|")
    for (q, m), (_, n) in zip(curves["M"], curves["N"]):
        if q % 10 == 0:
            print(f"| {q:g} | {m:.2f} | {n:.2f} |")
    for mode, points in curves.items():
        offsets = [q - s for q, s in points]
        print(f"mode {mode}: Q - SNR mean {statistics.mean(offsets):.2f} dB, "
              f"from {min(offsets):.2f} to {max(offsets):.2f} dB")
    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, (ax, dx) = plt.subplots(2, 1, figsize=(6.4, 6.0), dpi=100, sharex=True,
                                     gridspec_kw={"height_ratios": [2, 1]})
        qs = [q for q, _ in curves["M"]]
        ax.plot(qs, qs, color="0.6", linestyle="--", label="SNR = Q")
        for mode, style in (("M", dict(marker="o", markersize=3)),
                            ("N", dict(marker="x", markersize=3, linestyle=":"))):
            ax.plot(qs, [s for _, s in curves[mode]], label=f"measured, mode {mode}", **style)
            dx.plot(qs, [q - s for q, s in curves[mode]], label=f"mode {mode}", **style)
        ax.set_ylabel("measured SNR (dB)")
        ax.set_title("Measured SNR against Q, bundled speech sample")
        ax.grid(True, alpha=0.3)
        ax.legend()
        dx.set_xlabel("Q (dB)")
        dx.set_ylabel("Q - SNR (dB)")
        dx.grid(True, alpha=0.3)
        dx.legend()
        fig.tight_layout()
        fig.savefig(args.plot)
        print("wrote", args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The stubs reject what the module rejects: mypy on small user scripts, those that run
passing and those that raise failing, each at its line."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import talverno

# Scripts that run: mypy must pass them.
GOOD = '''
import numpy as np
import talverno

rng = np.random.default_rng(0)
x = rng.integers(-9000, 9000, 4800).astype(np.int16)
f = (rng.standard_normal((2, 4800)) * 0.1).astype(np.float32)
y: "np.ndarray[Any, np.dtype[np.int16]]" = talverno.degrade(x, 20.0, sample_rate=48000)
talverno.degrade(f, 20.0, "M", 3, 16000, True)
talverno.degrade(f, q=np.float32(5.0), seed=np.int64(2), rate=48000)
talverno.degrade(x, snr=15.0, sample_rate=48000)
talverno.degrade(x, mode="R", sample_rate=48000)
out, record = talverno.degrade(x, 20.0, sample_rate=48000, return_record=True)
record["q"]
talverno.degrade_batch(np.zeros((3, 100), dtype=np.float64), [5, 10, 15], sample_rate=48000)
talverno.degrade_batch([x, x[:10]], 5.0, sample_rate=48000)
talverno.degrade_batch(f, snr=[5, 10], sample_rate=48000)
talverno.Stream(10.0, sample_rate=48000).process(x)
talverno.Stream(10.0, "M", 0, 1, 1, 48000)
talverno.active_level(x, 48000)
talverno.active_level(x, rate=48000)
talverno.measured_snr(x, y)
talverno.quantize(f)
t = talverno.Degrade(q=(0, 30), sample_rate=16000, resample=True, sequence=1)
t(f, 16000)
t(samples=f, sample_rate=16000, key=3)
t(f, key=(1, 2), return_params=True)[1]
talverno.Degrade(snr=(5, 25), sample_rate=16000, resample=True)
'''.replace('"np.ndarray[Any, np.dtype[np.int16]]"', '"np.ndarray[typing.Any, np.dtype[np.int16]]"')

# Calls that raise at run time: mypy must report each (one a line).
BAD = [
    ("no sample_rate", "talverno.degrade(x, 20.0)"),
    ("neither q nor snr", "talverno.degrade(x, sample_rate=48000)"),
    ("both q and snr", "talverno.degrade(x, 20.0, snr=10.0, sample_rate=48000)"),
    ("an int32 array", "talverno.degrade(np.zeros(10, dtype=np.int32), 20.0, "
                       "sample_rate=48000)"),
    ("float16 samples", "talverno.degrade(np.zeros(10, dtype=np.float16), 20.0, "
                        "sample_rate=48000)"),
    ("snr in mode S", "talverno.degrade(x, snr=10.0, mode='S', sample_rate=48000)"),
    ("a batch without a rate", "talverno.degrade_batch(np.zeros((2, 10), dtype=np.int16), 5.0)"),
    ("a batch of int32", "talverno.degrade_batch(np.zeros((2, 10), dtype=np.int32), 5.0, "
                         "sample_rate=48000)"),
    ("a Stream without a rate", "talverno.Stream(10.0)"),
    ("a Stream of int32 blocks", "talverno.Stream(10.0, sample_rate=48000).process("
                                 "np.zeros(10, dtype=np.int32))"),
    ("a level without a rate", "talverno.active_level(x)"),
    ("a Degrade without a rate", "talverno.Degrade(q=(0, 30))"),
    ("a Degrade without q or snr", "talverno.Degrade(sample_rate=48000)"),
    ("quantize of int16", "talverno.quantize(x)"),
    ("a float key", "talverno.Degrade(q=(0, 30), sample_rate=48000).draw(1.5)"),
]


def mypy(folder, *files):
    package = pathlib.Path(talverno.__file__).resolve().parents[1]
    env = dict(os.environ)
    if package.name not in ("site-packages", "dist-packages"):  # mypy finds those itself
        env["MYPYPATH"] = str(package)
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                           "--cache-dir", str(folder / "cache"), "--python-version", "3.11",
                           "--no-error-summary", "--hide-error-context", *map(str, files)],
                          cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=False)
    return done.returncode, done.stdout.decode(errors="replace")


def test_mypy_passes_what_runs_and_fails_what_raises(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text("import typing\n" + GOOD)
    bad = tmp_path / "bad.py"
    bad.write_text("import numpy as np\nimport talverno\n\nx = np.zeros(10, dtype=np.int16)\n" +
                   "".join(call + "\n" for _, call in BAD))
    status, output = mypy(tmp_path, good, bad)
    errors = {}
    for line in output.splitlines():
        m = re.match(r"(good|bad)\.py:(\d+): error", line)
        if m:
            errors.setdefault(m.group(1), set()).add(int(m.group(2)))
    assert "good" not in errors, output
    first = 5  # the line of BAD's first call
    missed = [case for i, (case, _) in enumerate(BAD) if first + i not in errors.get("bad", ())]
    assert not missed, output
    assert status == 1
    # And they are what the module does: the good script runs, every bad call raises.
    exec(compile(good.read_text(), str(good), "exec"), {})
    scope = {"np": np, "talverno": talverno, "x": np.zeros(10, dtype=np.int16)}
    for case, call in BAD:
        with pytest.raises((TypeError, ValueError)):
            exec(call, scope)

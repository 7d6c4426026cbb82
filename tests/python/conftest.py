"""Shared fixtures: the built program, the bundled sample, and runs of the program.

The module is imported from PYTHONPATH (tools/run_tests.sh puts the build's python/ folder
there); the program is build/Release/talverno, or the one named by TALVERNO_PROGRAM.
"""
import ctypes
import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "samples" / "speech48k.raw"


@pytest.fixture(scope="session")
def program():
    path = pathlib.Path(os.environ.get("TALVERNO_PROGRAM", ROOT / "build" / "Release" / "talverno"))
    if not path.is_file():
        pytest.fail(f"{path}: no such program; build it first (see README) or set TALVERNO_PROGRAM")
    return path


@pytest.fixture(scope="session")
def run_program(program, tmp_path_factory):
    """Runs the program's four-argument form on int16 samples; returns its output file's samples."""
    folder = tmp_path_factory.mktemp("program")

    def run(x, q_text, mode):
        source = folder / "in.raw"
        target = folder / "out.raw"
        np.asarray(x, dtype="<i2").tofile(source)
        done = subprocess.run([str(program), str(source), str(target), q_text, mode],
                              stdout=subprocess.PIPE, check=False)
        assert done.returncode == 0, done.stdout.decode(errors="replace")
        return np.fromfile(target, dtype="<i2").astype(np.int16)

    return run


@pytest.fixture(scope="session")
def c_library(program):
    """The C interface of the shared library built with the program (or TALVERNO_LIBRARY):
    one stream, all samples in one call. The reference for seeds the program's four-argument
    form cannot take."""
    built = [program.parent / "libtalverno.so", program.parent / "mnru" / "libtalverno.so"]
    path = pathlib.Path(os.environ.get("TALVERNO_LIBRARY",
                                       next((p for p in built if p.is_file()), built[0])))
    if not path.is_file():
        pytest.fail(f"{path}: no such library; build it first (see README) or set TALVERNO_LIBRARY")
    lib = ctypes.CDLL(str(path))
    lib.talverno_create.restype = ctypes.c_void_p
    lib.talverno_create.argtypes = [ctypes.c_double, ctypes.c_char, ctypes.c_uint32,
                                    ctypes.POINTER(ctypes.c_int)]
    lib.talverno_process_s16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                         ctypes.c_size_t]
    lib.talverno_destroy.argtypes = [ctypes.c_void_p]

    def run(x, q, mode, seed):
        x = np.ascontiguousarray(x, dtype=np.int16)
        out = np.empty_like(x)
        error = ctypes.c_int(1)
        st = lib.talverno_create(float(np.float32(q)), mode.encode(), seed, ctypes.byref(error))
        assert st and error.value == 0
        assert lib.talverno_process_s16(st, x.ctypes.data, out.ctypes.data, x.size) == 0
        lib.talverno_destroy(st)
        return out

    return run


@pytest.fixture(scope="session")
def sample():
    x = np.fromfile(SAMPLE, dtype="<i2").astype(np.int16)
    x.flags.writeable = False
    return x


def random_int16(n, seed, amplitude=32767):
    """Deterministic random samples over +-amplitude (not the processor's generators)."""
    rng = np.random.default_rng(seed)
    return rng.integers(-amplitude, amplitude, size=n, endpoint=True, dtype=np.int16)


def to_sample(v):
    """16-bit samples of values in 16-bit scale as the processor writes them: half away from
    zero (v + copysign(0.5, v), truncated), saturated, NaN as 0."""
    v = np.asarray(v, dtype=np.float64)
    r = np.trunc(np.clip(v + np.copysign(0.5, v), -32768.0, 32767.0))
    return np.where(np.isnan(v), 0, r).astype(np.int16)


def pytest_report_header():
    import talverno
    return f"talverno {talverno.__version__} from {pathlib.Path(talverno.__file__).parent}"

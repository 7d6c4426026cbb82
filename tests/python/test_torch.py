"""Torch tensors through the keyed Degrade: a tensor in gives a tensor of its dtype and shape
with the values of the NumPy route, CPU memory read and returned without copies; torch never
imported for callers that pass none; and DataLoader workers, forked or spawn-started, in any
order and over two epochs, giving what a plain loop gives, threaded calls in them included."""
import os
import pathlib
import pickle
import signal
import subprocess
import sys

import numpy as np
import pytest

import talverno
from conftest import random_int16

HERE = pathlib.Path(__file__).resolve().parent
# A child that hangs is a failure; this only bounds how long the test waits for one.
HANG_LIMIT = 120


def run_child(*args):
    """Runs a Python child in a session of its own, so that if it hangs it ends with the
    processes it started; returns its exit status and output."""
    child = subprocess.Popen([sys.executable, *map(str, args)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = child.communicate(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"{' '.join(map(str, args))}: still running after {HANG_LIMIT} s (hung)")
    return child.returncode, output.decode(errors="replace")


def test_numpy_callers_never_import_torch():
    # In a process of its own: the test run itself has torch imported.
    code = """if True:
        import pickle, sys
        import numpy as np
        import talverno
        x = np.arange(-3000, 3000, dtype=np.int16).reshape(2, -1)
        y = talverno.degrade(x, 10.0, sample_rate=16000, resample=True)
        talverno.measured_snr(x, y)
        talverno.quantize(talverno.degrade_batch(x / 32768.0, 10.0, sample_rate=48000))
        talverno.Stream(10.0, channels=2, sample_rate=48000).process(x)
        t = pickle.loads(pickle.dumps(talverno.Degrade(q=(0, 30), p=0.5, sample_rate=48000)))
        for key in range(8):
            t(x, key=key, return_params=True)
        print(sorted(m for m in sys.modules if m == "torch" or m.startswith("torch.")))
    """
    status, output = run_child("-c", code)
    assert status == 0, output
    assert output.strip() == "[]"


# (case, tensor from int16 samples (2, 3000)): every accepted dtype, both shapes, views.
TENSORS = [
    ("float32 (channels, frames)", lambda torch, s: torch.from_numpy(s / 32768.0).float()),
    ("float64 1-D", lambda torch, s: torch.from_numpy(s[1] / 32768.0)),
    ("int16 (channels, frames)", lambda torch, s: torch.from_numpy(s)),
    ("int16 1-D", lambda torch, s: torch.from_numpy(s[0])),
    ("every third frame, a view", lambda torch, s: torch.from_numpy(s)[:, 1::3]),
    ("(frames, channels) storage, transposed",
     lambda torch, s: torch.from_numpy(np.ascontiguousarray(s.T)).T),
    ("float32 that requires grad",
     lambda torch, s: torch.from_numpy(s / 32768.0).float().requires_grad_()),
    ("int16 with no frames", lambda torch, s: torch.from_numpy(s[:, :0])),
]


@pytest.mark.parametrize("make", [m for _, m in TENSORS], ids=[c for c, _ in TENSORS])
def test_a_tensor_gives_a_tensor_of_the_numpy_route_without_copies(make, monkeypatch):
    torch = pytest.importorskip("torch")
    t = talverno.Degrade(q=(0.0, 20.0), sample_rate=48000, seed=2)
    x = make(torch, random_int16((2, 3000), seed=36, amplitude=20000))
    before = x.detach().clone()
    expected = t(x.detach().numpy(), key=5)  # the NumPy route, on the tensor's own memory
    assert isinstance(expected, np.ndarray)  # arrays stay arrays with torch imported
    seen = []  # (the array degrade read, the array it made)
    real = talverno.degrade

    def spy(array, *args):
        seen.append((array, real(array, *args)))
        return seen[-1][1]

    monkeypatch.setattr(talverno, "degrade", spy)
    y = t(x, key=5)
    monkeypatch.undo()
    assert isinstance(y, torch.Tensor) and y.device.type == "cpu"
    assert y.dtype == x.dtype and y.shape == x.shape
    np.testing.assert_array_equal(y.numpy(), expected)
    assert torch.equal(x.detach(), before)  # the input is never changed
    # Read in place (views too) and returned as the array degrade made.
    [(read, made)] = seen
    if x.numel():
        assert np.shares_memory(read, x.detach().numpy())
        assert y.data_ptr() == made.ctypes.data and not np.shares_memory(made, read)
    # Not applied: x itself comes back (detached, when x requires grad: the same memory).
    skip = talverno.Degrade(q=(0.0, 20.0), p=0.0, sample_rate=48000, seed=2)
    if x.requires_grad:
        back = skip(x, key=5)
        assert not back.requires_grad and back.data_ptr() == x.data_ptr()
    else:
        assert skip(x, key=5) is x and skip(x, key=5, return_params=True)[0] is x


def test_a_tensor_at_another_rate_through_the_resampler():
    torch = pytest.importorskip("torch")
    t = talverno.Degrade(q=(5.0, 25.0), sample_rate=16000, resample=True, seed=8)
    x = random_int16((2, 4000), seed=37, amplitude=20000)
    for key in range(4):
        y, params = t(torch.from_numpy(x), key=key, return_params=True)
        assert params == t.draw(key)
        np.testing.assert_array_equal(
            y.numpy(), talverno.degrade(x, params["q"], "M", params["seed"], 16000, True))


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "int32", "uint8", "complex64"])
def test_a_tensor_of_another_dtype_is_a_type_error_naming_it(dtype):
    torch = pytest.importorskip("torch")
    t = talverno.Degrade(q=(0.0, 20.0), sample_rate=48000)
    with pytest.raises(TypeError, match=rf"dtype torch.{dtype}.*accepted are int16"):
        t(torch.zeros(100, dtype=getattr(torch, dtype)), key=0)


@pytest.fixture(scope="module")
def loader_module():
    pytest.importorskip("torch")
    sys.path.insert(0, str(HERE))
    try:
        import torch_loader
    finally:
        sys.path.remove(str(HERE))
    return torch_loader


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_dataloader_workers_give_the_plain_loop(loader_module, context, tmp_path):
    # Two workers, shuffled, two epochs (workers forked again for the second; spawned ones
    # kept): every item as the plain loop in this process gives it, tensors of the item's
    # dtype, and the threaded stream and calls in the workers neither hang nor differ.
    torch = pytest.importorskip("torch")
    out = tmp_path / "epochs.pickle"
    status, output = run_child(HERE / "torch_loader.py", context, out)
    assert status == 0, output
    epochs = pickle.loads(out.read_bytes())
    m = loader_module
    plain = [m.Utterances()[i] for i in range(m.ITEMS)]
    orders = [[item[0] for item in epoch] for epoch in epochs]
    assert all(sorted(order) == list(range(m.ITEMS)) for order in orders)
    assert orders[0] != orders[1] and orders[0] != sorted(orders[0])
    applied = 0
    for epoch in epochs:
        for i, y, _, _, threaded in epoch:
            assert isinstance(y, torch.Tensor) and y.dtype == m.utterance(i).dtype
            np.testing.assert_array_equal(y.numpy(), plain[i][1].numpy(), err_msg=f"item {i}")
            applied += not torch.equal(y, m.utterance(i))
            np.testing.assert_array_equal(
                np.asarray(threaded),
                talverno.degrade(m.block(i), 5.0, "N", i, sample_rate=48000))
    assert 0 < applied < 2 * m.ITEMS  # p = 0.8: some items degraded, some passed through
    # Each worker's stream: the blocks it was given, in its order, after the block the parent
    # processed (fork: from the parent's state every epoch; spawn: one stream for both).
    references = {}
    for epoch in epochs:
        if context == "fork":
            references = {}
        for i, _, worker, out_block, _ in epoch:
            if worker not in references:
                references[worker] = talverno.Stream(**m.STREAM_ARGS)
                if context == "fork":
                    references[worker].process(m.head())
            np.testing.assert_array_equal(np.asarray(out_block),
                                          references[worker].process(m.block(i)),
                                          err_msg=f"item {i}, worker {worker}")
    assert sorted(references) == [0, 1]


def test_persistent_workers_get_the_epoch_through_the_sampler(loader_module, tmp_path):
    # With persistent_workers=True the workers keep the dataset of the first epoch: an epoch
    # set on it in this process never reaches them, and both epochs get the same noise. Given
    # with each index by the sampler, every epoch gets its own, as the plain loop does.
    torch = pytest.importorskip("torch")
    out = tmp_path / "epochs.pickle"
    status, output = run_child(HERE / "torch_epochs.py", out)
    assert status == 0, output
    found = pickle.loads(out.read_bytes())
    sys.path.insert(0, str(HERE))
    try:
        import torch_epochs as m
    finally:
        sys.path.remove(str(HERE))
    plain = [{i: torch.as_tensor(m.TRANSFORM(m.utterance(i), key=(epoch, i))).numpy()
              for i in range(m.ITEMS)} for epoch in range(2)]
    for epoch in range(2):
        assert sorted(found["sampler"][epoch]) == list(range(m.ITEMS))
        for i in range(m.ITEMS):
            np.testing.assert_array_equal(found["sampler"][epoch][i], plain[epoch][i])
            np.testing.assert_array_equal(found["dataset"][epoch][i], plain[0][i])
    assert all(not np.array_equal(plain[0][i], plain[1][i]) for i in range(m.ITEMS))

"""What the module refuses, with which exception and text; nothing is changed on the way."""
import numpy as np
import pytest

import talverno

X = np.arange(-500, 500, dtype=np.int16)
STEREO = np.stack([X, X])

# (call, exception, a piece of its message)
DEGRADE_ERRORS = [
    (dict(x=X.astype(np.int32)), TypeError, "dtype int32; accepted are int16"),
    (dict(x=X.astype(np.float16)), TypeError, "float16"),
    (dict(x=X.astype(np.complex128)), TypeError, "complex128"),
    (dict(x=X > 0), TypeError, "bool"),
    (dict(x=[1, 2, 3]), TypeError, "int64"),
    (dict(x=np.array(["a", "b"])), TypeError, "accepted are int16"),
    (dict(x=np.int16(3)), ValueError, "1-D (frames,) or 2-D (channels, frames); got shape ()"),
    (dict(x=X.reshape(2, 5, 100)), ValueError, "got shape (2, 5, 100)"),
    (dict(x=STEREO.T), ValueError, "(1000, 2), which looks like (frames, channels)"),
    (dict(x=STEREO.T), ValueError, "pass x.T"),
    (dict(x=np.zeros((0, 100), np.int16)), ValueError,
     "2-D (channels, frames) with at least one channel; got shape (0, 100)"),
    (dict(x=np.zeros((0, 0))), ValueError, "with at least one channel; got shape (0, 0)"),
    (dict(q=float("nan")), ValueError, "Q out of range"),
    (dict(q=float("inf")), ValueError, "Q out of range"),
    (dict(q=1e39), ValueError, "q = 1e+39: Q out of range"),  # beyond single precision
    (dict(q=-7000.0), ValueError, "Q out of range"),  # the noise gain overflows
    (dict(q="20"), TypeError, "q must be a real number"),
    (dict(q=None), TypeError, "q must be a real number"),
    (dict(mode="X"), ValueError, "mode must be 'M', 'N', 'S' or 'R' (either case), not 'X'"),
    (dict(mode=""), ValueError, "not ''"),
    (dict(mode="MN"), ValueError, "not 'MN'"),
    (dict(mode=77), TypeError, "mode must be a str, 'M', 'N', 'S' or 'R', not int"),
    (dict(seed=-1), ValueError, "seed must be 0 ... 4294967295, not -1"),
    (dict(seed=2**32), ValueError, "not 4294967296"),
    (dict(seed=2**70), ValueError, "not 1180591620717411303424"),
    (dict(seed=1.0), TypeError, "seed must be an integer, not float"),
    (dict(seed=np.float64(3.0)), TypeError, "seed must be an integer, not float64"),
    (dict(q=np.str_("2")), TypeError, "q must be a real number"),
    (dict(rate=16000), ValueError, "input is 16000 Hz; 48000 Hz is needed (use resample=True)"),
    (dict(rate=44100, resample=False), ValueError, "input is 44100 Hz"),
    (dict(sample_rate=0, resample=True), ValueError, "sample_rate must be 1000 ... 768000, not 0"),
    (dict(rate=999, resample=True), ValueError, "sample_rate must be 1000 ... 768000, not 999"),
    (dict(sample_rate=768001, resample=True), ValueError, "sample_rate must be 1000 ... 768000"),
    (dict(sample_rate=48000.0), TypeError, "sample_rate must be an integer, not float"),
    (dict(sample_rate=None), TypeError, "degrade() needs sample_rate="),
    (dict(sample_rate=16000, rate=16000), TypeError, "got both sample_rate= and rate="),
]


@pytest.mark.parametrize("call,error,text", DEGRADE_ERRORS)
def test_degrade_refuses(call, error, text):
    args = dict(x=X, q=20.0) | call
    if "rate" not in call:
        args.setdefault("sample_rate", 48000)
    x = args["x"]
    before = np.array(x, copy=True)
    with pytest.raises(error) as caught:
        talverno.degrade(**args)
    assert text in str(caught.value)
    np.testing.assert_array_equal(np.asarray(x), before)


STREAM_ERRORS = [
    (dict(q=float("nan")), ValueError, "Q out of range"),
    (dict(mode="Q"), ValueError, "mode must be"),
    (dict(seed=-5), ValueError, "seed must be"),
    (dict(seed=2**32), ValueError, "seed must be 0 ... 4294967295"),
    (dict(sample_rate=16000), ValueError, "a Stream takes 48000 Hz blocks, not 16000 Hz"),
    (dict(sample_rate=None), TypeError, "Stream() needs sample_rate="),
    (dict(channels=0), ValueError, "channels must be 1 ... 1048576, not 0"),
    (dict(channels=2.0), TypeError, "channels must be an integer"),
]


@pytest.mark.parametrize("call,error,text", STREAM_ERRORS)
def test_stream_refuses(call, error, text):
    with pytest.raises(error) as caught:
        talverno.Stream(**(dict(q=20.0, sample_rate=48000) | call))
    assert text in str(caught.value)


BLOCK_ERRORS = [
    (1, STEREO, ValueError, "block has shape (2, 1000); this stream of 1 channel takes 1-D blocks"),
    (2, X, ValueError, "this stream of 2 channels takes 2-D blocks (2, frames)"),
    (2, STEREO.T, ValueError, "block has shape (1000, 2)"),
    (1, X.reshape(1, 1, -1), ValueError, "block has shape (1, 1, 1000)"),
    (1, X.astype(np.uint16), TypeError, "block has dtype uint16"),
]


@pytest.mark.parametrize("channels,block,error,text", BLOCK_ERRORS)
def test_process_refuses_and_the_stream_goes_on(channels, block, error, text):
    stream = talverno.Stream(20.0, channels=channels, sample_rate=48000)
    good = STEREO[:channels] if channels > 1 else X
    first = stream.process(good[..., :400])
    with pytest.raises(error) as caught:
        stream.process(block)
    assert text in str(caught.value)
    # The refused block left no trace in the stream's state.
    rest = stream.process(good[..., 400:])
    expected = talverno.degrade(good, 20.0, sample_rate=48000)
    np.testing.assert_array_equal(np.concatenate([first, rest], axis=-1), expected)


SNR_ERRORS = [
    (dict(y=X[:-1]), ValueError, "y must have the shape of x: x is (1000,), y is (999,)"),
    (dict(x=STEREO, y=STEREO.reshape(4, 500)), ValueError, "x is (2, 1000), y is (4, 500)"),
    (dict(y=X.astype(np.int8)), TypeError, "y has dtype int8"),
    (dict(x=STEREO.T, y=STEREO.T), ValueError, "looks like (frames, channels)"),
    (dict(mode="Z"), ValueError, "mode must be"),
]


@pytest.mark.parametrize("call,error,text", SNR_ERRORS)
def test_measured_snr_refuses(call, error, text):
    with pytest.raises(error) as caught:
        talverno.measured_snr(**(dict(x=X, y=X) | call))
    assert text in str(caught.value)

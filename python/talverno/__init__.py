"""Speech degraded with speech-shaped modulated noise at a level Q, on NumPy arrays and files.

    y = talverno.degrade(x, q, mode="M", seed=0, sample_rate=48000)   # one whole signal
    s = talverno.Stream(q, mode="M", seed=0, sample_rate=48000)       # or block by block
    y = s.process(block)
    talverno.measured_snr(x, y, mode="M")                 # the SNR of the result in dB
    talverno.active_level(x, sample_rate=48000)           # (dBov, activity), P.56 method B
    y, record = talverno.degrade(x, snr=20, sample_rate=48000, return_record=True)  # Q searched
    ys = talverno.degrade_batch(xs, q, seed=0, sample_rate=16000, resample=True)  # (N, [C,] T)
    talverno.quantize(y)                                  # floats to 16-bit as the program writes
    talverno.Degrade(q=(0, 30), sample_rate=16000, resample=True)(x, key=7)  # for training
    talverno.process_file("in.wav", "out.wav", q=10)      # the program's run of one file

x is 1-D (frames,) for one channel or 2-D (channels, frames) for several; channel 0 gets the
noise of the seed, channel c >= 1 the noise of a seed mixed from (seed, c) (see channel_seed).
dtype int16 holds 16-bit samples, and the result is bit for bit what the talverno program
writes for them; float32 and float64 have full scale 1.0 and are processed unrounded. The
sampling rate is always given (sample_rate=, or its alias rate=): the processor works at
48000 Hz, and other rates are converted there and back with resample=True.

Everything here can be pickled: the functions, a Stream that has not processed a sample yet
and a Degrade, so they go to multiprocessing, joblib and Dask workers. After fork() streams
with helper threads go on in the child. The processing releases the interpreter lock, and
Ctrl-C ends a long call within a fraction of a second. See help(talverno.degrade).
"""
import hashlib
import json
import operator
import os
import struct
import sys

import numpy as _np

from talverno import _talverno
from talverno._talverno import MAX_THREADS, __version__

__all__ = ["MAX_THREADS",
           "Degrade", "ProcessFileError", "Stream", "active_level", "channel_seed", "degrade",
           "degrade_batch",
           "measured_snr", "process_file", "quantize", "__version__"]

_SEED_MAX = 2**32 - 1


def _rate(where, sample_rate, rate, default=None):
    """The rate from sample_rate= or its alias rate=; a missing one is a TypeError."""
    if sample_rate is not None and rate is not None:
        raise TypeError(f"{where}() got both sample_rate= and rate= (rate is its alias): "
                        "give one")
    value = sample_rate if sample_rate is not None else rate
    if value is None:
        if default is not None:
            return default
        raise TypeError(f"{where}() needs sample_rate=, the sampling rate of the samples in Hz "
                        "(rate= is its alias); e.g. sample_rate=16000")
    return value


def _mode_letter(mode):
    """The mode's letter in upper case, or None for something degrade will refuse."""
    return mode.upper() if isinstance(mode, str) and len(mode) == 1 else None


def _q_or_snr(where, q, snr, mode):
    """Checks that q and snr are given as the mode needs: exactly one for M, N and S, and
    neither needed for R (a q is then ignored; an snr refused)."""
    letter = _mode_letter(mode)
    if q is not None and snr is not None:
        raise TypeError(f"{where}() takes q= (Q in dB) or snr= (a target SNR, Q searched for "
                        "it), not both")
    if snr is not None and letter in ("S", "R"):
        raise ValueError(f"{where}(): snr= needs mode 'M' or 'N' (mode '{letter}' adds no noise "
                         "and has no SNR)")
    if q is None and snr is None and letter != "R":
        raise TypeError(f"{where}() needs q= or snr=: q must be a real number (Q in dB), not "
                        "None; or give snr= (a target SNR in dB) and Q is searched for it")


def degrade(x, q=None, mode="M", seed=0, sample_rate=None, resample=False, threads=1, *,
            snr=None, input_level=None, level=None, return_record=False, rate=None):
    """Degrade speech with speech-shaped modulated noise at the level q (dB), or at the Q
    that gives the SNR snr (dB).

    Returns a new C-contiguous array of the shape and dtype of x; x is never changed. For int16
    samples the result is bit for bit the talverno program's output file for the same samples,
    Q and mode (seed 0 is the program's noise); with snr=, input_level= or level= it is the
    program's output with --snr, --input-level and --level (a 16-bit output for int16, a float
    one for float32 and float64). With return_record=True: (array, record).

    Parameters
    ----------
    x : array_like, 1-D or 2-D
        The speech. 1-D: one channel, shape (frames,). 2-D: shape (channels, frames), the layout
        most Python audio libraries use; a 2-D array with more rows than columns looks like
        (frames, channels) and is refused with ValueError (pass x.T). Views, slices and other
        non-contiguous arrays are fine. Other dimensions raise ValueError (for a batch of
        signals use degrade_batch).
        dtype int16: 16-bit samples; the output is rounded half away from zero and saturated to
        -32768 ... 32767, as the program writes it.
        dtype float32 or float64: full scale 1.0 (an int16 sample s is s / 32768); processed in
        16-bit scale (x 32768) without rounding or clipping; the output has the same dtype and
        may go beyond +-1.0 (quantize() rounds it as the program does). A NaN or infinity is
        taken as 0 (the damage is that one sample; the filters' memories never see it).
        Any other dtype raises TypeError; convert first, e.g. x.astype(numpy.float32).
        Non-native byte order is accepted; the result is in native byte order.
        A torch tensor of these dtypes gives a tensor of its dtype and device (CPU memory read
        and returned without copies), which never requires grad: it is data, not part of a
        graph. The same holds for degrade_batch, Stream.process, quantize and Degrade.
    q : float, optional
        The noise level Q in dB: the noise gain is 3.0287 * 10**(-Q/20), so a higher Q means less
        noise. Rounded to single precision, as the program holds it. Python and NumPy numbers
        (numpy.float32, numpy.int64, ...) are accepted. ValueError if Q or its gain is not finite
        (e.g. q = -7000); TypeError if q is not a real number. Give q or snr (one of them, not
        both: TypeError); mode 'R' needs neither (a q is ignored).
    mode : {'M', 'N', 'S', 'R'}, default 'M'
        'M': the DC-removed input times (1 + shaped noise), speech with modulated noise;
        'N': the DC-removed input times the shaped noise, the modulated noise alone;
        'S': the input unchanged (a copy);
        'R': the reference, the DC-removed input alone (mode M with no noise; no Q).
        Lower case works too; anything else: ValueError.
    seed : int, default 0
        The noise realisation, 0 ... 2**32 - 1 (Python or NumPy integers). Channel 0 uses the
        seed itself, channel c >= 1 the seed channel_seed(seed, c), mixed from (seed, c), so
        signals with seeds 0, 1, 2, ... never share a channel's noise. Seed 0 is the program's
        noise. The same arguments always give the same output.
    sample_rate : int, required
        The sampling rate of x in Hz, 1000 ... 768000; `rate=` is its alias. Without it:
        TypeError. The processor works at 48000 Hz: any other rate needs resample=True, else
        ValueError.
    resample : bool, default False
        For a rate other than 48000: convert x to 48000 Hz, degrade, and convert back to the
        rate (libsoxr, very high quality, linear phase, all channels in one converter), keeping
        the frame count and the time alignment; int16 results are rounded after the way back,
        and in mode 'S' the result is the round trip of x. At 48000 Hz nothing is converted.
    threads : int, default 1
        The threads each channel's stream may use, 1 ... MAX_THREADS (ValueError outside). Helper
        threads compute the noise ahead while the calling thread combines: the result is the
        same for any count. They pay for long signals (tens of thousands of frames and more);
        for many short arrays use degrade_batch(..., workers=n) or several Python threads.
    snr : float, optional, keyword only
        In place of q: the measured SNR (see measured_snr) the result is to have, -50 ... 100
        dB; modes 'M' and 'N'. Q is searched by degrading x again (a few passes, each as long
        as one call; the program's search, so the program's Q): the result's SNR, measured on
        the values the dtype holds (int16: rounded and saturated; floats: unrounded) and at
        48000 Hz for another rate (before the conversion back), is snr within 0.01 dB.
        ValueError when x has no measurable SNR (silent after the DC removal), or when no Q
        reaches it (the text names the cause: clipping, or int16's rounding).
    input_level : float, optional, keyword only
        Scale x first so that its active speech level (ITU-style meter, all channels pooled)
        is this, in dBov (-100 ... 0); ValueError for an input without active speech.
    level : float, optional, keyword only
        Scale the result so that its own active speech level is this, in dBov (-100 ... 0),
        before it is rounded; found by passes as snr is (both at once when both are given).
        In mode 'N' the result takes the gain mode 'M' gets at the same x, q and seed: it is
        the noise within that M result, below the level by about q, so that N results at
        different q differ by their q. An int16 result may then clip (the record counts it);
        floats never do.
    return_record : bool, default False, keyword only
        Also return a dict of what the run used and measured, with the names of the program's
        run report: q (the Q used, single precision; the one found with snr=; None in mode
        'R'), snr_target_db, mode, seed, resampled, input_level_dbov and input_activity (of x
        as given), output_level_dbov and output_activity (of the result as held),
        channel_input_levels_dbov, channel_input_activities, channel_output_levels_dbov and
        channel_output_activities (the same for each channel alone, a list),
        input_level_target_dbov, output_level_target_dbov, input_gain_db, output_gain_db (None
        without the targets), output_gain_mode (the mode whose output the gain brings to the
        level: 'M' for mode 'N', whose result is the noise within M at the level; None
        without level=), clipped (result values the int16 dtype saturated; floats beyond
        +-1.0), non_finite, nonfinite_inputs (input values taken as 0), snr_db (the measured
        SNR as for snr=; None in modes S and R or for a silent input), channel_snrs_db (each
        channel's), snr_encoding ('PCM_16'
        for int16, 'FLOAT' for floats: give it to measured_snr), snr_measured_at ('output',
        or '48000 Hz' when resampled) and passes (passes over x before the run itself).

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, dict) with return_record=True
        A new array, same shape and dtype as x (native byte order).

    Raises
    ------
    TypeError
        x has a dtype other than int16, float32, float64; q, mode, seed, sample_rate, snr or a
        level has the wrong type; sample_rate is missing; both q and snr, or neither.
    ValueError
        x is not 1-D or 2-D (channels, frames); Q, snr or a level out of range; snr in mode S
        or R; mode not M, N, S or R; seed out of range; sample_rate out of range, or not 48000
        without resample=True; the rate conversion refused the rate; a target that cannot be
        met (the text says why).

    Notes
    -----
    Every channel starts from the processor's initial state, so degrade(x, ...) equals the
    blocks of Stream(q, mode, seed, channels).process over x, however x is cut. The call
    releases the interpreter lock while it runs; the channels of one call run one after the
    other on the calling thread. On the main thread, pending signals are handled between
    blocks: Ctrl-C (KeyboardInterrupt) ends the call within about 20 ms.

    Examples
    --------
    >>> import numpy as np, talverno
    >>> x = (np.sin(np.arange(48000) * 0.05) * 8000).astype(np.int16)
    >>> y = talverno.degrade(x, 20.0, sample_rate=48000)
    >>> y.dtype, y.shape
    (dtype('int16'), (48000,))
    >>> stereo = np.stack([x, x]) / 32768.0            # (channels, frames), float64
    >>> talverno.degrade(stereo, 20.0, seed=7, sample_rate=48000).shape
    (2, 48000)
    >>> y, record = talverno.degrade(x, snr=15.0, sample_rate=48000, return_record=True)
    >>> abs(talverno.measured_snr(x, y) - 15.0) <= 0.01, record["q"] > 15.0
    (True, True)
    """
    hz = _rate("degrade", sample_rate, rate)
    _q_or_snr("degrade", q, snr, mode)
    x, device = _array_of(x, "x")
    found = _talverno.degrade(x, q, mode, seed, hz, resample, threads, snr, input_level, level,
                              bool(return_record))
    if return_record:
        return _tensor_of(found[0], device), found[1]
    return _tensor_of(found, device)


def measured_snr(x, y, mode="M", sample_rate=None, encoding=None, *, rate=None):
    """The measured SNR in dB of y, the output of degrade (or of a Stream, or a file of the
    program) for the input x: the run report's snr_db.

    The ratio of the DC-removed input's energy to the energy of what was added:
        mode 'M': 10 log10(sum x'**2 / sum (y - x')**2)
        mode 'N': 10 log10(sum x'**2 / sum y**2)
    over the whole signal and all channels, where x' is x after the processor's DC removal
    (d = x - x_prev + 0.985 d_prev, per channel from zero state), in 16-bit scale: int16 values
    as they are, float values times 32768. The report measures the output as its file holds
    the values: pass y as it was written (the int16 result is already rounded and saturated;
    files read as float64 give their values exactly), or give the encoding to have y's values
    held so first. For a run with input_level= or level=, pass x scaled by the gains of its
    record (10**((input_gain_db + output_gain_db) / 20)): the report measures against the input
    scaled as the output is.

    At 48000 Hz (sample_rate None or 48000) this is the report's value: for a 16-bit file
    exactly (its values are the ones measured), for a float file within the rounding of the
    values to single precision (about 1e-6 dB). At another rate (a run with resample=True) the
    report measures at 48000 Hz, before the conversion back, values the output at its own rate
    no longer holds; here both x and y are converted to 48000 Hz with the converter the run
    uses (x then is exactly what the processor was given) and measured there. That counts only
    what was added below half the rate, so it is higher than the report's value by what the
    noise put above it (under a tenth of a dB for speech at 16 kHz at an SNR of 20 dB).

    Parameters
    ----------
    x : array_like
        The input, 1-D (frames,) or 2-D (channels, frames); dtype int16, float32 or float64.
    y : array_like
        The output for x with the mode given: the same shape as x (ValueError otherwise); its
        dtype may differ from x's, each is scaled by its own dtype.
    mode : {'M', 'N', 'S', 'R'}, default 'M'
        The mode y was made with (S and R add nothing: None).
    sample_rate : int, optional
        The rate of x and y in Hz (rate= is its alias); None: 48000.
    encoding : str, optional
        The output's encoding as the report's output_encoding names it ('PCM_16', 'PCM_24',
        'PCM_32', 'PCM_S8', 'PCM_U8', 'FLOAT', 'DOUBLE', or a codec's name, whose values are
        limited to full scale): y's values are taken as that encoding holds them (rounded half
        away from zero and saturated; floats as they are). None: y as given.

    Returns
    -------
    float or None
        The SNR in dB; +inf if nothing was added; None in modes 'S' and 'R' or when the
        DC-removed input is silent (all zero).

    Raises
    ------
    TypeError, ValueError
        As degrade does for x, y, mode and sample_rate; ValueError for an encoding not named
        above.
    """
    hz = None if sample_rate is None and rate is None else _rate("measured_snr", sample_rate,
                                                                  rate)
    return _talverno.measured_snr(_array_of(x, "x")[0], _array_of(y, "y")[0], mode, hz,
                                  encoding)


def active_level(x, sample_rate=None, channel=None, *, rate=None):
    """The active speech level of x in dBov and its activity factor (ITU-T P.56, method B).

    The meter the program's --input-level, --level and run reports use: the rectified signal
    smoothed by two one-pole filters (0.03 s), thresholds every 2 dB, a hangover of 0.2 s, and
    the level where the signal's energy over its active part lies 15.9 dB above the threshold.
    0 dBov is a square wave at full scale, so a full-scale sine reads -3.01 dBov.

    Parameters
    ----------
    x : array_like
        1-D (frames,) or 2-D (channels, frames); int16 as it is, float32 or float64 with full
        scale 1.0. Every value must be finite (ValueError otherwise).
    sample_rate : int
        The rate of x in Hz, 1000 ... 768000; required (TypeError without it). rate= is its
        alias.
    channel : int, optional
        One channel's level; by default all channels pooled, as the program measures a file.

    Returns
    -------
    (float, float) or None
        (level in dBov, activity 0 ... 1), or None when x has no active speech (silence, too
        short, or beyond the meter's range).
    """
    hz = _rate("active_level", sample_rate, rate)
    return _talverno.active_level(_array_of(x, "x")[0], hz, channel)


def channel_seed(seed, channel):
    """The seed channel `channel` of a signal (or file, or batch row) with `seed` uses.

    Channel 0 keeps the seed, so one-channel results depend on nothing else. Channel c >= 1
    gets mix(seed ^ mix(c * 0x9E3779B9 mod 2**32)), where mix is MurmurHash3's 32-bit
    finaliser: for each channel a one-to-one function of the seed, so signals with different
    seeds never share channel c's noise, and across channels the seeds are as far apart as
    random ones (signals with seeds 0, 1, 2, ... share no channel's noise). The program, its
    batch runs, the C++ front ends and this module all use this one rule.

    Parameters
    ----------
    seed : int
        The signal's seed, 0 ... 2**32 - 1.
    channel : int
        The channel, from 0.

    Returns
    -------
    int
        The channel's seed, 0 ... 2**32 - 1.
    """
    return _talverno.channel_seed(int(seed), int(channel))


class Stream:
    """A degrading stream: the same processing as degrade, fed block by block.

    The output of the blocks, put together, equals degrade(x, q, mode, seed, sample_rate=48000)
    of the whole signal for any block lengths (0 included), bit for bit. Each Stream holds its
    own state; any number work independently, on any threads. Calls to one Stream from several
    threads are taken one at a time (the order is then up to the threads).

    Parameters
    ----------
    q, mode, seed :
        As for degrade: Q in dB (rounded to single precision), 'M', 'N' or 'S', and the seed of
        channel 0 (channel c uses channel_seed(seed, c)).
    channels : int, default 1
        The number of channels, 1 ... 1048576. A one-channel stream takes 1-D blocks (frames,) or
        (1, frames); a stream of n channels takes 2-D blocks (n, frames).
    threads : int, default 1
        As for degrade: the threads each channel's stream may use, 1 ... MAX_THREADS. Blocks of tens of
        thousands of frames or more let them help. After os.fork() (a DataLoader's workers, a
        multiprocessing pool) the stream goes on in the child, its helpers started again there,
        with the output it would have had; a stream that was inside a call on another thread at
        the moment of the fork raises RuntimeError in the child instead.
    sample_rate : int, required
        The rate of the blocks; `rate=` is its alias; TypeError without it. A Stream works at
        48000 Hz only (ValueError for another rate: degrade(..., resample=True) converts).

    Pickling: a Stream that has not processed a sample yet pickles (to spawn-started processes,
    joblib or Dask workers) as its arguments, and unpickles as a new stream; once a sample went
    through it, pickling raises TypeError (its state is not carried over).

    Attributes
    ----------
    q : float
        Q in dB as held, rounded to single precision.
    mode : str
        'M', 'N' or 'S'.
    seed : int
        The seed of channel 0.
    channels : int
        The number of channels.
    threads : int
        The threads each channel's stream may use.
    sample_rate : int
        48000.

    Raises
    ------
    TypeError, ValueError
        As degrade does for q, mode and seed; ValueError for a channel count out of range.
    """

    __slots__ = ("_core", "_rate")

    def __init__(self, q, mode="M", seed=0, channels=1, threads=1, sample_rate=None, *,
                 rate=None):
        hz = _rate("Stream", sample_rate, rate)
        self._core = _talverno.Stream(q, mode, seed, channels, threads, hz)
        self._rate = int(hz)

    def process(self, block, /):
        """Degrade the next block; returns a new array of its shape and dtype.

        block is 1-D (frames,) or (1, frames) for a one-channel stream, (channels, frames) for
        more; dtype int16, float32 or float64, with the meaning they have for degrade (the dtype
        may change from block to block). Any length, 0 included; the block itself is never
        changed. Raises TypeError for another dtype and ValueError for another shape. A torch
        tensor gives a tensor (see degrade).
        """
        block, device = _array_of(block, "block")
        return _tensor_of(self._core.process(block), device)

    @property
    def q(self):
        """Q in dB as held (single precision)."""
        return self._core.q

    @property
    def mode(self):
        """The mode: 'M', 'N' or 'S'."""
        return self._core.mode

    @property
    def seed(self):
        """The seed of channel 0."""
        return self._core.seed

    @property
    def channels(self):
        """The number of channels."""
        return self._core.channels

    @property
    def threads(self):
        """The threads each channel's stream may use."""
        return self._core.threads

    @property
    def sample_rate(self):
        """The rate of the blocks in Hz (48000)."""
        return self._rate

    def __reduce__(self):
        if self._core.used:
            raise TypeError("can't pickle a talverno.Stream that has processed samples: its "
                            "state stays in this process; pickle it before its first block, or "
                            "send its arguments and create the stream in the worker")
        return (Stream, (self.q, self.mode, self.seed, self.channels, self.threads, self._rate))

    def __repr__(self):
        return (f"talverno.Stream(q={self.q!r}, mode='{self.mode}', seed={self.seed}, "
                f"channels={self.channels}, sample_rate={self._rate})")


def _per_item(value, n, name, dtype):
    """A scalar or one value per item, as an array of n values."""
    a = _np.asarray(value)
    if a.ndim == 0:
        return _np.full(n, a.item(), dtype=dtype) if n else _np.zeros(0, dtype=dtype)
    if a.ndim != 1 or a.shape[0] != n:
        raise ValueError(f"{name} must be a scalar or have one value per item ({n}); "
                         f"got shape {a.shape}")
    return a


def _targets_per_item(value, n, name):
    """A target for every item, one per item (None or NaN where an item has none), or None."""
    if value is None:
        return None
    a = _np.asarray(value, dtype=object) if not isinstance(value, _np.ndarray) else value
    if a.ndim == 0:
        if isinstance(value, (bool, _np.bool_, str, bytes)):
            raise TypeError(f"{name} must be a real number or one per item, not "
                            f"{type(value).__name__}")
        return _np.full(n, float(value), dtype=_np.float64)
    if a.ndim != 1 or a.shape[0] != n:
        raise ValueError(f"{name} must be a scalar or have one value per item ({n}); "
                         f"got shape {a.shape}")
    try:
        return _np.array([_np.nan if v is None else float(v) for v in a], dtype=_np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be real numbers (None for an item without one)") from None


def degrade_batch(x, q=None, mode="M", seed=0, sample_rate=None, resample=False, threads=1,
                  workers=1, return_records=False, *, snr=None, input_level=None, level=None,
                  rate=None):
    """Degrade a batch of signals: (N, frames) or (N, channels, frames), item by item.

    Item i of the result equals degrade(x[i], q[i], mode, seed=seed[i], sample_rate=...), bit
    for bit, whatever the number of workers; with targets, degrade(x[i], snr=snr[i],
    input_level=..., level=..., seed=seed[i], ...), each item's Q searched on the item.

    Parameters
    ----------
    x : array_like, 2-D or 3-D
        (N, frames): N one-channel signals; (N, channels, frames): N signals of the same
        channels. dtype int16, float32 or float64, as for degrade. (A 2-D batch is never taken
        as channels: for one multichannel signal use degrade.) Or a list of signals of any
        lengths (each 1-D or (channels, frames)): the result is then a list, item i of its own
        length, degraded on `workers` threads.
    q : float or array_like of N floats
        Q in dB for every item, or one per item. Give q or snr, not both (TypeError); mode 'R'
        needs neither.
    mode : {'M', 'N', 'S', 'R'}, default 'M'
        For every item.
    seed : int or array_like of N ints, default 0
        One per item, or a scalar s: item i then uses the seed s + i (modulo 2**32). Channel c
        of an item uses channel_seed(item's seed, c), so with the default seeds no two channels
        of a batch share noise. For a batch cut into blocks (dask map_blocks, shards), pass the
        items' own seeds (e.g. numpy.arange(first, first + n)) so that blocks do not repeat
        noise.
    sample_rate : int, required
        As for degrade (rate= is its alias); resample=True for rates other than 48000.
    resample, threads :
        As for degrade, for every item.
    workers : int, default 1
        Items degraded at once, on this many threads (the calling one included), 1 ... 1024.
    return_records : bool, default False
        Also return one dict per item: item, then degrade's record of the item (q as held,
        the one found with snr=; mode, seed, levels, gains, clipped, snr_db, snr_encoding,
        passes, ...). snr_db is the measured SNR as the program's run report gives it, at
        48000 Hz, on the values the dtype holds, as degrade measures them (snr_encoding
        'PCM_16' for int16, 'FLOAT' for floats).
    snr : float or array_like of N floats, optional, keyword only
        In place of q: the measured SNR for every item, or one per item; as for degrade. A
        failed search (a silent item) raises ValueError naming the item; no array is returned.
    input_level, level : float or array_like of N floats (None or NaN for none), optional
        As for degrade, for every item or one per item.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, list of dict) with return_records
        A new array of x's shape and dtype.

    Raises
    ------
    TypeError, ValueError
        As degrade does; ValueError for another number of dimensions or a q or seed array
        without one value per item. Every item's arguments are checked before any is degraded.

    Examples
    --------
    >>> import numpy as np, talverno
    >>> xs = np.zeros((4, 16000), dtype=np.float32)
    >>> talverno.degrade_batch(xs, q=[5, 10, 15, 20], sample_rate=16000, resample=True).shape
    (4, 16000)
    """
    hz = _rate("degrade_batch", sample_rate, rate)
    if q is None and snr is None and _mode_letter(mode) != "R":
        raise TypeError("degrade_batch() needs q=, Q in dB for every item or one per item "
                        "(or snr=, a target SNR)")
    _q_or_snr("degrade_batch", q, snr, mode)
    ragged = isinstance(x, (list, tuple))
    if ragged:
        items = [_array_of(item, f"x[{i}]") for i, item in enumerate(x)]
        n = len(items)
    else:
        x, device = _array_of(x, "x")
        shape = _np.shape(x)
        n = shape[0] if len(shape) >= 1 else 0
    qs = _per_item(0.0 if q is None else q, n, "q", _np.float64)
    snrs = _targets_per_item(snr, n, "snr")
    input_levels = _targets_per_item(input_level, n, "input_level")
    levels = _targets_per_item(level, n, "level")
    if qs.dtype.kind not in "fiu":
        raise TypeError(f"q must be real numbers (Q in dB), not {qs.dtype}")
    seeds = _np.asarray(seed)
    if seeds.ndim == 0:
        if seeds.dtype.kind not in "iu":
            raise TypeError(f"seed must be an integer, not {type(seed).__name__}")
        first = int(seeds)
        if not 0 <= first <= _SEED_MAX:
            raise ValueError(f"seed must be 0 ... {_SEED_MAX}, not {first}")
        seeds = (_np.arange(n, dtype=_np.int64) + first) % 2**32
    else:
        seeds = _per_item(seeds, n, "seed", _np.int64)
        if seeds.dtype.kind not in "iu":
            raise TypeError(f"seed must be integers, not {seeds.dtype}")
        if seeds.size and (seeds.min() < 0 or seeds.max() > _SEED_MAX):
            raise ValueError(f"seed must be 0 ... {_SEED_MAX}: an item has "
                             f"{seeds.min() if seeds.min() < 0 else seeds.max()}")
    if snrs is not None and _np.isnan(snrs).any():
        raise ValueError("snr must be a number for every item (or give q=)")
    if ragged:
        y, found = _ragged_batch(items, qs.astype(_np.float64), mode, seeds.astype(_np.int64),
                                 hz, resample, threads, workers, bool(return_records), snrs,
                                 input_levels, levels)
    else:
        y, found = _talverno.degrade_batch(x, qs.astype(_np.float64), mode,
                                           seeds.astype(_np.int64), hz, resample, threads,
                                           workers, bool(return_records), snrs, input_levels,
                                           levels)
        y = _tensor_of(y, device)
    if not return_records:
        return y
    return y, [dict(item=i, **found[i]) for i in range(n)]


def _ragged_batch(items, qs, mode, seeds, hz, resample, threads, workers, measure, snrs,
                  input_levels, levels):
    """degrade_batch of a list of (array, device) items of any lengths: each item through
    degrade, `workers` at once; (list of outputs, records or None)."""
    from concurrent.futures import ThreadPoolExecutor

    def target(values, i):
        return None if values is None or values[i] != values[i] else float(values[i])

    n = len(items)
    count = operator.index(workers)
    if not 1 <= count <= 1024:
        raise ValueError(f"workers must be 1 ... 1024, not {workers!r}")
    # Every item's arguments are checked before any is degraded, as for a batch array.
    for i, (array, _) in enumerate(items):
        try:
            _talverno.check_signal(array, hz, resample)
        except (TypeError, ValueError) as e:
            raise type(e)(f"{e} (item {i})") from None

    def run(i):
        q = None if target(snrs, i) is not None else float(qs[i])
        return _talverno.degrade(items[i][0], q, mode, int(seeds[i]), hz, resample,
                                 threads, target(snrs, i), target(input_levels, i),
                                 target(levels, i), measure)

    with ThreadPoolExecutor(max_workers=min(count, max(n, 1))) as pool:
        done = list(pool.map(run, range(n)))
    if measure:
        return [_tensor_of(y, items[i][1]) for i, (y, _) in enumerate(done)], \
            [record for _, record in done]
    return [_tensor_of(y, items[i][1]) for i, y in enumerate(done)], None


_BITS = {8: (_np.int8, 1.0 / 256.0, -128.0, 127.0),
         16: (_np.int16, 1.0, -32768.0, 32767.0),
         24: (_np.int32, 256.0, -8388608.0, 8388607.0),
         32: (_np.int32, 65536.0, -2147483648.0, 2147483647.0)}


def quantize(y, bits=16):
    """Float samples (full scale 1.0) to integers as the program writes its files.

    Each value v is taken in 16-bit scale (v * 32768), scaled to the word (bits 8: / 256, 16:
    as it is, 24: * 256, 32: * 65536), rounded half away from zero and saturated to the word's
    range; NaN gives 0. So quantize(degrade(x / 32768.0, ...)) equals degrade(x, ...) of the
    int16 samples x for every mode, and quantize(y, 24) holds the values a 24-bit output file
    of the program holds (libsoundfile's own float conversion rounds differently).

    Parameters
    ----------
    y : array_like of float32 or float64
        Any shape.
    bits : {8, 16, 24, 32}, default 16
        The word: int8 (the values of an 8-bit file, signed), int16, int32 holding 24-bit
        values, or int32.

    Returns
    -------
    numpy.ndarray
        int8, int16 or int32, of y's shape.

    Raises
    ------
    TypeError
        y is not floating point.
    ValueError
        bits is not 8, 16, 24 or 32.

    Examples
    --------
    >>> import numpy as np, talverno
    >>> talverno.quantize(np.array([0.5 / 32768, -1.5 / 32768, 2.0, np.nan]))
    array([    1,    -2, 32767,     0], dtype=int16)
    """
    y, device = _array_of(y, "y", _FLOAT_TENSORS)
    a = _np.asarray(y)
    if a.dtype.kind != "f":
        raise TypeError(f"y has dtype {a.dtype}; quantize takes float32 or float64 samples "
                        "(full scale 1.0)")
    if bits not in _BITS:
        raise ValueError(f"bits must be 8, 16, 24 or 32, not {bits!r}")
    dtype, scale, low, high = _BITS[bits]
    v = a.astype(_np.float64) * 32768.0 * scale
    r = _np.clip(v + _np.copysign(0.5, v), low, high)
    r = _np.where(_np.isnan(v), 0.0, r)
    return _tensor_of(_np.trunc(r).astype(dtype), device)


_KEY_TEXT = ("key must be an int (a Python or NumPy integer, or a 0-d integer array or tensor), "
             "a str, bytes or a tuple of them, not {}")


def _key_bytes(key):
    if isinstance(key, (int, _np.integer)) and not isinstance(key, (bool, _np.bool_)):
        return b"i" + str(int(key)).encode()
    if isinstance(key, str):
        return b"s" + key.encode("utf-8")
    if isinstance(key, (bytes, bytearray)):
        return b"b" + bytes(key)
    if isinstance(key, tuple):
        return b"t" + b"".join(struct.pack("<Q", len(p)) + p for p in map(_key_bytes, key))
    if isinstance(key, _np.ndarray) and key.ndim == 0 and key.dtype.kind in "iu":
        return _key_bytes(int(key))
    if _torch_tensor(key) and key.dim() == 0 and not (key.is_floating_point() or
                                                      key.is_complex() or
                                                      key.dtype == sys.modules["torch"].bool):
        return _key_bytes(int(key.item()))
    what = type(key).__name__
    if hasattr(key, "dtype") and hasattr(key, "shape"):
        what += f" of dtype {key.dtype} and shape {tuple(key.shape)}"
    raise TypeError(_KEY_TEXT.format(what))


def _torch_tensor(x):
    """x's module is torch and x is a tensor: without importing torch otherwise."""
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(x, torch.Tensor)


_SAMPLE_TENSORS = ("int16", "float32", "float64")
_FLOAT_TENSORS = ("float16", "float32", "float64")


def _array_of(x, name, accepted=_SAMPLE_TENSORS):
    """(array, device): a torch tensor's values as a NumPy array (detached; CPU memory read in
    place) and its device; anything else as it is, and None."""
    if not _torch_tensor(x):
        return x, None
    if str(x.dtype).replace("torch.", "") not in accepted:
        # Before .numpy(), which has no bfloat16 and names no accepted dtype.
        if accepted is _SAMPLE_TENSORS:
            raise TypeError(f"{name} has dtype {x.dtype}; accepted are int16 (16-bit samples), "
                            "float32 and float64 (full scale 1.0); convert first, e.g. "
                            f"{name}.float()")
        raise TypeError(f"{name} has dtype {x.dtype}; accepted are "
                        f"{', '.join(accepted)}; convert first, e.g. {name}.float()")
    return x.detach().cpu().numpy(), x.device


def _tensor_of(y, device):
    """y (a NumPy array) as a tensor on device, or as it is for None. The tensor holds y's
    memory on the CPU and never requires grad: it is data, not part of a graph."""
    if device is None:
        return y
    import torch
    out = torch.from_numpy(y)
    return out if out.device == device else out.to(device)


def _sequence_of(sequence):
    """A seed sequence (int or numpy.random.SeedSequence) as a tuple of ints, or None."""
    if sequence is None:
        return None
    if isinstance(sequence, _np.random.SeedSequence):
        entropy = sequence.entropy
        entropy = [int(e) for e in _np.atleast_1d(_np.asarray(entropy, dtype=object))]
        return (*entropy, *map(int, sequence.spawn_key))
    try:
        value = operator.index(sequence)
    except TypeError:
        raise TypeError("sequence must be an int or a numpy.random.SeedSequence, not "
                        f"{type(sequence).__name__}") from None
    if isinstance(sequence, (bool, _np.bool_)) or value < 0:
        raise ValueError(f"sequence must be a non-negative int, not {sequence!r}")
    return (value,)


class Degrade:
    """A keyed degradation for training pipelines: the same key, the same output, anywhere.

    t = Degrade(q=(0.0, 30.0), mode="M", p=0.8, sample_rate=16000, resample=True, seed=1)
    y = t(x, key=index)                      # e.g. the dataset index, or a file name
    y, params = t(x, key=index, return_params=True)
    y = t(samples=x, sample_rate=16000)      # as augmentation pipelines call a transform:
                                             # needs sequence= (keys drawn in turn, below)
    t.parameters                             # the parameters of the last call

    t = Degrade(snr=(5.0, 25.0), sample_rate=16000, resample=True)   # or a target SNR range

    draw(key) gives the parameters of one call as a pure function of (seed, key): whether it is
    applied (probability p), Q (or, with snr=, the target SNR) drawn uniformly from the range,
    and the noise seed. So the same
    key gives the same output in any process, DataLoader worker, order or epoch, unlike a random
    generator kept in a dataset, whose copies in forked workers repeat each other's values. For
    new noise every epoch, make the epoch part of the key: key=(epoch, index). The epoch must
    come with the key (or the index, from the sampler): with persistent_workers=True a
    DataLoader's workers keep the dataset they got at the first epoch, so an epoch attribute
    set on the dataset in the main process never reaches them (every epoch would get the same
    noise). A sampler that yields (epoch, index) pairs, with a set_epoch the training loop
    calls, brings the epoch to every worker with each index.

    Parameters
    ----------
    q : (float, float)
        The range Q is drawn from, uniformly (equal ends: that Q). Give q or snr, not both.
    snr : (float, float), keyword only
        In place of q: the range the target SNR is drawn from (-50 ... 100 dB), uniformly; each
        call searches the Q that gives its output that measured SNR (degrade(..., snr=)), a few
        passes over x. draw(key) gives 'snr' in place of 'q'; the params a call returns also
        have 'q', the Q found. Modes 'M' and 'N'.
    mode : {'M', 'N', 'S'}, default 'M'
    p : float, default 1.0
        The probability that a call degrades; otherwise x is returned as it is.
    sample_rate : int, required
        As for degrade (rate= is its alias): the rate of calls that give none.
    resample : bool, default False
        As for degrade.
    seed : int, default 0
        The transform's own seed: two transforms with different seeds draw differently.
    batch : bool, optional, keyword only
        How calls read an array's first axis: True, items of a batch ((items, frames) or
        (items, channels, frames)); False, never (a 2-D array is (channels, frames)); None (the
        default), a batch for 3-D arrays only. A call's batch= overrides it.
    sequence : int or numpy.random.SeedSequence, optional, keyword only
        Makes key optional: a call without one takes the next key of the sequence,
        ("sequence", *sequence, stream, n), n = 0, 1, 2, ... counting the calls without a key
        of each stream. The stream is the DataLoader worker's seed in a torch DataLoader
        worker (torch.utils.data.get_worker_info().seed: new every epoch unless the workers are
        persistent, and drawn from the loader's generator, so set one, e.g.
        generator=torch.Generator().manual_seed(0), for the same keys on every run) and 0
        elsewhere. So the keys, and the outputs, are reproducible per process and per worker:
        the same program gives the same calls the same keys, whatever the timing. Keys given
        to a call take no place in the sequence.

    Calls: t(samples, sample_rate=None, key=None, return_params=False, *, batch=None). samples
    is what degrade takes (1-D or (channels, frames)), a batch (above), or a torch tensor of
    these: a tensor gives a tensor of its dtype and device (CPU tensors are read and returned
    without copies; torch is never imported unless a tensor is passed), which never requires
    grad (a tensor x that requires it and is not degraded comes back as x.detach()). Every
    call checks samples and the rate as degrade does (dtype, shape, rate and resample),
    whether the draw applies or not. In a batch, item i is degraded as a call of its own with
    the key key + i for an int key, (key, i) for a str, bytes or tuple key, key[i] for a list
    of keys (one per item) or, without a key, the next key of the sequence; items that are not
    degraded are copied as they are. The params (return_params=True, and t.parameters) are
    then a list, one dict per item.

    A Degrade pickles (DataLoader workers with spawn, Dask).

    Examples
    --------
    >>> import numpy as np, talverno
    >>> t = talverno.Degrade(q=(5.0, 25.0), sample_rate=48000, seed=3)
    >>> x = np.zeros(4800, dtype=np.float32)
    >>> a, params = t(x, key=12, return_params=True)
    >>> params == t.draw(12) == t.parameters and sorted(params)
    ['apply', 'q', 'seed']
    """

    def __init__(self, q=None, mode="M", p=1.0, sample_rate=None, resample=False, seed=0, *,
                 snr=None, rate=None, batch=None, sequence=None):
        self.sample_rate = int(_rate("Degrade", sample_rate, rate))
        if q is not None and snr is not None:
            raise TypeError("Degrade() takes q=(min, max) or snr=(min, max), not both")
        if q is None and snr is None:
            raise TypeError("Degrade() needs q=(min, max), the range of Q in dB, or "
                            "snr=(min, max), the range of the target SNR in dB")
        name, given = ("q", q) if q is not None else ("snr", snr)
        try:
            low, high = (float(v) for v in given)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a (min, max) pair of numbers, not {given!r}") \
                from None
        if not low <= high:
            raise ValueError(f"{name} must be (min, max) with min <= max, not {given!r}")
        if snr is not None:
            if not -50.0 <= low <= high <= 100.0:
                raise ValueError(f"snr must be within -50 ... 100 dB, not {snr!r}")
            if _mode_letter(mode) in ("S", "R"):
                raise ValueError("Degrade(snr=...) needs mode 'M' or 'N'")
        p = float(p)
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"p must be 0 ... 1, not {p!r}")
        seed = int(_np.asarray(seed).item()) if _np.ndim(seed) == 0 else seed
        if not isinstance(seed, int) or not 0 <= seed <= _SEED_MAX:
            raise ValueError(f"seed must be 0 ... {_SEED_MAX}, not {seed!r}")
        if batch not in (None, True, False):
            raise TypeError(f"batch must be True, False or None, not {batch!r}")
        self.q = (low, high) if q is not None else None
        self.snr = (low, high) if snr is not None else None
        self.mode = str(mode)
        self.p = p
        self.resample = bool(resample)
        self.seed = seed
        self.batch = batch
        self.sequence = _sequence_of(sequence)
        self.parameters = None
        self._calls = {}  # stream: the calls without a key so far
        # Checks mode, Q and the rate now rather than at the first call.
        degrade(_np.zeros(0, dtype=_np.float32), low if q is not None else 0.0, self.mode, 0,
                self.sample_rate, self.resample)

    def draw(self, key):
        """The parameters for key: dict(apply=bool, q=float, seed=int), or with snr= dict(apply,
        snr=float, seed); a pure function of (the transform's seed, key), the same in every
        process. key: an int (Python, NumPy, or a 0-d integer array or tensor), str, bytes or a
        tuple of them."""
        digest = hashlib.blake2b(_key_bytes(key), digest_size=16,
                                 key=b"talverno.Degrade" + self.seed.to_bytes(4, "little"),
                                 ).digest()
        u_apply, u_q = (v / 2.0**64 for v in struct.unpack("<QQ", digest))
        noise_seed = int.from_bytes(digest[:4], "little") ^ int.from_bytes(digest[8:12], "big")
        name, (low, high) = ("q", self.q) if self.q is not None else ("snr", self.snr)
        return {"apply": u_apply < self.p, name: low + (high - low) * u_q, "seed": noise_seed}

    def _next_key(self):
        """The next key of the sequence, for a call without one."""
        if self.sequence is None:
            raise TypeError("a Degrade call needs key= (e.g. the dataset index), or give the "
                            "transform sequence= (an int) for calls without one")
        stream = 0
        loader = sys.modules.get("torch.utils.data")
        if loader is not None:
            info = loader.get_worker_info()
            if info is not None:
                stream = int(info.seed)
        n = self._calls.get(stream, 0)
        self._calls[stream] = n + 1
        return ("sequence", *self.sequence, stream, n)

    def _item_keys(self, key, n):
        if key is None:
            return [self._next_key() for _ in range(n)]
        if isinstance(key, list) or (hasattr(key, "ndim") and key.ndim == 1):
            keys = list(key.tolist() if hasattr(key, "tolist") else key)
            if len(keys) != n:
                raise ValueError(f"key must be one key for the batch or one per item ({n}); "
                                 f"got {len(keys)}")
            return keys
        _key_bytes(key)  # a key, or the one text for one that is not
        if isinstance(key, (str, bytes, bytearray, tuple)):
            return [(key, i) for i in range(n)]
        first = int(key.item()) if hasattr(key, "item") else int(key)
        return [first + i for i in range(n)]

    def _degrade(self, x, params, hz):
        if self.snr is None:
            return degrade(x, params["q"], self.mode, params["seed"], hz, self.resample)
        y, record = degrade(x, None, self.mode, params["seed"], hz, self.resample,
                            snr=params["snr"], return_record=True)
        params["q"] = record["q"]
        return y

    def __call__(self, samples, sample_rate=None, key=None, return_params=False, *,
                 batch=None):
        hz = self.sample_rate if sample_rate is None else sample_rate
        array, device = _array_of(samples, "samples")
        shape = _np.shape(array)
        batched = self.batch if batch is None else batch
        if batched is None:
            batched = len(shape) == 3
        if batched:
            array = _np.asarray(array)
            if array.ndim not in (2, 3):
                raise ValueError("a batch must be 2-D (items, frames) or 3-D (items, channels, "
                                 f"frames); got shape {array.shape}")
            n = array.shape[0]
            _talverno.check_signal(array[0] if n else array.reshape(-1)[:0], hz, self.resample)
            params = [self.draw(k) for k in self._item_keys(key, n)]
            out = _np.empty(array.shape, dtype=array.dtype)
            for i, item in enumerate(params):
                out[i] = self._degrade(array[i], item, hz) if item["apply"] else array[i]
            y = _tensor_of(out, device)
        else:
            if key is None:
                key = self._next_key()
            params = self.draw(key)
            _talverno.check_signal(array, hz, self.resample)
            if not params["apply"]:
                y = samples.detach() if device is not None and samples.requires_grad else samples
            else:
                y = _tensor_of(self._degrade(array, params, hz), device)
        self.parameters = params
        return (y, params) if return_params else y

    def __repr__(self):
        target = f"q={self.q!r}" if self.q is not None else f"snr={self.snr!r}"
        return (f"talverno.Degrade({target}, mode={self.mode!r}, p={self.p!r}, "
                f"sample_rate={self.sample_rate}, resample={self.resample}, seed={self.seed})")


class ProcessFileError(RuntimeError):
    """process_file failed: the run did not complete, and no output file was written.

    Raised by process_file with errors='raise' (the default) when the program's run of the file
    fails: an input that cannot be opened or read, a rate other than 48000 Hz without
    resample=True, an output that cannot be written, a Q out of range. The message is the input
    and the failure text the program prints; .record is the run's record (a dict, as process_file
    returns it) with that text in its status. With errors='return' the record is returned
    instead, as a batch row reports a failed row.

    It pickles (to and from multiprocessing, concurrent.futures and Dask workers) as its record,
    and two are equal when their records are: pickle.loads(pickle.dumps(e)) == e.
    """

    def __init__(self, record):
        super().__init__(f"{record['input']}: {record['status']}")
        self.record = record

    def __reduce__(self):
        return (type(self), (self.record,))

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.args == other.args and self.record == other.record

    def __hash__(self):
        return hash(self.args)


def _q_text(q, name="q"):
    """Q (or the SNR, name "snr") as the text a manifest or the command line would give."""
    if isinstance(q, str):
        return q.strip()
    if isinstance(q, (bool, _np.bool_)) or not isinstance(q, (int, float, _np.integer,
                                                                _np.floating)):
        what = "Q in dB" if name == "q" else "dB"
        raise TypeError(f"{name} must be a real number ({what}) or its text, not "
                        f"{type(q).__name__}")
    if isinstance(q, (int, _np.integer)):
        return str(int(q))
    value = float(q)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"{name} = {value!r}: {'Q' if name == 'q' else 'SNR'} out of range")
    return repr(value)


def process_file(input, output, q=None, mode="M", seed=0, *, snr=None, input_level=None,
                 level=None, sample_rate=None, rate=None, resample=False, format=None, threads=1,
                 errors="raise", measure=False, _row=0):
    """The program's run of one file: input degraded into output, as a batch row is run.

    The same output bytes as `talverno [options] input output q mode` (and as the same row of
    `talverno --batch`), written under a partial name beside output and renamed over it only
    when complete, so output is never half written. Returns the run's record: the same fields
    and values as the line `--report` writes for it (input, output, input_format,
    input_encoding, rate, channels, frames, q, mode, seed, resampled, snr_db, wall_seconds,
    status, and with targets snr_target_db, the levels and gains). The measurements of the
    complete run (snr_db, the input's and output's active speech levels) are made only with
    measure=True, as the batch run makes them only for --report: they take about as long as
    the run itself. The interpreter lock is released while it runs.

    Parameters
    ----------
    input, output : str or os.PathLike
        Files as the program takes them (any format it reads; a headerless input holds 16-bit
        samples). The output's format follows its extension, or `format`.
    q : float or str
        Q in dB; a str is read as a manifest's text ("7.5"), a number as its shortest decimal.
        Give q or snr, not both (TypeError); mode 'R' needs neither.
    mode : {'M', 'N', 'S', 'R'}, default 'M'
    seed : int, default 0
        Channel 0's seed (see channel_seed).
    snr : float or str, optional
        The program's --snr in place of q (a manifest's snr column): the Q is searched for this
        measured SNR; the record's q is the Q found and snr_db the SNR measured.
    input_level, level : float, optional
        The program's --input-level and --level, in dBov (-100 ... 0).
    sample_rate : int, default 48000
        The rate of a headerless input (the program's --rate; rate= is its alias); files with a
        header give their own.
    resample : bool, default False
        The program's --resample.
    format : str, optional
        The program's --format (wav, flac, raw, ...).
    threads : int, default 1
        The program's --threads.
    errors : {'raise', 'return'}, default 'raise'
        A run that fails (a missing input, a rate without resample, ...): ProcessFileError with
        the record in .record, or 'return' the record with the failure text in its status, as a
        batch row reports it.
    measure : bool, default False
        Measure the output's SNR and the input's and output's levels for the record, as the
        batch's --report does; without it those fields are None (with snr=, level= or
        input_level= the searches measure what they need, and the record has the Q and gains
        found either way).

    Returns
    -------
    dict
        The record; status "ok" after a complete run.

    Raises
    ------
    ProcessFileError
        The run failed and errors='raise'.
    TypeError, ValueError
        Arguments of the wrong type or out of range (Q's text, mode, seed, rate, format,
        errors), before any file is touched.
    """
    if q is None and snr is None and _mode_letter(mode) != "R":
        raise TypeError("process_file() needs q=, Q in dB (or snr=, a target SNR in dB)")
    _q_or_snr("process_file", q, snr, mode)
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    hz = _rate("process_file", sample_rate, rate, default=48000)
    line = _talverno.process_file(os.fspath(input), os.fspath(output),
                                  "" if q is None else _q_text(q), mode, seed, hz,
                                  bool(resample), "" if format is None else str(format),
                                  threads, int(_row), "" if snr is None else _q_text(snr, "snr"),
                                  input_level, level, bool(measure))
    record = json.loads(line)
    if record["status"] != "ok" and errors == "raise":
        raise ProcessFileError(record)
    return record


for _obj in (Degrade, ProcessFileError, Stream):
    _obj.__module__ = __name__
del _obj

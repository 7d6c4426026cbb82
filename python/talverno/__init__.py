"""Speech degraded with speech-shaped modulated noise at a level Q, on NumPy arrays.

    y = talverno.degrade(x, q, mode="M", seed=0)      # one call for a whole signal
    s = talverno.Stream(q, mode="M", seed=0)          # or block by block
    y = s.process(block)
    talverno.measured_snr(x, y, mode="M")             # the SNR of the result in dB

x is 1-D (frames,) for one channel or 2-D (channels, frames) for several; channel c gets
the noise of seed + c. dtype int16 holds 16-bit samples, and the result is bit for bit what
the talverno program writes for them; float32 and float64 have full scale 1.0 and are
processed unrounded. The sampling rate is 48000 Hz. Every result is a new array.

The processing releases the interpreter lock, so threads degrade arrays in parallel, and any
number of Stream objects work independently. See help(talverno.degrade) for the details.
"""
from talverno._talverno import Stream, __version__, degrade, measured_snr

Stream.__module__ = __name__
degrade.__module__ = __name__
measured_snr.__module__ = __name__

__all__ = ["Stream", "degrade", "measured_snr", "__version__"]

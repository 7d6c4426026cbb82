"""A NaN or infinity in a float array is taken as 0: the damage is that one sample."""
import numpy as np
import pytest

import talverno


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rate, resample", [(48000, False), (16000, True)])
def test_a_non_finite_value_damages_one_sample(dtype, rate, resample):
    rng = np.random.default_rng(4)
    clean = (rng.standard_normal((2, 24000)) * 0.1).astype(dtype)
    damaged = clean.copy()
    for c, at, v in [(0, 10, np.nan), (1, 500, np.inf), (0, 23999, -np.inf)]:
        damaged[c, at] = v
        clean[c, at] = 0
    kwargs = dict(rate=rate, resample=resample)
    want = talverno.degrade(clean, 20.0, "M", seed=3, **kwargs)
    got = talverno.degrade(damaged, 20.0, "M", seed=3, **kwargs)
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, want)

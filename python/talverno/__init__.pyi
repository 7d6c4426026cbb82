from typing import Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Mode = Literal["M", "N", "S", "m", "n", "s"]
_Samples = np.int16 | np.float32 | np.float64

@overload
def degrade(
    x: npt.NDArray[np.int16],
    q: float,
    mode: _Mode = "M",
    seed: int = 0,
    rate: int = 48000,
    resample: bool = False,
) -> npt.NDArray[np.int16]: ...
@overload
def degrade(
    x: npt.NDArray[np.float32],
    q: float,
    mode: _Mode = "M",
    seed: int = 0,
    rate: int = 48000,
    resample: bool = False,
) -> npt.NDArray[np.float32]: ...
@overload
def degrade(
    x: npt.NDArray[np.float64],
    q: float,
    mode: _Mode = "M",
    seed: int = 0,
    rate: int = 48000,
    resample: bool = False,
) -> npt.NDArray[np.float64]: ...
@overload
def degrade(
    x: npt.ArrayLike,
    q: float,
    mode: _Mode = "M",
    seed: int = 0,
    rate: int = 48000,
    resample: bool = False,
) -> npt.NDArray[_Samples]: ...
def measured_snr(x: npt.ArrayLike, y: npt.ArrayLike, mode: _Mode = "M") -> float | None: ...

class Stream:
    def __init__(self, q: float, mode: _Mode = "M", seed: int = 0, channels: int = 1) -> None: ...
    @overload
    def process(self, block: npt.NDArray[np.int16], /) -> npt.NDArray[np.int16]: ...
    @overload
    def process(self, block: npt.NDArray[np.float32], /) -> npt.NDArray[np.float32]: ...
    @overload
    def process(self, block: npt.NDArray[np.float64], /) -> npt.NDArray[np.float64]: ...
    @overload
    def process(self, block: npt.ArrayLike, /) -> npt.NDArray[_Samples]: ...
    @property
    def q(self) -> float: ...
    @property
    def mode(self) -> str: ...
    @property
    def seed(self) -> int: ...
    @property
    def channels(self) -> int: ...

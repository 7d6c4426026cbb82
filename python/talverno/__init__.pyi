import os
from typing import Any, Literal, TypeVar, overload

import numpy as np
import numpy.typing as npt

__version__: str
MAX_THREADS: int

_Mode = Literal["M", "N", "S", "m", "n", "s"]
_AnyMode = Literal["M", "N", "S", "R", "m", "n", "s", "r"]
_Targets = _Real | npt.ArrayLike | None
_Samples = np.int16 | np.float32 | np.float64
# NumPy scalars count: a seed from a pandas row is numpy.int64, a Q may be numpy.float32.
_Int = int | np.integer[Any]
_Real = float | int | np.floating[Any] | np.integer[Any]
_Key = int | np.integer[Any] | str | bytes | tuple[Any, ...]
_S = TypeVar("_S", np.int16, np.float32, np.float64)
_T = TypeVar("_T")

@overload
def degrade(
    x: npt.NDArray[_S],
    q: _Real | None = None,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    *,
    snr: _Real | None = None,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
    rate: _Int | None = None,
) -> npt.NDArray[_S]: ...
@overload
def degrade(
    x: npt.NDArray[_S],
    q: _Real | None = None,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    *,
    snr: _Real | None = None,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
    rate: _Int | None = None,
) -> tuple[npt.NDArray[_S], dict[str, Any]]: ...
@overload
def degrade(
    x: npt.ArrayLike,
    q: _Real | None = None,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    *,
    snr: _Real | None = None,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: bool = False,
    rate: _Int | None = None,
) -> npt.NDArray[_Samples] | tuple[npt.NDArray[_Samples], dict[str, Any]]: ...
def measured_snr(
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    mode: _AnyMode = "M",
    sample_rate: _Int | None = None,
    encoding: str | None = None,
    *,
    rate: _Int | None = None,
) -> float | None: ...
def active_level(
    x: npt.ArrayLike,
    sample_rate: _Int | None = None,
    channel: _Int | None = None,
    *,
    rate: _Int | None = None,
) -> tuple[float, float] | None: ...
def channel_seed(seed: _Int, channel: _Int) -> int: ...
@overload
def degrade_batch(
    x: npt.NDArray[_S],
    q: _Real | npt.ArrayLike | None = None,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    return_records: Literal[False] = False,
    *,
    snr: _Targets = None,
    input_level: _Targets = None,
    level: _Targets = None,
    rate: _Int | None = None,
) -> npt.NDArray[_S]: ...
@overload
def degrade_batch(
    x: npt.NDArray[_S],
    q: _Real | npt.ArrayLike | None = None,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    return_records: Literal[True] = ...,
    *,
    snr: _Targets = None,
    input_level: _Targets = None,
    level: _Targets = None,
    rate: _Int | None = None,
) -> tuple[npt.NDArray[_S], list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: npt.ArrayLike,
    q: _Real | npt.ArrayLike | None = None,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    sample_rate: _Int | None = None,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    return_records: bool = False,
    *,
    snr: _Targets = None,
    input_level: _Targets = None,
    level: _Targets = None,
    rate: _Int | None = None,
) -> npt.NDArray[_Samples] | tuple[npt.NDArray[_Samples], list[dict[str, Any]]]: ...
@overload
def quantize(y: npt.ArrayLike, bits: Literal[16] = 16) -> npt.NDArray[np.int16]: ...
@overload
def quantize(y: npt.ArrayLike, bits: Literal[8]) -> npt.NDArray[np.int8]: ...
@overload
def quantize(y: npt.ArrayLike, bits: Literal[24, 32]) -> npt.NDArray[np.int32]: ...
def process_file(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    q: _Real | str | None = None,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    *,
    snr: _Real | str | None = None,
    input_level: _Real | None = None,
    level: _Real | None = None,
    sample_rate: _Int | None = None,
    rate: _Int | None = None,
    resample: bool = False,
    format: str | None = None,
    threads: _Int = 1,
    errors: Literal["raise", "return"] = "raise",
    _row: int = 0,
) -> dict[str, Any]: ...

class ProcessFileError(RuntimeError):
    record: dict[str, Any]
    def __init__(self, record: dict[str, Any]) -> None: ...

class Stream:
    def __init__(
        self,
        q: _Real,
        mode: _Mode = "M",
        seed: _Int = 0,
        channels: _Int = 1,
        threads: _Int = 1,
        sample_rate: _Int | None = None,
        *,
        rate: _Int | None = None,
    ) -> None: ...
    @overload
    def process(self, block: npt.NDArray[_S], /) -> npt.NDArray[_S]: ...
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
    @property
    def threads(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...

class Degrade:
    q: tuple[float, float] | None
    snr: tuple[float, float] | None
    mode: str
    p: float
    sample_rate: int
    resample: bool
    seed: int
    def __init__(
        self,
        q: tuple[_Real, _Real] | None = None,
        mode: _Mode = "M",
        p: _Real = 1.0,
        sample_rate: _Int | None = None,
        resample: bool = False,
        seed: _Int = 0,
        *,
        snr: tuple[_Real, _Real] | None = None,
        rate: _Int | None = None,
    ) -> None: ...
    def draw(self, key: _Key) -> dict[str, Any]: ...
    @overload
    def __call__(self, x: _T, key: _Key, return_params: Literal[False] = False) -> _T: ...
    @overload
    def __call__(
        self, x: _T, key: _Key, return_params: Literal[True]
    ) -> tuple[_T, dict[str, Any]]: ...

import os
from typing import Any, Literal, Protocol, TypeVar, overload

import numpy as np
import numpy.typing as npt

__version__: str
MAX_THREADS: int

_Mode = Literal["M", "N", "S", "m", "n", "s"]
_NoiseMode = Literal["M", "N", "m", "n"]
_Ref = Literal["R", "r"]
_AnyMode = Literal["M", "N", "S", "R", "m", "n", "s", "r"]
# NumPy scalars count: a seed from a pandas row is numpy.int64, a Q may be numpy.float32.
_Int = int | np.integer[Any]
_Real = float | int | np.floating[Any] | np.integer[Any]
_Targets = _Real | npt.ArrayLike | None

class _Tensor(Protocol):
    """A torch.Tensor, without importing torch."""
    @property
    def dtype(self) -> Any: ...
    @property
    def device(self) -> Any: ...
    def detach(self) -> Any: ...
    def numel(self) -> int: ...

_Key = int | np.integer[Any] | str | bytes | tuple[Any, ...] | _Tensor
_Keys = list[Any] | npt.NDArray[np.integer[Any]]
_Samples = np.int16 | np.float32 | np.float64
# The samples the functions take, and give back in kind: arrays of the three dtypes, tensors.
_X = TypeVar("_X", npt.NDArray[np.int16], npt.NDArray[np.float32], npt.NDArray[np.float64],
             _Tensor)
# A batch: an array or tensor of items, or a list of items of any lengths.
_B = TypeVar("_B", npt.NDArray[np.int16], npt.NDArray[np.float32], npt.NDArray[np.float64],
             _Tensor, list[npt.NDArray[np.int16]], list[npt.NDArray[np.float32]],
             list[npt.NDArray[np.float64]], list[_Tensor])
_S = TypeVar("_S", np.int16, np.float32, np.float64)

@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode,
    seed: _Int,
    sample_rate: _Int,
    resample: bool = False,
    threads: _Int = 1,
    *,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: _Real,
    mode: _AnyMode,
    seed: _Int,
    sample_rate: _Int,
    resample: bool = False,
    threads: _Int = 1,
    *,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    snr: _Real,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    snr: _Real,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    snr: _Real,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    snr: _Real,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int = 0,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int = 0,
    resample: bool = False,
    threads: _Int = 1,
    sample_rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int = 0,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[False] = False,
) -> _X: ...
@overload
def degrade(
    x: _X,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int = 0,
    resample: bool = False,
    threads: _Int = 1,
    rate: _Int,
    input_level: _Real | None = None,
    level: _Real | None = None,
    return_record: Literal[True],
) -> tuple[_X, dict[str, Any]]: ...
def measured_snr(
    x: npt.ArrayLike | _Tensor,
    y: npt.ArrayLike | _Tensor,
    mode: _AnyMode = "M",
    sample_rate: _Int | None = None,
    encoding: str | None = None,
    *,
    rate: _Int | None = None,
) -> float | None: ...
@overload
def active_level(
    x: npt.ArrayLike | _Tensor,
    sample_rate: _Int,
    channel: _Int | None = None,
) -> tuple[float, float] | None: ...
@overload
def active_level(
    x: npt.ArrayLike | _Tensor,
    *,
    channel: _Int | None = None,
    rate: _Int,
) -> tuple[float, float] | None: ...
def channel_seed(seed: _Int, channel: _Int) -> int: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode,
    seed: _Int | npt.ArrayLike,
    sample_rate: _Int,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    *,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: _Real | npt.ArrayLike,
    mode: _AnyMode,
    seed: _Int | npt.ArrayLike,
    sample_rate: _Int,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    *,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    snr: _Real | npt.ArrayLike,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    snr: _Real | npt.ArrayLike,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    snr: _Real | npt.ArrayLike,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    mode: _NoiseMode = "M",
    seed: _Int | npt.ArrayLike = 0,
    *,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    snr: _Real | npt.ArrayLike,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int | npt.ArrayLike = 0,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int | npt.ArrayLike = 0,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    sample_rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int | npt.ArrayLike = 0,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[False] = False,
) -> _B: ...
@overload
def degrade_batch(
    x: _B,
    q: None = None,
    *,
    mode: _Ref,
    seed: _Int | npt.ArrayLike = 0,
    resample: bool = False,
    threads: _Int = 1,
    workers: _Int = 1,
    rate: _Int,
    input_level: _Targets = None,
    level: _Targets = None,
    return_records: Literal[True],
) -> tuple[_B, list[dict[str, Any]]]: ...
@overload
def quantize(
    y: npt.NDArray[np.floating[Any]], bits: Literal[16] = 16
) -> npt.NDArray[np.int16]: ...
@overload
def quantize(y: npt.NDArray[np.floating[Any]], bits: Literal[8]) -> npt.NDArray[np.int8]: ...
@overload
def quantize(
    y: npt.NDArray[np.floating[Any]], bits: Literal[24, 32]
) -> npt.NDArray[np.int32]: ...
@overload
def quantize(y: _Tensor, bits: Literal[8, 16, 24, 32] = 16) -> _Tensor: ...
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
    measure: bool = False,
    _row: int = 0,
) -> dict[str, Any]: ...

class ProcessFileError(RuntimeError):
    record: dict[str, Any]
    def __init__(self, record: dict[str, Any]) -> None: ...

class Stream:
    @overload
    def __init__(
        self,
        q: _Real,
        mode: _Mode,
        seed: _Int,
        channels: _Int,
        threads: _Int,
        sample_rate: _Int,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: _Real,
        mode: _Mode = "M",
        seed: _Int = 0,
        channels: _Int = 1,
        threads: _Int = 1,
        *,
        sample_rate: _Int,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: _Real,
        mode: _Mode = "M",
        seed: _Int = 0,
        channels: _Int = 1,
        threads: _Int = 1,
        *,
        rate: _Int,
    ) -> None: ...
    def process(self, block: _X, /) -> _X: ...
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
    batch: bool | None
    sequence: tuple[int, ...] | None
    parameters: dict[str, Any] | list[dict[str, Any]] | None
    @overload
    def __init__(
        self,
        q: tuple[_Real, _Real],
        mode: _Mode = "M",
        p: _Real = 1.0,
        *,
        sample_rate: _Int,
        resample: bool = False,
        seed: _Int = 0,
        batch: bool | None = None,
        sequence: _Int | np.random.SeedSequence | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: tuple[_Real, _Real],
        mode: _Mode = "M",
        p: _Real = 1.0,
        *,
        rate: _Int,
        resample: bool = False,
        seed: _Int = 0,
        batch: bool | None = None,
        sequence: _Int | np.random.SeedSequence | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: None = None,
        mode: _NoiseMode = "M",
        p: _Real = 1.0,
        *,
        sample_rate: _Int,
        resample: bool = False,
        seed: _Int = 0,
        snr: tuple[_Real, _Real],
        batch: bool | None = None,
        sequence: _Int | np.random.SeedSequence | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: None = None,
        mode: _NoiseMode = "M",
        p: _Real = 1.0,
        *,
        rate: _Int,
        resample: bool = False,
        seed: _Int = 0,
        snr: tuple[_Real, _Real],
        batch: bool | None = None,
        sequence: _Int | np.random.SeedSequence | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        q: tuple[_Real, _Real],
        mode: _Mode,
        p: _Real,
        sample_rate: _Int,
        resample: bool = False,
        seed: _Int = 0,
        *,
        batch: bool | None = None,
        sequence: _Int | np.random.SeedSequence | None = None,
    ) -> None: ...
    def draw(self, key: _Key) -> dict[str, Any]: ...
    @overload
    def __call__(
        self,
        samples: _X,
        sample_rate: _Int | None = None,
        key: _Key | _Keys | None = None,
        return_params: Literal[False] = False,
        *,
        batch: bool | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self,
        samples: _X,
        sample_rate: _Int | None = None,
        key: _Key | _Keys | None = None,
        *,
        return_params: Literal[True],
        batch: bool | None = None,
    ) -> tuple[_X, dict[str, Any] | list[dict[str, Any]]]: ...

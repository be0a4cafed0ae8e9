"""Argument checks that Collection and ShardedCollection share, so that both refuse the same
input with the same message, and defaults that tell whether a value was passed."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

# The engine refuses components beyond this magnitude (and NaN, infinities).
MAX_ABS_COMPONENT = 1e16


class DefaultInt(int):
    """A default value that was not passed: it prints as the plain number in help()."""


class DefaultStr(str):
    """A default value that was not passed: it prints as the plain string in help()."""


def given(value: object) -> bool:
    """Whether `value` was passed by the caller rather than left at its default."""
    return not isinstance(value, (DefaultInt, DefaultStr))


def positive_int(value: object, op: str, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{op}: {name} must be a positive int, not {value!r}")
    return int(value)


def check_jobs(n_jobs: object, op: str) -> None:
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, (int, np.integer)):
        raise TypeError(f"{op}: n_jobs must be an int, not {type(n_jobs).__name__}")


def str_ids(ids: object, op: str, what: str = "ids") -> list[str]:
    """`ids` as a list of str; a single str (or bytes) is a TypeError, not a list of letters."""
    if isinstance(ids, (str, bytes, bytearray)):
        raise TypeError(
            f"{op}: {what} must be a collection of str, not a single {type(ids).__name__}; "
            f"write [{ids!r}] for one id"
        )
    if isinstance(ids, np.ndarray):
        ids = ids.tolist()
    try:
        out = list(ids)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(
            f"{op}: {what} must be a collection of str, not {type(ids).__name__}"
        ) from None
    for position, external_id in enumerate(out):
        if not isinstance(external_id, str):
            raise TypeError(
                f"{op}: {what} must be str; item {position} is a {type(external_id).__name__}"
            )
    return out


def check_unique(ids: list[str], op: str) -> None:
    if len(set(ids)) != len(ids):
        seen: set[str] = set()
        for external_id in ids:
            if external_id in seen:
                raise ValueError(f"{op}: id {external_id!r} is given twice")
            seen.add(external_id)


def refuse_present(ids: Sequence[str], found: Sequence[bool], where: object) -> None:
    """The ValueError of an add() whose ids are already in the collection at `where`."""
    present = [external_id for external_id, hit in zip(ids, found) if hit]
    if present:
        shown = ", ".join(map(repr, present[:5])) + (", ..." if len(present) > 5 else "")
        raise ValueError(
            f"add: {len(present)} of these ids are already in the collection at '{where}' "
            f"({shown}); use upsert() to replace their rows"
        )


def float32_rows(op: str, ids: list[str], vectors: npt.ArrayLike, dim: int | None) -> np.ndarray:
    """`vectors` as float32 rows, one per id, of `dim` columns (any number when None); NaN,
    infinities and components beyond MAX_ABS_COMPONENT are refused with the row and its id."""
    with np.errstate(over="ignore"):  # values beyond float32 become inf and are refused below
        rows = np.asarray(vectors, dtype=np.float32)
    if rows.ndim != 2:
        raise ValueError(f"{op}: vectors must have shape (n, dim), not {rows.shape}")
    if rows.shape[0] != len(ids):
        raise ValueError(f"{op}: {len(ids)} ids for {rows.shape[0]} rows")
    if dim is not None and rows.shape[1] != dim:
        raise ValueError(f"{op}: rows have {rows.shape[1]} columns; dim is {dim}")
    if rows.shape[1] == 0:
        raise ValueError(f"{op}: rows have no columns")
    bad = np.flatnonzero(~(np.abs(rows) <= MAX_ABS_COMPONENT).all(axis=1))
    if bad.size:
        raise ValueError(
            f"{op}: row {bad[0]} (id {ids[bad[0]]!r}) holds NaN, an infinity or a value "
            f"beyond ±{MAX_ABS_COMPONENT:g}"
        )
    return rows


def unit_rows(rows: np.ndarray, op: str, ids: list[str] | None) -> np.ndarray:
    """The rows scaled to unit length (norms taken in float64); a zero row is a ValueError."""
    wide = rows.astype(np.float64)
    norms = np.sqrt(np.einsum("ij,ij->i", wide, wide))
    zero = np.flatnonzero(norms == 0)
    if zero.size:
        which = f"row {zero[0]}" if ids is None else f"row {zero[0]} (id {ids[zero[0]]!r})"
        raise ValueError(f"{op}: {which} is a zero vector, which has no direction for cosine")
    return (wide / norms[:, None]).astype(np.float32)

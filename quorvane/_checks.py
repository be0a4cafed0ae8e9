"""Argument checks that Collection and ShardedCollection share, so that both refuse the same
input with the same message: a value of the wrong type is a TypeError, a value out of range a
ValueError."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

# The engine refuses components beyond this magnitude (and NaN, infinities).
MAX_ABS_COMPONENT = 1e16

_INT32_MAX = 2**31 - 1
# The largest value the engine's types hold, by parameter name: the index file records dim in
# 32 bits; a node's degree is 16-bit and its level-0 list holds 2 * M ids; beams and k are
# signed 32-bit. A larger value would be wrapped on its way to the engine, not refused.
UPPER_BOUNDS = {
    "dim": 2**32 - 1,
    "M": 32767,
    "ef_construction": _INT32_MAX,
    "ef_search": _INT32_MAX,
    "k": _INT32_MAX,
    "ef": _INT32_MAX,
}


def require_int(value: object, op: str, name: str) -> int:
    """`value` as an int; any other type (bool and float included) is a TypeError."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{op}: {name} must be an int, not {type(value).__name__}")
    return int(value)


def positive_int(value: object, op: str, name: str) -> int:
    """`value` as an int from 1 to the bound UPPER_BOUNDS gives `name` (if any)."""
    value = require_int(value, op, name)
    if value < 1:
        raise ValueError(f"{op}: {name} must be a positive int, not {value!r}")
    upper = UPPER_BOUNDS.get(name)
    if upper is not None and value > upper:
        raise ValueError(f"{op}: {name} must be at most {upper}, not {value!r}")
    return int(value)


def seed_int(value: object, op: str) -> int:
    """`value` as a seed: the engine keeps 64 unsigned bits."""
    value = require_int(value, op, "seed")
    if not 0 <= value < 2**64:
        raise ValueError(f"{op}: seed must be an int from 0 to 2**64 - 1, not {value!r}")
    return value


MERGE_POLICIES = ("auto", "manual")


def check_merge(merge: object, op: str) -> str:
    """`merge` as a merge policy: "auto" or "manual"."""
    if not isinstance(merge, str):
        raise TypeError(f"{op}: merge must be a str, not {type(merge).__name__}")
    if merge not in MERGE_POLICIES:
        raise ValueError(f"{op}: merge must be one of {MERGE_POLICIES}, not {merge!r}")
    return merge


def check_jobs(n_jobs: object, op: str) -> None:
    require_int(n_jobs, op, "n_jobs")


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
        out: list[Any] = list(ids)  # type: ignore[call-overload]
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


def refuse_present(ids: Sequence[str], found: Iterable[bool], where: object) -> None:
    """The ValueError of an add() whose ids are already in the collection at `where`."""
    present = [external_id for external_id, hit in zip(ids, found) if hit]
    if present:
        shown = ", ".join(map(repr, present[:5])) + (", ..." if len(present) > 5 else "")
        raise ValueError(
            f"add: {len(present)} of these ids are already in the collection at '{where}' "
            f"({shown}); use upsert() to replace their rows"
        )


def float32_array(values: npt.ArrayLike) -> np.ndarray:
    """`values` as a float32 array; values beyond float32 become infinities (which
    refuse_unbounded refuses), without a warning."""
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float32)


def refuse_unbounded(rows: np.ndarray, op: str, ids: list[str] | None) -> None:
    """A ValueError naming the first of the 2-D `rows` that holds NaN, an infinity or a
    component beyond MAX_ABS_COMPONENT (with its id when `ids` are given)."""
    bad = np.flatnonzero(~(np.abs(rows) <= MAX_ABS_COMPONENT).all(axis=1))
    if bad.size:
        raise ValueError(
            f"{op}: {_row_name(bad[0], ids)} holds NaN, an infinity or a value "
            f"beyond ±{MAX_ABS_COMPONENT:g}"
        )


def float32_rows(op: str, ids: list[str], vectors: npt.ArrayLike, dim: int | None) -> np.ndarray:
    """`vectors` as float32 rows, one per id, of `dim` columns (any number when None); NaN,
    infinities and components beyond MAX_ABS_COMPONENT are refused with the row and its id."""
    rows = float32_array(vectors)
    if rows.ndim != 2:
        raise ValueError(f"{op}: vectors must have shape (n, dim), not {rows.shape}")
    if rows.shape[0] != len(ids):
        raise ValueError(f"{op}: {len(ids)} ids for {rows.shape[0]} rows")
    if dim is not None and rows.shape[1] != dim:
        raise ValueError(f"{op}: rows have {rows.shape[1]} columns; dim is {dim}")
    if rows.shape[1] == 0:
        raise ValueError(f"{op}: rows have no columns")
    refuse_unbounded(rows, op, ids)
    return rows


def refuse_zero_rows(rows: np.ndarray, op: str, ids: list[str] | None) -> None:
    """A ValueError naming the first of the 2-D `rows` that is all zeros: under "cosine" it has
    no direction. (The engine scales the other rows to unit length itself.)"""
    zero = np.flatnonzero(~rows.any(axis=1))
    if zero.size:
        raise ValueError(
            f"{op}: {_row_name(zero[0], ids)} is a zero vector, which has no direction for cosine"
        )


def _row_name(index: int, ids: list[str] | None) -> str:
    return f"row {index}" if ids is None else f"row {index} (id {ids[index]!r})"

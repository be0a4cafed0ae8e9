"""The code that runs in Ray's worker processes: a reader actor per shard replica, and a task per
shard write.

Both open the shard with the ordinary `Collection`, so a shard is read and written exactly as a
collection on its own: readers map the files and take no lock, writers take the shard's lock file.
Neither keeps anything that the files do not hold, which is what lets Ray restart a reader from
nothing. Failures inside a call come back as values, `(False, exception)`, so that the caller can
raise the collection's own exception rather than Ray's wrapper of it; only a lost process reaches
the caller as a Ray error. A shard that is missing or opens with other parameters than it was built
with is such a failure too, never a reader that dies as it starts (and that Ray restarts again and
again).
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any, cast

import numpy as np

from ..collection import Collection, Metric
from ._layout import require_shard


def open_shard(path: str, dim: int, metric: str, params: dict[str, Any]) -> Collection:
    """The shard at `path`; FileNotFoundError when it is gone, ValueError when `params` differ
    from the ones it records."""
    require_shard(Path(path))
    return Collection(path, dim=dim, metric=cast(Metric, metric), **params)


def outcome(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[bool, Any]:
    """`(True, fn(...))`, or `(False, exception)` when `fn` raised."""
    try:
        return True, fn(*args, **kwargs)
    except Exception as e:  # handed back to the caller, who raises it
        return False, e


def _search(col: Collection, queries: np.ndarray, k: int, ef: int | None,
            allowed: list[str] | None, n_jobs: int,
            where: dict[str, Any] | None = None) -> tuple[np.ndarray, np.ndarray]:
    res = col.search(queries, k, ef=ef, filter=allowed, n_jobs=n_jobs, where=where)
    return res.ids, res.distances


def _contains(col: Collection, ids: list[str]) -> np.ndarray:
    return np.fromiter((i in col for i in ids), dtype=bool, count=len(ids))


def _get(col: Collection, ids: list[str], with_metadata: bool = False) -> tuple[Any, ...]:
    """Which of `ids` the shard holds, and their rows (the caller names the first missing id);
    with `with_metadata`, their metadata too, from the same state as the rows."""
    found = _contains(col, ids)
    present = [i for i, f in zip(ids, found) if f]
    if not with_metadata:
        rows = col.get(present) if present else np.empty((0, col.dim or 0), dtype=np.float32)
        return found, rows
    rows, metadata = col.get(present, include=["metadata"])
    return found, rows, metadata


READS: dict[str, Callable[..., Any]] = {
    "search": _search,
    "contains": _contains,
    "get": _get,
    "len": len,
    "stats": lambda col: col.stats(),
    "needs_compaction": lambda col: col.needs_compaction,
}


class ShardReader:
    """One replica of one shard, opened read-only from the shard's directory at its first call.

    It sees every write, by any process, as any open `Collection` does: the engine behind it
    notices a segment file that a write replaced at its next read and maps the new one, and
    deletions show at once through the shared mapping. So a reader never needs telling.

    As a Ray actor it answers one call at a time; in the caller's own process (a sharded
    collection opened with readers="local") any number of threads may call it.
    """

    def __init__(self, path: str, dim: int, metric: str, params: dict[str, Any]):
        self._shard = (path, dim, metric, params)
        self._collection: Collection | None = None
        self._opening = threading.Lock()

    def read(self, op: str, *args: Any) -> tuple[bool, Any]:
        return outcome(self._read, op, args)

    def _read(self, op: str, args: tuple[Any, ...]) -> Any:
        col = self._collection
        if col is None:
            with self._opening:
                if self._collection is None:
                    self._collection = open_shard(*self._shard)
                col = self._collection
        else:
            require_shard(Path(self._shard[0]))
        return READS[op](col, *args)

    def close(self) -> None:
        with self._opening:
            col, self._collection = self._collection, None
        if col is not None:
            col.close()

    def pid(self) -> int:
        return os.getpid()


def _replace_all(col: Collection, ids: list[str], rows: np.ndarray,
                 metadata: list[Any] | None = None, **kwargs: Any) -> None:
    """The shard's part of a replace_all: its rows, or none (which `Collection.replace_all`
    refuses). The engine's destroy empties it at one step, under the shard's write lock, that a
    reader sees before or after and a killed writer leaves done or undone; the metadata goes
    after it, as a delete's does."""
    if ids:
        col.replace_all(ids, rows, metadata=metadata, **kwargs)
        return
    with col._writing() as engine:
        if engine is not None:
            cleared = col._store.begin_delete(None)
            engine.destroy()
            if cleared:
                col._store.settle(engine)


def _rows_write(op: str) -> Callable[..., Any]:
    """The shard's part of add or upsert: its rows with their metadata."""

    def write(col: Collection, ids: list[str], rows: np.ndarray, metadata: list[Any] | None = None,
              **kwargs: Any) -> None:
        getattr(col, op)(ids, rows, metadata=metadata, **kwargs)

    return write


WRITES: dict[str, Callable[..., Any]] = {
    "add": _rows_write("add"),
    "upsert": _rows_write("upsert"),
    "replace_all": _replace_all,

    "delete": Collection.delete,
    "compact": Collection.compact,
    "optimize": Collection.optimize,
}


def write_shard(path: str, dim: int, metric: str, params: dict[str, Any], op: str,
                args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[bool, Any]:
    """Runs one write of `WRITES` on one shard, under its lock."""

    def run() -> Any:
        with open_shard(path, dim, metric, params) as col:
            return WRITES[op](col, *args, **kwargs)

    return outcome(run)

"""The reference a collection is checked against: a dict of id -> stored row, the documented
outcome of every write on it, and brute-force distances.

Rows and queries come from small integer grids, so every sum in a distance is exact in float32
and ties are common. The stored row is the row as given under "l2", and under "cosine" the row
scaled to unit length (norm taken in float64, one rounding to float32), which is what get()
returns. The exact distance of a row to a query is `_quorvane.l2_sqr` under "l2" and, under
"cosine", half of `l2_sqr` between the unit query and the unit row (2 - 2 cos for unit rows),
both rounded to float32.

The checks of a handle (`check_handle`) and of one search (`check_search`) raise AssertionError
naming what differs. The tie rule of a search: the ids returned are distinct and alive, nearest
first, each with its exact distance; with an ef at least the number of alive rows, the returned
distances are exactly the k smallest exact distances (which of several tied ids is free).
"""

from __future__ import annotations

import fcntl
import itertools
import json
import os
import weakref
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import _quorvane
import where_reference

# Components beyond this magnitude are refused, in rows as in queries.
MAX_ABS_COMPONENT = 1e16
# The largest k or ef the engine takes (a signed 32-bit int).
MAX_INT32 = 2**31 - 1
# needs_compaction's ratio: the float 0.1 widened to double, as the engine compares it.
COMPACTION_RATIO = float(np.float32(0.1))
WRITES = ("add", "upsert", "replace_all", "delete", "compact", "optimize")


def unit(rows: np.ndarray) -> np.ndarray:
    # The norm summed in double in index order (cumsum adds sequentially, as the engine does),
    # each component divided by it in double and rounded once.
    wide = np.asarray(rows, dtype=np.float64)
    norms = np.sqrt(np.cumsum(wide * wide, axis=1)[:, -1])
    return (wide / norms[:, None]).astype(np.float32)


def has_zero_row(rows: np.ndarray) -> bool:
    return bool((np.abs(rows).sum(axis=1) == 0).any())


@dataclass
class Model:
    """What the collection must hold: `rows` maps each alive id to its stored float32 row, `docs`
    each alive id to its metadata (None: none)."""

    metric: str
    dim: int | None = None
    rows: dict[str, np.ndarray] = field(default_factory=dict)
    docs: dict[str, Any] = field(default_factory=dict)

    def copy(self) -> Model:
        return Model(self.metric, self.dim, dict(self.rows), dict(self.docs))

    def stored(self, vectors: np.ndarray) -> np.ndarray:
        vectors = np.asarray(vectors, dtype=np.float32)
        return unit(vectors) if self.metric == "cosine" else vectors

    def distance(self, query: np.ndarray, row: np.ndarray) -> np.float32:
        """The exact distance of a stored row to a query (the query as given)."""
        if self.metric == "cosine":
            q = unit(query[None, :])[0]
            return np.float32(_quorvane.l2_sqr(q, row)) * np.float32(0.5)
        if self.metric == "ip":
            dot = _quorvane.dot(np.asarray(query, dtype=np.float32), row)
            return np.float32(1.0) - np.float32(dot)
        return np.float32(_quorvane.l2_sqr(np.asarray(query, dtype=np.float32), row))

    def expect(self, op: str, ids: list[str] | None = None, vectors: np.ndarray | None = None,
               shards: int | None = None, metadata: list[Any] | None = None
               ) -> tuple[type[BaseException] | None, Model]:
        """The documented outcome of a write: (the exception it raises or None, the state after
        it). A write that raises leaves the state as it was. `shards` is the number of shards of a
        sharded collection (whose replace_all empties the shards it gives no rows, as one
        collection's empties it whole). `metadata`: one dict or None per row, or None."""
        ids = list(ids or [])
        if op in ("compact", "optimize"):
            return None, self
        if op == "delete":
            if any(i not in self.rows for i in ids):
                return KeyError, self
            after = self.copy()
            for i in ids:
                after.rows.pop(i, None)
                after.docs.pop(i, None)
            return None, after
        assert vectors is not None
        if len(set(ids)) != len(ids):
            return ValueError, self
        if op == "replace_all" and not ids:
            return ValueError, self
        if not ids:
            return None, self
        if self.metric == "cosine" and has_zero_row(vectors):
            return ValueError, self
        if op == "add" and any(i in self.rows for i in ids):
            return ValueError, self
        after = self.copy()
        after.dim = vectors.shape[1]
        if op == "replace_all":
            after.rows, after.docs = {}, {}
        for n, (i, row) in enumerate(zip(ids, self.stored(vectors))):
            after.rows[i] = row
            after.docs[i] = None if metadata is None else metadata[n]
        return None, after

    def search_error(self, queries: np.ndarray, k: int, ef: int | None,
                     metric: str) -> type | None:
        """The exception a search through a handle of `metric` must raise, or None. Before
        anything is recorded a handle's metric is the one it was given (l2 when none): another
        handle's choice is not on disk yet."""
        if k > MAX_INT32 or (ef is not None and ef > MAX_INT32):
            return ValueError
        if not (np.abs(queries) <= MAX_ABS_COMPONENT).all():
            return ValueError
        if metric == "cosine" and has_zero_row(queries):
            return ValueError
        return None


def needs_compaction(counts: dict[str, Any]) -> bool:
    """The documented rule: deleted rows, or rows of the delta, reach 10% of the alive rows; or
    every row is deleted (compact() then removes them)."""
    alive = counts["main"]["alive"] + counts["delta"]["alive"]
    deleted = counts["main"]["deleted"] + counts["delta"]["deleted"]
    if alive == 0:
        return deleted > 0
    return (deleted / alive >= COMPACTION_RATIO
            or counts["delta"]["alive"] / alive >= COMPACTION_RATIO)


def observe(handle: Any, pool: list[str]) -> dict[str, tuple[bytes, str]]:
    """The rows of the pool's ids that `handle` holds, as bytes, with their metadata as JSON (to
    compare with a model), read from one state."""
    alive = [i for i in pool if i in handle]
    if not alive:
        return {}
    rows, docs = handle.get(alive, include=["metadata"])
    return seen_rows(alive, rows, docs)


def seen_rows(ids: list[str], rows: Any, docs: list[Any]) -> dict[str, tuple[bytes, str]]:
    """Rows and metadata as `observe` gives them."""
    return {i: (np.asarray(rows[n], dtype=np.float32).tobytes(), _doc_text(docs[n]))
            for n, i in enumerate(ids)}


def _doc_text(doc: Any) -> str:
    if doc is not None:
        doc = {k: list(v) if isinstance(v, tuple) else v for k, v in doc.items()}
    return json.dumps(doc, sort_keys=True)


def model_bytes(model: Model) -> dict[str, tuple[bytes, str]]:
    return {i: (np.asarray(row, dtype=np.float32).tobytes(), _doc_text(model.docs.get(i)))
            for i, row in model.rows.items()}


# Clauses every handle is checked with after each step.
CHECKED_CLAUSES = ({"a": {"$gte": 0}}, {"tags": {"$contains": "x"}},
                   {"$or": [{"b": {"$ne": "y"}}, {"a": {"$in": [True]}}]})


# Per handle, CHECKED_CLAUSES prepared by its where() when first checked, and kept across every
# step after: their rows are brought up to date by each write since (of any handle or process).
PREPARED: weakref.WeakKeyDictionary[Any, list[Any]] = weakref.WeakKeyDictionary()


def check_where(handle: Any, model: Model, clause: dict[str, Any], who: str) -> None:
    """An exact search limited by `clause`, as given and (for a handle that prepares clauses)
    as the clause prepared at the handle's first check, returns exactly the alive rows Python's
    evaluation of the clause selects on the model's metadata."""
    want = {i for i in model.rows if where_reference.holds(model.docs.get(i), clause)}
    n = max(len(model.rows), 1)
    query = np.zeros(model.dim or 1, dtype=np.float32)
    query[0] = 1  # a zero query is refused under cosine
    ways: list[Any] = [clause]
    if hasattr(handle, "where"):
        if handle not in PREPARED:
            PREPARED[handle] = [handle.where(c) for c in CHECKED_CLAUSES]
        ways.append(PREPARED[handle][CHECKED_CLAUSES.index(clause)])
    for way in ways:
        found = handle.search(query, n, ef=n, where=way)
        got = {i for i in found.ids if i is not None}
        assert got == want, \
            (f"{who}: where {clause}{'' if way is clause else ' (prepared)'} selects "
             f"{sorted(got)}; the model {sorted(want)}")


def describe_difference(seen: dict[str, bytes], model: Model) -> str:
    want = model_bytes(model)
    missing = sorted(set(want) - set(seen))
    extra = sorted(set(seen) - set(want))
    changed = sorted(i for i in set(want) & set(seen) if want[i] != seen[i])
    return f"missing {missing}, unexpected {extra}, other rows {changed}"


def check_stats(stats: dict[str, Any], alive: int, who: str) -> None:
    for key in ("alive", "deleted", "bytes"):
        total = stats["main"][key] + stats["delta"][key]
        assert stats[key] == total, f"{who}: stats {key} {stats[key]} != main + delta {total}"
    assert stats["alive"] == alive, f"{who}: stats alive {stats['alive']}, model {alive}"


def check_handle(handle: Any, model: Model, pool: list[str], who: str,
                 shard_stats: bool = False, default_ef: int = 64) -> None:
    """len, `in`, get, stats, needs_compaction and an exact search of `handle` against the model.
    `shard_stats`: stats() is a sharded collection's (its "shards" hold each shard's)."""
    assert len(handle) == len(model.rows), f"{who}: len {len(handle)}, model {len(model.rows)}"
    seen = observe(handle, pool)
    assert seen == model_bytes(model), f"{who}: rows differ: {describe_difference(seen, model)}"
    absent = [i for i in pool if i not in model.rows]
    if absent:
        try:
            handle.get([absent[0]])
        except KeyError:
            pass
        else:
            raise AssertionError(f"{who}: get of absent id {absent[0]!r} did not raise KeyError")
    stats = handle.stats()
    per_shard = stats["shards"] if shard_stats else [stats]
    for n, shard in enumerate(per_shard):
        check_stats(shard, shard["alive"], f"{who} shard {n}")
    check_stats(stats, len(model.rows), who)
    want = any(needs_compaction(s) for s in per_shard)
    got = handle.needs_compaction
    assert got == want, f"{who}: needs_compaction {got}, its stats say {want}: {stats}"
    if model.dim is not None:  # recorded: every handle, however opened, takes it
        assert handle.dim == model.dim, f"{who}: dim {handle.dim}, model {model.dim}"
        assert handle.metric == model.metric, \
            f"{who}: metric {handle.metric!r}, recorded {model.metric!r}"
    if model.dim is not None:
        for clause in CHECKED_CLAUSES:
            check_where(handle, model, clause, who)
    if model.rows:
        query = next(iter(model.rows.values())) * (3 if model.metric == "l2" else 1)
        check_search(handle, model, query[None, :], k=len(model.rows) + 1,
                     ef=max(len(model.rows), 1), allowed=None, single=True, who=who,
                     default_ef=default_ef)


def check_search(handle: Any, model: Model, queries: np.ndarray, k: int, ef: int | None,
                 allowed: list[str] | None, single: bool, who: str,
                 default_ef: int = 64) -> str:
    """Runs one search and checks it; returns "refused" or "answered"."""
    error = model.search_error(queries, k, ef, handle.metric)
    args = (queries[0] if single else queries)
    try:
        result = handle.search(args, k, ef=ef, filter=allowed)
    except Exception as e:  # compared with the documented error below
        if error is not None and isinstance(e, error):
            return "refused"
        raise AssertionError(f"{who}: search(k={k}, ef={ef}, filter={allowed}) raised "
                             f"{type(e).__name__}: {e}; expected "
                             f"{error.__name__ if error else 'an answer'}") from e
    assert error is None, (f"{who}: search(k={k}, ef={ef}, queries max "
                           f"{np.abs(queries).max():g}) answered; expected {error.__name__}")
    ids, dists = result.ids, result.distances
    want_shape = (k,) if single else (len(queries), k)
    assert ids.shape == want_shape and dists.shape == want_shape, \
        f"{who}: result shapes {ids.shape}, {dists.shape}; expected {want_shape}"
    if single:
        ids, dists = ids[None, :], dists[None, :]
    candidates = model.rows if allowed is None else {
        i: model.rows[i] for i in set(allowed) if i in model.rows}
    n = min(k, len(candidates))
    effective_ef = default_ef if ef is None else ef
    for q, row_ids, row_dists in zip(queries, ids, dists):
        what = f"{who}: search(k={k}, ef={ef}, filter={allowed}) of {q.tolist()}"
        got = list(row_ids[:n])
        assert all(isinstance(i, str) for i in got), \
            f"{what}: {n} results expected (alive {len(candidates)}), got {list(row_ids)}"
        assert all(i is None for i in row_ids[n:]), f"{what}: more than {n} results: {row_ids}"
        assert np.all(np.isposinf(row_dists[n:])), f"{what}: padding distances {row_dists[n:]}"
        assert len(set(got)) == n, f"{what}: repeated ids {got}"
        stray = [i for i in got if i not in candidates]
        assert not stray, f"{what}: ids not alive (or not allowed): {stray}"
        exact = [model.distance(q, candidates[i]) for i in got]
        for i, d, e in zip(got, row_dists[:n], exact):
            assert np.float32(d).tobytes() == np.float32(e).tobytes(), \
                f"{what}: distance of {i!r} is {d!r}, exactly {e!r}"
        assert all(a <= b for a, b in itertools.pairwise(row_dists[:n])), \
            f"{what}: not nearest first: {list(row_dists[:n])}"
        if effective_ef >= len(model.rows):
            best = sorted(model.distance(q, row) for row in candidates.values())[:n]
            assert [float(d) for d in row_dists[:n]] == [float(d) for d in best], \
                (f"{what}: ef {effective_ef} >= alive {len(model.rows)} but the distances "
                 f"{list(row_dists[:n])} are not the exact top {n} {best} ({got})")
    return "answered"


def held_locks(directory: str) -> list[str]:
    """The lock files under `directory` that some open file holds: none may be held between two
    operations, or the next writer waits for ever."""
    held = []
    for parent, _, files in os.walk(directory):
        for name in files:
            if not name.endswith(".lock"):
                continue
            fd = os.open(os.path.join(parent, name), os.O_RDWR)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(fd, fcntl.LOCK_UN)
            except BlockingIOError:
                held.append(os.path.relpath(os.path.join(parent, name), directory))
            finally:
                os.close(fd)
    return held

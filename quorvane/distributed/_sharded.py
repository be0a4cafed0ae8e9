"""`ShardedCollection`: one collection's API over N collections, searched by Ray actors.

Writes are split by the routing of `_layout` and run as one Ray task per shard touched, in
parallel; each task writes through that shard's own `Collection` and lock. Reads go to reader
actors (`replicas` per shard, taken in turn), which answer for a whole query batch; the caller
merges the shards' top k by distance. A shard is the unit of atomicity: a batch that spans shards
is written shard by shard, and a failure names the shards that were and were not written.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
import ray

from .._checks import (
    check_jobs,
    check_merge,
    check_unique,
    float32_rows,
    positive_int,
    refuse_present,
    refuse_unbounded,
    refuse_zero_rows,
    str_ids,
)
from .._metadata import metadata_rows
from .._progress import Progress
from .._where import compile_where
from ..collection import DEFAULTS, Collection, GetResult, Metric, SearchResults, wants_metadata
from . import _workers
from ._layout import Layout, creation_lock, read_layout, record_layout, require_shard, route

_Reader = ray.remote(_workers.ShardReader)
# Query batches up to this size travel with each reader's call instead of through the store.
_INLINE_BYTES = 64 * 1024
# A writer that dies is not retried: the shard holds the state before or after its write, and
# running an `add` again after it was applied would fail on its own rows.
_write_shard = ray.remote(max_retries=0)(_workers.write_shard)


def merge_top_k(
    parts: Sequence[tuple[np.ndarray, np.ndarray]], n: int, k: int
) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest of each query over the shards' answers, each `(ids, distances)` of shape
    (n, k_s). Ties keep the order of `parts`, then each part's own order: the merge is
    deterministic and, for one part, returns it unchanged (up to k columns)."""
    ids = np.full((n, k), None, dtype=object)
    dist = np.full((n, k), np.inf, dtype=np.float32)
    if parts:
        all_ids = np.concatenate([p[0] for p in parts], axis=1)
        all_dist = np.concatenate([p[1] for p in parts], axis=1)
        order = np.argsort(all_dist, axis=1, kind="stable")[:, :k]
        m = order.shape[1]
        ids[:, :m] = np.take_along_axis(all_ids, order, axis=1)
        dist[:, :m] = np.take_along_axis(all_dist, order, axis=1)
    return ids, dist


class ShardedCollection:
    """A collection split into `shards` collections under `root`, searched through Ray.

    `ShardedCollection(root, shards=None, dim=None, metric=None, *, replicas=1, M=None,
    ef_construction=None, ef_search=None, seed=None, merge="manual", max_restarts=3,
    max_task_retries=3, storage=None, readers="ray")` opens
    the sharded collection at `root`, or creates it when `root` holds none (then `shards` and
    `dim` are required; a setting left at None takes `Collection`'s default). Reopening takes
    shards, dim and metric from `root/sharding.json`; values given must match it. A creator that
    finds another one created `root` first opens that collection, so the values it gave must
    match too. `M`, `ef_construction`, `ef_search`, `seed` and `storage` go to every shard's
    `Collection`,
    which records them at creation; opening checks them against every shard, as `Collection`
    does alone (ef_search may differ: it is this handle's). `merge` is every shard's merge policy
    for this handle's writes, as `Collection`'s. A shard that `sharding.json` names but the disk
    lacks is a FileNotFoundError naming it, at open or at the first call that needs it.

    The methods are those of `Collection` and return the same kinds of values. Each shard has
    `replicas` reader actors (taken in turn per call); Ray restarts a reader that dies up to
    `max_restarts` times and retries the calls it had in flight up to `max_task_retries` times;
    beyond that the call raises `RuntimeError` naming the shard. Ray is started with defaults
    when it is not running yet (call `ray.init` first to choose).

    `readers="local"` reads every shard in this process instead (one read-only `Collection` per
    shard, the shards one after the other, each search on `n_jobs` threads): for shards on this
    machine's disk, it saves the two actor round trips of every read, which cost more than a
    small search itself. Writes still run as Ray tasks either way, and local readers see them as
    any reader does. `replicas`, `max_restarts` and `max_task_retries` then apply to nothing.
    """

    def __init__(self, root: str | os.PathLike[str], shards: int | None = None,
                 dim: int | None = None, metric: str | None = None, *, replicas: int = 1,
                 M: int | None = None, ef_construction: int | None = None,
                 ef_search: int | None = None, seed: int | None = None, merge: str = "manual",
                 max_restarts: int = 3, max_task_retries: int = 3,
                 storage: str | None = None, readers: str = "ray") -> None:
        self._root = Path(os.fspath(root))
        if readers not in ("ray", "local"):
            raise ValueError(f'ShardedCollection: readers must be "ray" or "local", not '
                             f"{readers!r}")
        self._local = readers == "local"
        self._merge = check_merge(merge, "ShardedCollection")
        self._params = dict(M=M, ef_construction=ef_construction, ef_search=ef_search, seed=seed,
                            storage=storage)
        self._replicas = positive_int(replicas, "ShardedCollection", "replicas")
        layout = read_layout(self._root)
        if layout is None:
            layout = self._create(shards, dim, metric or DEFAULTS["metric"])
        self._layout: Layout = layout
        self._check(shards=shards, dim=dim, metric=metric)
        # Every shard must be there and built with the parameters given, or the readers would
        # fail at the first read (a missing shard would read as empty).
        for s in range(self.shards):
            _workers.open_shard(str(self.shard_path(s)), self.dim, self.metric,
                                self._params).close()
        self._actor_options = dict(max_restarts=max_restarts, max_task_retries=max_task_retries)
        self._readers: list[list[Any]] | None = None
        self._turn = [0] * self.shards
        self._lock = threading.Lock()
        self._closed = False

    def _create(self, shards: int | None, dim: int | None, metric: str) -> Layout:
        for name, value in (("shards", shards), ("dim", dim)):
            if value is None:
                raise ValueError(f"ShardedCollection: no sharded collection at {self._root}; "
                                 f"give shards and dim to create one ({name} is missing)")
            positive_int(value, "ShardedCollection", name)
        assert shards is not None and dim is not None
        layout = Layout(shards=int(shards), dim=int(dim), metric=metric)
        with creation_lock(self._root):
            recorded = read_layout(self._root)
            if recorded is not None:  # another creator's, made while this one waited
                return recorded
            # Every shard is a collection before the metadata names them (the metadata is the
            # commit). The parameters count as given, so that a shard left by a creator that died
            # before its commit refuses other ones rather than lending its own.
            params: dict[str, Any] = {
                name: DEFAULTS[name] if value is None else value
                for name, value in self._params.items()}
            for s in range(layout.shards):
                Collection(layout.shard_path(self._root, s), dim=layout.dim,
                           metric=cast(Metric, metric),
                           **params).close()
            return record_layout(self._root, layout)

    def _check(self, **given: Any) -> None:
        for name, value in given.items():
            recorded = getattr(self._layout, name)
            if value is not None and value != recorded:
                raise ValueError(f"ShardedCollection: {self._root} has {name} {recorded!r}, "
                                 f"not {value!r}")

    # --- what it is --------------------------------------------------------------------------

    @property
    def root(self) -> Path:
        """The directory that holds the shards and sharding.json."""
        return self._root

    @property
    def shards(self) -> int:
        """The number of shards, fixed when the collection was created."""
        return self._layout.shards

    @property
    def replicas(self) -> int:
        """Reader actors per shard, as this handle was opened with."""
        return self._replicas

    @property
    def dim(self) -> int:
        """Length of every row."""
        return self._layout.dim

    @property
    def metric(self) -> str:
        """The metric of every shard: "l2" or "cosine"."""
        return self._layout.metric

    def shard_path(self, shard: int) -> Path:
        """The directory of shard `shard`, an ordinary collection that `Collection` opens."""
        return self._layout.shard_path(self._root, shard)

    def __repr__(self) -> str:
        return (f"ShardedCollection({str(self._root)!r}, shards={self.shards}, dim={self.dim}, "
                f"metric={self.metric!r}, replicas={self.replicas})")

    # --- reads -------------------------------------------------------------------------------

    def readers(self, shard: int) -> list[Any]:
        """The reader actors of `shard` (started on first use); with readers="local", the one
        in-process reader of the shard."""
        with self._lock:
            self._check_open()
            if self._readers is None:
                shard_args = [(str(self.shard_path(s)), self.dim, self.metric, self._params)
                              for s in range(self.shards)]
                self._readers = [
                    [_workers.ShardReader(*a)] if self._local else
                    [_Reader.options(**self._actor_options).remote(*a)
                     for _ in range(self._replicas)]
                    for a in shard_args]
            return self._readers[shard]

    def _next_reader(self, shard: int) -> Any:
        replicas = self.readers(shard)
        with self._lock:
            turn = self._turn[shard]
            self._turn[shard] = (turn + 1) % len(replicas)
        return replicas[turn]

    def _read(self, op: str, args: dict[int, tuple[Any, ...]]) -> dict[int, Any]:
        """Runs read `op` on the shards given, with their arguments; the values by shard."""
        if self._local:
            values = {}
            for s, a in args.items():
                ok, value = self._next_reader(s).read(op, *a)
                if not ok:
                    raise value
                values[s] = value
            return values
        refs = {s: self._next_reader(s).read.remote(op, *a) for s, a in args.items()}
        try:
            answers = dict(zip(refs, ray.get(list(refs.values()))))
        except ray.exceptions.RayError:
            answers = {}  # asked again one by one below, to name the shard that failed
        values = {}
        for s, ref in refs.items():
            if s in answers:
                ok, value = answers[s]
            else:
                try:
                    ok, value = ray.get(ref)
                except ray.exceptions.RayError as e:
                    raise RuntimeError(f"{op}: the reader of shard {s} ({self.shard_path(s)}) "
                                       f"failed and the call was not answered: {e}") from e
            if not ok:
                raise value
            values[s] = value
        return values

    def _split(self, ids: list[str]) -> tuple[list[np.ndarray], dict[int, list[str]]]:
        """Where each shard's ids are in `ids`, and the ids of each shard that has any."""
        positions = route(ids, self.shards)
        return positions, {s: [ids[i] for i in pos] for s, pos in enumerate(positions) if len(pos)}

    def _all(self, op: str, *args: Any) -> list[Any]:
        values = self._read(op, {s: args for s in range(self.shards)})
        return [values[s] for s in range(self.shards)]

    def search(self, queries: Any, k: int = 10, *, ef: int | None = None,
               filter: Iterable[str] | None = None,  # noqa: A002 - the name users look for
               n_jobs: int = 1, where: dict[str, Any] | None = None) -> SearchResults:
        """The k nearest alive rows over all shards, as `Collection.search` returns them.
        `where` is a where-clause (a dict; see `Collection.where`), checked here and applied by
        every shard to its rows."""
        k = positive_int(k, "search", "k")
        if where is not None:
            compile_where(where)  # a ValueError before any shard is asked
        if ef is not None:
            ef = positive_int(ef, "search", "ef")
        check_jobs(n_jobs, "search")
        q = np.asarray(queries, dtype=np.float32)
        if q.ndim not in (1, 2) or q.shape[-1] != self.dim:
            raise ValueError(f"search: queries must have shape ({self.dim},) or (n, {self.dim}), "
                             f"not {q.shape}")
        batch = q.reshape(-1, self.dim)
        # Checked here too: a filter may route to no shard, and then no shard checks them.
        refuse_unbounded(batch, "search", None)
        if self.metric == "cosine":
            refuse_zero_rows(batch, "search", None)
        # A large batch goes once into the object store for every reader; a small one travels
        # with each call, which saves the store's round trip on the path of one query.
        shared = ray.put(batch) if batch.nbytes > _INLINE_BYTES and not self._local else batch
        args: dict[int, tuple[Any, ...]]
        if filter is None:
            args = {s: (shared, k, ef, None, n_jobs, where) for s in range(self.shards)}
        else:
            allowed = self._split(str_ids(filter, "search", what="filter"))[1]
            args = {s: (shared, k, ef, allowed_s, n_jobs, where)
                    for s, allowed_s in allowed.items()}
        parts = self._read("search", args)
        ids, dist = merge_top_k([parts[s] for s in sorted(parts)], len(batch), k)
        if q.ndim == 1:
            ids, dist = ids[0], dist[0]
        return SearchResults(ids, dist)

    def get(self, ids: Iterable[str], include: Sequence[str] | None = None) -> Any:
        """The rows of `ids`, (n, dim) float32; KeyError naming the first id that is missing.
        `include` as in `Collection.get`: with "metadata", a GetResult (rows, metadata), each
        shard's part from one state of that shard."""
        ids = str_ids(ids, "get")
        with_metadata = wants_metadata(include)
        positions, by_shard = self._split(ids)
        answers = self._read("get", {s: (ids_s, with_metadata) for s, ids_s in by_shard.items()})
        out = np.empty((len(ids), self.dim), dtype=np.float32)
        found = np.zeros(len(ids), dtype=bool)
        metadata: list[Any] = [None] * len(ids)
        for s, (shard_found, rows, *docs) in answers.items():
            pos = positions[s]
            found[pos] = shard_found
            out[pos[shard_found]] = rows
            for p, doc in zip(pos[shard_found], docs[0] if docs else ()):
                metadata[p] = doc
        if not found.all():
            raise KeyError(ids[int(np.argmin(found))])
        return GetResult(out, metadata) if with_metadata else out

    def contains_many(self, ids: Iterable[str]) -> np.ndarray:
        """A bool per id: is it alive in the collection."""
        ids = str_ids(ids, "contains")
        positions, by_shard = self._split(ids)
        answers = self._read("contains", {s: (ids_s,) for s, ids_s in by_shard.items()})
        found = np.zeros(len(ids), dtype=bool)
        for s, shard_found in answers.items():
            found[positions[s]] = shard_found
        return found

    def __contains__(self, external_id: object) -> bool:
        """Whether a row with this id is alive."""
        return isinstance(external_id, str) and bool(self.contains_many([external_id])[0])

    def __len__(self) -> int:
        """The number of alive rows over all shards."""
        return sum(self._all("len"))

    @property
    def needs_compaction(self) -> bool:
        """True when some shard's needs_compaction is."""
        return any(self._all("needs_compaction"))

    def stats(self) -> dict[str, Any]:
        """The numbers every shard's `stats()` reports, summed, and `shards`: the list of them."""
        per_shard = self._all("stats")
        totals = _sum_numbers(per_shard)
        # Per-row figures are averages over every shard's rows, not sums.
        rows = [shard["alive"] + shard["deleted"] for shard in per_shard]
        for key in ("hot_bytes_per_row", "rerank_bytes_per_row"):
            weighted = sum(shard[key] * n for shard, n in zip(per_shard, rows))
            totals[key] = weighted / sum(rows) if sum(rows) else 0.0
        return {**totals, "shards": per_shard}

    # --- writes ------------------------------------------------------------------------------

    def _write(self, op: str, args: dict[int, tuple[Any, ...]], kwargs: dict[str, Any],
               sizes: dict[int, int] | None = None) -> dict[int, Any]:
        """Runs write `op` on the shards given as parallel tasks; the values by shard. A
        progress display, when `kwargs` asks for one, is shown here, in the caller's process,
        once for the whole write: it counts each shard's rows (`sizes`; without them, the
        shards) as the shard's task ends. The shards' own writes show none (their output would
        come from every Ray worker at once)."""
        self._check_open()
        for s in args:  # a missing shard fails the write before any shard is written
            require_shard(self.shard_path(s))
        kwargs = dict(kwargs)
        progress = bool(kwargs.get("progress", False))
        if progress:
            kwargs["progress"] = False
        refs = {s: _write_shard.remote(str(self.shard_path(s)), self.dim, self.metric,
                                       {**self._params, "merge": self._merge}, op, a, kwargs)
                for s, a in args.items()}
        unit = "rows" if sizes is not None else "shards"
        total = sum(sizes.values()) if sizes is not None else len(refs)
        bar = Progress(total, f"quorvane {op}", progress, unit=unit)
        done: dict[int, Any] = {}
        failed: dict[int, BaseException] = {}
        shard_of_ref = {ref: s for s, ref in refs.items()}
        pending = list(refs.values())
        try:
            while pending:
                ready, pending = ray.wait(pending, num_returns=1)
                s = shard_of_ref[ready[0]]
                try:
                    ok, value = ray.get(ready[0])
                except ray.exceptions.RayError as e:
                    ok, value = False, RuntimeError(
                        f"{op}: the writer of shard {s} ({self.shard_path(s)}) was lost: {e}")
                (done if ok else failed)[s] = value
                bar.update(sizes[s] if sizes is not None else 1)
        finally:
            bar.close()
        if failed:
            error = failed[min(failed)]
            error.add_note(f"{op} on {self._root}: shards {sorted(failed)} failed, "
                           f"shards {sorted(done)} were written")
            raise error
        return done

    def _rows(self, op: str, ids: Iterable[str], vectors: Any, n_jobs: int,
              metadata: Sequence[dict[str, Any] | None] | None) -> tuple[list[str], np.ndarray]:
        """Checks a batch (and its metadata) as `Collection` does before any shard sees it, so
        that no shard refuses its part of a batch that the others took."""
        ids = str_ids(ids, op)
        check_jobs(n_jobs, op)
        check_unique(ids, op)
        vecs = float32_rows(op, ids, vectors, self.dim)
        metadata_rows(metadata, len(ids), op)
        if self.metric == "cosine":
            refuse_zero_rows(vecs, op, ids)  # the shards scale the rows themselves
        return ids, vecs

    def _write_rows(self, op: str, ids: list[str], vecs: np.ndarray, every_shard: bool,
                    metadata: Sequence[dict[str, Any] | None] | None, **kwargs: Any) -> None:
        routed = route(ids, self.shards)
        args = {s: ([ids[i] for i in pos], vecs[pos],
                    None if metadata is None else [metadata[i] for i in pos])
                for s, pos in enumerate(routed) if every_shard or len(pos)}
        self._write(op, args, kwargs, sizes={s: len(routed[s]) for s in args})

    def add(self, ids: Iterable[str], vectors: Any, *, progress: bool = False,
            n_jobs: int = 1, metadata: Sequence[dict[str, Any] | None] | None = None) -> None:
        """Inserts a batch; ids already present are refused before any shard is written. Each
        row's metadata (as in `Collection.add`) goes with it to its shard."""
        ids, vecs = self._rows("add", ids, vectors, n_jobs, metadata)
        refuse_present(ids, self.contains_many(ids), self._root)
        self._write_rows("add", ids, vecs, False, metadata, progress=progress, n_jobs=n_jobs)

    def upsert(self, ids: Iterable[str], vectors: Any, *, progress: bool = False,
               n_jobs: int = 1, metadata: Sequence[dict[str, Any] | None] | None = None) -> None:
        """Replaces the rows with these ids and adds the others; each id touches its shard only."""
        ids, vecs = self._rows("upsert", ids, vectors, n_jobs, metadata)
        self._write_rows("upsert", ids, vecs, False, metadata, progress=progress, n_jobs=n_jobs)

    def replace_all(self, ids: Iterable[str], vectors: Any, *, progress: bool = False,
                    n_jobs: int = 1,
                    metadata: Sequence[dict[str, Any] | None] | None = None) -> None:
        """The batch becomes the whole collection: every shard is rebuilt from its part, in
        parallel, and a shard whose part is empty is emptied. A batch that cannot be written is
        refused before any shard is written; one without rows too (use delete() to remove
        rows)."""
        ids, vecs = self._rows("replace_all", ids, vectors, n_jobs, metadata)
        if not ids:
            raise ValueError("replace_all: no rows given; use delete() to remove rows")
        self._write_rows("replace_all", ids, vecs, True, metadata, progress=progress,
                         n_jobs=n_jobs)


    def delete(self, ids: Iterable[str]) -> None:
        """Deletes the rows of `ids`, each in its own shard. An id not in the collection is a
        KeyError naming it, and nothing is deleted then."""
        ids = str_ids(ids, "delete")
        found = self.contains_many(ids)
        if not found.all():
            raise KeyError(ids[int(np.argmin(found))])
        self._write("delete", {s: (ids_s,) for s, ids_s in self._split(ids)[1].items()}, {})

    def compact(self, progress: bool = False, n_jobs: int = 1) -> None:
        """Compacts every shard, as parallel tasks."""
        self._maintain("compact", progress, n_jobs)

    def optimize(self, progress: bool = False, n_jobs: int = 1) -> None:
        """Optimises every shard (each compacts when that pays), as parallel tasks."""
        self._maintain("optimize", progress, n_jobs)

    def _maintain(self, op: str, progress: bool, n_jobs: int) -> None:
        check_jobs(n_jobs, op)
        self._write(op, {s: () for s in range(self.shards)}, dict(progress=progress, n_jobs=n_jobs))

    # --- lifetime ----------------------------------------------------------------------------

    def close(self) -> None:
        """Ends the reader actors; the files stay. Its methods then raise ValueError. Idempotent."""
        with self._lock:
            self._closed = True
            readers, self._readers = self._readers, None
        for reader in (a for replicas in readers or () for a in replicas):
            if self._local:
                reader.close()
            else:
                ray.kill(reader)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"ShardedCollection at '{self._root}' is closed")

    def __enter__(self) -> ShardedCollection:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _sum_numbers(dicts: list[dict[str, Any]]) -> dict[str, Any]:
    """The keys whose values are numbers (or dicts of them) in every dict, summed."""
    out: dict[str, Any] = {}
    for key in dicts[0] if dicts else ():
        values = [d.get(key) for d in dicts]
        if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            out[key] = sum(values)
        elif all(isinstance(v, dict) for v in values):
            out[key] = _sum_numbers([d[key] for d in dicts])
    return out


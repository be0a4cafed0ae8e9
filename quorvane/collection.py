"""Collection: a directory of vectors with string ids, searched for nearest neighbours."""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import threading
from collections.abc import Iterable, Iterator
from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

import _quorvane

from quorvane._checks import (
    DefaultInt,
    DefaultStr,
    check_jobs,
    check_unique,
    float32_rows,
    given,
    positive_int,
    refuse_present,
    str_ids,
    unit_rows,
)
from quorvane._progress import Progress

Metric = Literal["l2", "cosine"]
PathLike = str | os.PathLike[str]

_METRICS = ("l2", "cosine")
_FORMAT_VERSION = 1
_METADATA = "quorvane.json"  # dim, metric and build parameters
_WRITE_LOCK = "quorvane.lock"  # serialises the package's writers across processes
_ENGINE_BASE = "vectors"  # the engine's files: vectors.main, vectors.delta, vectors.lock
_BUILD_PARAMETERS = ("M", "ef_construction", "ef_search", "seed")
# Rows per ingest call when a progress display is shown (one call for the whole array otherwise).
_PROGRESS_CHUNK = 65_536


class SearchResults(NamedTuple):
    """The answer of `Collection.search`.

    `ids` is an array of dtype object holding the ids (str) nearest first, None where fewer than
    k rows could be returned; `distances` is a float32 array of the same shape, +inf in those
    places. The shape is (k,) for one query of shape (dim,) and (n, k) for n queries.
    """

    ids: np.ndarray
    distances: np.ndarray


class Collection:
    """A collection of float32 vectors with string ids, kept in a directory on disk.

    Collection(path, dim=None, metric="l2", *, M=16, ef_construction=200, ef_search=64, seed=0)

    `path` is a directory (a str or any os.PathLike), created when missing. It holds the index
    files and `quorvane.json`, which records the dimension, the metric and the build parameters.
    Opening a collection again takes whatever is not given from that file; a value given that
    differs from the recorded one (other than ef_search) is a ValueError. `dim` may be left out
    of a new collection: the first rows added set it.

    `metric` is "l2" (squared Euclidean distance) or "cosine" (rows and queries are scaled to
    unit length, zero vectors are refused, and distances are 1 - cos). `M` and `ef_construction`
    shape every build of the graph (also compact() and optimize()), `seed` makes builds
    reproducible, and `ef_search` is the beam width of searches that pass no `ef` (opening with
    another ef_search changes it for that handle only).

    Writing: add(), upsert(), replace_all(), delete(), compact(), optimize(). Reading: search(),
    get(), len(), `id in collection`, dim, metric, stats(), needs_compaction.

    Threads and processes: one Collection may be shared by threads; searches and other reads run
    in parallel, writes one at a time. Any number of processes may open the same directory;
    their writes are serialised by a lock file, and readers see a write once it is complete.
    Close with close(), or use the collection as a context manager.
    """

    def __init__(
        self,
        path: PathLike,
        dim: int | None = None,
        metric: Metric = DefaultStr("l2"),
        *,
        M: int = DefaultInt(16),
        ef_construction: int = DefaultInt(200),
        ef_search: int = DefaultInt(64),
        seed: int = DefaultInt(0),
    ) -> None:
        fs_path = os.fspath(path)
        if not isinstance(fs_path, str):
            kind = type(fs_path).__name__
            raise TypeError(f"Collection: path must be a str or os.PathLike, not {kind}")
        self._path = os.path.abspath(fs_path)
        if dim is not None:
            dim = positive_int(dim, "Collection", "dim")
        if metric not in _METRICS:
            raise ValueError(f"Collection: metric must be one of {_METRICS}, not {metric!r}")
        passed = {"M": M, "ef_construction": ef_construction, "ef_search": ef_search, "seed": seed}
        for name in ("M", "ef_construction", "ef_search"):
            positive_int(passed[name], "Collection", name)
        if not isinstance(seed, int) or seed < 0:
            raise ValueError(f"Collection: seed must be a non-negative int, not {seed!r}")
        _make_directory(self._path)

        stored = self._read_metadata()
        if stored is None:
            self._dim = dim
            self._metric = str(metric)
            self._params = {name: int(value) for name, value in passed.items()}
            if dim is not None:
                self._write_metadata()
        else:
            self._dim = stored["dim"]
            self._metric = stored["metric"]
            self._params = {name: stored[name] for name in _BUILD_PARAMETERS}
            self._check_stored("dim", dim, dim is not None)
            self._check_stored("metric", metric, given(metric))
            for name in ("M", "ef_construction", "seed"):
                self._check_stored(name, passed[name], given(passed[name]))
        self._ef_search = int(ef_search) if given(ef_search) else self._params["ef_search"]

        self._write_mutex = threading.Lock()
        self._lock_file = open(os.path.join(self._path, _WRITE_LOCK), "a+b")  # noqa: SIM115
        self._writer: _quorvane.VectorEngine | None = None
        # Reads share one engine: its reads may run on any number of threads at once, each on
        # the snapshot of the files it found.
        self._read_engine: _quorvane.VectorEngine | None = None
        self._read_mutex = threading.Lock()
        self._closed = False

    # ----------------------------------------------------------------------------- properties

    @property
    def path(self) -> str:
        """The collection's directory, as an absolute path."""
        return self._path

    @property
    def dim(self) -> int | None:
        """Length of every row; None for a new collection until rows are added."""
        return self._dim

    @property
    def metric(self) -> Metric:
        """The metric recorded with the collection: "l2" or "cosine"."""
        return self._metric  # type: ignore[return-value]

    @property
    def needs_compaction(self) -> bool:
        """True when deleted rows, or rows added since the last full build, reach 10% of the
        alive rows: compact() (or optimize()) would then make searches faster."""
        engine = self._reader()
        return engine is not None and engine.needs_rebuild()

    # ----------------------------------------------------------------------------- writing

    def add(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
    ) -> None:
        """Add rows: `ids` is a sequence of str, `vectors` an array of shape (len(ids), dim).

        The first add to a new collection builds it. Ids already in the collection are refused
        with a ValueError naming them (use upsert() to replace rows), as are ids repeated within
        the batch. `progress=True` shows a progress bar (tqdm when installed, a plain line on
        stderr otherwise) while the rows are written and the graph is built. `n_jobs` is the
        number of threads the build may use (n_jobs < 1: all cores): with 1 the build is the
        sequential one; with more, rows are linked in fixed batches, and the graph is the same
        for any number of threads above 1. With 1, an add into a delta segment that was built
        with 1 and lost no row since links only the new rows (the file is the one a rebuild of
        every row gives); otherwise the delta is rebuilt from all its rows. Ctrl-C during the
        build raises KeyboardInterrupt within a fraction of a second and leaves the collection
        as it was.
        """
        self._write_rows("add", ids, vectors, progress, n_jobs)

    def upsert(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
    ) -> None:
        """Replace the rows that have these ids, and add the others (arguments as in add())."""
        self._write_rows("upsert", ids, vectors, progress, n_jobs)

    def replace_all(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
    ) -> None:
        """Make these rows the whole collection (arguments as in add(); at least one row)."""
        self._write_rows("replace_all", ids, vectors, progress, n_jobs)

    def delete(self, ids: Iterable[str]) -> None:
        """Delete the rows of these ids. An id not in the collection is a KeyError naming it,
        and nothing is deleted then."""
        id_list = str_ids(ids, "delete")
        if not id_list:
            return
        with self._writing() as engine:
            present = engine.contains(id_list) if engine is not None else [False] * len(id_list)
            for external_id, found in zip(id_list, present):
                if not found:
                    raise KeyError(external_id)
            engine.delete_items(id_list)

    def compact(self, progress: bool = False, n_jobs: int = 1) -> None:
        """Rebuild the graph from the alive rows, with the collection's own parameters, dropping
        deleted rows and merging recent additions. `progress` and `n_jobs` are as in add()."""
        check_jobs(n_jobs, "compact")
        with self._writing() as engine:
            if engine is not None and _alive_rows(engine.counts()) > 0:
                self._build(engine, "rebuild_compact", "compact", progress, n_jobs, **self._params)

    def optimize(self, progress: bool = False, n_jobs: int = 1) -> None:
        """compact() when needs_compaction says it pays; otherwise nothing (arguments as in
        compact())."""
        check_jobs(n_jobs, "optimize")
        with self._writing() as engine:
            if engine is not None:
                self._build(engine, "optimize_graph", "optimize", progress, n_jobs)

    # ----------------------------------------------------------------------------- reading

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        *,
        ef: int | None = None,
        filter: Iterable[str] | None = None,  # noqa: A002 - the name users look for
        n_jobs: int = 1,
    ) -> SearchResults:
        """The k nearest rows to each query, nearest first.

        `queries` has shape (dim,) for one query, giving results of shape (k,), or (n, dim),
        giving (n, k). `ef` is the beam width (larger is slower and finds more of the true
        neighbours); None uses the collection's ef_search. `filter`, a collection of ids, limits
        the answer to those ids; it still returns min(k, alive rows among them) results, and it
        is exact when the allowed rows are few (1% of the rows or fewer, always). `n_jobs`
        threads share the queries (n_jobs < 1: all cores); each query's answer is the same
        whatever the number of threads.
        """
        k = positive_int(k, "search", "k")
        ef = self._ef_search if ef is None else positive_int(ef, "search", "ef")
        check_jobs(n_jobs, "search")
        allowed = None if filter is None else str_ids(filter, "search", what="filter")
        array = np.asarray(queries, dtype=np.float32)
        if array.ndim not in (1, 2):
            raise ValueError(f"search: queries must have shape (dim,) or (n, dim): {array.shape}")
        batch = np.atleast_2d(array)
        if self._dim is not None and batch.shape[1] != self._dim:
            raise ValueError(f"search: queries have {batch.shape[1]} columns; dim is {self._dim}")
        if not np.isfinite(batch).all():
            raise ValueError("search: queries hold NaN or an infinity")
        if self._metric == "cosine":
            batch = unit_rows(batch, "search", None)
        engine = self._reader()
        if engine is None:
            ids = np.full((len(batch), k), None, dtype=object)
            distances = np.full((len(batch), k), np.inf, dtype=np.float32)
        else:
            ids, distances = engine.search_batch(batch, k, ef, n_jobs, allowed)
        if self._metric == "cosine":
            distances *= np.float32(0.5)  # |a - b|^2 = 2 - 2 cos for unit rows; exact scaling
        if array.ndim == 1:
            return SearchResults(ids[0], distances[0])
        return SearchResults(ids, distances)

    def get(self, ids: Iterable[str]) -> np.ndarray:
        """The rows of these ids, shape (len(ids), dim), float32 (unit length under "cosine").
        A KeyError names the first id not in the collection."""
        id_list = str_ids(ids, "get")
        engine = self._reader()
        if engine is None:
            if id_list:
                raise KeyError(id_list[0])
            return np.empty((0, self._dim or 0), dtype=np.float32)
        return engine.get_rows(id_list)

    def stats(self) -> dict[str, Any]:
        """Rows alive and deleted per segment ("main", the large one, and "delta", which takes
        recent additions) with each file's size in bytes, and their totals."""
        engine = self._reader()
        counts = engine.counts() if engine is not None else {
            "main": {"alive": 0, "deleted": 0, "bytes": 0},
            "delta": {"alive": 0, "deleted": 0, "bytes": 0},
        }
        totals = {key: counts["main"][key] + counts["delta"][key] for key in counts["main"]}
        return {**totals, **counts}

    def __len__(self) -> int:
        """The number of alive rows."""
        engine = self._reader()
        return 0 if engine is None else _alive_rows(engine.counts())

    def __contains__(self, external_id: object) -> bool:
        """Whether a row with this id is alive."""
        if not isinstance(external_id, str):
            return False
        engine = self._reader()
        return engine is not None and engine.contains([external_id])[0]

    # ----------------------------------------------------------------------------- lifetime

    def close(self) -> None:
        """Release the collection's files; its methods then raise ValueError. Idempotent."""
        if self._closed:
            return
        with self._write_mutex, self._read_mutex:
            self._closed = True
            for engine in (self._read_engine, self._writer):
                if engine is not None:
                    engine.close()
            self._read_engine = self._writer = None
            self._lock_file.close()

    def __enter__(self) -> Collection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"dim={self._dim}, metric={self._metric!r}"
        return f"quorvane.Collection({self._path!r}, {state})"

    # ----------------------------------------------------------------------------- internals

    def _write_rows(
        self, op: str, ids: Iterable[str], vectors: npt.ArrayLike, progress: bool, n_jobs: int
    ) -> None:
        id_list = str_ids(ids, op)
        check_jobs(n_jobs, op)
        check_unique(id_list, op)
        rows = self._rows(op, id_list, vectors)
        if not id_list:
            if op == "replace_all":
                raise ValueError("replace_all: no rows given; use delete() to remove rows")
            return
        with self._writing(dim=rows.shape[1]) as engine:
            if op == "add":
                refuse_present(id_list, engine.contains(id_list), self._path)
            engine.counts()  # looks at the files again; the write lock keeps what it sees valid
            if op == "replace_all" or not engine.has_index:
                mode = "build"
            else:
                mode = "insert" if op == "add" else "upsert"
            self._ingest(engine, mode, id_list, rows, progress, n_jobs, op)

    def _ingest(
        self,
        engine: _quorvane.VectorEngine,
        mode: str,
        ids: list[str],
        rows: np.ndarray,
        progress: bool,
        n_jobs: int,
        op: str,
    ) -> None:
        bar = Progress(len(ids), f"quorvane {op}", progress)
        try:
            engine.init(mode)
            step = _PROGRESS_CHUNK if progress else len(ids)
            for start in range(0, len(ids), step):
                engine.ingest_batch(ids[start : start + step], rows[start : start + step])
                bar.update(min(step, len(ids) - start))
        except BaseException:
            # The pending batch goes with its engine; the collection stays as it was.
            self._writer = None
            engine.close()
            raise
        finally:
            bar.close()
        self._build(engine, "finalize", op, progress, n_jobs, True, **self._params)

    @staticmethod
    def _build(
        engine: _quorvane.VectorEngine,
        op: str,
        description: str,
        progress: bool,
        n_jobs: int,
        *args: Any,
        **kwargs: Any,
    ) -> None:
        """Runs the engine's build `op` on n_jobs threads (all cores when n_jobs < 1), with a
        progress bar when asked. The build runs on a worker thread while this one waits, so that
        Ctrl-C cancels it within a fraction of a second; a cancelled build leaves the collection
        as it was."""
        engine.build_jobs = n_jobs if n_jobs >= 1 else os.cpu_count() or 1
        bar = Progress(0, f"quorvane {description}: build", progress)
        try:
            engine.run_with_progress(op, bar.report if progress else None, *args, **kwargs)
        finally:
            bar.close()

    def _rows(self, op: str, ids: list[str], vectors: npt.ArrayLike) -> np.ndarray:
        rows = float32_rows(op, ids, vectors, self._dim)
        if self._metric == "cosine":
            rows = unit_rows(rows, op, ids)
        return np.ascontiguousarray(rows)

    def _engine(self) -> _quorvane.VectorEngine:
        assert self._dim is not None
        return _quorvane.VectorEngine(
            os.path.join(self._path, _ENGINE_BASE), dim=self._dim, **self._params
        )

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"Collection at '{self._path}' is closed")

    @contextlib.contextmanager
    def _writing(self, dim: int | None = None) -> Iterator[_quorvane.VectorEngine | None]:
        """Holds the write lock (threads, then processes) and yields the writing engine; None
        while the collection has no dimension. `dim` sets the dimension of a new collection."""
        with self._write_mutex:
            self._check_open()
            fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_EX)
            try:
                if self._dim is None and dim is not None:
                    self._adopt_metadata(dim)
                if self._dim is not None and self._writer is None:
                    self._writer = self._engine()
                yield self._writer
            finally:
                fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_UN)

    def _reader(self) -> _quorvane.VectorEngine | None:
        """The engine that serves reads, None while the collection has no dimension."""
        self._check_open()
        if self._read_engine is None:
            with self._read_mutex:  # one engine, made once
                self._check_open()
                if self._dim is None:
                    self._refresh_dim()
                if self._dim is not None and self._read_engine is None:
                    self._read_engine = self._engine()
        return self._read_engine

    def _metadata_path(self) -> str:
        return os.path.join(self._path, _METADATA)

    def _read_metadata(self) -> dict[str, Any] | None:
        try:
            with open(self._metadata_path(), encoding="utf-8") as f:
                stored = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            message = f"Collection: cannot read '{self._metadata_path()}': {error}"
            raise ValueError(message) from None
        if stored.get("format_version") != _FORMAT_VERSION:
            raise ValueError(
                f"Collection: '{self._metadata_path()}' has format version "
                f"{stored.get('format_version')!r}; this quorvane reads version {_FORMAT_VERSION}"
            )
        return stored

    def _check_stored(self, name: str, value: object, given: bool) -> None:
        recorded = {"dim": self._dim, "metric": self._metric, **self._params}[name]
        if given and value != recorded:
            raise ValueError(
                f"Collection: {name}={value!r} was given, but the collection at '{self._path}' "
                f"has {name}={recorded!r}"
            )

    def _refresh_dim(self) -> None:
        """Takes the dimension another handle recorded after this one opened."""
        stored = self._read_metadata()
        if stored is not None:
            self._dim = stored["dim"]

    def _adopt_metadata(self, dim: int) -> None:
        """Records `dim` for a new collection, unless another handle recorded one first (then
        that one must match)."""
        self._refresh_dim()
        if self._dim is None:
            self._dim = dim
            self._write_metadata()
        elif self._dim != dim:
            raise ValueError(f"Collection: rows have {dim} columns; dim is {self._dim}")

    def _write_metadata(self) -> None:
        """Writes the metadata file atomically, unless one exists: then it must agree."""
        record = {"format_version": _FORMAT_VERSION, "dim": self._dim, "metric": self._metric}
        record.update(self._params)
        final = self._metadata_path()
        temporary = f"{final}.tmp.{os.getpid()}.{threading.get_ident()}"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(temporary, final)  # fails when another handle created the collection first
        except FileExistsError:
            stored = self._read_metadata()
            assert stored is not None
            for name in ("dim", "metric"):
                if stored[name] != record[name]:
                    raise ValueError(
                        f"Collection: the collection at '{self._path}' was created meanwhile "
                        f"with {name}={stored[name]!r}, not {record[name]!r}"
                    ) from None
            self._params = {name: stored[name] for name in _BUILD_PARAMETERS}
        finally:
            os.unlink(temporary)
        _fsync_directory(self._path)


def _make_directory(path: str) -> None:
    """Creates the directory `path` and its missing parents, each durably: the entry of a new
    directory survives a power cut only once the directory holding it is synced."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent != path and not os.path.exists(parent):
        _make_directory(parent)
    try:
        os.mkdir(path)
    except FileExistsError:  # another process made it meanwhile; it may not have synced yet
        if not os.path.isdir(path):
            raise
    _fsync_directory(parent)


def _fsync_directory(path: str) -> None:
    directory = os.open(path, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _alive_rows(counts: dict[str, dict[str, int]]) -> int:
    return counts["main"]["alive"] + counts["delta"]["alive"]

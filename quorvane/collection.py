"""Collection: a directory of vectors with string ids, searched for nearest neighbours."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import logging
import os
import threading
import time
from collections.abc import Iterable, Iterator
from typing import Any, BinaryIO, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

import _quorvane
from quorvane._checks import (
    UPPER_BOUNDS,
    check_jobs,
    check_merge,
    check_unique,
    float32_array,
    float32_rows,
    positive_int,
    refuse_present,
    refuse_unbounded,
    refuse_zero_rows,
    seed_int,
    str_ids,
)
from quorvane._errors import file_errors_as_os_errors
from quorvane._filter import Filter
from quorvane._progress import Progress

Metric = Literal["l2", "cosine"]
MergePolicy = Literal["auto", "manual"]

_log = logging.getLogger("quorvane")
_INT32_MAX = UPPER_BOUNDS["k"]  # k and ef: the engine's signed 32-bit beam
# The share of the main's alive rows past which the delta is worth merging (the engine's default
# delta_ratio, which also makes needs_compaction true).
_DELTA_SHARE = 0.1
PathLike = str | os.PathLike[str]

_METRICS = ("l2", "cosine")
_FORMAT_VERSION = 1
_METADATA = "quorvane.json"  # dim, metric and build parameters
_WRITE_LOCK = "quorvane.lock"  # serialises the package's writers across processes
_ENGINE_BASE = "vectors"  # the engine's files: vectors.main, vectors.delta, vectors.lock
_BUILD_PARAMETERS = ("M", "ef_construction", "ef_search", "seed")
# What a new collection takes for each setting not given.
DEFAULTS: dict[str, Any] = {"metric": "l2", "M": 16, "ef_construction": 200, "ef_search": 64,
                            "seed": 0}
_SEGMENTS = ("vectors.main", "vectors.delta")
# The note of a KeyboardInterrupt raised when the write could no longer be cancelled.
_WRITE_COMPLETED = "quorvane: the write completed before the interrupt"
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

    Collection(path, dim=None, metric=None, *, M=None, ef_construction=None, ef_search=None,
               seed=None, merge="manual")

    `path` is a directory (a str or any os.PathLike), created when missing. It holds the index
    files and `quorvane.json`, which records the dimension, the metric and the build parameters.
    A setting left at None comes from that file, or for a new collection is the default:
    metric "l2", M 16, ef_construction 200, ef_search 64, seed 0. A value given that
    differs from the recorded one (other than ef_search) is a ValueError. `dim` may be left out
    of a new collection: the first rows added set it. A handle opened before any handle recorded
    the collection takes the whole record (dim, metric, build parameters) when it first reads or
    writes, or raises that ValueError then if it was given a value that differs.

    `metric` is "l2" (squared Euclidean distance) or "cosine" (rows and queries are scaled to
    unit length, zero vectors are refused, and distances are 1 - cos). `M` and `ef_construction`
    shape every build of the graph (also compact() and optimize()), `seed` makes builds
    reproducible, and `ef_search` is the beam width of searches that pass no `ef` (opening with
    another ef_search changes it for that handle only). Values the engine cannot hold are a
    ValueError naming the parameter, before anything is recorded: dim is at most 2**32 - 1, M at
    most 32767, ef_construction and ef_search at most 2**31 - 1, seed from 0 to 2**64 - 1; a
    value that is not an int (or str for metric) is a TypeError.

    Errors: wrong types are TypeError, wrong values ValueError, missing ids KeyError, and a file
    the engine cannot open, read, write or sync an OSError subclass (FileNotFoundError,
    PermissionError, OSError with errno ENOSPC, ...) with errno and filename set.

    `merge` is this handle's policy for the delta segment, which takes the rows of add() and
    upsert(): "manual" (the default) keeps every write to the delta, so that a write costs what
    it adds and never stalls on a rebuild of the whole collection; the delta is merged into the
    main by compact() or optimize(), which a service runs when needs_compaction says it pays
    (from a maintenance thread or process). "auto" lets a write merge the delta into a new main
    once it would hold more than 10% of the main's rows, inside that write. Merges and
    compactions are logged to logging.getLogger("quorvane") at INFO.

    Writing: add(), upsert(), replace_all(), delete(), compact(), optimize(). Reading: search()
    (with filter() to prepare a set of ids once), get(), ids(), export(), len(),
    `id in collection`, dim, metric, stats(), needs_compaction.

    Threads and processes: one Collection may be shared by threads; searches and other reads run
    in parallel, writes one at a time. Any number of processes may open the same directory;
    their writes are serialised by a lock file, and readers see a write once it is complete.
    Reading needs read access only (the lock file is opened by the first write, which raises
    PermissionError without write access). Close with close(), or use the collection as a
    context manager.
    """

    def __init__(
        self,
        path: PathLike,
        dim: int | None = None,
        metric: Metric | None = None,
        *,
        M: int | None = None,
        ef_construction: int | None = None,
        ef_search: int | None = None,
        seed: int | None = None,
        merge: MergePolicy = "manual",
    ) -> None:
        fs_path = os.fspath(path)
        if not isinstance(fs_path, str):
            kind = type(fs_path).__name__
            raise TypeError(f"Collection: path must be a str or os.PathLike, not {kind}")
        self._path = os.path.abspath(fs_path)
        passed: dict[str, Any] = {"dim": dim, "metric": metric, "M": M,
                                  "ef_construction": ef_construction, "ef_search": ef_search,
                                  "seed": seed}
        _check_settings(passed, "Collection")
        self._merge = check_merge(merge, "Collection")
        # What the caller chose; the rest comes from quorvane.json once the collection has one.
        # ef_search is the handle's own, so it is never held against the record.
        self._given = {
            name: int(value) if name != "metric" else str(value)
            for name, value in passed.items()
            if name != "ef_search" and value is not None
        }
        self._ef_search_given = None if ef_search is None else int(ef_search)
        _make_directory(self._path)

        chosen = {**DEFAULTS, **{k: v for k, v in passed.items() if v is not None}}
        self._dim: int | None = None
        self._metric = str(chosen["metric"])
        self._params = {name: int(chosen[name]) for name in _BUILD_PARAMETERS}
        stored = self._read_metadata()
        if stored is not None:
            self._adopt(stored)
        elif dim is not None:
            self._record(int(dim))

        self._write_mutex = threading.Lock()
        self._compact_mutex = threading.Lock()  # one compact() of this handle at a time
        # Opened by the first write: reading needs no write access to the directory.
        self._lock_file: BinaryIO | None = None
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
    @file_errors_as_os_errors
    def needs_compaction(self) -> bool:
        """True when deleted rows, or rows added since the last full build, reach 10% of the
        alive rows, or when every row is deleted: compact() (or optimize()) would then make
        searches faster, or drop the deleted rows."""
        engine = self._reader()
        if engine is None:
            return False
        counts = engine.counts()  # first: the engine then judges the files as they are now
        if _alive_rows(counts) == 0:
            return _deleted_rows(counts) > 0
        return engine.needs_rebuild()

    # ----------------------------------------------------------------------------- writing

    @file_errors_as_os_errors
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
        as it was; once every row is linked, the new segment is saved whatever comes, and a
        KeyboardInterrupt raised by then carries the note "quorvane: the write completed before
        the interrupt" (as does one raised by any write that completed).
        """
        self._write_rows("add", ids, vectors, progress, n_jobs)

    @file_errors_as_os_errors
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

    @file_errors_as_os_errors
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

    @file_errors_as_os_errors
    def delete(self, ids: Iterable[str]) -> None:
        """Delete the rows of these ids. An id not in the collection is a KeyError naming it,
        and nothing is deleted then; a delete that raises for any other reason (a full disk)
        has deleted nothing either, so it can be retried. A power cut during a delete may leave
        part of it applied."""
        id_list = str_ids(ids, "delete")
        if not id_list:
            return
        with self._writing() as engine:
            present = engine.contains(id_list) if engine is not None else [False] * len(id_list)
            for external_id, found in zip(id_list, present):
                if not found:
                    raise KeyError(external_id)
            assert engine is not None  # every id was found, so the collection has a dim
            engine.delete_items(id_list)

    @file_errors_as_os_errors
    def compact(self, progress: bool = False, n_jobs: int = 1) -> None:
        """Rebuild the graph from the alive rows, with the collection's own parameters, dropping
        deleted rows and merging recent additions. When every row is deleted, the segment files
        are removed: the collection stays, empty, with its dim and metric. `progress` and
        `n_jobs` are as in add().

        Other writes, from this handle's threads or other processes, go on while the graph is
        built: the new main segment is built from the rows as they were when compact() began,
        and the write lock is taken only to install it, with what was added, replaced or deleted
        meanwhile carried over. So a service can call compact() from a maintenance thread or
        process whenever needs_compaction is true. One compaction runs at a time (the others
        wait for it); one that finds the main segment replaced meanwhile (by replace_all, or a
        merge of a handle with merge="auto") installs nothing, and says so in the log."""
        check_jobs(n_jobs, "compact")
        with self._writing() as engine:
            if engine is None or _emptied(engine):
                return
        with self._compact_mutex:
            self._check_open()
            # An engine of its own: the handle's writer serves the writes that go on meanwhile.
            compactor = self._engine()
            main = os.path.join(self._path, _SEGMENTS[0])
            before = _file_identity(main)
            started = time.monotonic()
            try:
                installed = self._build(compactor, "compact", "compact", progress, n_jobs,
                                        install_guard=self._write_lock)
                seconds = time.monotonic() - started
                if installed:
                    _log_rebuilt("compact", self._path, compactor, seconds)
                else:
                    _log.info("compact of %s: nothing installed (no alive row, or another "
                              "writer replaced the main segment meanwhile) in %.2f s",
                              self._path, seconds)
            except KeyboardInterrupt as interrupt:
                if _file_identity(main) != before:
                    interrupt.add_note(_WRITE_COMPLETED)
                raise
            finally:
                compactor.close()

    @file_errors_as_os_errors
    def optimize(self, progress: bool = False, n_jobs: int = 1) -> None:
        """compact() when needs_compaction says it pays; otherwise nothing (arguments as in
        compact())."""
        check_jobs(n_jobs, "optimize")
        with self._writing() as engine:
            if engine is not None and not _emptied(engine):
                with _logged("optimize", self._path, engine):
                    self._build(engine, "optimize_graph", "optimize", progress, n_jobs)

    # ----------------------------------------------------------------------------- reading

    @file_errors_as_os_errors
    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        *,
        ef: int | None = None,
        filter: Filter | Iterable[str] | None = None,  # noqa: A002 - the name users look for
        n_jobs: int = 1,
    ) -> SearchResults:
        """The k nearest rows to each query, nearest first.

        `queries` has shape (dim,) for one query, giving results of shape (k,), or (n, dim),
        giving (n, k). `ef` is the beam width (larger is slower and finds more of the true
        neighbours); None uses the collection's ef_search. `filter`, a collection of ids or a
        Filter made by filter(), limits the answer to those ids; it still returns min(k, alive
        rows among them) results, and it is exact when the allowed rows are few (1% of the rows
        or fewer, always). `n_jobs`
        threads share the queries (n_jobs < 1: all cores); each query's answer is the same
        whatever the number of threads. `k` and `ef` are at most 2**31 - 1, and a query
        holding NaN, an infinity or a value beyond ±1e16 is a ValueError, as such a row is.
        """
        # The common arguments pass with a type test and a comparison each: this is the path of
        # one query per call, where every microsecond of Python shows.
        if type(k) is not int or not 0 < k <= _INT32_MAX:
            k = positive_int(k, "search", "k")
        if ef is not None and (type(ef) is not int or not 0 < ef <= _INT32_MAX):
            ef = positive_int(ef, "search", "ef")
        if type(n_jobs) is not int:
            check_jobs(n_jobs, "search")
        allowed: _quorvane.AllowedIds | list[str] | None
        if filter is None:
            allowed = None
        elif isinstance(filter, Filter):
            allowed = filter._for_search(self._path, "search")
        else:
            allowed = str_ids(filter, "search", what="filter")
        if type(queries) is np.ndarray and queries.dtype == np.float32:
            array = queries
        else:
            array = float32_array(queries)
        if array.ndim == 2:
            batch = array
        elif array.ndim == 1:
            batch = array.reshape(1, -1)
        else:
            raise ValueError(f"search: queries must have shape (dim,) or (n, dim): {array.shape}")
        engine = self._reader()  # first: a handle new to the collection takes its dim and metric
        if self._dim is not None and batch.shape[1] != self._dim:
            raise ValueError(f"search: queries have {batch.shape[1]} columns; dim is {self._dim}")
        if engine is None:  # the engine checks them otherwise, and scales them under "cosine"
            refuse_unbounded(batch, "search", None)
            if self._metric == "cosine":
                refuse_zero_rows(batch, "search", None)
        if ef is None:
            ef = self._ef_search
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

    def filter(self, ids: Iterable[str]) -> Filter:
        """The ids as a Filter for search(..., filter=...): checked and prepared once, for any
        number of searches of this collection from any thread, and valid across writes (rows
        added later under these ids are found, deleted ones are not returned). Ids that are not
        in the collection are allowed."""
        allowed = str_ids(ids, "filter")
        return Filter(_quorvane.AllowedIds(allowed), self._path)

    @file_errors_as_os_errors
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

    @file_errors_as_os_errors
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

    @file_errors_as_os_errors
    def ids(self) -> Iterator[str]:
        """The ids of the alive rows, from one state of the collection: the main segment's rows,
        then the delta's, each in the order they were written."""
        engine = self._reader()
        return iter(engine.alive_ids() if engine is not None else ())

    @file_errors_as_os_errors
    def export(self) -> tuple[list[str], np.ndarray]:
        """(ids, vectors): the alive rows of one state of the collection, in the order of ids(),
        with their vectors as a float32 array of shape (len(ids), dim) (unit length under
        "cosine"). For reconciling with another store; it holds every row in memory."""
        engine = self._reader()
        if engine is None:
            return [], np.empty((0, self._dim or 0), dtype=np.float32)
        ids, rows = engine.export_rows()
        return ids, rows

    @file_errors_as_os_errors
    def __len__(self) -> int:
        """The number of alive rows."""
        engine = self._reader()
        return 0 if engine is None else _alive_rows(engine.counts())

    @file_errors_as_os_errors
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
            if self._lock_file is not None:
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
        rows = float32_rows(op, id_list, vectors, self._dim)
        if not id_list:
            if op == "replace_all":
                raise ValueError("replace_all: no rows given; use delete() to remove rows")
            return
        with self._writing(dim=rows.shape[1]) as engine:
            assert engine is not None  # the rows gave the collection its dim
            # Checked only now: a handle new to the collection has just taken its metric. The
            # engine scales the rows to unit length as it writes them, in float32.
            if self._metric == "cosine":
                refuse_zero_rows(rows, op, id_list)
            rows = np.ascontiguousarray(rows)
            if op == "add":
                refuse_present(id_list, engine.contains(id_list), self._path)
            if op == "replace_all" or not engine.has_index:
                mode = "build"
            else:
                mode = "insert" if op == "add" else "upsert"
            with _logged(op, self._path, engine, only_merges=True):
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
        try:
            bar = Progress(len(ids), f"quorvane {op}", progress)
            try:
                engine.init(mode)
                step = _PROGRESS_CHUNK if progress else len(ids)
                for start in range(0, len(ids), step):
                    engine.ingest_batch(ids[start : start + step], rows[start : start + step])
                    bar.update(min(step, len(ids) - start))
            finally:
                bar.close()
            self._build(engine, "finalize", op, progress, n_jobs, True, **self._params)
        except BaseException:
            # A batch left pending (an error or Ctrl-C before the build took it) goes with its
            # engine, whose next call would refuse to run beside it; the collection stays as it
            # was. After the build, the batch is gone either way and the engine is made anew.
            self._writer = None
            engine.close()
            raise

    @staticmethod
    def _build(
        engine: _quorvane.VectorEngine,
        op: str,
        description: str,
        progress: bool,
        n_jobs: int,
        *args: Any,
        **kwargs: Any,
    ) -> Any:
        """Runs the engine's build `op` on n_jobs threads (all cores when n_jobs < 1), with a
        progress bar when asked, and returns what it returns. The build runs on a worker thread
        while this one waits, so that Ctrl-C cancels it within a fraction of a second; a
        cancelled build leaves the collection as it was. A build that was saving already
        completes (see _writing)."""
        engine.build_jobs = n_jobs if n_jobs >= 1 else os.cpu_count() or 1
        bar = Progress(0, f"quorvane {description}: build", progress)
        try:
            return engine.run_with_progress(op, bar.report if progress else None, *args, **kwargs)
        finally:
            bar.close()

    def _engine(self) -> _quorvane.VectorEngine:
        assert self._dim is not None
        engine = _quorvane.VectorEngine(
            os.path.join(self._path, _ENGINE_BASE), dim=self._dim, **self._params
        )
        engine.auto_merge = self._merge == "auto"
        engine.unit_rows = self._metric == "cosine"
        return engine

    @property
    def _ef_search(self) -> int:
        """The beam of searches that pass no ef: the handle's own, else the recorded one."""
        if self._ef_search_given is not None:
            return self._ef_search_given
        return self._params["ef_search"]

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"Collection at '{self._path}' is closed")

    @contextlib.contextmanager
    def _write_lock(self) -> Iterator[None]:
        """Holds the write lock: this handle's threads, then processes."""
        with self._write_mutex:
            self._check_open()
            if self._lock_file is None:
                lock_path = os.path.join(self._path, _WRITE_LOCK)
                self._lock_file = open(lock_path, "a+b")  # noqa: SIM115 - held until close()
            try:
                # Taken inside the try: an interrupt landing just after flock returns must still
                # release it (unlocking a lock this descriptor does not hold is harmless).
                fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_EX)
                yield
            finally:
                fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_UN)

    @contextlib.contextmanager
    def _writing(self, dim: int | None = None) -> Iterator[_quorvane.VectorEngine | None]:
        """Holds the write lock and yields the writing engine, which has just looked at the
        files again (the lock keeps what it sees valid); None while the collection has no
        dimension. `dim` sets the dimension of a new collection.

        A KeyboardInterrupt that finds the segment files changed (the engine's build cannot be
        cancelled once it saves, and a delete cannot be at all) gets the note _WRITE_COMPLETED,
        so that no interrupt hides a write that was made."""
        with self._write_lock():
            if self._dim is None:
                self._refresh()
                if self._dim is None and dim is not None:
                    self._record(dim)
            if dim is not None and self._dim != dim:
                raise ValueError(f"Collection: rows have {dim} columns; dim is {self._dim}")
            if self._dim is not None and self._writer is None:
                self._writer = self._engine()
            before = self._segments_state()
            try:
                yield self._writer
            except KeyboardInterrupt as interrupt:
                if self._segments_state() != before:
                    interrupt.add_note(_WRITE_COMPLETED)
                raise

    def _segments_state(self) -> tuple[list[tuple[int, int, int] | None], Any] | None:
        """The segment files' identities and row counts (read through the writing engine, made
        again when an interrupted ingest dropped it); any write that completed changes them.
        None without a dim."""
        if self._dim is None:
            return None
        if self._writer is None:
            self._writer = self._engine()
        stamps: list[tuple[int, int, int] | None] = []
        for name in _SEGMENTS:
            try:
                st = os.stat(os.path.join(self._path, name))
            except FileNotFoundError:
                stamps.append(None)
            else:
                stamps.append((st.st_ino, st.st_size, st.st_mtime_ns))
        return stamps, self._writer.counts()

    def _reader(self) -> _quorvane.VectorEngine | None:
        """The engine that serves reads, None while the collection has no dimension."""
        self._check_open()
        if self._read_engine is None:
            with self._read_mutex:  # one engine, made once
                self._check_open()
                if self._dim is None:
                    self._refresh()
                if self._dim is not None and self._read_engine is None:
                    self._read_engine = self._engine()
        return self._read_engine

    def _metadata_path(self) -> str:
        return os.path.join(self._path, _METADATA)

    def _read_metadata(self) -> dict[str, Any] | None:
        try:
            with open(self._metadata_path(), encoding="utf-8") as f:
                stored: dict[str, Any] = json.load(f)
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
        where = f"Collection: in '{self._metadata_path()}'"
        try:
            positive_int(stored.get("dim"), where, "dim")
            _check_settings({name: stored.get(name) for name in _SETTINGS}, where)
        except TypeError as error:  # a damaged record is a wrong value, whatever it holds
            raise ValueError(str(error)) from None
        return stored

    def _adopt(self, stored: dict[str, Any]) -> None:
        """Takes dim, metric and build parameters from the record; a value this handle was given
        that differs from the recorded one is a ValueError."""
        for name, value in self._given.items():
            if value != stored[name]:
                raise ValueError(
                    f"Collection: {name}={value!r} was given, but the collection at "
                    f"'{self._path}' has {name}={stored[name]!r}"
                )
        self._metric = stored["metric"]
        self._params = {name: stored[name] for name in _BUILD_PARAMETERS}
        self._dim = stored["dim"]  # last: a reader that sees the dim sees the rest

    def _refresh(self) -> None:
        """Takes the record another handle made after this one opened, if there is one now."""
        stored = self._read_metadata()
        if stored is not None:
            self._adopt(stored)

    def _record(self, dim: int) -> None:
        """Records `dim` with this handle's metric and build parameters, atomically, and takes
        them; when another handle recorded first, takes its record instead (see _adopt)."""
        record = {"format_version": _FORMAT_VERSION, "dim": dim, "metric": self._metric}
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
            created = False
        else:
            created = True
        finally:
            os.unlink(temporary)
        if not created:
            stored = self._read_metadata()
            assert stored is not None
            self._adopt(stored)
            return
        fsync_path(self._path)
        self._dim = dim


_SETTINGS = ("dim", "metric", *_BUILD_PARAMETERS)


def _check_settings(values: dict[str, Any], op: str) -> None:
    """Refuses a dim, metric or build parameter the engine cannot hold, before anything is
    recorded (None passes: not given)."""
    if values["dim"] is not None:
        positive_int(values["dim"], op, "dim")
    metric = values["metric"]
    if metric is not None:
        if not isinstance(metric, str):
            raise TypeError(f"{op}: metric must be a str, not {type(metric).__name__}")
        if metric not in _METRICS:
            raise ValueError(f"{op}: metric must be one of {_METRICS}, not {metric!r}")
    for name in ("M", "ef_construction", "ef_search"):
        if values[name] is not None:
            positive_int(values[name], op, name)
    if values["seed"] is not None:
        seed_int(values["seed"], op)


def _emptied(engine: _quorvane.VectorEngine) -> bool:
    """Whether the collection holds no alive row; then its segment files, with the deleted rows
    they keep, are removed by the engine's destroy, so that no deleted row stays on disk for
    ever. A destroy killed half-way reads as done (its marker hides what is left) and the next
    one removes the rest. The collection reads as empty, with its dim and metric."""
    if _alive_rows(engine.counts()) > 0:
        return False
    engine.destroy()
    return True


def _deleted_rows(counts: dict[str, dict[str, int]]) -> int:
    return counts["main"]["deleted"] + counts["delta"]["deleted"]


def _alive_rows(counts: dict[str, dict[str, int]]) -> int:
    return counts["main"]["alive"] + counts["delta"]["alive"]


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
            raise NotADirectoryError(
                errno.ENOTDIR, "Collection: the path exists and is not a directory", path
            ) from None
    fsync_path(parent)


def fsync_path(path: str) -> None:
    """Syncs the file or directory at `path` (a directory: the names it holds)."""
    directory = os.open(path, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


@contextlib.contextmanager
def _logged(
    op: str, path: str, engine: _quorvane.VectorEngine, only_merges: bool = False
) -> Iterator[None]:
    """Logs a write that rebuilt the main segment (a compaction, or a merge inside a write) with
    what it took, at INFO; with `only_merges`, a write that did not rebuild it is logged only
    when it leaves the delta worth merging (once that is so, at DEBUG)."""
    main = os.path.join(path, _SEGMENTS[0])
    before = _file_identity(main)
    started = time.monotonic()
    yield
    seconds = time.monotonic() - started
    rebuilt = _file_identity(main) != before
    if rebuilt:
        _log_rebuilt(op, path, engine, seconds)
        return
    if not only_merges:
        _log.info("%s of %s: nothing to rebuild in %.2f s", op, path, seconds)
        return
    if not _log.isEnabledFor(logging.DEBUG):
        return  # counting the rows costs a pass over every flag: only when it is shown
    counts = engine.counts()
    if counts["delta"]["alive"] > _DELTA_SHARE * counts["main"]["alive"] > 0:
        _log.debug(
            "%s of %s: the delta holds %d rows, more than %d%% of the main's %d; compact() "
            "or optimize() would merge them", op, path, counts["delta"]["alive"],
            round(_DELTA_SHARE * 100), counts["main"]["alive"],
        )


def _log_rebuilt(op: str, path: str, engine: _quorvane.VectorEngine, seconds: float) -> None:
    if _log.isEnabledFor(logging.INFO):
        alive = engine.counts()["main"]["alive"]
        _log.info("%s of %s: built a new main segment of %d rows in %.2f s", op, path, alive,
                  seconds)


def _file_identity(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino

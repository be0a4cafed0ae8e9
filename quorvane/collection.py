"""Collection: a directory of vectors with string ids, searched for nearest neighbours."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import functools
import json
import logging
import os
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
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
from quorvane._errors import as_os_error, file_errors_as_os_errors
from quorvane._filter import Filter
from quorvane._metadata import MetadataStore, View, metadata_rows
from quorvane._progress import Progress

Metric = Literal["l2", "cosine", "ip"]
Storage = Literal["float32", "float16", "int8"]
MergePolicy = Literal["auto", "manual"]

_log = logging.getLogger("quorvane")
_INT32_MAX = UPPER_BOUNDS["k"]  # k and ef: the engine's signed 32-bit beam
# The float32 dtype (one object numpy reuses), which a query array passes by identity; one of an
# equal dtype goes through float32_array, which gives it back as it is.
_FLOAT32 = np.dtype(np.float32)
_HALF = np.float32(0.5)
# The share of the main's alive rows past which the delta is worth merging (the engine's default
# delta_ratio, which also makes needs_compaction true).
_DELTA_SHARE = 0.1
PathLike = str | os.PathLike[str]

_METRICS = ("l2", "cosine", "ip")
_STORAGES = ("float32", "float16", "int8")
_FORMAT_VERSION = 1
_METADATA = "quorvane.json"  # dim, metric, storage and build parameters
_WRITE_LOCK = "quorvane.lock"  # serialises the package's writers across processes
_ENGINE_BASE = "vectors"  # the engine's files: vectors.main, vectors.delta, vectors.lock
_BUILD_PARAMETERS = ("M", "ef_construction", "ef_search", "seed")
# What a new collection takes for each setting not given.
DEFAULTS: dict[str, Any] = {"metric": "l2", "M": 16, "ef_construction": 200, "ef_search": 64,
                            "seed": 0, "storage": "float32"}
# The settings held as text; the others are ints.
_TEXT_SETTINGS = ("metric", "storage")
_SEGMENTS = ("vectors.main", "vectors.delta")
# The note of a KeyboardInterrupt raised when the write could no longer be cancelled.
_WRITE_COMPLETED = "quorvane: the write completed before the interrupt"
# Rows per ingest call when a progress display is shown (one call for the whole array otherwise).
_PROGRESS_CHUNK = 65_536


def _noting_completed_writes[**P, R](method: Callable[P, R]) -> Callable[P, R]:
    """Wraps a writing method of Collection so that a KeyboardInterrupt landing after its write
    completed (as the write lock is released, or on the way out) carries _WRITE_COMPLETED too,
    as one landing during the write does when the files changed."""

    @functools.wraps(method)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        calls = args[0]._calls  # type: ignore[attr-defined]
        calls.completed = False
        try:
            return method(*args, **kwargs)
        except KeyboardInterrupt as interrupt:
            if calls.completed and _WRITE_COMPLETED not in getattr(interrupt, "__notes__", ()):
                interrupt.add_note(_WRITE_COMPLETED)
            raise

    return wrapper


class SearchResults(NamedTuple):
    """The answer of `Collection.search`.

    `ids` is an array of dtype object holding the ids (str) nearest first, None where fewer than
    k rows could be returned; `distances` is a float32 array of the same shape, +inf in those
    places. The shape is (k,) for one query of shape (dim,) and (n, k) for n queries.
    """

    ids: np.ndarray
    distances: np.ndarray


class GetResult(NamedTuple):
    """The answer of `Collection.get(ids, include=["metadata"])`: `vectors`, the float32 array of
    shape (len(ids), dim), and `metadata`, a list with each id's metadata dict (or None)."""

    vectors: np.ndarray
    metadata: list[dict[str, Any] | None]


class Collection:
    """A collection of float32 vectors with string ids, kept in a directory on disk.

    Collection(path, dim=None, metric=None, *, M=None, ef_construction=None, ef_search=None,
               seed=None, merge="manual", storage=None)

    `path` is a directory (a str or any os.PathLike), created when missing. It holds the index
    files and `quorvane.json`, which records the dimension, the metric, the storage form and the
    build parameters. A setting left at None comes from that file, or for a new collection is the
    default: metric "l2", M 16, ef_construction 200, ef_search 64, seed 0, storage "float32". A
    value given that differs from the recorded one (other than ef_search) is a ValueError. `dim`
    may be left out of a new collection: the first rows added set it. A handle opened before any
    handle recorded the collection takes the whole record (dim, metric, build parameters) when
    it first reads or writes, or raises that ValueError then if it was given a value that
    differs.

    `metric` is "l2" (squared Euclidean distance), "cosine" (rows and queries are scaled to unit
    length, zero vectors are refused, and distances are 1 - cos) or "ip" (1 - dot, rows taken as
    they are: the nearest rows have the largest inner product). `M` and `ef_construction` shape
    every build of the graph (also compact() and optimize()), `seed` makes builds reproducible,
    and `ef_search` is the beam width of searches that pass no `ef` (opening with another
    ef_search changes it for that handle only). Values the engine cannot hold are a ValueError
    naming the parameter, before anything is recorded: dim is at most 2**32 - 1, M at most
    32767, ef_construction and ef_search at most 2**31 - 1, seed from 0 to 2**64 - 1; a value
    that is not an int (or str for metric and storage) is a TypeError.

    `storage` is how the graph's hot part holds each row: "float32" (the rows), "float16" (half
    the bytes) or "int8" (a quarter: one code per value, scaled per dimension from the rows of
    each build). A compact form keeps the float32 rows beside the codes, read only to re-rank
    what a search found on the codes: every distance returned is the exact float32 distance,
    and get() and export() return the rows as given. stats() reports the bytes per row of both
    parts ("hot_bytes_per_row", "rerank_bytes_per_row").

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

    Writing: add(), upsert(), replace_all(), delete(), compact(), optimize(); the first three
    take metadata= (a dict per row, kept in SQLite beside the segments). Reading: search()
    (with filter() to prepare a set of ids once, where= and where() to select rows by their
    metadata), get(), ids(), export(), len(), `id in collection`, dim, metric, stats(),
    needs_compaction.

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
        storage: Storage | None = None,
    ) -> None:
        fs_path = os.fspath(path)
        if not isinstance(fs_path, str):
            kind = type(fs_path).__name__
            raise TypeError(f"Collection: path must be a str or os.PathLike, not {kind}")
        self._path = os.path.abspath(fs_path)
        passed: dict[str, Any] = {"dim": dim, "metric": metric, "M": M,
                                  "ef_construction": ef_construction, "ef_search": ef_search,
                                  "seed": seed, "storage": storage}
        _check_settings(passed, "Collection")
        self._merge = check_merge(merge, "Collection")
        # What the caller chose; the rest comes from quorvane.json once the collection has one.
        # ef_search is the handle's own, so it is never held against the record.
        self._given = {
            name: str(value) if name in _TEXT_SETTINGS else int(value)
            for name, value in passed.items()
            if name != "ef_search" and value is not None
        }
        self._ef_search_given = None if ef_search is None else int(ef_search)
        _make_directory(self._path)

        chosen = {**DEFAULTS, **{k: v for k, v in passed.items() if v is not None}}
        self._dim: int | None = None
        self._metric = str(chosen["metric"])
        self._storage = str(chosen["storage"])
        self._params = {name: int(chosen[name]) for name in _BUILD_PARAMETERS}
        stored = self._read_metadata()
        if stored is not None:
            self._adopt(stored)
        elif dim is not None:
            self._record(int(dim))

        self._write_mutex = threading.Lock()
        self._compact_mutex = threading.Lock()  # one compact() of this handle at a time
        self._calls = threading.local()  # per thread: whether the current call completed a write
        # Opened by the first write: reading needs no write access to the directory.
        self._lock_file: BinaryIO | None = None
        self._writer: _quorvane.VectorEngine | None = None
        # Reads share one engine: its reads may run on any number of threads at once, each on
        # the snapshot of the files it found.
        self._read_engine: _quorvane.VectorEngine | None = None
        self._read_mutex = threading.Lock()
        self._store = MetadataStore(self._path)  # the rows' metadata, in SQLite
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
    def storage(self) -> Storage:
        """The storage form recorded with the collection: "float32", "float16" or "int8"."""
        return self._storage  # type: ignore[return-value]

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

    @_noting_completed_writes
    @file_errors_as_os_errors
    def add(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
        metadata: Sequence[dict[str, Any] | None] | None = None,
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

        `metadata` is None or one dict (or None) per row: keys are non-empty str not starting
        with "$", values str, int (64 bits), float (not NaN), bool or a list of str (tags). It
        is kept in SQLite beside the segments; get(ids, include=["metadata"]) returns it and
        search(..., where=...) filters by it. A row written without metadata has none (an
        upsert without metadata drops the metadata the row had).
        """
        self._write_rows("add", ids, vectors, progress, n_jobs, metadata)

    @_noting_completed_writes
    @file_errors_as_os_errors
    def upsert(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
        metadata: Sequence[dict[str, Any] | None] | None = None,
    ) -> None:
        """Replace the rows that have these ids, and add the others (arguments as in add());
        each row's metadata becomes the one given (None: none)."""
        self._write_rows("upsert", ids, vectors, progress, n_jobs, metadata)

    @_noting_completed_writes
    @file_errors_as_os_errors
    def replace_all(
        self,
        ids: Iterable[str],
        vectors: npt.ArrayLike,
        *,
        progress: bool = False,
        n_jobs: int = 1,
        metadata: Sequence[dict[str, Any] | None] | None = None,
    ) -> None:
        """Make these rows the whole collection (arguments as in add(); at least one row)."""
        self._write_rows("replace_all", ids, vectors, progress, n_jobs, metadata)

    @_noting_completed_writes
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
            # The intent is recorded first, and the metadata dropped after the flags are set:
            # a reader never sees metadata without its row's vector.
            if self._store.begin_delete(id_list):
                engine.delete_items(id_list)
                self._store.settle(engine)
            else:
                engine.delete_items(id_list)

    @_noting_completed_writes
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
        # Under the write lock only to see whether every row is deleted: then the files go, and
        # that is the write; otherwise nothing is written yet, and an interrupt before the build
        # installs must not say that the compaction completed.
        with self._writing(completes=False) as engine:
            if engine is None:
                return
            if _emptied(engine):
                self._calls.completed = True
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
                self._calls.completed = installed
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

    @_noting_completed_writes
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

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        *,
        ef: int | None = None,
        filter: Filter | Iterable[str] | None = None,  # noqa: A002 - the name users look for
        n_jobs: int = 1,
        where: Filter | dict[str, Any] | None = None,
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

        `where`, a where-clause on the rows' metadata (a dict) or a Filter made by where(),
        limits the answer to the rows whose metadata satisfies it, as `filter` does (both given:
        both must hold). The answer comes from one state of the collection, vectors and
        metadata alike. See where() for the clauses.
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
        clauses: list[Filter] = []
        if where is not None:
            clauses.append(self._clause(where, "search"))
        if filter is None:
            allowed = None
        elif isinstance(filter, Filter) and filter._is_clause:
            clauses.append(self._clause(filter, "search"))
            allowed = None
        elif isinstance(filter, Filter):
            allowed = filter._for_search(self._path, "search")
            if clauses:
                allowed = filter._ids  # intersected with the clauses' rows in each state
        else:
            allowed = str_ids(filter, "search", what="filter")

        if type(queries) is np.ndarray and queries.dtype is _FLOAT32:
            array = queries
        else:
            array = float32_array(queries)
        if not 0 < array.ndim <= 2:
            raise ValueError(f"search: queries must have shape (dim,) or (n, dim): {array.shape}")
        # file_errors_as_os_errors written out around the engine's calls: the decorator's
        # generic wrapper costs more than any other line of this method on the one-query path.
        try:
            engine = self._reader()  # first: a new handle takes the collection's dim and metric
            if self._dim is not None and array.shape[-1] != self._dim:
                columns = array.shape[-1]
                raise ValueError(f"search: queries have {columns} columns; dim is {self._dim}")
            if ef is None:
                ef = self._ef_search
            # A 1-D array is one query, searched as it is: the engine gives results of shape (k,).
            if engine is None:  # the engine checks them otherwise, and scales them under "cosine"
                batch = array.reshape(1, -1) if array.ndim == 1 else array
                refuse_unbounded(batch, "search", None)
                if self._metric == "cosine":
                    refuse_zero_rows(batch, "search", None)
                shape = (*array.shape[:-1], k)
                ids = np.full(shape, None, dtype=object)
                distances = np.full(shape, np.inf, dtype=np.float32)
            elif clauses:
                assert not isinstance(allowed, _quorvane.AllowedIds)
                ids, distances = self._search_clauses(
                    engine, array, k, ef, n_jobs, clauses, allowed
                )
            else:
                ids, distances = engine.search_batch(array, k, ef, n_jobs, allowed)
        except _quorvane.FileError as error:
            raise as_os_error(error) from error
        if self._metric == "cosine":
            # |a - b|^2 = 2 - 2 cos for unit rows; exact scaling. A new array: NumPy's in-place
            # multiply costs twice as much per call.
            distances = distances * _HALF
        # The same tuple as SearchResults(ids, distances), without the Python-level __new__ that
        # a NamedTuple's constructor runs, the dearest step of this method's own code.
        return tuple.__new__(SearchResults, (ids, distances))

    def filter(self, ids: Iterable[str]) -> Filter:
        """The ids as a Filter for search(..., filter=...): checked and prepared once, for any
        number of searches of this collection from any thread, and valid across writes (rows
        added later under these ids are found, deleted ones are not returned). Ids that are not
        in the collection are allowed."""
        allowed = str_ids(ids, "filter")
        return Filter(_quorvane.AllowedIds(allowed), self._path, ids=allowed)

    def where(self, clause: dict[str, Any]) -> Filter:
        """A where-clause on the rows' metadata as a Filter for search(..., filter=...) or
        search(..., where=...): checked once, and the rows it selects found again only when the
        metadata changed since the last search that used it (by any thread).

        A clause is a dict of conditions that must all hold. `{"field": value}` means
        `{"field": {"$eq": value}}`; `{"field": {"$gt": 3, "$lt": 9}}` holds when every operator
        does. Operators on a field: $eq, $ne, $gt, $gte, $lt, $lte (a str, int, float or bool;
        $eq and $ne also a list of str, compared whole), $in and $nin (a list of values of one
        kind), $contains (a str: the field is a list of str holding it). `{"$and": [clauses]}`
        and `{"$or": [clauses]}` combine clauses. int and float compare as numbers, bool only
        with bool and str only with str (by code point); a condition on values of another kind,
        or on a field the row lacks, does not hold, for $ne and $nin too. An unknown operator, an
        operand of a wrong type or a malformed clause is a ValueError naming the part."""
        return Filter.of_clause(clause, self._path)

    @file_errors_as_os_errors
    def get(self, ids: Iterable[str], include: Sequence[str] | None = None) -> Any:
        """The rows of these ids, shape (len(ids), dim), float32 (unit length under "cosine").
        A KeyError names the first id not in the collection.

        `include` names what to return: None or ["vectors"] gives the array alone; with
        "metadata" in it (["metadata"] or ["vectors", "metadata"]) the answer is a GetResult
        (vectors, metadata): the array and a list holding, per id in order, its metadata dict
        (lists of tags as lists) or None for a row written without metadata, both from one
        state of the collection."""
        id_list = str_ids(ids, "get")
        with_metadata = wants_metadata(include)
        engine = self._reader()
        if engine is None:
            if id_list:
                raise KeyError(id_list[0])
            rows = np.empty((0, self._dim or 0), dtype=np.float32)
            return GetResult(rows, []) if with_metadata else rows
        if not with_metadata:
            return engine.get_rows(id_list)
        while True:  # again when a write changed the vectors or the metadata meanwhile
            view = self._store.view(engine)
            rows = engine.get_rows(id_list)
            docs = self._store.docs(view, id_list)
            if self._store.same_state(view, engine):
                return GetResult(rows, docs)

    @file_errors_as_os_errors
    def stats(self) -> dict[str, Any]:
        """Rows alive and deleted per segment ("main", the large one, and "delta", which takes
        recent additions) with each file's size in bytes, and their totals; and over both,
        "hot_bytes_per_row" (graph, stored rows, ids: what searches walk) and
        "rerank_bytes_per_row" (the float32 rows a compact form keeps for re-ranking; 0 under
        "float32"), per row in the files (deleted ones included; 0 without rows)."""
        engine = self._reader()
        counts = engine.counts() if engine is not None else {
            "main": {"alive": 0, "deleted": 0, "bytes": 0},
            "delta": {"alive": 0, "deleted": 0, "bytes": 0},
        }
        totals = {key: counts["main"][key] + counts["delta"][key] for key in counts["main"]}
        rows = totals["alive"] + totals["deleted"]
        rerank = sum(engine.rerank_bytes().values()) if engine is not None else 0
        per_row = {
            "hot_bytes_per_row": (totals["bytes"] - rerank) / rows if rows else 0.0,
            "rerank_bytes_per_row": rerank / rows if rows else 0.0,
        }
        return {**totals, **counts, **per_row}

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
            self._store.close()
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
        self, op: str, ids: Iterable[str], vectors: npt.ArrayLike, progress: bool, n_jobs: int,
        metadata: Sequence[dict[str, Any] | None] | None,
    ) -> None:
        id_list = str_ids(ids, op)
        check_jobs(n_jobs, op)
        check_unique(id_list, op)
        rows = float32_rows(op, id_list, vectors, self._dim)
        docs = metadata_rows(metadata, len(id_list), op)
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
            # Metadata first, pending; then the vectors; then the metadata is committed. Until
            # then readers tell by the write's witness whether its vectors are in their snapshot.
            pending = self._store.begin_write(op, engine, id_list, rows, docs)
            with _logged(op, self._path, engine, only_merges=True):
                self._ingest(engine, mode, id_list, rows, progress, n_jobs, op)
            if pending:
                self._store.commit()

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

    def _clause(self, where: Filter | dict[str, Any], op: str) -> Filter:
        """`where=` as a Filter of a clause of this collection: a dict is checked and compiled."""
        if isinstance(where, Filter):
            if not where._is_clause:
                raise ValueError(f"{op}: where takes a clause or a Filter made by where(); pass "
                                 f"a Filter of ids as filter=")
            where._check_path(self._path, op)
            return where
        return Filter.of_clause(where, self._path)

    def _search_clauses(
        self,
        engine: _quorvane.VectorEngine,
        queries: np.ndarray,
        k: int,
        ef: int,
        n_jobs: int,
        clauses: list[Filter],
        allowed: list[str] | None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """A search limited by where-clauses (and ids): the allowed rows are those of the
        metadata's state that goes with the engine's now, and the search runs again when a
        write changed either while it ran, so that its answer comes from one state."""
        while True:
            view = self._store.view(engine)
            among = self._among(view, clauses, allowed)
            ids, distances = engine.search_batch(queries, k, ef, n_jobs, among)
            if self._store.same_state(view, engine):
                return ids, distances

    def _among(
        self, view: View, clauses: list[Filter], allowed: list[str] | None
    ) -> _quorvane.AllowedIds:
        """The engine's set of the rows every clause (and the ids, if any) allows in `view`."""
        if len(clauses) == 1 and allowed is None:
            return clauses[0]._allowed_in(self._store, view)  # prepared: made once per state
        chosen = set(clauses[0]._ids_in(self._store, view))
        for clause in clauses[1:]:
            chosen.intersection_update(clause._ids_in(self._store, view))
        if allowed is not None:
            chosen.intersection_update(allowed)
        return _quorvane.AllowedIds(list(chosen))

    def _engine(self) -> _quorvane.VectorEngine:
        assert self._dim is not None
        engine = _quorvane.VectorEngine(
            os.path.join(self._path, _ENGINE_BASE), dim=self._dim, **self._params,
            metric="ip" if self._metric == "ip" else "l2", storage=self._storage,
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
            lock_fd = self._lock_file.fileno()
            try:
                # Taken inside the try: an interrupt landing just after flock returns must still
                # release it (unlocking a lock this descriptor does not hold is harmless).
                fcntl.flock(lock_fd, fcntl.LOCK_EX)
                yield
            finally:
                # The block's first call, on a descriptor fetched before: Python raises an
                # interrupt only once a call has returned, so one landing here finds the lock
                # released (before, it could land as fileno() returned and keep the lock held).
                fcntl.flock(lock_fd, fcntl.LOCK_UN)

    @contextlib.contextmanager
    def _writing(self, dim: int | None = None,
                 completes: bool = True) -> Iterator[_quorvane.VectorEngine | None]:
        """Holds the write lock and yields the writing engine, which has just looked at the
        files again (the lock keeps what it sees valid); None while the collection has no
        dimension. `dim` sets the dimension of a new collection.

        A KeyboardInterrupt that finds the segment files changed (the engine's build cannot be
        cancelled once it saves, and a delete cannot be at all) gets the note _WRITE_COMPLETED,
        so that no interrupt hides a write that was made. Once the block returns, the call's
        write counts as completed, unless `completes` is False (a block that may write nothing
        then says itself whether it wrote)."""
        with self._write_lock():
            if self._dim is None:
                self._refresh()
                if self._dim is None and dim is not None:
                    self._record(dim)
            if dim is not None and self._dim != dim:
                raise ValueError(f"Collection: rows have {dim} columns; dim is {self._dim}")
            if self._dim is not None and self._writer is None:
                self._writer = self._engine()
            self._store.settle(self._writer)  # what a writer that died or failed left
            before = self._segments_state()
            try:
                yield self._writer
            except KeyboardInterrupt as interrupt:
                if self._segments_state() != before:
                    interrupt.add_note(_WRITE_COMPLETED)
                raise
            if completes:
                self._calls.completed = True  # an interrupt from here on gets the note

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
        stored.setdefault("storage", "float32")  # the form of every record written before it
        for name, value in self._given.items():
            if value != stored[name]:
                raise ValueError(
                    f"Collection: {name}={value!r} was given, but the collection at "
                    f"'{self._path}' has {name}={stored[name]!r}"
                )
        self._metric = stored["metric"]
        self._storage = stored["storage"]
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
        record = {"format_version": _FORMAT_VERSION, "dim": dim, "metric": self._metric,
                  "storage": self._storage}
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


_SETTINGS = ("dim", "metric", "storage", *_BUILD_PARAMETERS)


def _check_settings(values: dict[str, Any], op: str) -> None:
    """Refuses a dim, metric, storage form or build parameter the engine cannot hold, before
    anything is recorded (None passes: not given)."""
    if values["dim"] is not None:
        positive_int(values["dim"], op, "dim")
    for name, choices in (("metric", _METRICS), ("storage", _STORAGES)):
        value = values[name]
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(f"{op}: {name} must be a str, not {type(value).__name__}")
        if value not in choices:
            raise ValueError(f"{op}: {name} must be one of {choices}, not {value!r}")
    for name in ("M", "ef_construction", "ef_search"):
        if values[name] is not None:
            positive_int(values[name], op, name)
    if values["seed"] is not None:
        seed_int(values["seed"], op)


def wants_metadata(include: Sequence[str] | None) -> bool:
    """Whether get()'s `include` asks for the metadata (a TypeError or ValueError otherwise)."""
    if include is None:
        return False
    if isinstance(include, (str, bytes)) or not all(isinstance(i, str) for i in include):
        raise TypeError('get: include must be a list of str, such as ["vectors", "metadata"]')
    unknown = set(include) - {"vectors", "metadata"}
    if unknown:
        raise ValueError(f"get: include takes 'vectors' and 'metadata', not {sorted(unknown)}")
    return "metadata" in include


def _emptied(engine
: _quorvane.VectorEngine) -> bool:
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

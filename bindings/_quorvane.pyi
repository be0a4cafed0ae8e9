"""HNSW ANN bindings"""

import contextlib
from collections.abc import Callable, Iterable
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import numpy
import numpy.typing

_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex
# A str is encoded as UTF-8; bytes and bytearray are taken byte for byte.
_Id = str | bytes | bytearray

def l2_sqr(a: numpy.typing.ArrayLike, b: numpy.typing.ArrayLike) -> float:
    """Compute squared L2 distance between two vectors"""

def dot(a: numpy.typing.ArrayLike, b: numpy.typing.ArrayLike) -> float:
    """Compute dot product between two vectors"""

def brute_knn_batch(
    X: numpy.typing.ArrayLike, Q: numpy.typing.ArrayLike, k: _Int, n_jobs: _Int = -1
) -> tuple[numpy.ndarray, numpy.ndarray]: ...

class FileError(RuntimeError):
    """RuntimeError about a file: errno, strerror and filename say which error and which file"""

    errno: int
    strerror: str
    filename: str

class HNSWParams:
    M: int
    ef_construction: int
    ef_search: int
    rng_seed: int
    def __init__(self) -> None: ...

class AllowedIds:
    def __init__(self, ids: Iterable[_Id]) -> None:
        """A set of ids that searches may be limited to, made once"""
    def changed(self, added: Iterable[_Id], removed: Iterable[_Id]) -> AllowedIds | None:
        """This set with the ids `added` in it and `removed` out of it (lists that share no
        id), or None when that is this set; it takes over the lookups of this set's ids in
        each segment file it met, with those ids changed"""

class VectorEngine:
    def __init__(
        self,
        index_path: _Id,
        dim: _Int = 0,
        delta_ratio: _Float = 0.1,
        M: _Int = 16,
        ef_construction: _Int = 200,
        ef_search: _Int = 64,
        seed: _Int = 0,
        metric: str = "l2",
        storage: str = "float32",
    ) -> None: ...
    def init(self, mode: _Id) -> None:
        """Start incremental ingest. mode in ['build', 'insert', 'upsert']"""
    def ingest(self, external_id: _Id, vec: numpy.ndarray) -> None:
        """Append one vector to the current ingest file"""
    def finalize(
        self,
        optimize: bool = False,
        M: _Int = 0,
        ef_construction: _Int = 0,
        ef_search: _Int = 0,
        seed: _Int = 0,
    ) -> None:
        """Finalize ingest and build/insert/upsert depending on init(mode)."""
    def build_from_file(
        self,
        vectors_path: _Id,
        external_ids: Iterable[_Id],
        build_params: HNSWParams = ...,
    ) -> None:
        """Build from a vector file path."""
    def delete_items(
        self, external_ids: Iterable[_Id], return_not_found: bool = False
    ) -> tuple[int, list[str] | None]:
        """Delete items by id."""
    def rebuild_compact(
        self, M: _Int = 16, ef_construction: _Int = 16, ef_search: _Int = 64, seed: _Int = 0
    ) -> None:
        """Rebuild the index and clean up segments."""
    def compact(
        self, install_guard: Callable[[], contextlib.AbstractContextManager[object]] | None = None
    ) -> bool:
        """Merge the delta and drop deleted rows while other writers go on; the writer lock is held only briefly, and install_guard() (a context manager) is held while the new main is installed. True when it was installed, False when the collection had no alive row or another writer replaced the main meanwhile"""
    def search(self, q: numpy.ndarray, k: _Int = 10, efs: _Int = 64) -> list[str]:
        """Search, and return external IDs"""
    def needs_rebuild(self) -> bool: ...
    def optimize_graph(self) -> None: ...
    def close(self) -> None: ...
    def destroy(self) -> None: ...
    @property
    def dim(self) -> int: ...
    @property
    def metric(self) -> str:
        """The metric of every segment: 'l2' (squared L2) or 'ip' (1 - dot)"""
    @property
    def storage(self) -> str:
        """The row form of every segment this engine builds: 'float32', 'float16' or 'int8'"""
    @property
    def has_index(self) -> bool: ...
    build_jobs: int
    def run_with_progress(
        self,
        op: str,
        callback: Callable[[int, int], object] | None,
        *args: Any,
        **kwargs: Any,
    ) -> None:
        """Run the build operation op(*args, **kwargs) with callback(done, total) every 100 ms; Ctrl-C cancels it and leaves the collection as it was"""
    def ingest_batch(self, external_ids: Iterable[_Id], vecs: numpy.typing.ArrayLike) -> None:
        """Append the rows of a 2-D array to the current ingest file, with one id per row"""
    def search_batch(
        self,
        queries: numpy.typing.ArrayLike,
        k: _Int = 10,
        efs: _Int = 64,
        n_jobs: _Int = 1,
        allowed: AllowedIds | Iterable[_Id] | None = None,
    ) -> tuple[numpy.ndarray, numpy.ndarray]:
        """Search every row of a 2-D array, or the one query of a 1-D array; return (ids, distances), each of shape (n, k), or (k,) for a 1-D array"""
    def get_rows(self, external_ids: Iterable[_Id]) -> numpy.ndarray:
        """The rows of these ids as a 2-D float32 array"""
    def contains(self, external_ids: Iterable[_Id]) -> list[bool]:
        """Whether each id has an alive row"""
    def counts(self) -> dict[str, dict[str, int]]:
        """Rows alive and deleted, and bytes on disk, per segment"""
    def rerank_bytes(self) -> dict[str, int]:
        """Per segment, the bytes of its file that hold the float32 rows kept for re-ranking (0 for float32 rows): the part a search reads only to re-rank"""
    auto_merge: bool
    def alive_ids(self) -> list[str]:
        """The ids of the alive rows of one snapshot, main then delta, each in row order"""
    def export_rows(self) -> tuple[list[str], numpy.ndarray]:
        """(ids, rows): alive_ids() and their rows as a 2-D float32 array, from one snapshot"""
    def verify(self) -> list[str]:
        """One line per broken structural invariant of each loaded segment; empty when sound"""
    unit_rows: bool

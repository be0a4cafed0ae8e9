"""One adapter per library, all with the same few calls, on equal footing: M 16,
ef_construction 128, one thread for building and searching, k 10, one query per call; and batch
search, all queries in one call on BATCH_THREADS threads.

    storage              how the index holds each row: "float32", "float16" or "int8"
    build(ds, path)      build over the data set's base rows and save the index to `path`
    open(path, dim)      load the saved index (each library's own way of opening a file)
    set_ef(ef)           beam width of the following searches
    search(q)            the k nearest of one query, in the library's own result type
    ids(result)          that result as row numbers, outside the timed loop
    open_batch(path, dim)  open the saved index for batch searches
    search_batch(Q)      the k nearest of every row of Q in one call on BATCH_THREADS threads
    batch_ids(result)    that result as a list of row numbers per query, outside the timed loop
    files(path)          the files that make up the saved index, for its size on disk
    row_bytes()          after open: (hot, re-rank) bytes per row where the library reports
                         them, else None (the file's size per row is then all hot)
    module               the module to import, so a worker can measure memory after the import

The peers are only called here: quorvane's benchmarks never depend on how they work inside.
"""

import os
import shutil
from pathlib import Path

import numpy as np

M = 16
EF_CONSTRUCTION = 128
K = 10
BATCH_THREADS = 2


def single_file(path):
    return [Path(path)]


def first_row(result):
    """Row numbers of a batch result holding one query."""
    return result[0].tolist()


class Adapter:
    """What most libraries share: a batch search opens the index as a single search does."""

    storage = "float32"

    def open_batch(self, path, dim):
        self.open(path, dim)

    def row_bytes(self):
        return None

    @staticmethod
    def batch_ids(result):
        return np.asarray(result).tolist()


class QuorvaneIndex(Adapter):
    """A VectorEngine whose main segment is built by build_from_file from a raw float32 file,
    searched through the package as users search it: a quorvane.Collection whose directory holds
    a hard link to the built main segment, with Collection.search(q, k=K, ef=ef) for one query
    per call and Collection.search(Q, ..., n_jobs=BATCH_THREADS) for batches.

    build_from_file consumes its vectors file, so the build gets a hard link to the data set's
    rows: the data stays, and no copy is made inside the timed build. Ids are str(row). The
    build then makes the collection's directory (a link and its settings file, no rows
    written), so that opening it is what opening a user's collection costs."""

    name = "quorvane"
    module = "quorvane"
    storage = "float32"  # the row form of the segment (the subclasses below: the compact ones)

    def build(self, ds, path):
        import _quorvane as qv
        import quorvane

        vectors = Path(f"{path}.vectors.f32")
        vectors.unlink(missing_ok=True)
        os.link(ds.base_path, vectors)
        engine = qv.VectorEngine(str(path), dim=ds.dim, M=M, ef_construction=EF_CONSTRUCTION,
                                 storage=self.storage)
        params = qv.HNSWParams()
        params.M = M
        params.ef_construction = EF_CONSTRUCTION
        engine.build_from_file(str(vectors), [str(i) for i in range(ds.rows)], params)
        engine.close()
        directory = self.collection_dir(path)
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir()
        os.link(f"{path}.main", directory / "vectors.main")
        quorvane.Collection(directory, dim=ds.dim, M=M, ef_construction=EF_CONSTRUCTION,
                            storage=self.storage).close()

    @staticmethod
    def collection_dir(path):
        return Path(f"{path}.collection")

    def open(self, path, dim):
        import quorvane

        self.collection = quorvane.Collection(self.collection_dir(path))
        self.ef = 64

    def set_ef(self, ef):
        self.ef = ef

    def search(self, q):
        return self.collection.search(q, k=K, ef=self.ef).ids

    @staticmethod
    def ids(result):
        return [int(i) for i in result]

    def search_batch(self, Q):
        return self.collection.search(Q, k=K, ef=self.ef, n_jobs=BATCH_THREADS).ids

    @staticmethod
    def batch_ids(result):
        return [[int(i) for i in row] for row in result]

    def row_bytes(self):
        stats = self.collection.stats()
        return stats["hot_bytes_per_row"], stats["rerank_bytes_per_row"]

    @staticmethod
    def files(path):
        return [Path(f"{path}{suffix}") for suffix in (".main", ".delta", ".lock")]


class QuorvaneFloat16Index(QuorvaneIndex):
    """float16 codes walked, float32 rows re-ranked (distances exact)."""

    name = "quorvane-float16"
    storage = "float16"


class QuorvaneInt8Index(QuorvaneIndex):
    """int8 codes walked, float32 rows re-ranked (distances exact)."""

    name = "quorvane-int8"
    storage = "int8"


class HnswlibIndex(Adapter):
    name = "hnswlib"
    module = "hnswlib"

    def build(self, ds, path):
        import hnswlib

        index = hnswlib.Index(space="l2", dim=ds.dim)
        index.init_index(max_elements=ds.rows, M=M, ef_construction=EF_CONSTRUCTION)
        index.set_num_threads(1)
        index.add_items(np.asarray(ds.base()), np.arange(ds.rows), num_threads=1)
        index.save_index(str(path))

    def open(self, path, dim):
        import hnswlib

        self.index = hnswlib.Index(space="l2", dim=dim)
        self.index.load_index(str(path))
        self.index.set_num_threads(1)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def search(self, q):
        return self.index.knn_query(q, k=K, num_threads=1)[0]

    def search_batch(self, Q):
        return self.index.knn_query(Q, k=K, num_threads=BATCH_THREADS)[0]

    ids = staticmethod(first_row)
    files = staticmethod(single_file)


class FaissIndex(Adapter):
    name = "faiss"
    module = "faiss"

    def build(self, ds, path):
        import faiss

        faiss.omp_set_num_threads(1)
        index = faiss.IndexHNSWFlat(ds.dim, M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(np.asarray(ds.base()))
        faiss.write_index(index, str(path))

    def open(self, path, dim):
        import faiss

        faiss.omp_set_num_threads(1)
        self.index = faiss.read_index(str(path))

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def search(self, q):
        return self.index.search(q[None, :], K)[1]

    def open_batch(self, path, dim):
        import faiss

        self.open(path, dim)
        faiss.omp_set_num_threads(BATCH_THREADS)

    def search_batch(self, Q):
        return self.index.search(Q, K)[1]

    ids = staticmethod(first_row)
    files = staticmethod(single_file)


class FaissSqIndex(FaissIndex):
    """faiss's HNSW over its scalar quantiser: 8 bits per value (trained on the base rows) or
    half precision; its distances are those of the codes."""

    name = "faiss-sq8"
    storage = "int8"
    quantizer = "QT_8bit"

    def build(self, ds, path):
        import faiss

        faiss.omp_set_num_threads(1)
        index = faiss.IndexHNSWSQ(ds.dim, getattr(faiss.ScalarQuantizer, self.quantizer), M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        base = np.asarray(ds.base())
        index.train(base)
        index.add(base)
        faiss.write_index(index, str(path))


class FaissFp16Index(FaissSqIndex):
    name = "faiss-fp16"
    storage = "float16"
    quantizer = "QT_fp16"


class UsearchIndex(Adapter):
    """Opened with view=True: usearch then serves the file through a memory map, as quorvane
    does, instead of reading it into the heap."""

    name = "usearch"
    module = "usearch.index"
    dtype = "f32"  # how usearch holds each row (the subclasses below: its compact forms)

    def build(self, ds, path):
        from usearch.index import Index

        index = Index(ndim=ds.dim, metric="l2sq", dtype=self.dtype, connectivity=M,
                      expansion_add=EF_CONSTRUCTION)
        index.add(np.arange(ds.rows), np.asarray(ds.base()), threads=1)
        index.save(str(path))

    def open(self, path, dim):
        from usearch.index import Index

        self.index = Index.restore(str(path), view=True)

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def search(self, q):
        return self.index.search(q, K, threads=1).keys

    def search_batch(self, Q):
        return self.index.search(Q, K, threads=BATCH_THREADS).keys

    @staticmethod
    def ids(result):
        return result.tolist()

    files = staticmethod(single_file)


class UsearchI8Index(UsearchIndex):
    """usearch's own int8 form of the rows; its distances are those of the codes."""

    name = "usearch-i8"
    storage = "int8"
    dtype = "i8"


class UsearchF16Index(UsearchIndex):
    name = "usearch-f16"
    storage = "float16"
    dtype = "f16"


ADAPTERS = {a.name: a for a in (QuorvaneIndex, QuorvaneFloat16Index, QuorvaneInt8Index,
                                HnswlibIndex, FaissIndex, FaissSqIndex, FaissFp16Index,
                                UsearchIndex, UsearchI8Index, UsearchF16Index)}

"""The benchmark data sets, made once and kept under bench/.work/data/<name>/.

Each set is three files: base.f32 (headerless float32 rows, the layout every library's build
reads and the one quorvane's build_from_file consumes), queries.npy and truth.npy (the exact 10
nearest base rows of each query, from brute_knn_batch on all cores). meta.json records the shape,
how long the ground truth took and the version of the recipe that made the files.

mnist: a seeded shuffle of MNIST's 10,000 digits, 9,000 base rows and 1,000 queries.
sentences-100k: real sentence embeddings (make_embeddings.py), 100,000 base rows and 1,000 queries.
clustered-100k, clustered-1m: Gaussian clusters, queries drawn from the same clusters.
"""

import json
import os
import time
from pathlib import Path

import numpy as np

import _quorvane as qv

REPO = Path(__file__).resolve().parent.parent
WORK = REPO / "bench" / ".work"
K = 10
QUERIES = 1_000
CLUSTERED_DIM = 128
ROWS_PER_CLUSTER = 100  # on average; cluster sizes follow a random assignment
GENERATE_CHUNK = 100_000
MNIST_SEED = 9_000


class Dataset:
    """Paths and shape of one data set on disk; `prepare` makes the files when missing."""

    def __init__(self, name, rows, make, version=1, root=WORK / "data"):
        self.name = name
        self.rows = rows
        self.make = make
        self.version = version  # raised whenever `make` changes, so that old files are remade
        self.dir = Path(root) / name
        self.base_path = self.dir / "base.f32"
        self.queries_path = self.dir / "queries.npy"
        self.truth_path = self.dir / "truth.npy"
        self.meta_path = self.dir / "meta.json"
        self.extra_queries_path = self.dir / "extra_queries.npy"

    def prepare(self):
        if not self.meta_path.exists() or self.meta.get("version", 1) != self.version:
            self.dir.mkdir(parents=True, exist_ok=True)
            dim = self.make(self)
            base = self._map(dim)
            start = time.perf_counter()
            truth, _ = qv.brute_knn_batch(base, np.load(self.queries_path), K)
            seconds = time.perf_counter() - start
            np.save(self.truth_path, truth)
            self.meta_path.write_text(json.dumps(
                {"rows": self.rows, "dim": dim, "truth_seconds": seconds,
                 "version": self.version}))
        return self

    @property
    def about(self):
        """How the set is made, in one paragraph: its recipe's docstring."""
        return " ".join((self.make.__doc__ or "").split())

    @property
    def meta(self):
        return json.loads(self.meta_path.read_text())

    @property
    def dim(self):
        return self.meta["dim"]

    def base(self):
        """The base rows as a read-only memory map: a build reads them from the page cache."""
        return self._map(self.dim)

    def _map(self, dim):
        return np.memmap(self.base_path, dtype=np.float32, mode="r", shape=(self.rows, dim))

    def queries(self):
        return np.load(self.queries_path)

    def truth(self):
        return np.load(self.truth_path)


def make_mnist(ds):
    """MNIST's 10,000 digits in a seeded shuffle: the first 9,000 are the base, the rest the
    queries. The file is sorted by digit: the queries used to be its last 1,000 rows, nearly all
    nines, against a base with almost no nines (results before 2026-12-15)."""
    with np.load(REPO / "data" / "mnist10k.npz") as data:
        X = data["X"]
    X = X[np.random.default_rng(MNIST_SEED).permutation(len(X))]
    X[: ds.rows].tofile(ds.base_path)
    np.save(ds.queries_path, np.ascontiguousarray(X[ds.rows : ds.rows + QUERIES]))
    return X.shape[1]


def make_clustered(ds, dim=CLUSTERED_DIM, extra_queries=0):
    """Gaussian clusters of varied spread around random centres. Queries are fresh draws from
    the same clusters, so they lie near the data without being rows of it."""
    rng = np.random.default_rng(1000 + ds.rows)
    clusters = ds.rows // ROWS_PER_CLUSTER
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    spread = rng.uniform(0.25, 0.75, clusters).astype(np.float32)

    def draw(count):
        c = rng.integers(0, clusters, count)
        noise = rng.standard_normal((count, dim), dtype=np.float32)
        return centres[c] + spread[c, None] * noise

    with open(ds.base_path, "wb") as f:
        for start in range(0, ds.rows, GENERATE_CHUNK):
            draw(min(GENERATE_CHUNK, ds.rows - start)).tofile(f)
    np.save(ds.queries_path, draw(QUERIES))
    if extra_queries:
        # Drawn after everything else, so the base rows and queries are those of the same set
        # without them; no ground truth is made for these.
        np.save(ds.extra_queries_path, draw(extra_queries))
    return dim


def make_sentences(ds):
    """Real sentence embeddings, all-MiniLM-L6-v2 on English sentences from Debian packages
    (see make_embeddings.py and results/sentences-100k-data.md): the queries are sentences drawn
    with the base rows and kept out of the base."""
    import make_embeddings

    return make_embeddings.make(ds.dir, ds.rows, QUERIES, workers=os.cpu_count() or 1)


DATASETS = {
    "mnist": Dataset("mnist", 9_000, make_mnist, version=2),
    "sentences-100k": Dataset("sentences-100k", 100_000, make_sentences),
    "clustered-100k": Dataset("clustered-100k", 100_000, make_clustered),
    "clustered-1m": Dataset("clustered-1m", 1_000_000, make_clustered),
}

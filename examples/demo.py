"""A tour of quorvane on 10,000 MNIST digits, run by `make demo`.

The last 1,000 digits are the queries and the first 9,000 the data. Each step is a function; the
script prints one "step: time" line per step, followed by what the step found.

The first part finds the exact neighbours of the queries. The second follows the life of a
collection of the data rows on disk: build, search (recall@10 against the exact neighbours of the
rows alive at that moment), insert, upsert, delete, needs_rebuild, rebuild_compact and destroy.
"""

import os
import tempfile
import time
from pathlib import Path

import numpy as np

import _quorvane as qv

REPO = Path(__file__).resolve().parent.parent
MNIST_PATH = REPO / "data" / "mnist10k.npz"
BASE_ROWS = 9_000
K = 10
QUERIES_SHOWN = 3
FIRST_BUILD_ROWS = 8_000  # the rest of the data rows are inserted later
UPSERTED_ROWS = 500
SEARCH_EF = 64


def step(name, fn, *args):
    """Runs fn(*args), prints "name: seconds" and returns what fn returned."""
    start = time.perf_counter()
    result = fn(*args)
    print(f"{name}: {time.perf_counter() - start:.3f} s")
    return result


def load_mnist():
    with np.load(MNIST_PATH) as data:
        return data["X"], data["y"]


def exact_neighbours(base, queries):
    """Exact k nearest rows of base for every query, on all cores (OpenMP's default)."""
    return qv.brute_knn_batch(base, queries, K)


def shown_queries(query_labels):
    """The first query of each digit: data/mnist10k.npz is sorted by digit, so the queries are
    not a random sample and the first few alone would all show one digit."""
    _, first = np.unique(query_labels, return_index=True)
    return first[:QUERIES_SHOWN]


def print_neighbours(idx, dist, base_labels, query_labels):
    for q in shown_queries(query_labels):
        print(f"  query {BASE_ROWS + q} (digit {query_labels[q]}):")
        for rank, (row, d) in enumerate(zip(idx[q], dist[q]), start=1):
            label = base_labels[row]
            mark = "same digit" if label == query_labels[q] else "other digit"
            print(f"    {rank:2d}. row {row:4d}  distance {d:8.3f}  digit {label}  {mark}")


def digit_counts(labels):
    digits, counts = np.unique(labels, return_counts=True)
    return ", ".join(f"{d}: {c}" for d, c in zip(digits, counts))


def print_label_agreement(idx, base_labels, query_labels):
    print(f"  queries by digit: {digit_counts(query_labels)}")
    print(f"  data rows by digit: {digit_counts(base_labels)}")
    nearest = base_labels[idx[:, 0]]
    known = np.isin(query_labels, base_labels)
    if known.any():
        agree = (nearest[known] == query_labels[known]).mean()
        print(f"  nearest neighbour has the query's digit: {agree:.1%} of the {known.sum()} "
              "queries whose digit occurs among the data rows")
        same = base_labels[idx[known]] == query_labels[known][:, None]
        print(f"  of all {K} neighbours of those queries, {same.mean():.1%} share the digit")
    for digit in np.unique(query_labels[~known]):
        print(f"  digit {digit} has no data row; the nearest neighbours of its "
              f"{(query_labels == digit).sum()} queries are digits "
              f"{digit_counts(nearest[query_labels == digit])}")


def main():
    X, y = step("load data/mnist10k.npz", load_mnist)
    base, queries = X[:BASE_ROWS], X[BASE_ROWS:]
    base_labels, query_labels = y[:BASE_ROWS], y[BASE_ROWS:]
    print(f"  {len(base)} data rows and {len(queries)} queries of dimension {X.shape[1]}")

    start = time.perf_counter()
    idx, dist = step("exact neighbours (brute_knn_batch)", exact_neighbours, base, queries)
    seconds = time.perf_counter() - start
    print(f"  {K} neighbours of each query, {len(queries) / seconds:,.0f} queries/s")
    print_neighbours(idx, dist, base_labels, query_labels)
    print_label_agreement(idx, base_labels, query_labels)

    print()
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="quorvane-demo-") as directory:
        # Builds write their scratch (spill) files to the working directory: keep them here too.
        os.chdir(directory)
        try:
            life_of_a_collection(Collection(Path(directory) / "mnist", base, base_labels),
                                 queries)
        finally:
            os.chdir(cwd)


class Collection:
    """A VectorEngine over MNIST rows, and the rows it holds alive, to check it against."""

    def __init__(self, path, rows, labels):
        self.path = path
        self.rows = rows  # row i has the external id str(i)
        self.labels = labels
        self.alive = {}  # external id -> the vector the collection holds for it
        self.engine = qv.VectorEngine(str(path), dim=rows.shape[1])

    def ingest(self, mode, ids, vectors):
        self.engine.init(mode)
        for external_id, vec in zip(ids, vectors):
            self.engine.ingest(external_id, vec)
        self.engine.finalize()
        self.alive.update(zip(ids, vectors))

    def delete(self, ids):
        count, not_found = self.engine.delete_items(ids, True)
        for external_id in ids:
            self.alive.pop(external_id, None)
        return count, not_found

    def search_all(self, queries):
        return [self.engine.search(q, k=K, efs=SEARCH_EF) for q in queries]

    def recall(self, queries, found):
        """recall@10 of `found` against the exact neighbours among the alive rows."""
        ids = list(self.alive)
        exact, _ = qv.brute_knn_batch(np.stack([self.alive[i] for i in ids]), queries, K)
        hits = sum(len({ids[j] for j in row} & set(answer)) for row, answer in zip(exact, found))
        return hits / (K * len(queries))

    def files(self):
        family = sorted(self.path.parent.glob(self.path.name + ".*"))
        return ", ".join(f"{f.name} ({f.stat().st_size / 2**20:.1f} MiB)" for f in family)


def search_and_report(collection, queries, label):
    start = time.perf_counter()
    found = step(f"{label}: search {len(queries)} queries (k {K}, ef {SEARCH_EF})",
                 collection.search_all, queries)
    seconds = time.perf_counter() - start
    print(f"  {len(queries) / seconds:,.0f} queries/s, recall@10 "
          f"{collection.recall(queries, found):.3f} against brute_knn_batch over the "
          f"{len(collection.alive):,} alive rows")
    return found


def life_of_a_collection(collection, queries):
    rows, labels = collection.rows, collection.labels
    order = np.random.default_rng(7).permutation(len(rows))  # the data file is sorted by digit
    first, later = order[:FIRST_BUILD_ROWS], order[FIRST_BUILD_ROWS:]
    ids = [str(i) for i in range(len(rows))]

    step(f"build: ingest {len(first):,} rows and finalize", collection.ingest, "build",
         [ids[i] for i in first], rows[first])
    print(f"  files: {collection.files()}")
    search_and_report(collection, queries, "build")

    step(f"insert: ingest {len(later):,} rows and finalize (into the delta segment)",
         collection.ingest, "insert", [ids[i] for i in later], rows[later])
    print(f"  files: {collection.files()}")
    search_and_report(collection, queries, "insert")

    # Upsert: give some rows a new vector (their image mirrored left to right).
    replaced = order[:UPSERTED_ROWS]
    side = int(np.sqrt(rows.shape[1]))
    mirrored = rows[replaced].reshape(-1, side, side)[:, :, ::-1].reshape(len(replaced), -1)
    mirrored = np.ascontiguousarray(mirrored)
    step(f"upsert: {len(replaced)} rows get their mirrored image", collection.ingest, "upsert",
         [ids[i] for i in replaced], mirrored)
    first_hits = sum(
        collection.engine.search(v, k=1)[0] == ids[i] for i, v in zip(replaced, mirrored)
    )
    print(f"  a search for a new vector finds its id first: {first_hits} of {len(replaced)}")
    print(f"  files: {collection.files()}")
    search_and_report(collection, queries, "upsert")

    digit = 3
    doomed = [ids[i] for i in range(len(rows)) if labels[i] == digit]
    count, not_found = step(f"delete: every row of digit {digit}", collection.delete,
                            doomed + ["no-such-id"])
    print(f"  {count} deleted flags set; not found: {not_found}")
    found = search_and_report(collection, queries, "delete")
    returned = sum(i in set(doomed) for answer in found for i in answer)
    print(f"  deleted rows among the answers: {returned}")

    verdict = step("needs_rebuild", collection.engine.needs_rebuild)
    print(f"  needs_rebuild() = {verdict} (deleted and delta rows against delta_ratio 0.1)")

    # rebuild_compact builds with ef_construction 16 unless told otherwise; the engine's own
    # builds above used 200, so ask for the same to keep the recall comparable.
    step("rebuild_compact(ef_construction=200): one main segment of the alive rows",
         lambda: collection.engine.rebuild_compact(ef_construction=200))
    print(f"  files: {collection.files()}")
    print(f"  needs_rebuild() = {collection.engine.needs_rebuild()}")
    search_and_report(collection, queries, "rebuild_compact")

    step("destroy", collection.engine.destroy)
    print(f"  files left: {collection.files() or 'none'}")


if __name__ == "__main__":
    main()

"""What a filtered search costs right after a write, and what metadata adds to a small write.

    python where_after_write.py [--rows N] [--queries Q] [--writes W] [--label L]

The sentences-100k rows (unit length, 384-d; the first N) with the seeded metadata and the four
clauses of metadata_peers.py (about 0.1%, 1%, 10% and 50% of the rows), in a cosine collection
(M 16, ef_construction 128, ef_search 64), added once with n_jobs 2 and kept in
bench/.work/where-after-write/ (each run works on a copy). Per clause, one search call per query,
k 10:
  * steady: the mean time per query with no filter, with the clause prepared by col.where() and
    with the same rows as a prepared id Filter (col.filter), best of 2 passes over Q queries;
  * after a write: W times, a 10-row add with metadata and then one search, the way taken in
    turn (no filter, where, id Filter), so each way pays what the first search after a write
    pays (the engine's new delta, and for where the rows the clause selects found again);
    median per way. The id Filter holds the rows the clause selected before the writes.
Then the fixed cost of a small write: 10-row adds into a collection of 20,000 rows, with
metadata and without (two collections, the adds taken in turn, median of 40 each).

Writes bench/results/where-after-write[-L].md. Run it with the package built from the tree.
"""

import argparse
import os
import shutil
import time

import numpy as np

import quorvane
from adapters import EF_CONSTRUCTION, K, M
from datasets import DATASETS, WORK
from exact_knn import machine_line, markdown_table
from metadata_peers import BENCH, CLAUSES, EF_SEARCH, SET, metadata, translate

HERE = WORK / "where-after-write"
SMALL_ROWS = 20_000
SMALL_ADDS = 40


def load(rows, queries):
    ds = DATASETS[SET].prepare()
    X = np.ascontiguousarray(ds.base()[:rows])
    X = (X / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)
    Q = ds.queries()[:queries].astype(np.float32)
    return X, Q


def built(X, docs):
    """A copy of the collection of X with its metadata (built once, then copied)."""
    kept = HERE / f"built-{len(X)}"
    if not (kept / "quorvane.json").exists():
        shutil.rmtree(kept, ignore_errors=True)
        col = quorvane.Collection(kept, dim=X.shape[1], metric="cosine", M=M,
                                  ef_construction=EF_CONSTRUCTION, ef_search=EF_SEARCH)
        start = time.perf_counter()
        col.add([str(i) for i in range(len(X))], X, n_jobs=2, metadata=docs)
        print(f"built {len(X)} rows in {time.perf_counter() - start:.0f} s", flush=True)
        col.close()
    work = HERE / f"run-{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(kept, work)
    return work


def steady(col, Q, filters):
    """Mean ms per query of each filter (None: no filter), best of 2 passes, in turn."""
    best = [float("inf")] * len(filters)
    for _ in range(2):
        for n, f in enumerate(filters):
            for q in Q[:5]:
                col.search(q, K, filter=f)
            start = time.perf_counter()
            for q in Q:
                col.search(q, K, filter=f)
            best[n] = min(best[n], 1000 * (time.perf_counter() - start) / len(Q))
    return best


def after_writes(col, X, Q, filters, writes, label):
    """Median ms of the first search after a 10-row add with metadata, per filter."""
    rng = np.random.default_rng(7)
    times = [[] for _ in filters]
    for w in range(writes):
        n = w % len(filters)
        _, docs = metadata(10, seed=1000 + w)
        col.add([f"{label}-{w}-{j}" for j in range(10)], X[rng.integers(0, len(X), 10)],
                metadata=docs)
        start = time.perf_counter()
        col.search(Q[w % len(Q)], K, filter=filters[n])
        times[n].append(1000 * (time.perf_counter() - start))
    return [float(np.median(t)) for t in times]


def small_adds(X, docs):
    """Median ms of a 10-row add without metadata and with it, taken in turn."""
    cols = []
    for name, with_docs in (("without", None), ("with", docs)):
        path = HERE / f"small-{name}-{os.getpid()}"
        shutil.rmtree(path, ignore_errors=True)
        col = quorvane.Collection(path, dim=X.shape[1], metric="cosine", M=M,
                                  ef_construction=EF_CONSTRUCTION)
        col.add([f"r{i}" for i in range(SMALL_ROWS)], X[:SMALL_ROWS], n_jobs=2,
                metadata=with_docs[:SMALL_ROWS] if with_docs else None)
        cols.append((path, col, with_docs))
    times = [[], []]
    for b in range(SMALL_ADDS):
        for n, (_, col, with_docs) in enumerate(cols):
            ids = [f"s{b}-{j}" for j in range(10)]
            start = time.perf_counter()
            col.add(ids, X[:10], metadata=with_docs[:10] if with_docs else None)
            times[n].append(1000 * (time.perf_counter() - start))
    for path, col, _ in cols:
        col.close()
        shutil.rmtree(path, ignore_errors=True)
    return [float(np.median(t)) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--writes", type=int, default=30)
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    HERE.mkdir(parents=True, exist_ok=True)
    X, Q = load(args.rows, args.queries)
    columns, docs = metadata(args.rows)
    machine = machine_line()  # with the load average at the start
    path = built(X, docs)
    col = quorvane.Collection(path)
    table = []
    ids = np.array([str(i) for i in range(len(X))], dtype=object)
    for label, clause in CLAUSES:
        mask, _ = translate(clause, columns)
        prepared = col.where(clause)
        by_ids = col.filter(ids[mask].tolist())
        filters = [None, prepared, by_ids]
        plain, where, listed = steady(col, Q, filters)
        plain_w, where_w, listed_w = after_writes(col, X, Q, filters, args.writes, label)
        table.append([label, f"{int(mask.sum()):,}", f"{plain:.3f}", f"{where:.3f}",
                      f"{listed:.3f}", f"{plain_w:.3f}", f"{where_w:.3f}", f"{listed_w:.3f}",
                      f"{where_w / plain_w:.2f}"])
        print(table[-1], flush=True)
    col.close()
    shutil.rmtree(path, ignore_errors=True)
    without, with_md = small_adds(X, docs)
    load_end = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    command = (f"python bench/where_after_write.py --rows {args.rows} --queries {args.queries} "
               f"--writes {args.writes}" + (f" --label {args.label}" if args.label else ""))
    lines = [
        "# Filtered search right after a write, and the cost of metadata in a small write", "",
        f"`{command}`; {machine}; load average at the end {load_end}.", "",
        f"{SET}, the first {args.rows:,} rows (cosine, M {M}, ef_construction {EF_CONSTRUCTION}, "
        f"ef_search {EF_SEARCH}), {args.queries} queries, one search call per query, k {K}. "
        "Steady: mean ms per query, best of 2 passes. After a write: median ms of the first "
        f"search after a 10-row add with metadata ({args.writes} adds per clause, the ways in "
        "turn). The clauses are those of metadata_peers.py; the id Filter holds the same rows.",
        "",
        markdown_table(["allowed", "rows", "none ms", "where ms", "id Filter ms",
                        "after a write: none ms", "where ms", "id Filter ms",
                        "where / none after a write"], table),
        "",
        f"10-row adds into {SMALL_ROWS:,} rows (median of {SMALL_ADDS}, taken in turn): "
        f"{without:.2f} ms without metadata, {with_md:.2f} ms with ({with_md / without:.2f}x).",
        "",
    ]
    out = BENCH / "results" / f"where-after-write{'-' + args.label if args.label else ''}.md"
    out.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()

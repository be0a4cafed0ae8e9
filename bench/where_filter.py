"""Searches filtered by metadata, one query per call: a prepared where-clause against the same
rows as a prepared id Filter, and no filter, at 0.1%, 1%, 10% and 50% of the rows allowed.

    python where_filter.py [--rows N] [--dim D] [--queries Q] [--ef EF] [--repeats R]

The clustered rows of prepared_filter.py, each given metadata {"cat": i % 1000, "num": float,
"tags": [...]}; the clauses select rows by "cat" ({"cat": {"$lt": c}}). Per selectivity: the mean
time per query of col.search(q, 10, where=prepared) and of the same rows as col.filter(ids) (best
of R runs taken in turn), recall@10 of both against the exact filtered neighbours, and the time
of the first query after a 10-row upsert with metadata (the clause's rows found again). Also the
time of the add with and without metadata, on a copy of 20,000 rows.

Writes bench/results/where_filter.md. Run it with the package built from the tree (make all).
"""

import shutil
import time

import numpy as np

import _quorvane as qv
import quorvane
from exact_knn import machine_line, markdown_table
from prepared_filter import (
    BENCH,
    K,
    ROWS_PER_CLUSTER,
    WORK,
    arguments,
    clustered,
    interleaved,
    recall,
)

SHARES = [0.001, 0.01, 0.1, 0.5]
CATEGORIES = 1000


def metadata(n, seed=5):
    rng = np.random.default_rng(seed)
    tags = ["red", "green", "blue", "small", "large"]
    return [{"cat": i % CATEGORIES, "num": float(rng.random()),
             "tags": [tags[j] for j in rng.choice(5, 2, replace=False)]} for i in range(n)]


def collection(rows, dim, n_queries, docs):
    """The rows of prepared_filter.py with their metadata, built once into bench/.work."""
    centers = np.random.default_rng(1).standard_normal((max(1, rows // ROWS_PER_CLUSTER), dim))
    X = clustered(rows, dim, centers, 2)
    Q = clustered(n_queries, dim, centers, 3)
    ids = np.array([f"r{i}" for i in range(rows)], dtype=object)
    col = quorvane.Collection(WORK / f"where-{rows}x{dim}", dim=dim)
    if len(col) != rows:
        start = time.perf_counter()
        col.replace_all(ids.tolist(), X, n_jobs=2, metadata=docs)
        print(f"built {rows} x {dim} with metadata in {time.perf_counter() - start:.0f} s")
    return col, X, Q, ids


def add_time(X, docs, with_metadata, path):
    shutil.rmtree(path, ignore_errors=True)
    col = quorvane.Collection(path, dim=X.shape[1])
    start = time.perf_counter()
    col.add([f"r{i}" for i in range(len(X))], X, metadata=docs if with_metadata else None)
    seconds = time.perf_counter() - start
    small = []
    for b in range(20):
        ids = [f"s{b}-{j}" for j in range(10)]
        start = time.perf_counter()
        col.add(ids, X[:10], metadata=docs[:10] if with_metadata else None)
        small.append(time.perf_counter() - start)
    col.close()
    shutil.rmtree(path, ignore_errors=True)
    return seconds, 1000 * float(np.median(small))


def main():
    args = arguments(__doc__)
    docs = metadata(args.rows)
    col, X, Q, ids = collection(args.rows, args.dim, args.queries, docs)
    cats = np.array([d["cat"] for d in docs])
    rows = []
    (plain_ms, _), = interleaved(col, Q, args.ef, [None], args.repeats)
    for share in SHARES:
        clause = {"cat": {"$lt": int(share * CATEGORIES)}}
        chosen = np.flatnonzero(cats < int(share * CATEGORIES))
        prepared = col.where(clause)
        by_ids = col.filter(ids[chosen].tolist())
        index, _ = qv.brute_knn_batch(X[chosen], Q, K)
        truth = ids[chosen][index].tolist()
        (where_ms, where_found), (ids_ms, ids_found) = interleaved(
            col, Q, args.ef, [prepared, by_ids], args.repeats)
        after = []
        for b in range(5):  # a write, then one query: the clause's rows are found again
            col.upsert(["r0"], X[:1] + b, metadata=[docs[0]])
            start = time.perf_counter()
            col.search(Q[b], K, ef=args.ef, where=prepared)
            after.append(1000 * (time.perf_counter() - start))
        col.upsert(["r0"], X[:1], metadata=[docs[0]])
        rows.append([f"{100 * share:g}%", f"{len(chosen)}", f"{where_ms:.3f}",
                     f"{recall(where_found, truth):.3f}", f"{ids_ms:.3f}",
                     f"{recall(ids_found, truth):.3f}", f"{np.median(after):.1f}",
                     f"{where_ms / plain_ms:.2f}"])
        print(rows[-1], flush=True)
    sample = min(20_000, args.rows)
    without = add_time(X[:sample], docs[:sample], False, WORK / "add-without")
    with_md = add_time(X[:sample], docs[:sample], True, WORK / "add-with")
    out = BENCH / "results" / "where_filter.md"
    lines = [
        "# Searches filtered by metadata (where-clauses)",
        "",
        f"`python bench/where_filter.py --rows {args.rows} --dim {args.dim} --queries "
        f"{args.queries} --ef {args.ef} --repeats {args.repeats}`; {machine_line()}.",
        "",
        f"Clustered rows ({args.rows} x {args.dim}), one query per `search` call, k={K}, "
        f"ef={args.ef}; unfiltered: {plain_ms:.3f} ms per query.",
        "",
        markdown_table(["allowed", "rows", "where ms", "where recall@10", "id Filter ms",
                        "id Filter recall@10", "first query after a write ms",
                        "where / unfiltered"], rows),
        "",
        f"Add of {sample} rows: {without[0]:.1f} s without metadata, {with_md[0]:.1f} s with "
        f"({with_md[0] / without[0]:.2f}x); 10-row adds (median of 20): {without[1]:.1f} ms "
        f"without, {with_md[1]:.1f} ms with ({with_md[1] / without[1]:.2f}x).",
        "",
    ]
    out.write_text("\n".join(lines))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

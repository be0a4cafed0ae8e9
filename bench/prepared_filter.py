"""Filtered search one query per call: a prepared Filter against the same ids passed as a list.

    python prepared_filter.py [--rows N] [--dim D] [--queries Q] [--ef EF] [--repeats R]

Clustered Gaussian rows (seeded), built once into bench/.work/prepared_filter/ and
reused by later runs. For 50% and 10% of the rows allowed (a seeded random choice), and for no
filter, each query is one Collection.search call at the same ef: the mean time per query (for
no filter and the Filters, the best of R runs taken in turn; the id lists run once) and
recall@10 against the exact neighbours among the allowed rows (brute_knn_batch). Also the time of
col.filter(ids) and of the first search with a new Filter (which prepares its per-segment masks).

Writes bench/results/prepared_filter.md. Run it with the package built from the tree (make all).
"""

import argparse
import time
from pathlib import Path

import numpy as np

import _quorvane as qv
import quorvane
from exact_knn import machine_line, markdown_table

BENCH = Path(__file__).resolve().parent
WORK = BENCH / ".work" / "prepared_filter"
K = 10
FRACTIONS = [0.5, 0.1]
ROWS_PER_CLUSTER = 1000
SPREAD = 0.5  # of the rows around their cluster's centre, whose coordinates have deviation 1


def clustered(count, dim, centers, seed):
    rng = np.random.default_rng(seed)
    which = rng.integers(0, len(centers), count)
    return (centers[which] + SPREAD * rng.standard_normal((count, dim))).astype(np.float32)


def collection(rows, dim, n_queries):
    centers = np.random.default_rng(1).standard_normal((max(1, rows // ROWS_PER_CLUSTER), dim))
    X = clustered(rows, dim, centers, 2)
    Q = clustered(n_queries, dim, centers, 3)
    ids = np.array([f"r{i}" for i in range(rows)], dtype=object)
    path = WORK / f"{rows}x{dim}-{ROWS_PER_CLUSTER}-{SPREAD}"
    col = quorvane.Collection(path, dim=dim)
    if len(col) != rows:
        start = time.perf_counter()
        col.add(ids.tolist(), X, n_jobs=2)
        print(f"built {rows} x {dim} in {time.perf_counter() - start:.0f} s")
    return col, X, Q, ids


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


def per_query(col, Q, ef, flt):
    """(ms per query, the ids found) of one search call per query."""
    found = []
    start = time.perf_counter()
    for q in Q:
        found.append(col.search(q, K, ef=ef, filter=flt).ids.tolist())
    return 1000 * (time.perf_counter() - start) / len(Q), found


def interleaved(col, Q, ef, filters, repeats):
    """[(best ms per query, ids found)] of each filter, the runs of all of them taken in turn so
    that the load of a shared machine weighs on each alike."""
    best = [(float("inf"), None)] * len(filters)
    for _ in range(repeats):
        for i, flt in enumerate(filters):
            ms, found = per_query(col, Q, ef, flt)
            best[i] = min(best[i], (ms, found), key=lambda pair: pair[0])
    return best


def arguments(doc):
    """--rows, --dim, --queries, --ef and --repeats, as this script and its kin take them."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=3)
    return parser.parse_args()


def main():
    args = arguments(__doc__)
    col, X, Q, ids = collection(args.rows, args.dim, args.queries)
    prepared = hasattr(col, "filter")
    per_query(col, Q[:20], args.ef, None)  # warm the mappings

    chosen = {f: np.sort(np.random.default_rng(4).choice(len(X), int(f * len(X)), False))
              for f in FRACTIONS}
    truth = {None: ids[qv.brute_knn_batch(X, Q, K)[0]].tolist()}
    for fraction in FRACTIONS:
        index, _ = qv.brute_knn_batch(X[chosen[fraction]], Q, K)
        truth[fraction] = ids[chosen[fraction]][index].tolist()

    # The id lists are measured once: their cost is the conversion, many times the search's.
    listed = {f: per_query(col, Q, args.ef, ids[chosen[f]].tolist()) for f in FRACTIONS}
    made = {}
    filters = [None]
    if prepared:
        for fraction in FRACTIONS:
            start = time.perf_counter()
            flt = col.filter(ids[chosen[fraction]].tolist())
            made_ms = 1000 * (time.perf_counter() - start)
            start = time.perf_counter()
            col.search(Q[0], K, ef=args.ef, filter=flt)
            made[fraction] = f"{made_ms:.1f} + {1000 * (time.perf_counter() - start):.1f}"
            filters.append(flt)
    timed = interleaved(col, Q, args.ef, filters, args.repeats)
    unfiltered_ms = timed[0][0]

    def row(fraction, way, ms, found):
        allowed = "none" if fraction is None else f"{100 * fraction:g}%"
        count = len(X) if fraction is None else len(chosen[fraction])
        ratio = "-" if fraction is None else f"{ms / unfiltered_ms:.2f}"
        return [allowed, f"{count:,}", way, f"{ms:.3f}", f"{recall(found, truth[fraction]):.4f}",
                ratio, made.get(fraction, "-") if way == "Filter" else "-"]

    table = [row(None, "-", *timed[0])]
    for i, fraction in enumerate(FRACTIONS):
        table.append(row(fraction, "id list", *listed[fraction]))
        if prepared:
            table.append(row(fraction, "Filter", *timed[1 + i]))
    col.close()
    lines = ["# Prepared filters", "", machine_line(), "",
             f"{args.rows:,} x {args.dim} clustered rows, {args.queries} queries, one "
             f"Collection.search call per query, k {K}, ef {args.ef}; recall@10 against the "
             "exact neighbours among the allowed rows.", "",
             markdown_table(["allowed", "rows", "filter as", "ms/query", "recall@10",
                             "x unfiltered", "ms to make + first search"], table)]
    out = BENCH / "results" / "prepared_filter.md"
    out.write_text("\n".join(lines))
    print("\n".join(lines))
    plot(table, out.with_suffix(".png"))


def plot(table, path):
    """Time per query of each way (bars, log scale), the unfiltered search as a line."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    unfiltered = float(table[0][3])
    rows = table[1:]
    fig, ax = plt.subplots(figsize=(7, 4))
    labels = [f"{r[0]} allowed\n{r[2]}" for r in rows]
    ax.bar(labels, [float(r[3]) for r in rows], color=["tab:orange" if r[2] == "id list"
                                                        else "tab:blue" for r in rows])
    ax.axhline(unfiltered, color="gray", linestyle="--", label=f"no filter ({unfiltered:.3f} ms)")
    ax.set_yscale("log")
    ax.set_ylabel("ms per query (one query per call)")
    ax.set_title("Filtered search: a prepared Filter against an id list")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()

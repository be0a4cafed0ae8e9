"""The quorvane package's own figures, run by `make bench-package` (in .venv; no peers).

    python package_bench.py [DATASET ...] [--ingest-rows N] [--ingest-dim D]

- Batch ingest: Collection.add of N x D generated rows into a new collection, and the time of
  the build within it: the Python-side cost of an add is what the add takes beyond the build.
- Batch search: Collection.search of the data set's queries in one call, k 10, n_jobs 1 and 2,
  over an ef sweep: queries/s and recall@10.
- Filtered search at 50%, 10%, 1% and 0.1% of the rows allowed (a seeded random choice), k 10,
  the collection's ef_search, n_jobs 1: recall@10 against the exact filtered neighbours
  (brute_knn_batch over the allowed rows) and queries/s, and which way the search ran.

Writes bench/results/package.md. Timings are best of --repeats runs on the wall clock.
"""

import argparse
import os
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

import _quorvane as qv
import quorvane
from datasets import DATASETS, K, WORK
from exact_knn import machine_line, markdown_table

RESULTS = Path(__file__).resolve().parent / "results"
EF_SWEEP = [16, 32, 64, 128, 256]
FILTER_FRACTIONS = [0.5, 0.1, 0.01, 0.001]
M, EF_CONSTRUCTION = 16, 128


def best_of(repeats, action):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
    return best, result


def recall_at_k(found_ids, truth_ids):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found_ids, truth_ids))
    return hits / sum(len(t) for t in truth_ids)


class TimedEngine(qv.VectorEngine):
    """The engine the package uses, with the time of its builds (finalize) recorded."""

    build_seconds = 0.0

    def finalize(self, *args, **kwargs):
        start = time.perf_counter()
        super().finalize(*args, **kwargs)
        TimedEngine.build_seconds += time.perf_counter() - start


def ingest_figures(rows, dim, workdir):
    """Collection.add of generated rows into a new collection; the build is timed inside the
    same call, so what the add costs beyond it is measured, not estimated."""
    rng = np.random.default_rng(7)
    X = rng.standard_normal((rows, dim), dtype=np.float32)
    ids = [f"r{i}" for i in range(rows)]
    package_engine = quorvane.collection._quorvane
    quorvane.collection._quorvane = SimpleNamespace(VectorEngine=TimedEngine)
    try:
        params = {"dim": dim, "M": M, "ef_construction": EF_CONSTRUCTION}
        with quorvane.Collection(workdir / "ingest", **params) as col:
            start = time.perf_counter()
            col.add(ids, X)
            add_seconds = time.perf_counter() - start
    finally:
        quorvane.collection._quorvane = package_engine
    build_seconds = TimedEngine.build_seconds
    python_side = add_seconds - build_seconds
    return [
        f"## Batch ingest, {rows:,} x {dim} rows (generated), M {M}, ef_construction "
        f"{EF_CONSTRUCTION}, one build thread",
        "",
        markdown_table(
            ["Collection.add", "of which the build", "the rest (checks, ids, the write)",
             "the rest / the build"],
            [[f"{add_seconds:.2f} s", f"{build_seconds:.2f} s", f"{python_side:.3f} s",
              f"{100 * python_side / build_seconds:.2f}%"]],
        ),
        "",
    ]


def search_figures(ds, workdir, repeats):
    X = np.ascontiguousarray(ds.base())
    Q = ds.queries()
    truth = ds.truth()
    ids = np.array([f"r{i}" for i in range(len(X))], dtype=object)
    lines = [f"## {ds.name}: {len(X):,} x {ds.dim}, {len(Q):,} queries, k {K}", ""]
    col = quorvane.Collection(workdir / ds.name, dim=ds.dim, M=M, ef_construction=EF_CONSTRUCTION)
    build_seconds, _ = best_of(1, lambda: col.add(ids.tolist(), X))
    lines += [f"Build (Collection.add, one thread): {build_seconds:.1f} s", ""]

    rows = []
    truth_ids = [ids[t].tolist() for t in truth]
    for ef in EF_SWEEP:
        row = [str(ef)]
        for n_jobs in (1, 2):
            seconds, res = best_of(repeats, lambda: col.search(Q, k=K, ef=ef, n_jobs=n_jobs))
            row += [f"{len(Q) / seconds:,.0f}"]
        row.insert(1, f"{recall_at_k(res.ids.tolist(), truth_ids):.4f}")
        rows.append(row)
    lines += ["### Batch search (one call for all queries)", "",
              markdown_table(["ef", "recall@10", "queries/s n_jobs=1", "queries/s n_jobs=2"], rows),
              ""]

    rng = np.random.default_rng(3)
    rows = []
    ef_search = 64
    for fraction in FILTER_FRACTIONS:
        chosen = np.sort(rng.choice(len(X), max(1, int(len(X) * fraction)), replace=False))
        allowed = set(ids[chosen].tolist())
        exact_index, _ = qv.brute_knn_batch(X[chosen], Q, K)
        exact_ids = [ids[chosen][e].tolist() for e in exact_index]
        seconds, res = best_of(repeats, lambda: col.search(Q, k=K, filter=allowed))
        exact = len(chosen) ** 2 <= M * ef_search * len(X) or len(chosen) * 100 <= len(X)
        way = "exact scan" if exact else "graph walk"
        rows.append([f"{100 * fraction:g}%", f"{len(chosen):,}", way,
                     f"{recall_at_k(res.ids.tolist(), exact_ids):.4f}",
                     f"{len(Q) / seconds:,.0f}"])
    lines += [f"### Filtered search (ef {ef_search}, n_jobs 1)", "",
              markdown_table(["allowed", "rows", "way", "recall@10 vs exact filtered",
                              "queries/s"], rows), ""]
    col.close()
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("datasets", nargs="*", default=["mnist", "clustered-100k"])
    parser.add_argument("--ingest-rows", type=int, default=200_000)
    parser.add_argument("--ingest-dim", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    lines = ["# quorvane package figures", "", machine_line(), ""]
    WORK.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=WORK) as tmp:
        workdir = Path(tmp)
        os.chdir(workdir)  # builds put their scratch files in the working directory
        for name in args.datasets:
            lines += search_figures(DATASETS[name].prepare(), workdir, args.repeats)
        if args.ingest_rows > 0:
            lines += ingest_figures(args.ingest_rows, args.ingest_dim, workdir)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "package.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()

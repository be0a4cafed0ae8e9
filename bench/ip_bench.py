"""Inner product through the package against hnswlib, on sentence embeddings of varied length.

    python ip_bench.py [--repeats N] [--quick] [--rows N]

The real sentence embeddings (sentences-100k) are unit length, where the inner product ranks as
cosine does; so every base row and every query is multiplied by a factor drawn uniformly from
[0.5, 2.0] (numpy default_rng(SCALE_SEED), rows first, then queries), which makes the largest
inner product differ from the nearest direction. Exact neighbours: the 10 largest dot products
(numpy, float32 products). quorvane `Collection(metric="ip")` against hnswlib `Index(space="ip")`,
M 16, ef_construction 128, each built on one thread in a child process (path_bench's builds);
then path_bench's sweep: one query per call on one thread, and all queries in one call on 2
threads, the libraries taking turns at every ef, best of N passes. Last, quorvane's distances for
a few queries are checked against 1 - dot of the float32 rows (the engine's own kernel, which
must agree bit for bit, and numpy in float64).

Writes bench/results/ip-sentences-100k.md and .png.
"""

import argparse
import os
import shutil
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _quorvane as qv  # noqa: E402
from adapters import EF_CONSTRUCTION, K, M  # noqa: E402
from datasets import DATASETS, WORK  # noqa: E402
from exact_knn import QUERY_BLOCK, machine_line, markdown_table  # noqa: E402
from path_bench import (EF_SWEEP, QUICK_SWEEP, Hnswlib, Quorvane, build,  # noqa: E402
                        plot_curves, rate_text, ratio, sweep)
from peers_bench import TARGET_RECALLS  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
SET = "sentences-100k"
SCALE_SEED = 2026
SCALE_RANGE = (0.5, 2.0)
CHECKED_QUERIES = 20
MODES = {"search": "one query per call, one thread", "batch": "all queries in one call, 2 threads"}


def scaled(rows, rng):
    factors = rng.uniform(*SCALE_RANGE, size=len(rows)).astype(np.float32)
    return np.ascontiguousarray(rows * factors[:, None], dtype=np.float32)


def largest_dot(base, queries, k):
    """Row numbers of the k largest inner products with each query, largest first."""
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), QUERY_BLOCK):
        scores = queries[start : start + QUERY_BLOCK] @ base.T
        part = np.argpartition(-scores, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, part, axis=1), axis=1, kind="stable")
        out[start : start + len(part)] = np.take_along_axis(part, order, axis=1)
    return out


def check_distances(col, base, queries):
    """Largest |distance - (1 - dot)| over the results of the first queries: against the
    engine's float32 kernel and against numpy in float64."""
    queries = queries[:CHECKED_QUERIES]
    result = col.search(queries, k=K, ef=64)
    rows = result.ids.astype(np.int64)
    kernel = np.array([[1.0 - qv.dot(q, base[r]) for r in found]
                       for q, found in zip(queries, rows)], dtype=np.float32)
    exact = 1.0 - np.einsum("qd,qkd->qk", queries.astype(np.float64),
                            base[rows].astype(np.float64))
    return (float(np.abs(result.distances - kernel).max()),
            float(np.abs(result.distances - exact).max()), rows.size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows", type=int, default=0, help="use the first N base rows (0: all)")
    parser.add_argument("--quick", action="store_true", help="fewer ef values")
    parser.add_argument("--out", default=str(RESULTS / f"ip-{SET}.md"))
    args = parser.parse_args()

    load_start = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    machine = machine_line()
    ds = DATASETS[SET].prepare()
    rows = args.rows or ds.rows
    rng = np.random.default_rng(SCALE_SEED)
    base = scaled(np.array(ds.base()[:rows]), rng)
    queries = scaled(ds.queries().astype(np.float32), rng)
    truth = largest_dot(base, queries, K)
    work = Path(tempfile.mkdtemp(dir=WORK, prefix="memory-ip-"))
    base_path = work / "base.f32"
    base.tofile(base_path)
    paths = {"quorvane": work / "q-ip", "hnswlib": work / "h-ip.bin"}
    builds = {lib: build(lib, "ip", base_path, ds.dim, path, rows) for lib, path in paths.items()}
    libs = [Quorvane(paths["quorvane"]), Hnswlib(paths["hnswlib"], "ip", ds.dim)]
    efs = QUICK_SWEEP if args.quick else EF_SWEEP
    curves = sweep(libs, queries, truth, efs, args.repeats)
    kernel_gap, exact_gap, checked = check_distances(libs[0].col, base, queries)

    norms = np.linalg.norm(base, axis=1)
    report = [f"# Inner product through the package: quorvane against hnswlib, {SET} with rows "
              f"of varied length ({rows:,} x {ds.dim}, {len(queries):,} queries, k {K})\n",
              "Command: `make bench-ip` (`bench/.venv/bin/python bench/ip_bench.py`).\n",
              f"{machine}\n",
              f"Every base row, then every query, multiplied by a factor from "
              f"uniform{SCALE_RANGE} (numpy default_rng({SCALE_SEED})): row norms now "
              f"{norms.min():.2f} to {norms.max():.2f}. Exact neighbours: the {K} largest dot "
              f"products (numpy). quorvane `Collection(metric=\"ip\")` (distance 1 - dot) against "
              f"hnswlib `Index(space=\"ip\")` (the same distance); M {M}, ef_construction "
              f"{EF_CONSTRUCTION}, builds on one thread each in a child process; searches best of "
              f"{args.repeats} passes, the libraries taking turns at every ef.\n",
              markdown_table(
                  ["", "quorvane", "hnswlib", "quorvane / hnswlib"],
                  [["build, one thread (s)", f"{builds['quorvane']['seconds']:.1f}",
                    f"{builds['hnswlib']['seconds']:.1f}",
                    f"{builds['quorvane']['seconds'] / builds['hnswlib']['seconds']:.2f}x the "
                    f"time"]]
                  + [[f"{mode}, q/s at recall@10 {t}", rate_text(curves["quorvane"][mode], t),
                      rate_text(curves["hnswlib"][mode], t),
                      "" if (r := ratio(curves["quorvane"][mode], curves["hnswlib"][mode], t))
                      is None else f"{r:.2f}"]
                     for mode in MODES for t in TARGET_RECALLS])]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for ax, (mode, label) in zip(axes, MODES.items()):
        ours, theirs = curves["quorvane"][mode], curves["hnswlib"][mode]
        report.append(f"\n## {label}\n")
        report.append(markdown_table(
            ["ef", "quorvane recall", "hnswlib recall", "recall difference", "quorvane q/s",
             "hnswlib q/s", "q/s ratio"],
            [[p["ef"], f"{p['recall']:.4f}", f"{h['recall']:.4f}",
              f"{p['recall'] - h['recall']:+.4f}", f"{p['qps']:,.0f}", f"{h['qps']:,.0f}",
              f"{p['qps'] / h['qps']:.2f}"] for p, h in zip(ours, theirs)]))
        worst = min(p["recall"] - h["recall"] for p, h in zip(ours, theirs))
        slowest = min(p["qps"] / h["qps"] for p, h in zip(ours, theirs))
        report.append(f"\nAt the same ef: quorvane's recall minus hnswlib's is at least "
                      f"{worst:+.4f}; quorvane's rate over hnswlib's at least {slowest:.2f}.")
        plot_curves(ax, curves, mode, f"ip, {label}", "recall@10 (largest inner product)")
    report.append(f"\n## Distances\n\nquorvane's distances for the {checked} results of the first "
                  f"{CHECKED_QUERIES} queries (ef 64): largest difference from 1 - dot by the "
                  f"engine's float32 kernel (`_quorvane.dot`): {kernel_gap:.3g}; from 1 - dot in "
                  f"float64 (numpy): {exact_gap:.3g}.\n")
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    report.append(f"Load average at the start: {load_start}; at the end: {load}.\n")
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(report))
    fig.tight_layout()
    fig.savefig(out.with_suffix(".png"), dpi=110)
    shutil.rmtree(work)  # the scaled rows and both indexes: made again by every run
    print("\n".join(report))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

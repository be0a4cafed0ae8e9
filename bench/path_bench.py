"""The path a service takes, through the package, against hnswlib side by side in one run.

    python path_bench.py [DATASET] [--metrics cosine l2] [--repeats N] [--quick]

For each metric, on the data set (sentences-100k by default: real, unit-length embeddings):
- build: quorvane `Collection.add` of every row with n_jobs 1 against hnswlib `add_items` on one
  thread (M 16, ef_construction 128), each in a child process of its own, timed, with the peak
  resident memory the call added to the process (the peak is reset once the rows are loaded, and
  read after the call, less the resident size before it);
- one query per call: `Collection.search(q, k=10, ef=ef)` against `knn_query(q, k=10)` at each ef,
  libraries taking turns at every ef, best of N passes: queries/s and recall@10;
- batch: all queries in one call on 2 threads (`n_jobs=2`, `num_threads=2`);
- fixed cost of one call: `Collection.search(q, k=1, ef=1)` against `knn_query(q, k=1)` at ef 1,
  in microseconds per call, on this set and on 1,000 x 32 generated rows.

Recall is against the exact neighbours under the metric (brute force over the unit rows for
cosine). Writes bench/results/path-<set>.md and .png; prints quorvane's rate over hnswlib's at
recall@10 0.95 and 0.99.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _quorvane as qv  # noqa: E402
from adapters import EF_CONSTRUCTION, K, M  # noqa: E402
from datasets import DATASETS, WORK  # noqa: E402
from exact_knn import machine_line, markdown_table, recall  # noqa: E402
from curves import TARGET_RECALLS, qps_at_recall  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384]
QUICK_SWEEP = [16, 32, 64, 128, 256]
BATCH_THREADS = 2
HNSW_SPACE = {"cosine": "cosine", "l2": "l2", "ip": "ip"}


def unit(rows):
    return rows / np.linalg.norm(rows.astype(np.float64), axis=1, keepdims=True)


def status_bytes(field):
    """VmRSS or VmHWM (the peak since the last reset) of this process, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def child_build(library, metric, base_path, dim, path, rows):
    """Runs in a child: builds one index over the first `rows` rows of the headerless float32
    file `base_path`, prints {"seconds", "peak_added"} as JSON."""
    # In memory before the measured call, for both libraries.
    base = np.fromfile(base_path, dtype=np.float32, count=rows * dim).reshape(rows, dim)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the resident size now
    before = status_bytes("VmRSS")
    start = time.perf_counter()
    if library == "quorvane":
        import quorvane

        with quorvane.Collection(path, dim=base.shape[1], metric=metric, M=M,
                                 ef_construction=EF_CONSTRUCTION) as col:
            col.add([str(i) for i in range(len(base))], base, n_jobs=1)
    else:
        import hnswlib

        index = hnswlib.Index(space=HNSW_SPACE[metric], dim=base.shape[1])
        index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
        index.set_num_threads(1)
        index.add_items(base, np.arange(len(base)), num_threads=1)
        index.save_index(path)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_added": status_bytes("VmHWM") - before}))


def build(library, metric, base_path, dim, path, rows):
    out = subprocess.run([sys.executable, __file__, "--child-build", library, metric,
                          str(base_path), str(dim), str(path), str(rows)],
                         check=True, capture_output=True, text=True, cwd=Path(__file__).parent)
    return json.loads(out.stdout.strip().splitlines()[-1])


class Quorvane:
    name = "quorvane"

    def __init__(self, path):
        import quorvane

        self.col = quorvane.Collection(path)
        self.ef = 64

    def set_ef(self, ef):
        self.ef = ef

    def one(self, q, k):
        return self.col.search(q, k=k, ef=self.ef).ids

    def batch(self, Q, k):
        return self.col.search(Q, k=k, ef=self.ef, n_jobs=BATCH_THREADS).ids

    @staticmethod
    def as_ints(ids):
        return np.vectorize(int, otypes=[np.int64])(ids)


class Hnswlib:
    name = "hnswlib"

    def __init__(self, path, metric, dim):
        import hnswlib

        self.index = hnswlib.Index(space=HNSW_SPACE[metric], dim=dim)
        self.index.load_index(str(path))
        self.index.set_num_threads(1)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def one(self, q, k):
        return self.index.knn_query(q, k=k, num_threads=1)[0]

    def batch(self, Q, k):
        return self.index.knn_query(Q, k=k, num_threads=BATCH_THREADS)[0]

    @staticmethod
    def as_ints(ids):
        return np.asarray(ids, dtype=np.int64)


def sweep(libs, queries, truth, efs, repeats):
    """{lib: {"search": [points], "batch": [points]}}: the libraries take turns at every ef."""
    curves = {lib.name: {"search": [], "batch": []} for lib in libs}
    for ef in efs:
        for lib in libs:
            lib.set_ef(ef)
            best, found = float("inf"), None
            for _ in range(repeats):
                start = time.perf_counter()
                found = [lib.one(q, K) for q in queries]
                best = min(best, time.perf_counter() - start)
            got = lib.as_ints(np.array(found).reshape(len(queries), K))
            curves[lib.name]["search"].append(
                {"ef": ef, "recall": recall(got, truth), "qps": len(queries) / best})
            best = float("inf")
            for _ in range(repeats):
                start = time.perf_counter()
                found = lib.batch(queries, K)
                best = min(best, time.perf_counter() - start)
            got = lib.as_ints(np.asarray(found).reshape(len(queries), K))
            curves[lib.name]["batch"].append(
                {"ef": ef, "recall": recall(got, truth), "qps": len(queries) / best})
    return curves


def fixed_cost(libs, queries, repeats, calls=2000):
    """Microseconds per call of k=1 at ef 1, best of `repeats`, libraries taking turns."""
    result = {}
    qs = [queries[i % len(queries)] for i in range(calls)]
    for lib in libs:
        lib.set_ef(1)
    for _ in range(repeats):
        for lib in libs:
            start = time.perf_counter()
            for q in qs:
                lib.one(q, 1)
            per_call = (time.perf_counter() - start) / calls * 1e6
            result[lib.name] = min(result.get(lib.name, float("inf")), per_call)
    return result


def small_fixed_cost(work, repeats):
    """fixed_cost on 1,000 x 32 generated rows (built here, both libraries, one thread)."""
    rows = np.random.default_rng(5).standard_normal((1000, 32)).astype(np.float32)
    path = work / "small"
    import hnswlib
    import quorvane

    with quorvane.Collection(path / "q", dim=32, M=M, ef_construction=EF_CONSTRUCTION) as col:
        col.add([str(i) for i in range(1000)], rows)
    index = hnswlib.Index(space="l2", dim=32)
    index.init_index(max_elements=1000, M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(rows, np.arange(1000), num_threads=1)
    index.save_index(str(path / "h.bin"))
    libs = [Quorvane(path / "q"), Hnswlib(path / "h.bin", "l2", 32)]
    return fixed_cost(libs, rows[:200] + np.float32(0.01), repeats)


def plot_curves(ax, curves, mode, title, xlabel="recall@10"):
    """Each library's queries/s (log scale) against recall in one sweep mode."""
    for name, curve in curves.items():
        ax.plot([p["recall"] for p in curve[mode]], [p["qps"] for p in curve[mode]],
                marker="o", label=name)
    ax.set_yscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("queries/s")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    ax.legend()


def rate_text(curve, target):
    rate, bound = qps_at_recall(curve, "qps", target)
    return "not reached" if rate is None else f"{bound}{rate:,.0f}"


def ratio(ours, theirs, target):
    a, _ = qps_at_recall(ours, "qps", target)
    b, _ = qps_at_recall(theirs, "qps", target)
    return None if a is None or b is None else a / b


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dataset", nargs="?", default="sentences-100k", choices=list(DATASETS))
    parser.add_argument("--metrics", nargs="+", default=["cosine", "l2"], choices=["cosine", "l2"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows", type=int, default=0, help="use the first N base rows (0: all)")
    parser.add_argument("--quick", action="store_true", help="fewer ef values")
    parser.add_argument("--child-build", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_build:
        library, metric, base_path, dim, path, rows = args.child_build
        child_build(library, metric, base_path, int(dim), path, int(rows))
        return

    ds = DATASETS[args.dataset].prepare()
    rows = args.rows or ds.rows
    base = np.array(ds.base()[:rows])
    queries = np.load(ds.queries_path).astype(np.float32)
    efs = QUICK_SWEEP if args.quick else EF_SWEEP
    machine = machine_line()
    work = Path(tempfile.mkdtemp(dir=WORK, prefix="path-"))
    report = [f"# The service path through the package: quorvane against hnswlib, "
              f"{args.dataset} ({rows:,} x {ds.dim}, {len(queries):,} queries, k {K})\n",
              f"{machine}\n",
              f"M {M}, ef_construction {EF_CONSTRUCTION}; builds on one thread, each in a child "
              f"process; searches best of {args.repeats} passes, the libraries taking turns at "
              f"every ef. quorvane through `quorvane.Collection`, hnswlib through its Python "
              f"`Index` (space \"cosine\" or \"l2\").\n"]
    summary = []
    fig, axes = plt.subplots(len(args.metrics), 2, figsize=(11, 4.2 * len(args.metrics)),
                             squeeze=False)
    for row, metric in enumerate(args.metrics):
        target = unit(base) if metric == "cosine" else base
        probes = unit(queries) if metric == "cosine" else queries
        truth, _ = qv.brute_knn_batch(np.ascontiguousarray(target, dtype=np.float32),
                                      np.ascontiguousarray(probes, dtype=np.float32), K)
        paths = {"quorvane": work / f"q-{metric}", "hnswlib": work / f"h-{metric}.bin"}
        builds = {lib: build(lib, metric, ds.base_path, ds.dim, path, rows)
                  for lib, path in paths.items()}
        libs = [Quorvane(paths["quorvane"]), Hnswlib(paths["hnswlib"], metric, ds.dim)]
        curves = sweep(libs, queries, truth, efs, args.repeats)
        fixed = fixed_cost(libs, queries, args.repeats)
        report.append(f"## {metric}\n")
        report.append(markdown_table(
            ["", "quorvane", "hnswlib", "quorvane / hnswlib"],
            [["build, one thread (s)", f"{builds['quorvane']['seconds']:.1f}",
              f"{builds['hnswlib']['seconds']:.1f}",
              f"{builds['quorvane']['seconds'] / builds['hnswlib']['seconds']:.2f}x the time"],
             ["peak memory the build added (MB)",
              f"{builds['quorvane']['peak_added'] / 1e6:.0f}",
              f"{builds['hnswlib']['peak_added'] / 1e6:.0f}",
              f"{builds['quorvane']['peak_added'] / builds['hnswlib']['peak_added']:.2f}"],
             ["one call at k 1, ef 1 (us)", f"{fixed['quorvane']:.1f}", f"{fixed['hnswlib']:.1f}",
              f"{fixed['quorvane'] / fixed['hnswlib']:.2f}x the time"]]
            + [[f"{mode}, q/s at recall@10 {t}",
                rate_text(curves["quorvane"][mode], t), rate_text(curves["hnswlib"][mode], t),
                "" if (r := ratio(curves["quorvane"][mode], curves["hnswlib"][mode], t)) is None
                else f"{r:.2f}"]
               for mode in ("search", "batch") for t in TARGET_RECALLS]))
        for mode, label in (("search", "one query per call"), ("batch", "batch, 2 threads")):
            report.append(f"\n### {metric}, {label}\n")
            report.append(markdown_table(
                ["ef", "quorvane recall", "quorvane q/s", "hnswlib recall", "hnswlib q/s"],
                [[p["ef"], f"{p['recall']:.4f}", f"{p['qps']:,.0f}", f"{h['recall']:.4f}",
                  f"{h['qps']:,.0f}"]
                 for p, h in zip(curves["quorvane"][mode], curves["hnswlib"][mode])]))
            plot_curves(axes[row][0 if mode == "search" else 1], curves, mode,
                        f"{metric}, {label}")
        for t in TARGET_RECALLS:
            for mode in ("search", "batch"):
                r = ratio(curves["quorvane"][mode], curves["hnswlib"][mode], t)
                summary.append(f"{metric} {mode} at {t}: "
                               + ("not reached" if r is None else f"{r:.2f}x hnswlib"))
        report.append("")
    small = small_fixed_cost(work, args.repeats)
    report.append("## Fixed cost of one call on 1,000 x 32 generated rows (l2, k 1, ef 1)\n")
    report.append(markdown_table(["quorvane (us)", "hnswlib (us)", "quorvane / hnswlib"],
                                 [[f"{small['quorvane']:.1f}", f"{small['hnswlib']:.1f}",
                                   f"{small['quorvane'] / small['hnswlib']:.2f}x the time"]]))
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    report.append(f"\nLoad average at the end: {load}.\n")
    RESULTS.mkdir(exist_ok=True)
    out = RESULTS / f"path-{args.dataset}.md"
    out.write_text("\n".join(report))
    fig.tight_layout()
    fig.savefig(RESULTS / f"path-{args.dataset}.png", dpi=110)
    print("\n".join(summary))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

"""quorvane against hnswlib, faiss-cpu and usearch on the same data, run by `make bench`.

    python peers_bench.py [DATASET ...] [--libs quorvane hnswlib ...] [--repeats N]
                          [--reuse hnswlib ...] [--search-again hnswlib ...]

For each data set (mnist, sentences-100k, clustered-100k, clustered-1m; default all) and library:
build on one thread with M 16 and ef_construction 128, save, then in a new process open the file,
answer one query, and sweep ef over EF_SWEEP with k 10, one query per call, for queries/s and
recall@10; then sweep again with all queries in one call on 2 threads (batch search).
Exact search is compared too: brute_knn_batch, numpy and faiss IndexFlatL2, each on one thread.
Writes bench/results/<dataset>.md and .png (one query per call), batch-<dataset>.md and .png
(batch search), storage-<dataset>.md and .png when compact storage forms are among the libraries
(see storage_table.py), and prints last, per data set, quorvane's queries/s over the best peer's at
recall@10 0.95 and 0.99 in both.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from importlib.metadata import version
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import _quorvane as qv  # noqa: E402
from adapters import ADAPTERS, BATCH_THREADS, EF_CONSTRUCTION, K, M  # noqa: E402
from curves import (RATES, TARGET_RECALLS, format_qps, format_ratio, plot_curves,  # noqa: E402
                    qps_at_recall)
from datasets import DATASETS, WORK  # noqa: E402
from exact_knn import machine_line, markdown_table, recall, thread_env, time_in_child  # noqa
from storage_table import has_compact_forms, write_storage_report  # noqa: E402

BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results"
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
EXACT_QUERIES = {"clustered-1m": 100}  # exact search on 1M rows is timed on fewer queries
PACKAGES = {"quorvane": "quorvane", "quorvane-float16": "quorvane", "quorvane-int8": "quorvane",
            "hnswlib": "hnswlib", "faiss": "faiss-cpu", "faiss-sq8": "faiss-cpu",
            "faiss-fp16": "faiss-cpu", "usearch": "usearch", "usearch-i8": "usearch",
            "usearch-f16": "usearch"}
MIB = 1 << 20
TIME_FORMAT = "%Y-%m-%d %H:%M"
# The two sweeps: the key of their curves in a library's results, and how the queries are asked.
SWEEPS = {"search": "one query per call, one thread",
          "batch": f"all queries in one call, {BATCH_THREADS} threads"}


def run_worker(step, ds, *args, cwd, threads=1):
    """Runs one step of index_worker.py with `threads` threads allowed to BLAS and OpenMP, and
    returns the JSON it prints last."""
    command = [sys.executable, str(BENCH / "index_worker.py"), step, ds.name, *map(str, args)]
    done = subprocess.run(command, env=thread_env(threads), cwd=cwd, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def index_path(library, ds):
    return WORK / "indexes" / ds.name / library


def build_library(library, ds):
    """Builds one library's index afresh. The worker runs in the index's folder, where a build
    may put scratch files."""
    path = index_path(library, ds)
    path.parent.mkdir(parents=True, exist_ok=True)
    for f in ADAPTERS[library].files(path):
        f.unlink(missing_ok=True)
    built = run_worker("build", ds, library, path, cwd=path.parent)
    print(f"  {library}: built in {built['build_seconds']:.1f} s", flush=True)
    return built


def dataset_results(ds, args):
    """Each library's build and search figures: measured now, taken from its last saved
    measurement (--reuse), or its saved build searched again (--search-again). All libraries
    searched now share one interleaved sweep."""
    saved_dir = WORK / "results" / ds.name
    results, searched = {}, []
    for library in args.libs:
        saved = saved_dir / f"{library}.json"
        if library in args.reuse:
            results[library] = json.loads(saved.read_text())
            continue
        if library in args.search_again:
            result = json.loads(saved.read_text())
            # results saved before "built" existed kept the build's time first in "measured"
            result.setdefault("built", result.pop("measured", "")[:16])
        else:
            result = {"build": build_library(library, ds), "built": time.strftime(TIME_FORMAT)}
        result["searched"] = time.strftime(TIME_FORMAT)
        path = index_path(library, ds)
        result["search"] = run_worker("open", ds, library, path, EF_SWEEP[-1], cwd=path.parent)
        results[library] = result
        searched.append(library)
    if searched:
        indexes = [f"{lib}={index_path(lib, ds)}" for lib in searched]
        efs = ",".join(map(str, EF_SWEEP))
        cwd = index_path(searched[0], ds).parent
        print(f"  sweeping ef for {', '.join(searched)}", flush=True)
        curves = run_worker("sweep", ds, args.repeats, efs, *indexes, cwd=cwd)
        print(f"  sweeping ef for {', '.join(searched)}: batch search", flush=True)
        batch = run_worker("batch", ds, args.batch_repeats, efs, *indexes, cwd=cwd,
                           threads=BATCH_THREADS)
        saved_dir.mkdir(parents=True, exist_ok=True)
        for library in searched:
            results[library]["search"]["curve"] = curves[library]
            results[library]["batch"] = {"curve": batch[library], "load": load_line()}
            (saved_dir / f"{library}.json").write_text(json.dumps(results[library]))
    return results


def measure_exact(ds):
    """Queries/s of exact search on one thread, and recall@10 against the ground truth."""
    base = ds.base()
    queries = ds.queries()[: EXACT_QUERIES.get(ds.name, len(ds.queries()))]
    truth = ds.truth()[: len(queries)]
    start = time.perf_counter()
    ours, _ = qv.brute_knn_batch(base, queries, K, n_jobs=1)
    rows = [["brute_knn_batch", time.perf_counter() - start, recall(ours, truth), "-"]]
    for method in ("numpy", "faiss-flat"):
        found, seconds, blas = time_in_child(method, base, queries, K, 1, 1)
        rows.append([method, seconds, recall(found, truth), blas])
    return [[name, len(queries), f"{len(queries) / s:,.0f}", f"{r:.4f}", blas]
            for name, s, r, blas in rows]


def is_float32_peer(library):
    """Whether quorvane's headline comparison counts the library: a peer holding float32 rows.
    quorvane's own compact forms, and the peers', are compared in storage-<data set>.md."""
    return not library.startswith("quorvane") and ADAPTERS[library].storage == "float32"


def against_best_peer(results, rate, target, sweep="search"):
    """(quorvane's rate, the best float32 peer's name, its rate, their ratio) at one recall level
    of one sweep; a rate is (value, bound) as qps_at_recall gives it, and the ratio None where
    either is missing."""
    at = {lib: qps_at_recall(r[sweep]["curve"], rate, target) for lib, r in results.items()}
    ours = at.get("quorvane", (None, ""))
    reached = {lib: v for lib, v in at.items() if is_float32_peer(lib) and v[0] is not None}
    if not reached:
        return ours, "-", (None, ""), None
    best = max(reached, key=lambda lib: reached[lib][0])
    ratio = None if ours[0] is None else ours[0] / reached[best][0]
    return ours, best, reached[best], ratio


def write_plot(ds, results, sweep="search"):
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
    for ax, (rate, unit) in zip(axes, RATES.items()):
        plot_curves(ax, {library: r[sweep]["curve"] for library, r in results.items()}, rate)
        ax.set_ylabel(f"{unit} ({SWEEPS[sweep]})")
    axes[0].set_title("wall clock")
    axes[1].set_title("CPU time of the search process")
    fig.suptitle(f"{ds.name}{', batch search' if sweep == 'batch' else ''}: {ds.rows:,} rows x "
                 f"{ds.dim}, M {M}, ef_construction {EF_CONSTRUCTION}, "
                 f"ef {EF_SWEEP[0]}..{EF_SWEEP[-1]}")
    fig.tight_layout()
    fig.savefig(RESULTS / f"{report_name(ds, sweep)}.png", dpi=100)
    plt.close(fig)


def summary_row(library, r):
    b, s = r["build"], r["search"]
    build_cpu = b.get("build_cpu_seconds")  # absent from results saved before it was measured
    return [library, version(PACKAGES[library]), f"{b['build_seconds']:.1f}",
            "-" if build_cpu is None else f"{build_cpu:.1f}", f"{b['size_bytes'] / MIB:.1f}",
            f"{b['peak_rss'] / MIB:.0f}", f"{s['peak_rss'] / MIB:.0f}",
            f"{s['baseline_rss'] / MIB:.0f}", f"{s['open_seconds'] * 1000:.1f}",
            *(format_qps(qps_at_recall(s["curve"], rate, target)) for rate in RATES
              for target in TARGET_RECALLS), r["built"], r["searched"]]


def report_name(ds, sweep):
    return ds.name if sweep == "search" else f"{sweep}-{ds.name}"


def best_peer_rows(results, sweep="search"):
    rows = []
    for rate, unit in RATES.items():
        for target in TARGET_RECALLS:
            ours, best, peer, ratio = against_best_peer(results, rate, target, sweep)
            rows.append([f"{unit} at recall@10 {target}", format_qps(ours), best,
                         format_qps(peer), format_ratio(ours, peer, ratio)])
    return rows


def load_line():
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def curve_table(results, sweep):
    """recall@10 and both rates of every library at every ef of one sweep, as a table."""
    header = ["ef"] + [f"{lib} {what}" for lib in results for what in ("recall", *RATES.values())]
    rows = []
    for i, ef in enumerate(EF_SWEEP):
        row = [ef]
        for r in results.values():
            point = r[sweep]["curve"][i]
            row += [f"{point['recall']:.4f}", *(f"{point[rate]:,.0f}" for rate in RATES)]
        rows.append(row)
    return markdown_table(header, rows)


INTERPOLATION = f"""\
Rates at a recall level are read off each library's curve: between the two measured ef values
that bracket the level, the log of the rate is interpolated linearly in recall. ">=" marks a
level that the smallest ef already exceeds (the true rate is higher); "-" a level the library
never reached up to ef {EF_SWEEP[-1]}."""


def write_report(ds, results, exact, machine, repeats):
    summary = [summary_row(library, r) for library, r in results.items()]
    meta = ds.meta
    text = f"""# {ds.name}: quorvane and peer HNSW libraries

{ds.rows:,} base rows of dimension {meta['dim']}, {len(ds.queries()):,} queries, k = {K}.
{ds.about}
Ground truth: brute_knn_batch on all cores, {meta['truth_seconds']:.1f} s.
Command: `make bench BENCH_SETS="{ds.name}"` (bench/peers_bench.py).
Machine: {machine}. Other work shares the cores, so every figure here moves with the
machine's load (above, and again at the end of the run: {load_line()}); q/CPU-s, which leaves out
the time spent waiting for a core, is the steadier comparison.

Every library: M {M}, ef_construction {EF_CONSTRUCTION}, one thread; build time is building plus
saving the file; queries one vector per call from Python on one thread. quorvane is built by its
engine (`VectorEngine.build_from_file`, the main segment a compaction writes) and searched
through the package, `Collection.search(q, k={K}, ef=ef)` on a collection holding that segment,
as users search it; "quorvane-float16" and "quorvane-int8" are its compact storage forms, and
"faiss-sq8", "faiss-fp16", "usearch-i8" and "usearch-f16" the peers' (see
`storage-{ds.name}.md`). All libraries searched
in one run share one process and take turns at every ef (best of {repeats} passes each), so the
load of the shared machine falls on all alike. q/s is measured on the wall clock, q/CPU-s on the
CPU time of the search process, which leaves out the time it waited for a core.
Memory is the peak resident set (VmHWM) of the build process and of the search process, each a
fresh Python process; "import" is the search process's resident set after importing numpy and
the library, before anything was opened. Pages of mapped files count as resident once touched:
the base rows (read through a mapping by every build) and, for quorvane and usearch (opened with
view=True), the index file. "Open to first answer" starts with the file in the page cache.

{markdown_table(["library", "version", "build s", "build CPU s", "index MiB", "build peak MiB",
                 "search peak MiB", "import MiB", "open to first answer ms",
                 *(f"{unit} at recall@10 {t}" for unit in RATES.values() for t in TARGET_RECALLS),
                 "built", "searched"], summary)}
{INTERPOLATION}

### quorvane against the best peer

{markdown_table(["rate", "quorvane", "best peer", "its rate", "quorvane / best peer"],
                best_peer_rows(results))}
The best peer is the fastest at that level of the peers holding float32 rows; "(bound)" marks a
ratio that involves a ">=" rate.

![recall@10 against queries/s]({ds.name}.png)

## recall@10 and queries/s by ef

{curve_table(results, "search")}
## Exact search, one thread

{markdown_table(["method", "queries", "q/s", "recall@10 vs ground truth", "BLAS"], exact)}
numpy and faiss compute ||x||^2 - 2 x.q + ||q||^2, not the sum of squared differences, so
rounding may swap rows at equal or nearly equal distance at the cut-off.
"""
    (RESULTS / f"{ds.name}.md").write_text(text)


def write_batch_report(ds, results, machine, repeats):
    """batch-<data set>.md: the batch sweep of the libraries that have one."""
    name = report_name(ds, "batch")
    summary = [[library, version(PACKAGES[library]),
                *(format_qps(qps_at_recall(r["batch"]["curve"], rate, target)) for rate in RATES
                  for target in TARGET_RECALLS), r["searched"], r["batch"].get("load", "-")]
               for library, r in results.items()]
    text = f"""# {ds.name}: batch search, quorvane and peer HNSW libraries

{ds.rows:,} base rows of dimension {ds.dim}, {len(ds.queries()):,} queries, k = {K}; the indexes
of `{ds.name}.md` (M {M}, ef_construction {EF_CONSTRUCTION}, built on one thread).
Command: `make bench BENCH_SETS="{ds.name}"` (bench/peers_bench.py).
Machine: {machine}. Other work shares the cores, so every figure here moves with the
machine's load (above, after the batch sweep in the table, and at the end of the run:
{load_line()}); q/CPU-s, which leaves out the time spent waiting for a core, is the steadier
comparison.

All {len(ds.queries()):,} queries are searched in one call on {BATCH_THREADS} threads:
`Collection.search(Q, k={K}, ef=ef, n_jobs={BATCH_THREADS})` (the quorvane package, on a
collection that holds the built index), hnswlib `knn_query(Q, k={K},
num_threads={BATCH_THREADS})`, faiss `search(Q, {K})` after `omp_set_num_threads({BATCH_THREADS})`
and usearch `search(Q, {K}, threads={BATCH_THREADS})`. As for one query per call, all libraries
share one process and take turns at every ef (best of {repeats} passes each). q/s is measured on
the wall clock; q/CPU-s on the CPU time of the process, summed over its threads.

{markdown_table(["library", "version",
                 *(f"{unit} at recall@10 {t}" for unit in RATES.values() for t in TARGET_RECALLS),
                 "searched", "load after the batch sweep"], summary)}
{INTERPOLATION}

### quorvane against the best peer

{markdown_table(["rate", "quorvane", "best peer", "its rate", "quorvane / best peer"],
                best_peer_rows(results, "batch"))}
The best peer is the fastest at that level of the peers holding float32 rows; "(bound)" marks a
ratio that involves a ">=" rate.

![recall@10 against queries/s, batch search]({name}.png)

## recall@10 and queries/s by ef

{curve_table(results, "batch")}"""
    (RESULTS / f"{name}.md").write_text(text)


def ratio_line(ds, results, rate, target, sweep="search"):
    unit = RATES[rate]
    if "quorvane" not in results:
        return f"{ds.name}: quorvane not measured"
    ours, best, peer, ratio = against_best_peer(results, rate, target, sweep)
    return (f"{report_name(ds, sweep)}, {unit} at {target}: quorvane {format_qps(ours)} / "
            f"{best} {format_qps(peer)} = {format_ratio(ours, peer, ratio)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("datasets", nargs="*", metavar="DATASET",
                        help=f"any of {', '.join(DATASETS)} (default: all)")
    parser.add_argument("--libs", nargs="+", choices=list(ADAPTERS), default=list(ADAPTERS))
    parser.add_argument("--repeats", type=int, default=3, help="best of N passes per ef")
    # A batch pass is one call, a fraction of a second on the smaller sets: more passes keep
    # the best of them clear of the moments a shared machine gives the search no core.
    parser.add_argument("--batch-repeats", type=int, default=9,
                        help="best of N passes per ef in batch search")
    parser.add_argument("--reuse", nargs="+", choices=list(ADAPTERS), default=[],
                        help="report these libraries from their last saved measurement")
    parser.add_argument("--search-again", nargs="+", choices=list(ADAPTERS), default=[],
                        help="keep these libraries' saved builds but search their indexes again")
    args = parser.parse_args()
    unknown = set(args.datasets) - set(DATASETS)
    if unknown:
        parser.error(f"unknown data set {', '.join(sorted(unknown))}; choose from "
                     f"{', '.join(DATASETS)}")
    args.datasets = args.datasets or list(DATASETS)
    machine = machine_line()
    RESULTS.mkdir(parents=True, exist_ok=True)
    ratios, goals = [], []
    for name in args.datasets:
        start = time.perf_counter()
        ds = DATASETS[name].prepare()
        print(f"{name}: data ready in {time.perf_counter() - start:.1f} s", flush=True)
        exact = measure_exact(ds)
        results = dataset_results(ds, args)
        write_report(ds, results, exact, machine, args.repeats)
        write_plot(ds, results)
        sweeps = ["search"]
        # Results saved before batch search was measured have none.
        batched = {library: r for library, r in results.items() if "batch" in r}
        if batched:
            write_batch_report(ds, batched, machine, args.batch_repeats)
            write_plot(ds, batched, "batch")
            sweeps.append("batch")
        if has_compact_forms(results):
            goals += [f"{name}: {goal}: {measured} (target {target}), {verdict}"
                      for goal, measured, target, verdict in write_storage_report(
                          ds, results, machine, load_line(), RESULTS, INTERPOLATION)]
        print(f"{name}: done in {time.perf_counter() - start:.0f} s, see "
              f"bench/results/{name}.md and batch-{name}.md", flush=True)
        ratios += [ratio_line(ds, batched if sweep == "batch" else results, rate, target, sweep)
                   for sweep in sweeps for rate in RATES for target in TARGET_RECALLS]
    print("\nquorvane's rate over the best peer's at each recall@10 level:")
    print("\n".join(ratios))
    if goals:
        print("\nThe storage forms' goals (bench/results/storage-<data set>.md):")
        print("\n".join(goals))


if __name__ == "__main__":
    main()

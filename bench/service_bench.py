"""The service run: latencies of a writer, a reader and a maintenance process sharing one
collection, as a service runs them.

A collection of the set's first (1 - --grow) share of rows is built first (cosine by default).
Then, for --alone seconds, one reader process searches one query per call alone: its latencies
are the reference. Then, for --seconds (or until the rows run out), three processes run at once:
  * the writer adds --batch rows at a time, the set's remaining rows in order;
  * the compactor calls compact() whenever needs_compaction is true (otherwise sleeps 0.2 s);
  * the reader goes on searching, one query per call.
Every call is timed in its own process (time.perf_counter around the package's call). The report
gives p50, p99 and the maximum of each, the compactions with their durations, the longest a
writer's call took while a compaction ran, and a plot of every latency against time with the
compactions shaded. Results: bench/results/service-<set>.md and .png.

    make bench-service                      # sentences-100k, cosine (needs `make bench` first)
    make bench-service BENCH_ARGS="--dataset clustered-100k --metric l2"
    .venv/bin/python bench/service_bench.py --quick   # a generated set, seconds
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quorvane

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))


def rows_of(args):
    """(base rows, queries) of the chosen set; --quick makes a small clustered one here."""
    if args.quick:
        rng = np.random.default_rng(0)
        centres = rng.random((50, 32), dtype=np.float32)
        base = centres[rng.integers(0, 50, 20_000)] + 0.05 * rng.standard_normal(
            (20_000, 32)).astype(np.float32)
        return base, base[:200] + 0.01
    import datasets

    ds = datasets.DATASETS[args.dataset].prepare()
    return np.asarray(ds.base()), ds.queries()


def reader(path, queries, ef, start, stop, out):
    with quorvane.Collection(path) as col:
        start.wait()
        times, latencies, i = [], [], 0
        while not stop.is_set():
            t = time.perf_counter()
            col.search(queries[i % len(queries)], k=10, ef=ef)
            latencies.append(time.perf_counter() - t)
            times.append(t)
            i += 1
    out.put(("reader", np.array(times), np.array(latencies)))


def writer(path, rows, first, batch, start, stop, out):
    with quorvane.Collection(path) as col:
        start.wait()
        times, latencies = [], []
        for at in range(first, len(rows), batch):
            if stop.is_set():
                break
            ids = [f"r{i}" for i in range(at, min(at + batch, len(rows)))]
            t = time.perf_counter()
            col.add(ids, rows[at : at + len(ids)])
            latencies.append(time.perf_counter() - t)
            times.append(t)
    out.put(("writer", np.array(times), np.array(latencies)))


def compactor(path, start, stop, out):
    with quorvane.Collection(path) as col:
        start.wait()
        spans = []
        while not stop.is_set():
            if col.needs_compaction:
                t = time.perf_counter()
                col.compact()
                spans.append((t, time.perf_counter()))
            else:
                time.sleep(0.2)
    out.put(("compactor", np.array(spans).reshape(-1, 2), None))


def run_phase(procs, seconds, stop, start, out, expect):
    for p in procs:
        p.start()
    time.sleep(1.0)  # every process has opened the collection
    start.set()
    deadline = time.monotonic() + seconds
    writer_done = False
    while time.monotonic() < deadline and not writer_done:
        time.sleep(0.2)
        writer_done = any(p.name == "writer" and not p.is_alive() for p in procs)
    stop.set()
    results = {}
    for _ in range(expect):
        name, a, b = out.get(timeout=600)
        results[name] = (a, b)
    for p in procs:
        p.join()
    return results


def percentiles(latencies):
    ms = np.asarray(latencies) * 1e3
    if not len(ms):
        return "-", "-", "-", 0
    return (f"{np.percentile(ms, 50):.2f}", f"{np.percentile(ms, 99):.2f}", f"{ms.max():.1f}",
            len(ms))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dataset", default="sentences-100k")
    parser.add_argument("--metric", default="cosine", choices=["cosine", "l2"])
    parser.add_argument("--grow", type=float, default=0.15,
                        help="share of the rows the writer adds (default 0.15: past 10%%)")
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--alone", type=float, default=30.0)
    parser.add_argument("--seconds", type=float, default=180.0)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    if args.quick:
        args.alone, args.seconds, args.dataset = 5.0, 15.0, "generated-20k"

    base, queries = rows_of(args)
    first = int(len(base) * (1 - args.grow))
    work = Path(tempfile.mkdtemp(prefix="service-", dir=REPO / "bench" / ".work"
                                 if (REPO / "bench" / ".work").exists() else None))
    path = str(work / "col")
    try:
        t = time.perf_counter()
        with quorvane.Collection(path, dim=base.shape[1], metric=args.metric,
                                 ef_construction=128) as col:
            col.add([f"r{i}" for i in range(first)], base[:first], n_jobs=os.cpu_count() or 1)
        build = time.perf_counter() - t
        ctx = mp.get_context("spawn")

        def phase(names, seconds):
            start, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
            make = {
                "reader": lambda: ctx.Process(name="reader", target=reader,
                                              args=(path, queries, args.ef, start, stop, out)),
                "writer": lambda: ctx.Process(name="writer", target=writer,
                                              args=(path, base, first, args.batch, start, stop,
                                                    out)),
                "compactor": lambda: ctx.Process(name="compactor", target=compactor,
                                                 args=(path, start, stop, out)),
            }
            return run_phase([make[n]() for n in names], seconds, stop, start, out, len(names))

        alone = phase(["reader"], args.alone)
        shared = phase(["reader", "writer", "compactor"], args.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    spans = shared["compactor"][0]
    w_times, w_lat = shared["writer"]
    during = [lat for t0, lat in zip(w_times, w_lat)
              if any(s <= t0 <= e for s, e in spans)]
    origin = min(shared["reader"][0][0], w_times[0] if len(w_times) else np.inf)
    name = args.dataset
    lines = [
        f"# Service run: {name}, {args.metric}",
        "",
        f"{len(base):,} rows of dimension {base.shape[1]}; a collection of the first {first:,} "
        f"built in {build:.1f} s; then the writer adds {args.batch} rows per call while the "
        f"compactor calls compact() whenever needs_compaction is true and the reader searches "
        f"one query per call (k 10, ef {args.ef}). Machine: {os.cpu_count()} cores. Command: "
        f"`{' '.join(sys.argv)}`.",
        "",
        "| process | p50 ms | p99 ms | max ms | calls |",
        "|---|---:|---:|---:|---:|",
        "| reader alone | {} | {} | {} | {} |".format(*percentiles(alone["reader"][1])),
        "| reader beside writer and compactor | {} | {} | {} | {} |".format(
            *percentiles(shared["reader"][1])),
        "| writer, add of {} rows | {} | {} | {} | {} |".format(
            args.batch, *percentiles(w_lat)),
        "| writer, adds that began during a compaction | {} | {} | {} | {} |".format(
            *percentiles(during)),
        "",
        f"Compactions: {len(spans)}, taking "
        + (", ".join(f"{e - s:.2f} s" for s, e in spans) or "none") + ".",
    ]
    out_md = Path(args.out) if args.out else REPO / "bench" / "results" / f"service-{name}.md"
    out_md.parent.mkdir(parents=True, exist_ok=True)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(10, 4.5))
        for s, e in spans:
            ax.axvspan(s - origin, e - origin, color="0.85", lw=0)
        r_times, r_lat = shared["reader"]
        ax.plot(r_times - origin, r_lat * 1e3, ".", ms=1.5, label="reader search")
        ax.plot(w_times - origin, w_lat * 1e3, ".", ms=2.5, label=f"writer add of {args.batch}")
        ax.set_yscale("log")
        ax.set_xlabel("seconds (compactions shaded)")
        ax.set_ylabel("latency, ms")
        ax.set_title(f"Service run: {name}, {args.metric}")
        ax.legend(loc="upper right")
        fig.tight_layout()
        fig.savefig(out_md.with_suffix(".png"), dpi=110)
        lines += ["", f"![latencies]({out_md.with_suffix('.png').name})"]
    except ImportError:
        lines += ["", "(no plot: matplotlib is not installed in this environment)"]
    out_md.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

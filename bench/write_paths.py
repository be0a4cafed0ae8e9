"""Writes that must not cost more than they add: the three paths a service meets.

    python write_paths.py [--dataset sentences-100k] [--main N] [--delta D] [--repeats R]

On the first N + D rows of the data set (cosine, M 16, ef_construction 128, merge "manual"):
a. compact() of a main of N rows and a delta of D rows, the main built with n_jobs 1 and with
   n_jobs 2, compacted with the same n_jobs: a main built on two jobs is continued too, so both
   link only the delta's rows.
b. add() of 10 rows into a delta of D rows, with n_jobs 1 and 2 (best of R, the two taking turns),
   with the median CPU time of the process beside the wall clock.
c. add() of 10 rows into a delta of D rows, right after one delta row was deleted, against the
   same add without the delete (best of R each, on fresh copies of the collection).

Wall clock unless said. Writes bench/results/write_paths.md.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quorvane
from datasets import DATASETS, WORK
from exact_knn import machine_line, markdown_table

RESULTS = Path(__file__).resolve().parent / "results"
PARAMS = {"metric": "cosine", "M": 16, "ef_construction": 128}


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def timed_with_cpu(action):
    """Wall and CPU seconds (all the process's threads): on a shared machine the CPU time shows
    what the call itself costs, the wall clock what it waited for too (a core, the disk)."""
    cpu = time.process_time()
    wall = timed(action)
    return wall, time.process_time() - cpu


def make(path, rows, main, delta, jobs):
    """A collection of `main` rows built on `jobs` jobs and a delta of the next `delta` rows."""
    with quorvane.Collection(path, dim=rows.shape[1], **PARAMS) as col:
        col.add([f"r{i}" for i in range(main)], rows[:main], n_jobs=jobs)
        if delta:
            col.add([f"r{i}" for i in range(main, main + delta)], rows[main:main + delta])


def copy(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)  # copies extended attributes too (the build record)
    return dst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", default="sentences-100k", choices=list(DATASETS))
    parser.add_argument("--main", type=int, default=20_000)
    parser.add_argument("--delta", type=int, default=2_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    ds = DATASETS[args.dataset].prepare()
    need = args.main + args.delta + 10 * (2 * args.repeats + 2)
    rows = np.array(ds.base()[:need])
    fresh = iter(range(args.main + args.delta, need, 10))
    work = Path(tempfile.mkdtemp(dir=WORK, prefix="write-paths-"))
    report = [f"# Writes that cost what they add ({args.dataset}, cosine, M 16, "
              f"ef_construction 128)\n", f"{machine_line()}\n"]

    # a. merge of a main built on one or two jobs
    merges = []
    for jobs in (1, 2):
        base = work / f"built-{jobs}"
        build = timed(lambda: make(base, rows, args.main, args.delta, jobs))
        with quorvane.Collection(base) as col:
            seconds = timed(lambda: col.compact(n_jobs=jobs))
            assert col.stats()["delta"]["alive"] == 0 and len(col) == args.main + args.delta
        merges.append([jobs, f"{build:.1f}", f"{seconds:.2f}"])
    report.append(f"## compact() of a main of {args.main:,} rows and a delta of "
                  f"{args.delta:,}\n")
    report.append(markdown_table(["n_jobs (build and compact)", "making main and delta (s)",
                                  "compact (s)"], merges))

    # b. 10-row adds with one and two jobs
    base = work / "built-1"
    with quorvane.Collection(base) as col:  # compacted above: grow a delta again
        col.add([f"d{i}" for i in range(args.delta)],
                rows[args.main:args.main + args.delta] * np.float32(1.5))
    times: dict[int, list[tuple[float, float]]] = {1: [], 2: []}
    with quorvane.Collection(base) as col:
        for _ in range(args.repeats):
            for jobs in (1, 2):
                start = next(fresh)
                ids = [f"s{i}" for i in range(start, start + 10)]
                times[jobs].append(timed_with_cpu(
                    lambda: col.add(ids, rows[start:start + 10], n_jobs=jobs)))
    report.append(f"\n## add() of 10 rows into a delta of about {args.delta:,} rows\n")
    report.append(markdown_table(
        ["n_jobs", "ms (best of %d)" % args.repeats, "CPU ms (median)"],
        [[j, f"{min(w for w, _ in times[j]) * 1e3:.1f}",
          f"{statistics.median(c for _, c in times[j]) * 1e3:.1f}"] for j in (1, 2)]))

    # c. the first add after deleting one delta row
    cases = {"without a delete": False, "after deleting one delta row": True}
    timings = {}
    for name, delete in cases.items():
        timings[name] = float("inf")
        for r in range(args.repeats):
            path = copy(base, work / f"copy-{r}")
            with quorvane.Collection(path) as col:
                if delete:
                    col.delete(["d7"])
                ids = [f"t{r}-{i}" for i in range(10)]
                timings[name] = min(timings[name],
                                    timed(lambda: col.add(ids, rows[:10] * np.float32(2))))
            shutil.rmtree(path)
    report.append(f"\n## add() of 10 rows into a delta of about {args.delta:,} rows\n")
    report.append(markdown_table(["", "ms (best of %d)" % args.repeats],
                                 [[n, f"{t * 1e3:.1f}"] for n, t in timings.items()]))
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    report.append(f"\nLoad average at the end: {load}.\n")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "write_paths.md").write_text("\n".join(report))
    print("\n".join(report))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

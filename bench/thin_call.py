"""The fixed cost of one search call, side by side in one process.

    python thin_call.py [--sets small sentences-100k] [--metric l2|cosine] [--repeats N] [--calls N]

At k 1 and ef 1 a search does next to no graph work, so its time is what every call pays
whatever it asks: argument checks, the binding's conversions, the snapshot check and the result
arrays. Three calls take turns on the same queries, best of N passes of `calls` calls each, in
microseconds per call:
- `Collection.search(q, k=1, ef=1)`, q a 1-D float32 array (the package's path);
- the engine's `search_batch(q.reshape(1, -1), 1, 1, 1, None)` (the binding and the engine alone);
- hnswlib's `knn_query(q, k=1)` at ef 1 on one thread.
Both the wall clock and the thread's CPU time are reported: on a shared machine the second
leaves out the time the core went to other processes.

Sets: "small" is 1,000 x 32 generated rows; any data set of datasets.py (its first --rows base
rows, all by default), under l2 unless --metric cosine. The indexes (M 16, ef_construction 128)
are built once into bench/.work/thin-call/<set>[-<rows>][-cosine]/ and reused, so that runs of
different builds of the module (for example main's, put first on PYTHONPATH) time the same
files. Prints a markdown table per clock and the load average.
"""

import argparse
import os
import shutil
import time
from pathlib import Path

import numpy as np

import _quorvane
import quorvane
from adapters import EF_CONSTRUCTION, M
from datasets import DATASETS, WORK
from exact_knn import machine_line, markdown_table

SMALL = (1000, 32)
QUERIES = 200
CALLERS = ("Collection.search", "engine.search_batch", "hnswlib knn_query")


def small_set():
    rows = np.random.default_rng(5).standard_normal(SMALL).astype(np.float32)
    return rows, rows[:QUERIES] + np.float32(0.01)


def data_set(name, rows):
    ds = DATASETS[name].prepare()
    base = ds.base()[: rows or ds.rows]
    return base, np.load(ds.queries_path).astype(np.float32)[:QUERIES]


def built(directory, base, metric):
    """(collection path, hnswlib file) over `base`, built when missing (on every core)."""
    q_path, h_path = directory / "q", directory / "h.bin"
    done = directory / "built"
    if not done.exists():
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        import hnswlib

        with quorvane.Collection(q_path, dim=base.shape[1], metric=metric, M=M,
                                 ef_construction=EF_CONSTRUCTION) as col:
            col.add([str(i) for i in range(len(base))], np.ascontiguousarray(base), n_jobs=0)
        index = hnswlib.Index(space=metric, dim=base.shape[1])
        index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
        index.add_items(base, np.arange(len(base)))
        index.save_index(str(h_path))
        done.write_text(f"{len(base)} x {base.shape[1]}\n")
    return q_path, h_path


def callers(q_path, h_path, dim, metric):
    """name -> one call of k 1 at ef 1 on a 1-D float32 query."""
    import hnswlib

    col = quorvane.Collection(q_path)
    engine = col._reader()
    index = hnswlib.Index(space=metric, dim=dim)
    index.load_index(str(h_path))
    index.set_num_threads(1)
    index.set_ef(1)
    return col, dict(zip(CALLERS, (
        lambda q: col.search(q, k=1, ef=1),
        lambda q: engine.search_batch(q.reshape(1, -1), 1, 1, 1, None),
        lambda q: index.knn_query(q, k=1, num_threads=1),
    )))


def per_call(calls, queries, repeats, n):
    """{caller: (wall, cpu)}: best-of-`repeats` microseconds per call of each caller by the wall
    clock and by this thread's CPU time (which leaves out the time other processes of a shared
    machine took the core), the callers taking turns."""
    qs = [queries[i % len(queries)] for i in range(n)]
    wall = {name: float("inf") for name in calls}
    cpu = dict(wall)
    for _ in range(repeats):
        for name, call in calls.items():
            start, start_cpu = time.perf_counter(), time.thread_time()
            for q in qs:
                call(q)
            cpu[name] = min(cpu[name], (time.thread_time() - start_cpu) / n * 1e6)
            wall[name] = min(wall[name], (time.perf_counter() - start) / n * 1e6)
    return {name: (wall[name], cpu[name]) for name in calls}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", nargs="+", default=["small", "sentences-100k"],
                        choices=["small", *DATASETS])
    parser.add_argument("--rows", type=int, default=0, help="first N base rows of a data set")
    parser.add_argument("--metric", default="l2", choices=["l2", "cosine"])
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--calls", type=int, default=5000)
    args = parser.parse_args()

    print(machine_line())
    print(f"module: {Path(_quorvane.__file__).resolve()}")
    tables = {"wall clock": [], "thread CPU time": []}
    for name in args.sets:
        base, queries = small_set() if name == "small" else data_set(name, args.rows)
        suffix = f"-{len(base)}" if name != "small" and args.rows else ""
        suffix += "" if args.metric == "l2" else f"-{args.metric}"
        q_path, h_path = built(WORK / "thin-call" / f"{name}{suffix}", base, args.metric)
        col, calls = callers(q_path, h_path, base.shape[1], args.metric)
        with col:
            best = per_call(calls, queries, args.repeats, args.calls)
        label = f"{name} ({len(base):,} x {base.shape[1]})"
        for column, table in enumerate(tables.values()):
            us = [best[c][column] for c in CALLERS]
            table.append([label, *(f"{u:.2f}" for u in us), f"{us[0] / us[2]:.2f}"])
    for clock, table in tables.items():
        print(f"\n{args.metric}, best of {args.repeats} passes of {args.calls} calls, us per call "
              f"by the {clock}:\n")
        print(markdown_table(["set", *CALLERS, "Collection / hnswlib"], table))
    print("load average: " + ", ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()

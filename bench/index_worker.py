"""One library's build, or its search sweep, in a process of its own.

A fresh process per step makes its peak resident memory (VmHWM) belong to that step alone,
and "open to first answer" start from nothing loaded. peers_bench.py starts it as

    python index_worker.py build  LIBRARY DATASET INDEX_PATH
    python index_worker.py search LIBRARY DATASET INDEX_PATH REPEATS EF...

and reads the one JSON line it prints last. Peak memory includes the interpreter, numpy and the
library itself (reported apart as baseline_rss) and the pages of the data read through mappings.
"""

import importlib
import json
import sys
import time

import psutil

from adapters import ADAPTERS, K
from datasets import DATASETS


def peak_rss():
    """High-water mark of this process's resident set. Not ru_maxrss: Linux carries that over
    from the parent across fork and exec, so every worker would report at least the parent's."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024  # kB
    raise RuntimeError("no VmHWM in /proc/self/status")


def build(adapter, ds, path):
    start, cpu_start = time.perf_counter(), time.process_time()
    adapter.build(ds, path)
    seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
    size = sum(f.stat().st_size for f in adapter.files(path) if f.exists())
    return {"build_seconds": seconds, "build_cpu_seconds": cpu_seconds, "size_bytes": size}


def timed_pass(adapter, queries):
    """Wall and CPU time of one query per call over all queries, and the raw results. On a
    shared machine the CPU time leaves out the time the process waited for a core."""
    results = [None] * len(queries)
    start, cpu_start = time.perf_counter(), time.process_time()
    for i, q in enumerate(queries):
        results[i] = adapter.search(q)
    return time.perf_counter() - start, time.process_time() - cpu_start, results


def recall_at_k(adapter, results, truth):
    hits = sum(len(set(adapter.ids(r)) & set(t[:K].tolist())) for r, t in zip(results, truth))
    return hits / (K * len(truth))


def search(adapter, ds, path, repeats, efs):
    queries, truth = ds.queries(), ds.truth()
    start = time.perf_counter()
    adapter.open(path, ds.dim)
    adapter.set_ef(64)
    adapter.search(queries[0])
    open_seconds = time.perf_counter() - start
    timed_pass(adapter, queries)  # warm-up: caches, lazily mapped pages, allocator
    curve = []
    for ef in efs:
        adapter.set_ef(ef)
        passes = [timed_pass(adapter, queries) for _ in range(repeats)]
        seconds = min(p[0] for p in passes)
        cpu_seconds = min(p[1] for p in passes)
        results = passes[0][2]
        curve.append({"ef": ef, "qps": len(queries) / seconds,
                      "cpu_qps": len(queries) / cpu_seconds,
                      "recall": recall_at_k(adapter, results, truth)})
    return {"open_seconds": open_seconds, "curve": curve}


def main(step, library, dataset, path, *rest):
    adapter = ADAPTERS[library]()
    ds = DATASETS[dataset]
    importlib.import_module(adapter.module)
    baseline = psutil.Process().memory_info().rss
    if step == "build":
        report = build(adapter, ds, path)
    else:
        report = search(adapter, ds, path, int(rest[0]), [int(ef) for ef in rest[1:]])
    report.update(baseline_rss=baseline, peak_rss=peak_rss())
    print(json.dumps(report))


if __name__ == "__main__":
    main(*sys.argv[1:])

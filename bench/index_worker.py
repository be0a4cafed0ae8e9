"""Steps of the peer benchmark, each in a process of its own, started by peers_bench.py as

    python index_worker.py build DATASET LIBRARY INDEX_PATH
    python index_worker.py open  DATASET LIBRARY INDEX_PATH EF
    python index_worker.py sweep DATASET REPEATS EF,EF,... LIBRARY=INDEX_PATH ...
    python index_worker.py batch DATASET REPEATS EF,EF,... LIBRARY=INDEX_PATH ...

Each prints one JSON line last. `build` builds and saves one index; `open` opens one saved index,
answers a first query, then searches every query at EF, and reports the bytes per row of the
index's hot and re-rank parts where the library tells them; `sweep` measures recall@10 and the
rates of every listed library at every ef, one query per call; `batch` does the same with all
queries in one call on the adapters' BATCH_THREADS threads.

A fresh process per build and open makes its peak resident memory (VmHWM) and "open to first
answer" belong to that library alone. Peak memory includes the interpreter, numpy and the library
(reported apart as baseline_rss) and the pages of files read through mappings.

The sweep loads all libraries into one process and takes turns: for each ef and pass, each
library searches all queries, in an order that rotates from pass to pass. On a shared machine
the load then falls on every library alike; separate runs minutes apart differed by up to 1.5x.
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


def timed_pass(adapter, queries):
    """Wall and CPU time of one query per call over all queries, and the raw results. The CPU
    time leaves out the time the process waited for a core."""
    results = [None] * len(queries)
    start, cpu_start = time.perf_counter(), time.process_time()
    for i, q in enumerate(queries):
        results[i] = adapter.search(q)
    return time.perf_counter() - start, time.process_time() - cpu_start, results


def timed_batch(adapter, queries):
    """timed_pass for one call that searches all queries; the CPU time is that of all threads."""
    start, cpu_start = time.perf_counter(), time.process_time()
    result = adapter.search_batch(queries)
    return time.perf_counter() - start, time.process_time() - cpu_start, result


def recall_at_k(found, truth):
    """Mean share of each query's true K nearest rows among the rows found for it."""
    hits = sum(len(set(f) & set(t[:K].tolist())) for f, t in zip(found, truth))
    return hits / (K * len(truth))


def with_memory(adapter, measure):
    """Runs measure() after importing the adapter's library, and adds the resident set after
    the import and the peak resident set to what measure() returns."""
    importlib.import_module(adapter.module)
    baseline = psutil.Process().memory_info().rss
    report = measure()
    report.update(baseline_rss=baseline, peak_rss=peak_rss())
    return report


def build(ds, library, path):
    adapter = ADAPTERS[library]()

    def measure():
        start, cpu_start = time.perf_counter(), time.process_time()
        adapter.build(ds, path)
        seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
        size = sum(f.stat().st_size for f in adapter.files(path) if f.exists())
        return {"build_seconds": seconds, "build_cpu_seconds": cpu_seconds, "size_bytes": size}

    return with_memory(adapter, measure)


def open_and_search(ds, library, path, ef):
    adapter = ADAPTERS[library]()
    queries = ds.queries()

    def measure():
        start = time.perf_counter()
        adapter.open(path, ds.dim)
        adapter.set_ef(64)
        adapter.search(queries[0])
        open_seconds = time.perf_counter() - start
        adapter.set_ef(int(ef))
        timed_pass(adapter, queries)  # touches what a search of every query at ef needs
        report = {"open_seconds": open_seconds}
        row_bytes = adapter.row_bytes()
        if row_bytes is not None:
            report["hot_bytes_per_row"], report["rerank_bytes_per_row"] = row_bytes
        return report

    return with_memory(adapter, measure)


def interleaved_sweep(ds, repeats, efs, indexes, batch):
    """Each library's curve of {ef, qps, cpu_qps, recall}: for each ef and pass, every library
    searches all queries (one per call, or all in one call with `batch`), in an order that
    rotates from pass to pass; a rate is the best pass's."""
    queries, truth = ds.queries(), ds.truth()
    timed = timed_batch if batch else timed_pass
    adapters = {}
    for spec in indexes:
        library, path = spec.split("=", 1)
        adapters[library] = ADAPTERS[library]()
        (adapters[library].open_batch if batch else adapters[library].open)(path, ds.dim)
    for adapter in adapters.values():
        timed(adapter, queries)  # warm-up: caches, lazily mapped pages, allocator
    curves = {library: [] for library in adapters}
    order = list(adapters)
    for ef in map(int, efs.split(",")):
        passes = {library: [] for library in adapters}
        for _ in range(int(repeats)):
            for library in order:
                adapters[library].set_ef(ef)
                passes[library].append(timed(adapters[library], queries))
            order = order[1:] + order[:1]
        for library, runs in passes.items():
            adapter, results = adapters[library], runs[0][2]
            found = adapter.batch_ids(results) if batch else [adapter.ids(r) for r in results]
            curves[library].append({
                "ef": ef, "qps": len(queries) / min(r[0] for r in runs),
                "cpu_qps": len(queries) / min(r[1] for r in runs),
                "recall": recall_at_k(found, truth)})
    return curves


def sweep(ds, repeats, efs, *indexes):
    return interleaved_sweep(ds, repeats, efs, indexes, batch=False)


def batch_sweep(ds, repeats, efs, *indexes):
    return interleaved_sweep(ds, repeats, efs, indexes, batch=True)


STEPS = {"build": build, "open": open_and_search, "sweep": sweep, "batch": batch_sweep}

if __name__ == "__main__":
    step, dataset, *rest = sys.argv[1:]
    print(json.dumps(STEPS[step](DATASETS[dataset], *rest)))

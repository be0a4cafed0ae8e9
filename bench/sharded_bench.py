"""ShardedCollection on a local Ray: build time and batch queries/s for 1, 2 and 4 shards, with the
cost of the fan-out and of the merge measured on their own.

For each shard count the collection is built by `replace_all` (one Ray task per shard, as many at
once as Ray has CPUs), then the 1,000 queries are searched as one batch at each ef, best of
`--repeats` passes, each shard's reader using one thread. Measured separately:
- "shard search": the same batch searched by each shard's own `Collection` in this process, one
  shard after the other: the search work without Ray;
- "fan-out": a trivial read (`len`) sent to every shard's reader and gathered, the round trip that
  every sharded call pays;
- "merge": `merge_top_k` of the shards' answers for the batch.
Result: bench/results/sharded-<data set>.md. Usage: python bench/sharded_bench.py clustered-1m
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
import ray

sys.path.insert(0, str(Path(__file__).resolve().parent))
from datasets import DATASETS, K, WORK  # noqa: E402
from exact_knn import machine_line, markdown_table, recall  # noqa: E402

import quorvane  # noqa: E402
from quorvane.distributed import ShardedCollection, merge_top_k  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - start)
    return min(times), value


def measure(ds, shards, efs, repeats):
    root = WORK / "sharded" / ds.name / f"{shards}"
    shutil.rmtree(root, ignore_errors=True)
    X, Q, truth = ds.base(), ds.queries(), ds.truth()
    ids = [str(i) for i in range(len(X))]
    sc = ShardedCollection(root, shards=shards, dim=ds.dim, ef_construction=128)
    start = time.perf_counter()
    sc.replace_all(ids, X)
    build = time.perf_counter() - start
    rows = []
    for ef in efs:
        sc.search(Q, K, ef=ef)  # readers started and pages touched
        seconds, res = best_of(repeats, lambda: sc.search(Q, K, ef=ef))
        found = res.ids.astype(np.int64)
        direct, parts = 0.0, []
        for s in range(shards):
            with quorvane.Collection(sc.shard_path(s)) as col:
                t, part = best_of(repeats, lambda: col.search(Q, K, ef=ef))
            direct += t
            parts.append(tuple(part))
        merge, _ = best_of(repeats, lambda: merge_top_k(parts, len(Q), K))
        fan_out, _ = best_of(repeats, lambda: len(sc))
        rows.append([shards, ef, f"{recall(found, truth):.4f}", f"{len(Q) / seconds:,.0f}",
                     f"{seconds * 1e3:.1f}", f"{direct * 1e3:.1f}", f"{fan_out * 1e3:.2f}",
                     f"{merge * 1e3:.2f}"])
    sc.close()
    return build, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dataset", choices=sorted(DATASETS))
    parser.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--ef", type=int, nargs="+", default=[32, 64, 128])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    ds = DATASETS[args.dataset].prepare()
    machine = machine_line()
    busy = os.getloadavg()[0] > os.cpu_count()
    ray.init(address="local", num_cpus=os.cpu_count(), include_dashboard=False,
             logging_level="ERROR")
    builds, table = [], []
    for shards in args.shards:
        build, rows = measure(ds, shards, args.ef, args.repeats)
        builds.append([shards, f"{build:.1f}"])
        table += rows
        print(f"{shards} shards: built in {build:.1f} s", flush=True)
    ray.shutdown()
    report = [
        f"# {ds.name}: ShardedCollection on a local Ray\n",
        f"{ds.rows:,} base rows of dimension {ds.dim}, {len(ds.queries()):,} queries as one batch, "
        f"k = {K}, M 16, ef_construction 128.",
        f"Command: `make bench-sharded SHARDED_SET={ds.name}` (bench/sharded_bench.py).",
        f"Machine: {machine}. Ray: {ray.__version__}, {os.cpu_count()} CPUs.\n",
        *(["**The load average exceeded the cores when the run started: other work shared the "
           "CPUs, so times and rates are noisy. Run again on a quiet machine.**\n"] if busy else []),
        "Build: `replace_all` of all rows, one Ray task per shard, each building on one thread.\n",
        markdown_table(["shards", "build s"], builds),
        "Search: best of the passes; \"shard search\" is the batch searched by each shard's "
        "Collection in the calling process, one shard after the other (the work without Ray); "
        "\"fan-out\" a trivial read gathered from every shard's reader; \"merge\" the top-k "
        "merge of the shards' answers.\n",
        markdown_table(["shards", "ef", "recall@10", "batch q/s", "sharded batch ms",
                        "shard search ms (sum)", "fan-out ms", "merge ms"], table),
    ]
    out = RESULTS / f"sharded-{ds.name}.md"
    out.write_text("\n".join(report))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

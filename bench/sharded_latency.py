"""The latency of one query through ShardedCollection against a plain Collection.

    python sharded_latency.py [DATASET] [--shards 2] [--calls 2000] [--ef 64]

Builds the data set's rows (cosine) once as one collection and once as a sharded collection on a
local Ray, both kept under bench/.work/sharded-latency, then times single-query calls
(`search(q, 10, ef=...)`, one query a call from one thread, queries taken in turn) through:
- the plain `Collection`;
- `ShardedCollection` reading through its Ray reader actors (readers="ray", the default);
- `ShardedCollection` reading the shards in the calling process (readers="local");
- for scale, a trivial read (`len`) through the actors: the round trip alone.
The kinds take turns in rounds of 100 calls, so a change of machine load falls on all of them.
Writes bench/results/sharded-latency-<set>.md with p50, p90 and p99 per kind and what each adds
to the plain collection's p50.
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
from datasets import DATASETS, WORK  # noqa: E402
from exact_knn import machine_line, markdown_table  # noqa: E402

import quorvane  # noqa: E402
from quorvane.distributed import ShardedCollection  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
ROUND = 100


def built(path, make):
    """The collection at `path`, built by `make` unless a finished build is there."""
    done = path.with_suffix(".done")
    if not done.exists():
        shutil.rmtree(path, ignore_errors=True)
        make(path).close()
        done.touch()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dataset", nargs="?", default="sentences-100k", choices=sorted(DATASETS))
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--ef", type=int, default=64)
    args = parser.parse_args()
    ds = DATASETS[args.dataset].prepare()
    base, queries = ds.base(), ds.queries().astype(np.float32)
    ids = [str(i) for i in range(len(base))]
    root = WORK / "sharded-latency" / ds.name
    root.mkdir(parents=True, exist_ok=True)
    ray.init(num_cpus=2, include_dashboard=False, logging_level="ERROR", log_to_driver=False)

    def make_plain(path):
        col = quorvane.Collection(path, dim=ds.dim, metric="cosine")
        col.add(ids, base, n_jobs=2)
        return col

    def make_sharded(path):
        sc = ShardedCollection(path, shards=args.shards, dim=ds.dim, metric="cosine")
        sc.add(ids, base, n_jobs=2)
        return sc

    built(root / "plain", make_plain)
    built(root / f"sharded-{args.shards}", make_sharded)
    plain = quorvane.Collection(root / "plain")
    actors = ShardedCollection(root / f"sharded-{args.shards}")
    local = ShardedCollection(root / f"sharded-{args.shards}", readers="local")
    kinds = {
        "Collection": lambda q: plain.search(q, 10, ef=args.ef),
        'ShardedCollection, readers="ray"': lambda q: actors.search(q, 10, ef=args.ef),
        'ShardedCollection, readers="local"': lambda q: local.search(q, 10, ef=args.ef),
        "actors' round trip alone (len)": lambda q: len(actors),
    }
    for fn in kinds.values():  # warm: actors started, pages read
        for q in queries[:50]:
            fn(q)
    times = {name: [] for name in kinds}
    start_line = machine_line()
    for start in range(0, args.calls, ROUND):
        for name, fn in kinds.items():
            for i in range(start, min(start + ROUND, args.calls)):
                q = queries[i % len(queries)]
                t = time.perf_counter()
                fn(q)
                times[name].append(time.perf_counter() - t)
    p50_plain = np.percentile(times["Collection"], 50) * 1e3
    rows = []
    for name, t in times.items():
        p50, p90, p99 = (np.percentile(t, p) * 1e3 for p in (50, 90, 99))
        rows.append([name, f"{p50:.3f}", f"{p90:.3f}", f"{p99:.3f}",
                     "-" if name == "Collection" else f"{p50 - p50_plain:+.3f}"])
    out = RESULTS / f"sharded-latency-{ds.name}.md"
    out.write_text(
        f"# One query through ShardedCollection, {ds.name} ({len(base):,} x {ds.dim}, cosine)\n\n"
        f"Command: `python bench/sharded_latency.py {ds.name} --shards {args.shards} --calls "
        f"{args.calls} --ef {args.ef}`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.\n\n"
        f"{start_line}\n\n"
        f"{args.shards} shards on a local Ray (2 CPUs), one reader actor per shard; "
        f"`search(q, 10, ef={args.ef})` one query per call from one thread, {args.calls:,} calls "
        f"per kind, the kinds taking turns every {ROUND} calls. Milliseconds.\n\n"
        + markdown_table(["reader", "p50", "p90", "p99", "p50 above Collection's"], rows)
        + "\nLoad average at the end: "
        + ", ".join(f"{x:.2f}" for x in os.getloadavg()) + "\n")
    print(out.read_text())
    for c in (plain, actors, local):
        c.close()


if __name__ == "__main__":
    main()

"""Prints the sha256 of the segment files of a fixed set of builds, to show that a change to the
graph or file code leaves every byte of what a build writes as it was.

    .venv/bin/python bench/segment_hashes.py [> before.txt]

Each case builds a collection from seeded random rows (several sizes, dimensions and degrees, on
one and two build jobs), then inserts a delta, deletes rows from both segments and upserts some;
the files are hashed after each step. Run it before and after a change and diff the outputs;
bench/results/segment_hashes.txt holds the output recorded when the graph code was last
restructured (builds are deterministic and their kernels give bit-identical results whichever
wide path runs, so another x86-64 machine is expected to give the same).
"""

import hashlib
import os
import sys
import tempfile

import numpy as np

import _quorvane as qv

# (rows, dim, M, ef_construction, build jobs)
CASES = [
    (3, 3, 16, 32, 1),
    (50, 5, 4, 16, 1),
    (400, 16, 8, 40, 1),
    (400, 16, 8, 40, 2),
    (2000, 33, 12, 64, 1),
    (2000, 33, 12, 64, 2),
    (3000, 128, 16, 100, 2),
]


def sha(path):
    if not os.path.exists(path):
        return "-"
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_case(directory, n, dim, m, efc, jobs):
    rng = np.random.default_rng(n * 1000 + dim)
    base = os.path.join(directory, f"c{n}_{dim}_{jobs}")
    engine = qv.VectorEngine(base, dim, 0.5, m, efc, 32, 7)
    engine.build_jobs = jobs
    lines = []

    def record(step):
        lines.append(f"{n:5d} {dim:4d} M={m:<3d} jobs={jobs} {step:<8s} "
                     f"main={sha(base + '.main')} delta={sha(base + '.delta')}")

    engine.init("build")
    engine.ingest_batch([f"r{i}" for i in range(n)], rng.random((n, dim), dtype=np.float32))
    engine.finalize()
    record("build")
    extra = max(1, n // 10)
    engine.init("insert")
    engine.ingest_batch([f"x{i}" for i in range(extra)], rng.random((extra, dim), dtype=np.float32))
    engine.finalize()
    record("insert")
    engine.delete_items([f"r{i}" for i in range(0, n, 7)] + [f"x{i}" for i in range(0, extra, 3)])
    record("delete")
    engine.init("upsert")
    upserted = [f"r{i}" for i in range(1, n, 11)]
    engine.ingest_batch(upserted, rng.random((len(upserted), dim), dtype=np.float32))
    engine.finalize()
    record("upsert")
    engine.rebuild_compact(m, efc, 32, 7)
    record("compact")
    engine.close()
    return lines


def main():
    with tempfile.TemporaryDirectory() as directory:
        for case in CASES:
            for line in run_case(directory, *case):
                print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

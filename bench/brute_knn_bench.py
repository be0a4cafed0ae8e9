"""brute_knn_batch against a plain numpy computation of the same exact neighbours.

Run by `make bench-brute`. Data: 100,000 generated rows of dimension 128 with 1,000 queries
(fixed seed), and MNIST (first 9,000 rows, last 1,000 as queries); k = 10; 1 and 2 threads
(n_jobs for brute_knn_batch, the BLAS thread count for numpy, which runs in a child process).
numpy computes ||x||^2 - 2 x.q + ||q||^2, rounded differently from the kernel, so the table gives
the recall@10 of numpy's neighbours against ours instead of asking for equal lists. Queries per
second are given on the wall clock and per CPU-second (all threads of the process), since other
work on a shared machine disturbs the latter much less.
Prints the table and writes it to bench/results/brute_knn.md.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import _quorvane as qv
from exact_knn import machine_line, markdown_table, recall, time_in_child

REPO = Path(__file__).resolve().parent.parent
RESULT_PATH = REPO / "bench" / "results" / "brute_knn.md"
K = 10
SEED = 20240611


def generated_set():
    rng = np.random.default_rng(SEED)
    return rng.standard_normal((100_000, 128), dtype=np.float32), rng.standard_normal(
        (1_000, 128), dtype=np.float32)


def mnist_set():
    with np.load(REPO / "data" / "mnist10k.npz") as data:
        X = data["X"]
    return X[:9_000], X[9_000:]


def time_ours(X, Q, threads, repeats):
    best = best_cpu = float("inf")
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        idx, _ = qv.brute_knn_batch(X, Q, K, n_jobs=threads)
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - start_cpu)
    return idx, best, best_cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    machine = machine_line()

    header = ["data set", "rows x dim", "queries", "threads", "brute_knn_batch q/s", "numpy q/s",
              "ours / numpy", "ours q/CPU-s", "numpy q/CPU-s", "ours / numpy (CPU)",
              "recall@10 numpy vs ours"]
    rows, kernels = [], set()
    for name, make in (("generated", generated_set), ("MNIST", mnist_set)):
        X, Q = make()
        for threads in (1, 2):
            ours, ours_s, ours_cpu = time_ours(X, Q, threads, args.repeats)
            theirs, numpy_s, blas, numpy_cpu = time_in_child("numpy", X, Q, K, threads,
                                                             args.repeats, cpu=True)
            kernels.add(blas)
            rows.append([name, f"{X.shape[0]:,} x {X.shape[1]}", len(Q), threads,
                         f"{len(Q) / ours_s:,.0f}", f"{len(Q) / numpy_s:,.0f}",
                         f"{numpy_s / ours_s:.2f}", f"{len(Q) / ours_cpu:,.0f}",
                         f"{len(Q) / numpy_cpu:,.0f}", f"{numpy_cpu / ours_cpu:.2f}",
                         f"{recall(theirs, ours):.4f}"])
            print(" | ".join(str(c) for c in rows[-1]), flush=True)

    table = markdown_table(header, rows)
    text = (f"# brute_knn_batch vs numpy, exact k-NN with k = {K}\n\n"
            f"Command: `make bench-brute` (best of {args.repeats} runs per cell).\n"
            f"Machine: {machine}.\n"
            f"numpy BLAS in the child processes: {' / '.join(sorted(kernels))}.\n\n"
            "brute_knn_batch returns the squared-L2 kernel's own distances and order, bit for\n"
            "bit: a float32 matrix product with a proven error bound only rules out rows that\n"
            "cannot be among the neighbours (index/exact_knn.cc, index/filter_bounds.h). Per\n"
            "CPU-second figures count every thread of the process; on a loaded machine they are\n"
            "the steadier comparison.\n\n"
            f"{table}")
    print("\n" + table)
    RESULT_PATH.parent.mkdir(parents=True, exist_ok=True)
    RESULT_PATH.write_text(text)
    print(f"written to {RESULT_PATH.relative_to(REPO)}")


if __name__ == "__main__":
    main()

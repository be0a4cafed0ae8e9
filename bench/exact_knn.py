"""Exact k-NN outside quorvane, timed in a child process with a fixed thread count.

The BLAS thread count is fixed when the library loads, so every timed numpy (or faiss) run happens
in a fresh interpreter started with OPENBLAS_NUM_THREADS / OMP_NUM_THREADS set. Some machines set
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE to protect old OpenBLAS builds; they slow a current numpy,
so the child runs without both, and reports the kernel it ran (threadpoolctl, where installed).

Run as a script it is that child:
    python exact_knn.py METHOD X.npy Q.npy K REPEATS OUT.npy
prints one JSON line {"seconds": best of REPEATS, "blas": ...} and saves the indices to OUT.npy.
"""

import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

QUERY_BLOCK = 128  # queries per matrix product: bounds the distance block to 128 x n floats


def numpy_knn(X, Q, k):
    """Indices (nq, min(k, n)) of the nearest rows of X by ||x||^2 - 2 x.q + ||q||^2."""
    kk = min(k, len(X))
    x_norms = np.einsum("ij,ij->i", X, X)
    out = np.empty((len(Q), kk), dtype=np.int64)
    for start in range(0, len(Q), QUERY_BLOCK):
        q = Q[start : start + QUERY_BLOCK]
        d = x_norms[None, :] - 2.0 * (q @ X.T) + np.einsum("ij,ij->i", q, q)[:, None]
        part = np.argpartition(d, kk - 1, axis=1)[:, :kk]
        order = np.argsort(np.take_along_axis(d, part, axis=1), axis=1, kind="stable")
        out[start : start + len(q)] = np.take_along_axis(part, order, axis=1)
    return out


def faiss_flat_knn(X, Q, k):
    import faiss

    index = faiss.IndexFlatL2(X.shape[1])
    index.add(X)
    return index.search(Q, min(k, len(X)))[1]


METHODS = {"numpy": numpy_knn, "faiss-flat": faiss_flat_knn}


def recall(found, truth):
    """Mean fraction of each row of truth that the same row of found contains."""
    hits = (found[:, :, None] == truth[:, None, :]).any(axis=1)
    return float(hits.mean())


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return (f"{model}, {os.cpu_count()} cores (load average {load} at the start of the run; "
            f"the machine is shared), Python {platform.python_version()}, numpy {np.__version__}")


def thread_env(threads):
    env = dict(os.environ)
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env


def time_in_child(method, X, Q, k, threads, repeats, cpu=False):
    """Best wall time of METHODS[method](X, Q, k) in a child with `threads` threads.

    Returns (indices, seconds, description of the BLAS kernel the child used), and with cpu=True
    also the least CPU time of a run (all the child's threads), which a shared machine disturbs
    less than the wall clock."""
    with tempfile.TemporaryDirectory(prefix="exact_knn.") as tmp:
        paths = [Path(tmp) / name for name in ("X.npy", "Q.npy", "out.npy")]
        np.save(paths[0], X)
        np.save(paths[1], Q)
        args = [sys.executable, __file__, method, *map(str, paths[:2]), str(k), str(repeats),
                str(paths[2])]
        done = subprocess.run(args, env=thread_env(threads), check=True, capture_output=True,
                              text=True)
        report = json.loads(done.stdout.splitlines()[-1])
        result = (np.load(paths[2]), report["seconds"], report["blas"])
        return result + (report["cpu_seconds"],) if cpu else result


def blas_description(method):
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS kernel not reported (threadpoolctl not installed)"
    owner = "faiss" if method == "faiss-flat" else "numpy"
    blas = [i for i in threadpool_info() if i["user_api"] == "blas" and owner in i["filepath"]]
    return "; ".join(f"{i['internal_api']} {i.get('version')} {i.get('architecture')}, "
                     f"{i['num_threads']} threads" for i in blas)


def child_main(method, x_path, q_path, k, repeats, out_path):
    X, Q = np.load(x_path), np.load(q_path)
    fn = METHODS[method]
    best = best_cpu = float("inf")
    for _ in range(int(repeats)):
        start, start_cpu = time.perf_counter(), time.process_time()
        found = fn(X, Q, int(k))
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - start_cpu)
    np.save(out_path, found)
    print(json.dumps({"seconds": best, "cpu_seconds": best_cpu, "blas": blas_description(method)}))


if __name__ == "__main__":
    child_main(*sys.argv[1:])

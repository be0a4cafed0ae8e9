"""Build time and recall of quorvane's build at 1 and 2 jobs (and more, with --jobs), next to
the peers' builds (hnswlib, faiss HNSW, usearch; --peers) at the same thread counts.

    bench/.venv/bin/python bench/build_bench.py [sets...] [--jobs 1 2] [--repeats 3] [--peers ...]

Every build is timed in wall and CPU seconds (the user + system time of all the threads of the
process that builds; each library's builds at each thread count run in a process of their own),
best of --repeats; the load average is recorded before and after each set, since the machine may
be shared. Recall@10 of each quorvane graph is measured at every ef of EFS over the set's
queries. The table goes to bench/results/parallel_build.md (or --out).
"""

import argparse
import multiprocessing
import os
import resource
import shutil
import time
from pathlib import Path

import numpy as np

import _quorvane as qv
from adapters import EF_CONSTRUCTION, K, M
from datasets import DATASETS, REPO, WORK

EFS = [10, 16, 32, 64, 128, 256]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(build, repeats):
    """(best wall seconds, CPU seconds of that run) over `repeats` runs of build()."""
    best = None
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), cpu_seconds()
        build()
        run = (time.perf_counter() - wall, cpu_seconds() - cpu)
        best = run if best is None or run[0] < best[0] else best
    return best


def timed_builds(library, set_name, jobs, repeats, path=None):
    """timed() of a library's build, run in this (fresh) process."""
    ds = DATASETS[set_name]
    if library == "quorvane":
        return timed(lambda: quorvane_build(ds, path, jobs).close(), repeats)
    return timed(lambda: PEERS[library](ds, jobs), repeats)


def timed_in_child(*args):
    """timed_builds() in a new process: the thread pools a library leaves behind (OpenMP's,
    which wait spinning for a while) must not share the cores with the next build."""
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(timed_builds, args)


def quorvane_build(ds, path, jobs):
    """build_from_file over a hard link to the set's rows; returns the engine on the result."""
    for suffix in (".main", ".delta", ".lock"):
        Path(f"{path}{suffix}").unlink(missing_ok=True)
    vectors = Path(f"{path}.vectors.f32")
    vectors.unlink(missing_ok=True)
    os.link(ds.base_path, vectors)
    engine = qv.VectorEngine(str(path), dim=ds.dim, M=M, ef_construction=EF_CONSTRUCTION)
    engine.build_jobs = jobs
    params = qv.HNSWParams()
    params.M, params.ef_construction = M, EF_CONSTRUCTION
    engine.build_from_file(str(vectors), [str(i) for i in range(ds.rows)], params)
    return engine


def hnswlib_build(ds, jobs):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=ds.dim)
    index.init_index(max_elements=ds.rows, M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(np.asarray(ds.base()), np.arange(ds.rows), num_threads=jobs)


def faiss_build(ds, jobs):
    import faiss

    faiss.omp_set_num_threads(jobs)
    index = faiss.IndexHNSWFlat(ds.dim, M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(np.asarray(ds.base()))


def usearch_build(ds, jobs):
    from usearch.index import Index

    index = Index(ndim=ds.dim, metric="l2sq", dtype="f32", connectivity=M,
                  expansion_add=EF_CONSTRUCTION)
    index.add(np.arange(ds.rows), np.asarray(ds.base()), threads=jobs)


PEERS = {"hnswlib": hnswlib_build, "faiss": faiss_build, "usearch": usearch_build}


def recalls(engine, queries, truth):
    result = {}
    for ef in EFS:
        hits = 0
        for q, t in zip(queries, truth):
            hits += len(set(int(i) for i in engine.search(q, k=K, efs=ef)) & set(t.tolist()))
        result[ef] = hits / truth.size
    return result


def load():
    return "%.1f/%.1f/%.1f" % os.getloadavg()


def run_set(ds, jobs_list, repeats, work, peers):
    ds.prepare()
    queries, truth = ds.queries(), ds.truth()
    lines = [f"\n## {ds.name}: {ds.rows} x {ds.dim}, {len(queries)} queries\n",
             f"Load average (1/5/15 min) before: {load()}\n",
             "| library | jobs | build wall s | build CPU s | wall vs 1 job | "
             + " | ".join(f"recall ef {ef}" for ef in EFS) + " |",
             "|---|---:|---:|---:|---:|" + "---:|" * len(EFS)]
    base_wall = {}
    for jobs in jobs_list:
        path = work / f"q{jobs}"
        wall, cpu = timed_in_child("quorvane", ds.name, jobs, repeats, path)
        engine = qv.VectorEngine(str(path), dim=ds.dim)
        rec = recalls(engine, queries, truth)
        base_wall.setdefault("quorvane", wall)
        lines.append(f"| quorvane | {jobs} | {wall:.2f} | {cpu:.2f} | "
                     f"{wall / base_wall['quorvane']:.3f} | "
                     + " | ".join(f"{rec[ef]:.4f}" for ef in EFS) + " |")
        print(lines[-1], flush=True)
    for peer in peers:
        for jobs in jobs_list:
            wall, cpu = timed_in_child(peer, ds.name, jobs, repeats)
            base_wall.setdefault(peer, wall)
            lines.append(f"| {peer} | {jobs} | {wall:.2f} | {cpu:.2f} | "
                         f"{wall / base_wall[peer]:.3f} | " + " | " * (len(EFS) - 1) + " |")
            print(lines[-1], flush=True)
    lines.append(f"\nLoad average after: {load()}\n")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sets", nargs="*", default=["clustered-100k", "mnist"])
    parser.add_argument("--jobs", nargs="+", type=int, default=[1, 2])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peers", nargs="*", default=list(PEERS), choices=list(PEERS))
    parser.add_argument("--out", default=str(REPO / "bench" / "results" / "parallel_build.md"))
    args = parser.parse_args()
    out = Path(args.out).resolve()  # before the run moves to its working directory
    work = WORK / "build_bench"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    os.chdir(work)  # spill files land in the working directory
    lines = [f"# Build time at {', '.join(map(str, args.jobs))} jobs\n",
             f"`bench/.venv/bin/python bench/build_bench.py {' '.join(args.sets)} --jobs "
             f"{' '.join(map(str, args.jobs))} --repeats {args.repeats}` on {os.cpu_count()} "
             f"cores; M {M}, ef_construction {EF_CONSTRUCTION}; best wall time of "
             f"{args.repeats} builds and the CPU time of that build.\n"]
    for name in args.sets:
        lines += run_set(DATASETS[name], args.jobs, args.repeats, work, args.peers)
    out.write_text("\n".join(lines) + "\n")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Long randomised check that the exact search equals the plain scan, bit for bit.

Runs the C++ comparison of tests/cpp/exact_knn_test.cc (random shapes: dims 0..80 and 784, up to
3,000 rows, k up to past n; normal, tied-grid, clustered, 1e-30..1e18, infinite and NaN data; the
AVX-512, AVX2 and SSE filters) over many more queries than `make test` does, with several seeds.
Not part of `make test`; run by hand:

    .venv/bin/python bench/exact_knn_verify.py [--queries 1000000] [--seeds 1 2 3 4]

Exits non-zero on the first difference, printing the case that shows it.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BINARY = REPO / "build" / "cpp" / "quorvane_cpp_tests"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=1_000_000, help="in total, over all seeds")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3, 4])
    args = parser.parse_args()
    subprocess.run(["make", "--no-print-directory", "build/cpp/build.ninja"], cwd=REPO, check=True)
    subprocess.run(["ninja", "-C", "build/cpp", "quorvane_cpp_tests"], cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL)
    per_seed = -(-args.queries // len(args.seeds))
    start = time.perf_counter()
    for seed in args.seeds:
        env = dict(os.environ, QV_EXACT_KNN_QUERIES=str(per_seed), QV_EXACT_KNN_SEED=str(seed))
        run = subprocess.run([str(BINARY), "--gtest_filter=ExactKnn.*", "--gtest_brief=1"],
                             env=env, capture_output=True, text=True)
        lines = [line for line in run.stdout.splitlines() if "exact_knn" in line or "case" in line]
        print(f"seed {seed}: " + " / ".join(lines), flush=True)
        if run.returncode != 0:
            print(run.stdout[-4000:], file=sys.stderr)
            sys.exit(1)
    print(f"all equal, {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()

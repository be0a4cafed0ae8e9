"""brute_knn_batch: exact neighbours, ascending (distance, row), validation, threads."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from _quorvane import brute_knn_batch, l2_sqr


def _reference(X, Q, k):
    """Exact neighbours with the module's own distance, ties broken by the smaller row."""
    kk = min(k, len(X))
    idx = np.empty((len(Q), kk), np.int32)
    dist = np.empty((len(Q), kk), np.float32)
    for qi, q in enumerate(Q):
        pairs = sorted((l2_sqr(q, x), j) for j, x in enumerate(X))[:kk]
        idx[qi] = [j for _, j in pairs]
        dist[qi] = [d for d, _ in pairs]
    return idx, dist


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    # small integer grid: many exactly equal distances, so the tie rule is exercised
    X = rng.integers(0, 3, size=(300, 5)).astype(np.float32)
    Q = rng.integers(0, 3, size=(37, 5)).astype(np.float32)
    return X, Q


@pytest.mark.parametrize("k", [1, 7, 300, 500])
def test_matches_exact_reference_with_row_tie_break(data, k):
    X, Q = data
    idx, dist = brute_knn_batch(X, Q, k)
    ref_idx, ref_dist = _reference(X, Q, k)
    assert idx.dtype == np.int32 and dist.dtype == np.float32
    assert idx.shape == (len(Q), min(k, len(X))) and idx.flags.c_contiguous
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(dist, ref_dist)


def test_many_queries_over_several_threads_match_the_reference():
    # more than 1,024 queries per thread, so each thread handles its queries in several rounds
    rng = np.random.default_rng(8)
    X = rng.integers(0, 4, size=(60, 9)).astype(np.float32)
    Q = rng.integers(0, 4, size=(2500, 9)).astype(np.float32)
    ref_idx, ref_dist = _reference(X, Q, 6)
    for n_jobs in (1, 2, 3):
        idx, dist = brute_knn_batch(X, Q, 6, n_jobs)
        np.testing.assert_array_equal(idx, ref_idx)
        np.testing.assert_array_equal(dist, ref_dist)


def test_results_identical_for_every_thread_count(data):
    X, Q = data
    results = [brute_knn_batch(X, Q, 10, n_jobs) for n_jobs in (-1, 0, 1, 2, 3, 64)]
    for idx, dist in results[1:]:
        np.testing.assert_array_equal(idx, results[0][0])
        np.testing.assert_array_equal(dist, results[0][1])


def test_huge_n_jobs_runs_like_one_job():
    # tens of thousands of threads made the runtime abort the interpreter, so run it in a child
    script = """
import numpy as np
from _quorvane import brute_knn_batch
rng = np.random.default_rng(3)
X = rng.integers(0, 3, size=(200, 4)).astype(np.float32)
Q = rng.integers(0, 3, size=(9, 4)).astype(np.float32)
one = brute_knn_batch(X, Q, 5, n_jobs=1)
for n_jobs in (40000, 100000, 2**31 - 1):
    many = brute_knn_batch(X, Q, 5, n_jobs=n_jobs)
    assert (many[0] == one[0]).all() and (many[1] == one[1]).all(), n_jobs
print("ok")
"""
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0 and child.stdout == "ok\n", child.stderr[-2000:]


def test_thread_count_is_restored_after_the_call(data):
    X, Q = data
    import ctypes

    gomp = ctypes.CDLL("libgomp.so.1")
    before = gomp.omp_get_max_threads()
    brute_knn_batch(X, Q, 3, n_jobs=3)
    assert gomp.omp_get_max_threads() == before


@pytest.mark.parametrize(
    "X, Q, expected_shape",
    [
        (np.zeros((0, 4), np.float32), np.ones((3, 4), np.float32), (3, 0)),
        (np.ones((5, 4), np.float32), np.zeros((0, 4), np.float32), (0, 5)),
    ],
)
def test_empty_inputs(X, Q, expected_shape):
    idx, dist = brute_knn_batch(X, Q, 8)
    assert idx.shape == expected_shape and dist.shape == expected_shape


def test_zero_dimension_gives_rows_in_order():
    idx, dist = brute_knn_batch(np.zeros((6, 0), np.float32), np.zeros((2, 0), np.float32), 4)
    np.testing.assert_array_equal(idx, [[0, 1, 2, 3]] * 2)
    np.testing.assert_array_equal(dist, np.zeros((2, 4)))


def test_distances_equal_l2_sqr_bit_for_bit():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((50, 37)).astype(np.float32)
    Q = rng.standard_normal((4, 37)).astype(np.float32)
    idx, dist = brute_knn_batch(X, Q.astype(np.float64), 5)  # float64 input is cast, not refused
    for qi in range(4):
        for r in range(5):
            assert dist[qi, r] == np.float32(l2_sqr(Q[qi], X[idx[qi, r]]))


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((np.ones(4, np.float32), np.ones((2, 4), np.float32), 1), RuntimeError, "X and Q must be 2-D float32"),
        ((np.ones((5, 3), np.float32), np.ones((2, 4), np.float32), 1), RuntimeError, "Dim mismatch between X and Q"),
        ((np.ones((5, 3), np.float32), np.ones((2, 3), np.float32), 0), RuntimeError, "k must be \u2265 1"),
        ((np.ones((5, 3), np.float32), np.ones((2, 3), np.float32), -1), TypeError, "incompatible"),
        ((np.ones((5, 3), np.float32), np.ones((2, 3), np.float32)), TypeError, "incompatible"),
        ((np.ones((5, 3), np.float32), np.ones((2, 3), np.float32), 1, 2**31), TypeError, "incompatible"),
    ],
)
def test_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        brute_knn_batch(*args)


def test_gil_is_released_during_the_scan():
    rng = np.random.default_rng(1)
    X = rng.standard_normal((20000, 64)).astype(np.float32)
    Q = rng.standard_normal((1000, 64)).astype(np.float32)
    ticks = []
    started, done = threading.Event(), threading.Event()

    def ticker():
        started.set()
        while not done.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    started.wait()
    try:
        t0 = time.perf_counter()
        brute_knn_batch(X, Q, 5, n_jobs=1)
        t1 = time.perf_counter()
    finally:
        done.set()
        t.join()
    # A thread switch may happen just before or after the call; with the GIL held for the whole
    # scan no tick could land well inside it.
    margin = (t1 - t0) / 4
    inside = [x for x in ticks if t0 + margin < x < t1 - margin]
    assert len(inside) > 100

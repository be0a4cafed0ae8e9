"""search over both segments: k and ef handling, deleted rows, duplicates across segments,
argument checks, and the interpreter lock."""

import sys
import threading

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, ingest, names, rows


def test_nearest_first(collection):
    for i in (0, 17, 99):
        assert collection.nearest(collection.vecs[i], k=3)[0] == f"m{i}"


@pytest.mark.parametrize(
    "k, efs, expected_len",
    [(0, 64, 1),    # the stop test follows the append
     (1, 64, 1), (10, 5, 10), (100, 64, 100), (1000, 2000, 100)],
)
def test_result_length(collection, k, efs, expected_len):
    result = collection.engine.search(collection.vecs[0], k=k, efs=efs)
    assert len(result) == expected_len
    assert result[0] == "m0"


def test_defaults_are_k10_efs64(collection):
    assert collection.engine.search(collection.vecs[5]) == collection.engine.search(
        collection.vecs[5], k=10, efs=64
    )
    assert len(collection.engine.search(collection.vecs[5])) == 10


def test_negative_k(collection, base):
    with pytest.raises(ValueError, match="^vector::reserve$"):
        collection.engine.search(collection.vecs[0], k=-1)
    # With nothing loaded the call returns before any search or check of k.
    assert qv.VectorEngine(base + "x", dim=DIM).search(collection.vecs[0], k=-1) == []


def test_deleted_rows_are_never_returned(collection):
    collection.engine.delete_items(names("m", 50))
    result = collection.engine.search(collection.vecs[3], k=100, efs=200)
    assert sorted(result) == sorted(names("m", 50, start=50))


def test_both_segments_are_searched(collection):
    extra = rows(3, seed=11)
    ingest(collection.engine, "insert", names("d", 3), extra)
    assert collection.nearest(extra[2]) == ["d2"]
    assert collection.nearest(collection.vecs[2]) == ["m2"]
    assert len(collection.engine.search(extra[0], k=200, efs=200)) == 103


def test_an_id_alive_in_both_segments_comes_back_twice(collection):
    ingest(collection.engine, "insert", ["m8"], [collection.vecs[8] + 0.0001])
    assert collection.nearest(collection.vecs[8], k=2) == ["m8", "m8"]


def test_engine_opened_before_the_build_sees_nothing(base):
    reader = qv.VectorEngine(base, dim=DIM)
    writer = qv.VectorEngine(base, dim=DIM)
    ingest(writer, "build", ["a"], rows(1))
    assert reader.search(rows(1)[0]) == []  # nothing loaded: no file is looked at
    reader.delete_items([])  # a writing call reloads
    assert reader.search(rows(1)[0]) == ["a"]


@pytest.mark.parametrize(
    "q, error, message",
    [(np.zeros(DIM + 1, dtype=np.float32), RuntimeError, "^search: dimension mismatch$"),
     (np.zeros((1, DIM), dtype=np.float32), RuntimeError, "^q must be 1-D float32$"),
     (np.array(0.5, dtype=np.float32), RuntimeError, "^q must be 1-D float32$"),
     ([0.0] * DIM, TypeError, None),
     (np.array(["x"] * DIM), ValueError, None)],
)
def test_query_checks(collection, q, error, message):
    with pytest.raises(error, match=message):
        collection.engine.search(q)


def test_other_threads_run_during_a_search(make_collection):
    # A ticker thread counts while it holds the interpreter lock, between short waits that
    # release it. With a switch interval far beyond the test's length, it can only count while
    # this thread is inside a call that released the lock.
    c = make_collection(2000, M=8, ef_construction=32)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.wait(0.0001):
            ticks[0] += 1

    ticker = threading.Thread(target=tick)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    ticker.start()
    try:
        progressed = False
        for q in rows(200, seed=5):
            before = ticks[0]
            c.engine.search(q, k=10, efs=2000)
            if ticks[0] > before:
                progressed = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        ticker.join()
    assert progressed

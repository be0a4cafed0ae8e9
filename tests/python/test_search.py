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


def test_engine_opened_before_the_build_picks_it_up(base):
    reader = qv.VectorEngine(base, dim=DIM)
    writer = qv.VectorEngine(base, dim=DIM)
    assert reader.search(rows(1)[0]) == []
    ingest(writer, "build", ["a"], rows(1))
    assert not reader.has_index  # properties look at no file
    assert reader.search(rows(1)[0]) == ["a"]
    assert reader.has_index
    writer.destroy()
    assert reader.search(rows(1)[0]) == []


@pytest.mark.parametrize(
    "q, error, message",
    [(np.zeros(DIM + 1, dtype=np.float32), RuntimeError, "^search: dimension mismatch$"),
     (np.zeros((1, DIM), dtype=np.float32), RuntimeError, "^q must be 1-D float32$"),
     (np.array(0.5, dtype=np.float32), RuntimeError, "^q must be 1-D float32$"),
     ([0.0] * DIM, TypeError, None),
     (np.array(["x"] * DIM), ValueError, None),
     # Refused like ingested rows, before any segment is searched.
     (np.full(DIM, np.nan, dtype=np.float32), RuntimeError,
      "^search: vector contains NaN/Inf at index 0$"),
     (np.array([0] * 3 + [np.inf] + [0] * (DIM - 4), dtype=np.float32), RuntimeError,
      "^search: vector contains NaN/Inf at index 3$"),
     (np.array([0] * (DIM - 1) + [-1e17], dtype=np.float32), RuntimeError,
      f"^search: vector contains NaN/Inf at index {DIM - 1}$")],
)
@pytest.mark.parametrize("loaded", [True, False])
def test_query_checks(collection, base, q, error, message, loaded):
    engine = collection.engine if loaded else qv.VectorEngine(base + "x", dim=DIM)
    with pytest.raises(error, match=message):
        engine.search(q)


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
            c.engine.search(q, k=10, efs=1999)  # a walk through about every row, no scan
            if ticks[0] > before:
                progressed = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        ticker.join()
    assert progressed


def test_threads_search_one_engine_while_its_files_are_replaced(make_collection):
    c = make_collection(300, M=8, ef_construction=32)
    reader = qv.VectorEngine(c.base)
    ever = set(names("m", 300)) | set(names("n", 200))
    queries = rows(40, seed=12)
    stop = threading.Event()
    problems, searches = [], [0]

    def search():
        try:
            while not stop.is_set():
                for q in queries:
                    found = reader.search(q, k=20, efs=64)
                    if len(found) != len(set(found)) or not set(found) <= ever:
                        problems.append(found)
                    searches[0] += 1
        except Exception as e:
            problems.append(repr(e))

    threads = [threading.Thread(target=search) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for i in range(10):
            ingest(c.engine, "insert", names("n", 20, start=20 * i), rows(20, seed=20 + i))
            c.engine.delete_items(names("m", 5, start=5 * i))
            if i % 3 == 2:
                c.engine.rebuild_compact(M=8)
            if i == 5:
                reader.close()  # a search in another thread keeps its snapshot
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert problems == []
    assert searches[0] > 0
    assert reader.search(rows(20, seed=29)[7], k=1) == ["n187"]

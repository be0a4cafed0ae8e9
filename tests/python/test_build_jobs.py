"""build_jobs (builds on several threads, one file per input whatever the thread count) and
run_with_progress (progress callbacks; an interrupted build leaves the collection as it was)."""

import os
import signal

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, ingest, names, rows

N = 3000


def snapshot(directory):
    """{file name: bytes} of every file in `directory`."""
    result = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            result[name] = f.read()
    return result


def test_build_jobs_property(base):
    engine = qv.VectorEngine(base, dim=DIM)
    assert engine.build_jobs == 1
    engine.build_jobs = 3
    assert engine.build_jobs == 3
    for bad, error in [(0, ValueError), (-2, ValueError), (1.5, TypeError), (2**40, TypeError)]:
        with pytest.raises(error):
            engine.build_jobs = bad
    assert engine.build_jobs == 3


# Each operation builds one segment from the collection of the `prepared` fixture.
OPERATIONS = {
    "finalize build": lambda e, d: (e.init("build"), feed(e, "b", N), e.finalize()),
    "finalize insert": lambda e, d: (e.init("insert"), feed(e, "i", 500), e.finalize()),
    "finalize upsert": lambda e, d: (e.init("upsert"), feed(e, "m", 500), e.finalize()),
    "rebuild_compact": lambda e, d: e.rebuild_compact(M=8, ef_construction=32),
    "optimize_graph": lambda e, d: (e.delete_items(names("m", 400)), e.optimize_graph()),
    "build_from_file": lambda e, d: e.build_from_file(vectors_file(d), names("f", N)),
}


def feed(engine, prefix, n):
    for external_id, vec in zip(names(prefix, n), rows(n, seed=len(prefix) + n)):
        engine.ingest(external_id, vec)


def vectors_file(directory):
    path = os.path.join(directory, "rows.f32")
    rows(N, seed=9).tofile(path)
    return path


@pytest.fixture
def prepared(workdir):
    """Builds the same collection (main N rows, delta 200) in a new directory per call and returns
    a fresh engine on it with the given build_jobs."""

    def prepare(name, jobs):
        directory = workdir / name
        directory.mkdir()
        os.chdir(directory)
        engine = qv.VectorEngine(str(directory / "coll"), dim=DIM, M=8, ef_construction=32)
        ingest(engine, "build", names("m", N), rows(N))
        ingest(engine, "insert", names("d", 200), rows(200, seed=1))
        engine.build_jobs = jobs
        return engine, str(directory)

    return prepare


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_every_build_gives_one_file_for_any_job_count_above_one(prepared, operation):
    results = {}
    for jobs in (1, 2, 3):
        engine, directory = prepared(f"jobs{jobs}", jobs)
        OPERATIONS[operation](engine, directory)
        results[jobs] = snapshot(directory)
    assert results[2] == results[3]
    assert sorted(results[1]) == sorted(results[2])


def test_progress_reaches_the_row_count(prepared):
    engine, directory = prepared("p", 2)
    calls = []
    engine.init("insert")
    feed(engine, "i", 500)
    engine.run_with_progress("finalize", lambda done, total: calls.append((done, total)))
    # The merged delta is rebuilt from its 200 rows and the 500 new ones.
    assert calls[-1] == (700, 700)
    dones = [done for done, _ in calls]
    assert dones == sorted(dones)
    assert engine.search(rows(500, seed=len("i") + 500)[7], k=1) == ["i7"]


def test_run_with_progress_passes_arguments_and_refuses_others(prepared):
    engine, directory = prepared("a", 1)
    engine.run_with_progress("rebuild_compact", None, 8, ef_construction=32)
    assert not os.path.exists(os.path.join(directory, "coll.delta"))
    with pytest.raises(ValueError, match="'search' is not finalize"):
        engine.run_with_progress("search", None, rows(1)[0])
    with pytest.raises(TypeError, match="callback must be callable"):
        engine.run_with_progress("optimize_graph", 5)
    with pytest.raises(TypeError):
        engine.run_with_progress("rebuild_compact", None, M="x")
    # A refused call leaves no progress run behind: the next plain build is an ordinary one.
    engine.rebuild_compact(M=8, ef_construction=32)


class Stop(Exception):
    pass


def stop(done, total):
    raise Stop


def interrupt(done, total):
    os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("operation", sorted(OPERATIONS))
@pytest.mark.parametrize("callback, error", [(stop, Stop), (interrupt, KeyboardInterrupt)])
def test_interrupted_build_leaves_the_collection_as_it_was(
    prepared, operation, jobs, callback, error
):
    engine, directory = prepared("c", jobs)
    if operation == "build_from_file":
        vectors_file(directory)
    before = snapshot(directory)
    query = rows(N)[500]  # a row that no operation deletes or replaces
    assert engine.search(query, k=1) == ["m500"]
    run = {}

    class Engine:
        """Sends each build-running call of the operation through run_with_progress."""

        def __getattr__(self, name):
            if name in ("finalize", "rebuild_compact", "optimize_graph", "build_from_file"):
                return lambda *a, **k: engine.run_with_progress(name, callback, *a, **k)
            return getattr(engine, name)

    with pytest.raises(error):
        OPERATIONS[operation](Engine(), directory)
    after = snapshot(directory)
    if operation == "optimize_graph":  # the deletions come before the build and stay
        after = {name: data for name, data in after.items() if name != "coll.main"}
        before = {name: data for name, data in before.items() if name != "coll.main"}
    assert after == before
    assert engine.search(query, k=1) == ["m500"]

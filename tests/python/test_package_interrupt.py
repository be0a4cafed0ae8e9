"""Ctrl-C during a write: the KeyboardInterrupt comes with the collection as it was, or with a
note that the write completed (once every row is linked, the new segment is saved anyway)."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvane
from conftest import names, rows
from model import held_locks
from quorvane._backup import backup

DIM = 8
OLD, NEW = 3000, 2000
COMPLETED = "quorvane: the write completed before the interrupt"

# Sends itself SIGINT from the build's progress report at the moment named by argv[3]: the first
# report ("start"), once half the rows are linked ("half"), or once all are ("linked").
WORKER = """
import json, os, signal, sys
import numpy as np
import quorvane
from quorvane._progress import Progress

path, operation, moment = sys.argv[1:4]
report = Progress.report
sent = []


def report_then_interrupt(self, done, total):
    report(self, done, total)
    due = {"start": True, "half": total > 0 and 2 * done >= total,
           "linked": total > 0 and done == total}[moment]
    if due and not sent:
        sent.append(done)
        os.kill(os.getpid(), signal.SIGINT)


Progress.report = report_then_interrupt
col = quorvane.Collection(path)
try:
    getattr(col, operation)(json.loads(sys.argv[4]), np.load(sys.argv[5]), progress=True)
    print(json.dumps({"interrupted": False, "notes": []}))
except KeyboardInterrupt as interrupt:
    print(json.dumps({"interrupted": True, "notes": getattr(interrupt, "__notes__", [])}))
"""


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    """A collection of OLD rows in one main segment."""
    path = tmp_path_factory.mktemp("interrupt") / "original"
    with quorvane.Collection(path, dim=DIM, M=8, ef_construction=40) as col:
        col.add(names("a", OLD), rows(OLD, DIM, seed=1))
    return path


def segments(path):
    """The segment files by name, as digests of their bytes."""
    return {name: hashlib.sha256((path / name).read_bytes()).hexdigest()
            for name in sorted(os.listdir(path)) if name in ("vectors.main", "vectors.delta")}


# The ids each write is given, and whether a collection shows that write done.
WRITES = {
    "replace_all": (names("n", NEW), lambda col, new: len(col) == NEW and "a0" not in col),
    "upsert": (names("a", NEW), lambda col, new: len(col) == OLD
               and np.array_equal(col.get(["a0", "a1999"]), new[[0, -1]])),
}


@pytest.mark.parametrize("moment", ["start", "half", "linked"])
@pytest.mark.parametrize("operation", sorted(WRITES))
def test_an_interrupt_never_hides_a_completed_write(original, workdir, operation, moment):
    """An interrupt without the note leaves the segment files as they were, byte for byte; with
    the note the write is there. Half-way, either may happen (the build may be done by the time
    the report sees half its rows)."""
    path = workdir / "col"
    shutil.copytree(original, path)
    before = segments(path)
    ids, applied = WRITES[operation]
    new = rows(NEW, DIM, seed=2)
    np.save(workdir / "new.npy", new)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run(
        [sys.executable, "-c", WORKER, str(path), operation, moment, json.dumps(ids),
         str(workdir / "new.npy")],
        env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout.splitlines()[-1])
    with quorvane.Collection(path) as col:
        done = applied(col, new)
    if not outcome["interrupted"]:
        assert done
    elif COMPLETED in outcome["notes"]:
        assert done
    else:
        assert segments(path) == before and not done
    # The first report comes before any row is linked: the build is cancelled. Once every row is
    # linked, only the save is left, which runs to the end.
    if moment == "start":
        assert outcome == {"interrupted": True, "notes": []}
    if moment == "linked":
        assert outcome == {"interrupted": True, "notes": [COMPLETED]}


def test_an_interrupt_during_a_delete_says_it_completed(workdir, monkeypatch):
    """A delete runs to its end whatever comes: Ctrl-C during it is raised once it has run, with
    the note."""
    with quorvane.Collection(workdir / "col", dim=DIM) as col:
        col.add(names("a", 50), rows(50, DIM))

    class Interrupted:
        """The engine, with Ctrl-C pressed while its delete runs."""

        def __init__(self, engine):
            self.engine = engine

        def __getattr__(self, name):
            return getattr(self.engine, name)

        def delete_items(self, ids):
            # Pending on this thread until the engine's delete has returned.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            try:
                return self.engine.delete_items(ids)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

    make_engine = quorvane.Collection._engine
    monkeypatch.setattr(quorvane.Collection, "_engine", lambda self: Interrupted(make_engine(self)))
    with quorvane.Collection(workdir / "col") as col:
        with pytest.raises(KeyboardInterrupt) as interrupt:
            col.delete(["a1", "a2"])
        assert getattr(interrupt.value, "__notes__", []) == [COMPLETED]
        assert len(col) == 48 and "a1" not in col


def test_an_interrupt_just_after_the_write_lock_is_taken_releases_it(workdir, monkeypatch):
    """Ctrl-C can land between any two bytecodes, also the ones right after flock returns: the
    lock must go with the interrupt, or every later writer of every process waits for ever."""
    import fcntl

    col = quorvane.Collection(workdir / "c", dim=4)
    col.add(["a"], np.ones((1, 4), np.float32))
    real = fcntl.flock

    def interrupted_once_locked(fd, operation):
        real(fd, operation)
        if operation == fcntl.LOCK_EX:
            monkeypatch.setattr(fcntl, "flock", real)
            raise KeyboardInterrupt

    monkeypatch.setattr(fcntl, "flock", interrupted_once_locked)
    with pytest.raises(KeyboardInterrupt):
        col.add(["b"], np.ones((1, 4), np.float32))
    fd = os.open(workdir / "c" / "quorvane.lock", os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError while it is held
    finally:
        os.close(fd)
    col.add(["b"], np.ones((1, 4), np.float32))
    assert len(col) == 2


def test_an_interrupt_between_the_rows_and_the_build_leaves_no_pending_batch(workdir,
                                                                               monkeypatch):
    """Ctrl-C after the rows were written and before the build began left the writing engine
    with a pending batch: the next optimize() of that handle failed ("cannot optimize while
    ingest is pending"). Found by the model-based test."""
    import quorvane.collection as collection_module

    col = quorvane.Collection(workdir / "c", dim=4)
    col.add(["a"], np.ones((1, 4), np.float32))
    real = collection_module.Progress

    class InterruptedOnClose(real):
        def close(self):
            super().close()
            monkeypatch.setattr(collection_module, "Progress", real)
            raise KeyboardInterrupt

    monkeypatch.setattr(collection_module, "Progress", InterruptedOnClose)
    with pytest.raises(KeyboardInterrupt):
        col.add(["b"], np.ones((1, 4), np.float32))
    col.optimize()
    col.add(["b"], np.ones((1, 4), np.float32))
    assert sorted(col.ids()) == ["a", "b"]


def delta_rows(col):
    return col.stats()["delta"]["alive"]


def compact_after_an_add(col, n):
    if not delta_rows(col):  # something to merge on every attempt, added before the sweep
        col.add([f"c{n}"], np.full((1, DIM), n, np.float32))


# Each write, with how to tell from the collection whether it was made, and what to do before it
# outside the sweep (n tells the attempts apart, so that every attempt is a new write).
SWEPT_WRITES = {
    "add": (lambda col, n: col.add([f"n{n}"], np.full((1, DIM), n, np.float32)),
            lambda col, n: f"n{n}" in col, None),
    "upsert": (lambda col, n: col.upsert(["a0"], np.full((1, DIM), n + 1, np.float32)),
               lambda col, n: col.get(["a0"])[0, 0] == n + 1, None),
    "delete": (lambda col, n: col.delete([f"a{n + 1}"]), lambda col, n: f"a{n + 1}" not in col,
               None),
    "replace_all": (lambda col, n: col.replace_all(names("a", 200) + [f"r{n}"],
                                                   rows(201, DIM, seed=n)),
                    lambda col, n: f"r{n}" in col, None),
    "compact": (lambda col, n: col.compact(), lambda col, n: not delta_rows(col),
                compact_after_an_add),
    # With metadata, "made" means the row and its metadata both, and never one without the other.
    "add with metadata": (
        lambda col, n: col.add([f"m{n}"], np.full((1, DIM), n, np.float32), metadata=[{"n": n}]),
        lambda col, n: made_with_metadata(col, f"m{n}", {"n": n}), None),
    "upsert with metadata": (
        lambda col, n: col.upsert(["a1"], np.full((1, DIM), n + 1, np.float32),
                                  metadata=[{"n": n}]),
        lambda col, n: made_with_metadata(col, "a1", {"n": n}), None),
}


def made_with_metadata(col, row_id, doc):
    if row_id not in col:
        return False
    found = col.get([row_id], include=["metadata"]).metadata[0]
    assert found is None or found["n"] < doc["n"] or found == doc, (row_id, found, doc)
    return found == doc


def interrupted_at_point(n, call):
    """Runs call() with a KeyboardInterrupt raised at the (n+1)-th point where Python could raise
    one in the package's code (where a function starts or a builtin returns); returns the
    interrupt, or None when the call finished first."""
    seen = [0]

    def interrupt_at_point_n(frame, event, arg):
        if event in ("call", "c_return") and f"{os.sep}quorvane{os.sep}" in \
                frame.f_code.co_filename:
            seen[0] += 1
            if seen[0] == n + 1:
                raise KeyboardInterrupt

    sys.setprofile(interrupt_at_point_n)
    try:
        call()
        return None
    except KeyboardInterrupt as e:
        return e
    finally:
        sys.setprofile(None)


@pytest.mark.parametrize("operation", sorted(SWEPT_WRITES))
def test_an_interrupt_at_any_point_of_the_call_releases_the_lock_and_tells_the_truth(workdir,
                                                                                     operation):
    # After an interrupt at each point of the call in turn, the write lock must be free, and the
    # write made exactly when the interrupt says so.
    write, made, prepare = SWEPT_WRITES[operation]
    path = str(workdir / "c")
    col = quorvane.Collection(path, dim=DIM, M=4)
    col.add(names("a", 200), rows(200, DIM))
    n = 0
    while True:
        if prepare:
            prepare(col, n)
        interrupted = interrupted_at_point(n, lambda: write(col, n))
        held = held_locks(path)
        assert not held, f"{operation}: {held} held after an interrupt at point {n}"
        if interrupted is None:
            assert made(col, n)
            break
        said = COMPLETED in getattr(interrupted, "__notes__", [])
        assert made(col, n) == said, f"{operation}: interrupt at point {n}, note: {said}"
        n += 1
    assert n > 20  # the sweep went through the call


def test_an_interrupt_at_any_point_of_a_backup_leaves_no_lock_held(workdir):
    # A backup holds every writer lock while it copies what changed; Ctrl-C at any point of it
    # must leave them all free, or every writer of the collection waits for ever.
    path = str(workdir / "c")
    col = quorvane.Collection(path, dim=DIM, M=4)
    col.add(names("a", 50), rows(50, DIM), metadata=[{"n": i} for i in range(50)])
    n = 0
    while True:
        dest = str(workdir / f"backup{n}")
        interrupted = interrupted_at_point(n, lambda: backup(path, dest))
        held = held_locks(path)
        assert not held, f"{held} held after an interrupt at point {n} of the backup"
        if interrupted is None:
            break
        n += 1
    assert n > 20
    with quorvane.Collection(dest) as copy:
        assert sorted(copy.ids()) == sorted(col.ids())

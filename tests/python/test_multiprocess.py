"""Several processes on one collection: readers see deletions and replaced segments, answer from
one state of the collection while writers replace its files, refuse segments of another
dimension; writers wait for each other on the lock file."""

import fcntl
import json
import os
import select
import subprocess
import sys
import time

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, deleted_flags, ingest, names, rows

WORKER = os.path.join(os.path.dirname(__file__), "engine_worker.py")


class Worker:
    """An engine in another process, opened on `base`."""

    def __init__(self, base, **env_vars):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env_vars}
        self.proc = subprocess.Popen([sys.executable, WORKER, base], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        assert self.answer() == "ready"

    def send(self, *command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=60):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        return json.loads(self.proc.stdout.readline())

    def call(self, *command):
        self.send(*command)
        return self.answer()

    def search(self, vec, k=1):
        return self.call("search", [float(x) for x in vec], k)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


@pytest.fixture
def worker(collection):
    w = Worker(collection.base)
    yield w
    w.close()


def test_deletions_show_in_another_process(collection, worker):
    assert worker.search(collection.vecs[5]) == ["m5"]
    collection.engine.delete_items(["m5"])
    assert "m5" not in worker.search(collection.vecs[5], k=3)


def test_another_processs_deletions_show_here(collection, worker):
    assert worker.call("delete", ["m7", "zz"]) == [1, ["zz"]]
    assert "m7" not in collection.nearest(collection.vecs[7], k=3)


def test_a_writer_waits_for_the_lock(collection, worker):
    with open(collection.base + ".lock", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # as another writer would hold it
        worker.send("delete", ["m2"])
        assert worker.answer(timeout=0.5) is None  # still waiting
        assert deleted_flags(collection.main)[2] == 0
        fcntl.flock(lock, fcntl.LOCK_UN)
        assert worker.answer() == [1, []]
    assert deleted_flags(collection.main)[2] == 1


def has_open(pid, path):
    fds = f"/proc/{pid}/fd"
    return any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds))


def test_a_writer_waiting_on_a_lock_file_that_destroy_unlinked_waits_for_the_new_one(collection,
                                                                                  worker):
    lock_path = collection.base + ".lock"
    extra = rows(2, seed=8)
    with open(lock_path, "r+") as old:
        fcntl.flock(old, fcntl.LOCK_EX)
        worker.send("insert", ["w0", "w1"], extra.tolist())
        for _ in range(1000):
            if has_open(worker.proc.pid, lock_path):
                break
            time.sleep(0.01)
        assert has_open(worker.proc.pid, lock_path)
        os.unlink(lock_path)  # what destroy does to the lock file while it holds it
        with open(lock_path, "a+") as new:  # a writer that comes later takes the path's new file
            fcntl.flock(new, fcntl.LOCK_EX)
            old.close()  # the destroying writer is done
            assert worker.answer(timeout=1) is None  # still waiting, now on the new file
    assert worker.answer() == "ok"
    mine = rows(2, seed=9)
    ingest(collection.engine, "insert", ["c0", "c1"], mine)
    for name, vec in zip(["w0", "w1", "c0", "c1"], [*extra, *mine]):
        assert collection.nearest(vec) == [name]


@pytest.mark.parametrize("same_second", [False, True])
def test_a_reader_picks_up_a_replaced_main(collection, worker, same_second):
    assert worker.search(collection.vecs[0]) == ["m0"]
    old = os.stat(collection.main)
    new = rows(10, seed=4)
    ingest(collection.engine, "build", names("n", 10), new)
    if same_second:
        # The new file carries the old file's time, as a replacement within one second would.
        os.utime(collection.main, ns=(old.st_atime_ns, old.st_mtime_ns))
    assert worker.search(new[3]) == ["n3"]
    assert worker.search(collection.vecs[0], k=3)[0].startswith("n")


def test_a_reader_sees_a_new_delta_and_its_removal(collection, worker):
    extra = rows(2, seed=6)
    ingest(collection.engine, "insert", ["d0", "d1"], extra)
    assert worker.search(extra[1]) == ["d1"]
    collection.engine.rebuild_compact()
    assert not os.path.exists(collection.delta)
    assert worker.search(extra[1], k=1) == ["d1"]  # now served by the rebuilt main
    collection.engine.delete_items(["d1"])
    assert "d1" not in worker.search(extra[1], k=3)


class Pause:
    """Holds a worker started with pausing_worker() at its next open of `path`, before or after
    the real open, until the block ends (see tests/reliability/kill_at_call.cc)."""

    def __init__(self, path, when):
        self.path, self.hold = path, f"{path}.hold-{when}"

    def __enter__(self):
        open(self.hold, "w").close()
        return self

    def wait_until_held(self):
        for _ in range(6000):
            if os.path.exists(self.path + ".held"):
                return
            time.sleep(0.01)
        raise AssertionError("the worker never opened " + self.path)

    def __exit__(self, *exc):
        os.remove(self.hold)


def pausing_worker(base, shim):
    # Libraries preloaded already (the sanitizer runtime of `make test-sanitize`) stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
    return Worker(base, LD_PRELOAD=preload, QV_PAUSE_OPEN=base + ".main")


def nearest_of(matrix, q):
    return int(np.argmin(((matrix - q) ** 2).sum(axis=1)))


def test_a_reader_loading_while_the_collection_is_replaced_answers_from_one_state(
        collection, shim, workdir):
    # The reader maps the old main; before it looks at the delta, build_from_file installs a new
    # main and removes the delta. The old main without its delta was never a state.
    extra = rows(10, seed=6)
    ingest(collection.engine, "insert", names("d", 10), extra)
    worker = pausing_worker(collection.base, shim)
    try:
        assert worker.search(extra[3]) == ["d3"]
        # Both files replaced (a file the reader maps, changed in place, would be kept): both
        # are loaded again.
        collection.engine.rebuild_compact()
        ingest(collection.engine, "insert", names("d", 10), extra)
        new = rows(10, seed=7)
        new.tofile(workdir / "new.vec")
        with Pause(collection.main, "after") as pause:
            worker.send("search", [float(x) for x in extra[3]], 1)
            pause.wait_until_held()
            collection.engine.build_from_file(str(workdir / "new.vec"), names("f", 10))
        assert worker.answer() == [f"f{nearest_of(new, extra[3])}"]
    finally:
        worker.close()


def test_a_reader_records_the_file_it_mapped(collection, shim, workdir):
    # The reader finds main file B, but B is replaced by C before it opens the path. When B's
    # inode (and time) shows at the path again, as a new file reusing a freed inode would, the
    # reader must notice that it maps C, not take C for B.
    worker = pausing_worker(collection.base, shim)
    try:
        assert worker.search(collection.vecs[0]) == ["m0"]
        b_rows, c_rows = rows(10, seed=8), rows(10, seed=9)
        ingest(collection.engine, "build", names("b", 10), b_rows)
        with Pause(collection.main, "before") as pause:
            worker.send("search", [float(x) for x in b_rows[0]], 1)
            pause.wait_until_held()
            os.rename(collection.main, workdir / "b.aside")
            ingest(collection.engine, "build", names("c", 10), c_rows)
        assert worker.answer() == [f"c{nearest_of(c_rows, b_rows[0])}"]
        os.replace(workdir / "b.aside", collection.main)
        assert worker.search(b_rows[0]) == ["b0"]
    finally:
        worker.close()


def test_a_reader_of_another_dimension_refuses_the_rebuilt_collection(collection, worker):
    assert worker.search(collection.vecs[0]) == ["m0"]
    collection.engine.destroy()
    wide = qv.VectorEngine(collection.base, dim=2 * DIM)
    ingest(wide, "build", names("w", 20), rows(20, dim=2 * DIM))
    for _ in range(2):  # refused at every search, never searched
        assert worker.search(collection.vecs[0]) == {
            "error": f"RuntimeError: segment dimension mismatch: {collection.main} has dim "
                     f"{2 * DIM}, this engine has dim {DIM}"}


def test_a_writer_of_another_dimension_changes_nothing(base, workdir):
    wide = qv.VectorEngine(base, dim=2 * DIM)  # opened before the collection exists
    narrow = qv.VectorEngine(base, dim=DIM)
    ingest(narrow, "build", names("m", 20), rows(20))
    before = (workdir / "coll.main").read_bytes()
    q = rows(1, dim=2 * DIM)[0]

    def insert():
        wide.init("insert")
        wide.ingest("x", q)
        wide.finalize()

    message = (f"^segment dimension mismatch: {base}.main has dim {DIM}, "
               f"this engine has dim {2 * DIM}$")
    for call in (insert, lambda: wide.search(q), lambda: wide.delete_items(["m0"]),
                 wide.rebuild_compact, wide.optimize_graph):
        with pytest.raises(RuntimeError, match=message):
            call()
    assert (workdir / "coll.main").read_bytes() == before
    assert not os.path.exists(workdir / "coll.delta")
    # A delta alone, of another dimension than the one asked for, is refused at construction.
    os.rename(workdir / "coll.main", workdir / "coll.delta")
    with pytest.raises(RuntimeError, match=f"^segment dimension mismatch: {base}.delta has dim "
                                           f"{DIM}, this engine has dim {2 * DIM}$"):
        qv.VectorEngine(base, dim=2 * DIM)

"""Several processes on one collection: readers see deletions and replaced segments, writers
wait for each other on the lock file."""

import fcntl
import json
import os
import select
import subprocess
import sys
import time

import pytest

from conftest import deleted_flags, ingest, names, rows

WORKER = os.path.join(os.path.dirname(__file__), "engine_worker.py")


class Worker:
    """An engine in another process, opened on `base`."""

    def __init__(self, base):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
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

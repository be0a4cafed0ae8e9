"""Collection.compact() while other processes write: the new main is built without the write
lock, and what was added, replaced or deleted meanwhile is carried over when it is installed.

The writes "meanwhile" are made by another process at the one moment that matters, after the
new main is built and before it is installed (the install takes the handle's write lock, which
the tests wrap), so each case is deterministic. A last test lets a process add rows without pause
while compactions run, and checks the outcome only."""

import contextlib
import json
import logging
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvane

DIM = 8
HERE = os.path.dirname(os.path.abspath(__file__))

# The writes of the other process: a JSON list of [op, ids, seed] run through a Collection there.
WRITER = """
import json, sys
import numpy as np
import quorvane
col = quorvane.Collection(sys.argv[1])
for op, ids, seed in json.loads(sys.argv[2]):
    rows = np.random.default_rng(seed).random((len(ids), %d), dtype=np.float32)
    if op == "delete":
        col.delete(ids)
    else:
        getattr(col, op)(ids, rows)
col.close()
""" % DIM


def rows(n, seed):
    return np.random.default_rng(seed).random((n, DIM), dtype=np.float32)


def names(prefix, n, start=0):
    return [f"{prefix}{i}" for i in range(start, start + n)]


def apply(model, writes):
    """The model's rows (id -> row bytes) after `writes`, as the writer process makes them."""
    for op, ids, seed in writes:
        if op == "delete":
            for i in ids:
                del model[i]
            continue
        if op == "replace_all":
            model.clear()
        for i, row in zip(ids, rows(len(ids), seed)):
            model[i] = row.tobytes()


def contents(col):
    ids, vectors = col.export()
    assert len(ids) == len(set(ids)), "an id has two alive rows"
    return {i: v.tobytes() for i, v in zip(ids, vectors)}


@pytest.fixture
def base(workdir):
    """main m0..m399 with m0..m9 deleted; delta d0..d59 with d0..d4 deleted."""
    path = str(workdir / "col")
    with quorvane.Collection(path, dim=DIM, ef_construction=64) as col:
        col.add(names("m", 400), rows(400, 0))
        col.add(names("d", 60), rows(60, 1))
        col.delete(names("m", 10) + names("d", 5))
        model = contents(col)
    return path, model


def compact_with_writes_before_install(col, path, writes):
    """col.compact(), with `writes` made by another process once the new main is built: compact()
    takes the handle's write lock twice, to look for an emptied collection first and then to
    install, and the writes are made just before the second."""
    lock = col._write_lock
    taken = []
    made = []

    @contextlib.contextmanager
    def writes_then_lock():
        taken.append(True)
        if len(taken) == 2:
            subprocess.run([sys.executable, "-c", WRITER, path, json.dumps(writes)], check=True)
            made.append(True)
        with lock():
            yield

    col._write_lock = writes_then_lock
    try:
        col.compact()
    finally:
        col._write_lock = lock
    assert made, "the install step was never reached"


CASES = {
    "nothing": ([], 0, 0),
    # The first add continues the delta, its 5 deleted rows and all; the new main holds its 55.
    "adds": ([["add", names("a", 10), 2], ["add", names("b", 10), 3]], 20, 60),
    "upserts of main and delta rows": ([["upsert", ["m20", "m21", "d10", "n0"], 4]], 4, 54),
    "deletes of main and delta rows": ([["delete", ["m30", "d20", "d21"], 0]], 0, 0),
    "deleted, then added again": ([["delete", ["m40", "d30"], 0], ["add", ["m40", "d30"], 5]],
                                  2, 54),
}


@pytest.mark.parametrize("case", CASES)
def test_writes_of_another_process_during_the_build_are_carried_over(base, case):
    path, model = base
    writes, delta_alive, delta_deleted = CASES[case]
    inode = os.stat(os.path.join(path, "vectors.main")).st_ino
    with quorvane.Collection(path) as col:
        compact_with_writes_before_install(col, path, writes)
        apply(model, writes)
        assert contents(col) == model
        stats = col.stats()
        # The delta keeps only what was written meanwhile; the rows the new main holds are
        # flagged in it, and the new main's rows replaced or deleted meanwhile in the main.
        assert (stats["delta"]["alive"], stats["delta"]["deleted"]) == (delta_alive, delta_deleted)
        assert stats["main"]["alive"] + delta_alive == len(model)
        assert os.stat(os.path.join(path, "vectors.main")).st_ino != inode
        for i in ("m50", "d50", *(ids[0] for op, ids, _ in writes if op != "delete")):
            found = col.search(np.frombuffer(model[i], dtype=np.float32), k=1, ef=200).ids[0]
            assert found == i
    with quorvane.Collection(path) as reopened:
        assert contents(reopened) == model


def test_a_main_replaced_meanwhile_is_kept_and_nothing_installed(base, caplog):
    path, model = base
    writes = [["replace_all", names("r", 30), 6]]
    with quorvane.Collection(path) as col, caplog.at_level(logging.INFO, "quorvane"):
        compact_with_writes_before_install(col, path, writes)
        apply(model, writes)
        assert contents(col) == model
        assert col.stats()["main"]["alive"] == 30
    assert "nothing installed" in caplog.text
    leftovers = [f for f in os.listdir(path) if ".tmp" in f or ".new" in f]
    assert leftovers == []


def test_a_process_adding_throughout_loses_nothing(base, workdir):
    """Another process adds rows, ten at a time, for as long as compactions run here."""
    path, model = base
    stop = str(workdir / "stop")
    adder = subprocess.Popen([sys.executable, "-c", """
import os, sys
import numpy as np
import quorvane
col = quorvane.Collection(sys.argv[1])
batch = 0
while not os.path.exists(sys.argv[2]) or batch < 3:
    ids = [f"p{batch}-{i}" for i in range(10)]
    col.add(ids, np.random.default_rng(100 + batch).random((10, %d), dtype=np.float32))
    print(batch, flush=True)
    batch += 1
col.close()
""" % DIM, path, stop], stdout=subprocess.PIPE, text=True)
    try:
        assert adder.stdout.readline() == "0\n"  # adding has begun
        with quorvane.Collection(path) as col:
            for _ in range(3):
                col.compact()
    finally:
        open(stop, "w").close()
        out, _ = adder.communicate(timeout=300)
    assert adder.returncode == 0
    batches = 1 + len(out.split())
    for batch in range(batches):
        ids = [f"p{batch}-{i}" for i in range(10)]
        model.update(zip(ids, (r.tobytes() for r in rows(10, 100 + batch))))
    with quorvane.Collection(path) as col:
        assert contents(col) == model
        col.compact()
        assert col.stats()["delta"]["alive"] == 0 and col.stats()["deleted"] == 0
        assert contents(col) == model

"""The merge policy of a handle: with "manual" (the default) no add, upsert or delete rebuilds the
main segment, whatever the delta holds, and compact()/optimize() merge it; with "auto" a write
merges the delta past 10% of the main, as the engine does by default. Merges are logged."""

import logging
import os

import numpy as np
import pytest

import _quorvane as qv
import quorvane

DIM = 8


def rows(n, seed):
    return np.random.default_rng(seed).random((n, DIM), dtype=np.float32)


def main_inode(path):
    return os.stat(os.path.join(path, "vectors.main")).st_ino


@pytest.fixture
def base(workdir):
    path = str(workdir / "col")
    with quorvane.Collection(path, dim=DIM) as col:
        col.add([f"m{i}" for i in range(200)], rows(200, 0))
    return path


@pytest.mark.parametrize("write", ["add past the delta's share", "upsert of every main row",
                                   "upsert of half the main's rows"])
def test_manual_writes_never_rebuild_the_main(base, write):
    inode = main_inode(base)
    with quorvane.Collection(base) as col:
        if write == "add past the delta's share":
            for batch in range(5):
                col.add([f"a{batch}-{i}" for i in range(20)], rows(20, batch + 1))
            expected = 300
        else:
            n = 200 if write == "upsert of every main row" else 100
            col.upsert([f"m{i}" for i in range(n)], rows(n, 9))
            np.testing.assert_array_equal(col.get(["m0"]), rows(n, 9)[:1])
            expected = 200
        assert main_inode(base) == inode  # the main segment was never rebuilt
        assert len(col) == expected and col.needs_compaction
        found = col.search(col.get(["m150"])[0], k=1, ef=400).ids[0]
        assert found == "m150"
        col.compact()
        assert main_inode(base) != inode and not os.path.exists(os.path.join(base, "vectors.delta"))
        assert len(col) == expected and not col.needs_compaction


def test_auto_merges_inside_the_write_and_logs_it(base, caplog):
    inode = main_inode(base)
    with quorvane.Collection(base, merge="auto") as col, caplog.at_level(logging.INFO, "quorvane"):
        col.add([f"a{i}" for i in range(15)], rows(15, 1))
        assert main_inode(base) == inode  # 15 rows: within 10% of 200
        col.add([f"b{i}" for i in range(15)], rows(15, 2))
        assert main_inode(base) != inode  # 30 rows: merged by this add
        assert len(col) == 230
    merges = [r.getMessage() for r in caplog.records if r.name == "quorvane"]
    assert len(merges) == 1 and merges[0].startswith("add of ")
    assert "built a new main segment of 230 rows" in merges[0]


def test_compaction_is_logged(base, caplog):
    with quorvane.Collection(base) as col, caplog.at_level(logging.INFO, "quorvane"):
        col.delete(["m1"])
        col.compact()
    assert [r.getMessage() for r in caplog.records if r.name == "quorvane"] == [
        f"compact of {base}: built a new main segment of 199 rows in "
        + caplog.records[-1].getMessage().rsplit(" in ", 1)[1]]


@pytest.mark.parametrize("merge, error", [("always", ValueError), (True, TypeError)])
def test_a_policy_that_is_none_of_them_is_refused(workdir, merge, error):
    with pytest.raises(error, match="merge must be"):
        quorvane.Collection(workdir / "c", dim=DIM, merge=merge)


def test_the_engine_merges_by_default_and_not_when_told(workdir):
    for auto in (True, False):
        base = str(workdir / f"e{auto}")
        engine = qv.VectorEngine(base, dim=DIM)
        assert engine.auto_merge is True
        engine.auto_merge = auto
        engine.init("build")
        engine.ingest_batch([f"m{i}" for i in range(100)], rows(100, 0))
        engine.finalize()
        engine.init("insert")
        engine.ingest_batch([f"a{i}" for i in range(50)], rows(50, 1))
        engine.finalize(optimize=True)
        assert os.path.exists(base + ".delta") is (not auto)
        engine.close()

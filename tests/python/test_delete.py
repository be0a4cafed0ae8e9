"""delete_items: counts of flags set, ids not found, promotion of the delta; a failed delete of
the package's Collection, and needs_compaction after a delete."""

import os
import re
import shutil

import pytest

import _quorvane as qv
import quorvane
from conftest import DIM, deleted_flags, file_ids, header, ingest, listing, names, rows


@pytest.fixture
def two_segments(make_collection):
    """main m0..m9, delta d0..d2 plus m9 (alive in both segments)."""
    c = make_collection(10)
    ingest(c.engine, "insert", names("d", 3) + ["m9"], rows(4, seed=1))
    return c


@pytest.mark.parametrize(
    "ids, count, not_found",
    [([], 0, []),
     (["m1"], 1, []),
     (["m1", "m1"], 1, []),            # counted once per segment
     (["m9"], 2, []),                  # alive in both segments
     (["d0", "x", "m2", "x", "y"], 2, ["x", "x", "y"]),  # repeats kept, input order
     (["x"], 0, ["x"])],
)
def test_counts_and_not_found(two_segments, ids, count, not_found):
    assert two_segments.engine.delete_items(ids, True) == (count, not_found)


def test_not_found_is_none_unless_asked(two_segments):
    assert two_segments.engine.delete_items(["m1", "x"]) == (1, None)
    assert two_segments.engine.delete_items(["m1", "x"], return_not_found=False) == (0, None)


def test_deleting_again_counts_nothing(two_segments):
    assert two_segments.engine.delete_items(["m3", "d1"]) == (2, None)
    assert two_segments.engine.delete_items(["m3", "d1"], True) == (0, [])


def test_flags_and_header_are_written_in_place(two_segments):
    two_segments.engine.delete_items(["m3", "m5", "d1"])
    assert deleted_flags(two_segments.main) == [0, 0, 0, 1, 0, 1, 0, 0, 0, 0]
    assert header(two_segments.main)["deleted_count"] == 2
    assert deleted_flags(two_segments.delta) == [0, 1, 0, 0]
    assert header(two_segments.delta)["deleted_count"] == 1


@pytest.mark.parametrize("segment", ["main only", "delta only"])
def test_not_found_with_one_segment(two_segments, segment):
    if segment == "main only":
        os.remove(two_segments.delta)
        expected = ["d0", "x"]
    else:
        os.remove(two_segments.main)
        expected = ["m1", "x"]
    assert two_segments.engine.delete_items(["d0", "m1", "x"], True)[1] == expected


def test_deleted_items_disappear_from_search(two_segments):
    two_segments.engine.delete_items(["m4", "d2"])
    assert "m4" not in two_segments.nearest(two_segments.vecs[4], k=5)
    assert "d2" not in two_segments.nearest(rows(4, seed=1)[2], k=5)


def test_promotion_happens_on_the_call_after_main_empties(two_segments, workdir):
    delta_ids = file_ids(two_segments.delta)
    two_segments.engine.delete_items(names("m", 10))
    assert listing(workdir) == ["coll.delta", "coll.lock", "coll.main"]
    assert two_segments.engine.delete_items([], True) == (0, [])
    assert listing(workdir) == ["coll.lock", "coll.main"]
    assert file_ids(two_segments.main) == delta_ids
    assert two_segments.nearest(rows(4, seed=1)[0]) == ["d0"]
    # Another engine opened now sees the promoted file as main.
    assert qv.VectorEngine(two_segments.base).search(rows(4, seed=1)[1], k=1) == ["d1"]


def test_no_promotion_while_delta_is_empty_of_live_rows(two_segments, workdir):
    two_segments.engine.delete_items(names("m", 10) + names("d", 3))
    two_segments.engine.delete_items([])
    assert listing(workdir) == ["coll.delta", "coll.lock", "coll.main"]


def test_nothing_to_delete_from(base):
    engine = qv.VectorEngine(base, dim=DIM)
    with pytest.raises(RuntimeError, match=r"^No index loaded\. Build first\.$"):
        engine.delete_items(["a"])


def _main_mapping(path):
    """Start address of this process's mapping of `path` (changes whenever it is reloaded)."""
    with open("/proc/self/maps") as maps:
        starts = [line.split("-")[0] for line in maps if line.rstrip().endswith(path)]
    assert len(starts) == 1, starts
    return starts[0]


def test_own_flag_writes_do_not_force_a_reload(collection):
    # Make the flag writes land in another second than the loaded file's time.
    os.utime(collection.main, (1_000_000_000, 1_000_000_000))
    collection.engine.delete_items(["m1"])
    mapped = _main_mapping(collection.main)
    assert "m1" not in collection.nearest(collection.vecs[1], k=3)
    assert _main_mapping(collection.main) == mapped


def _segment_counts_agree(path, stats):
    """Each segment file's header count is its number of flags, and stats() reports them."""
    for segment in ("main", "delta"):
        flags = sum(deleted_flags(path / f"vectors.{segment}"))
        assert header(path / f"vectors.{segment}")["deleted_count"] == flags, segment
        assert stats[segment]["deleted"] == flags, segment


@pytest.mark.parametrize("call, file", [("open", "delta"),       # after the main was checked
                                        ("pwrite", "delta"),     # after the main's flags
                                        ("fdatasync", "main"),
                                        ("pwrite", "main")])     # the main's header
def test_failed_delete_deletes_nothing_and_its_retry_succeeds(workdir, call, file):
    path, probe = workdir / "col", workdir / "probe"
    with quorvane.Collection(path, dim=DIM, M=8, ef_construction=40) as col:
        col.add(names("m", 40), rows(40, seed=1))
        col.add(names("d", 3), rows(3, seed=2))  # small enough to stay in the delta
    deleted = ["m1", "d1", "m7"]
    # The number of the chosen call (its last one on that file) in a clean delete, on a copy.
    shutil.copytree(path, probe)
    with quorvane.Collection(probe) as col:
        qv._arm_fault(0, "nospace")
        col.delete(deleted)
        trace = qv._disarm_fault()["trace"]
    n = max(i + 1 for i, (name, where) in enumerate(trace)
            if name == call and where.endswith(f"/vectors.{file}"))

    with quorvane.Collection(path) as col:
        qv._arm_fault(n, "nospace")
        try:
            with pytest.raises((OSError, RuntimeError), match="No space left on device"):
                col.delete(deleted)
        finally:
            report = qv._disarm_fault()
        assert (report["call"], os.path.basename(report["path"])) == (call, f"vectors.{file}")
        assert all(i in col for i in deleted)
        assert len(col) == 43
        _segment_counts_agree(path, col.stats())
        col.delete(deleted)
        assert not any(i in col for i in deleted)
        assert col.stats()["deleted"] == 3
        _segment_counts_agree(path, col.stats())


def test_needs_compaction_weighs_deletions_against_the_rows_alive_after_them(workdir):
    with quorvane.Collection(workdir / "col", dim=DIM, M=8, ef_construction=40) as col:
        col.add(names("m", 200), rows(200, seed=1))
        assert not col.needs_compaction
        # 19 of 200: below 10% of the rows before, above 10% of the 181 left.
        col.delete(names("m", 19))
        assert col.needs_compaction

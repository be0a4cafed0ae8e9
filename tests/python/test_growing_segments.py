"""Writes that link only the rows they add: a segment is continued by the next build over its
rows, and when it was built on one job the files are byte for byte those of a build of every
row. The progress total of a build is the number of rows it links, which shows which way it
went."""

import os
import shutil

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, ingest, names, rows

PARAMS = {"M": 8, "ef_construction": 32, "seed": 3}
MAIN = 600


def files(directory):
    """{file name: bytes} of the collection's files in `directory`."""
    result = {}
    for name in sorted(os.listdir(directory)):
        if name.startswith("coll.") and not name.endswith(".lock"):
            with open(os.path.join(directory, name), "rb") as f:
                result[name] = f.read()
    return result


def linked(engine, op, *args, **kwargs):
    """Runs the build `op` and returns how many rows it linked."""
    totals = []
    engine.run_with_progress(op, lambda done, total: totals.append(total), *args, **kwargs)
    return totals[-1]


def write(engine, mode, ids, vecs, **finalize_args):
    """init(mode), ingest_batch, finalize through run_with_progress; returns the rows linked."""
    engine.init(mode)
    engine.ingest_batch(ids, vecs)
    return linked(engine, "finalize", **finalize_args)


# Three batches of delta rows; the third replaces 30 main rows and adds 30 new ids.
B1 = (names("a", 100), rows(100, seed=1))
B2 = (names("b", 80), rows(80, seed=2))
B3 = (names("m", 30, start=100) + names("c", 30), rows(60, seed=3))


@pytest.fixture
def collection_in(workdir):
    """An engine on a new directory `name` whose main holds MAIN rows it built itself."""

    def make(name):
        directory = workdir / name
        directory.mkdir()
        engine = qv.VectorEngine(str(directory / "coll"), dim=DIM, delta_ratio=0.5, **PARAMS)
        write(engine, "build", names("m", MAIN), rows(MAIN))
        return engine, str(directory)

    return make


def concat(*batches):
    return [i for ids, _ in batches for i in ids], np.concatenate([v for _, v in batches])


def test_batches_into_the_delta_link_only_their_rows(collection_in):
    engine, grown = collection_in("grown")
    assert write(engine, "insert", *B1) == 100
    assert write(engine, "insert", *B2) == 80
    assert write(engine, "upsert", *B3) == 60

    once, whole = collection_in("whole")
    assert write(once, "upsert", *concat(B1, B2, B3)) == 240
    assert files(grown) == files(whole)  # the delta and the main with its 30 flags
    assert engine.search(B3[1][0], k=1) == [B3[0][0]]


def test_main_rebuilds_continue_the_main(collection_in):
    engine, grown = collection_in("grown")
    write(engine, "insert", *B1)
    write(engine, "insert", *B2)
    assert linked(engine, "rebuild_compact", 8, ef_construction=32, seed=3) == 180
    # Past the delta ratio (0.5 of 780 main rows), an optimizing insert rebuilds the main from
    # the main, the delta and the new rows.
    extra = (names("e", 100), rows(100, seed=5))
    big = (names("d", 400), rows(400, seed=4))
    assert write(engine, "insert", *extra) == 100
    assert write(engine, "insert", *big, optimize=True) == 500

    once, whole = collection_in("whole")
    assert write(once, "build", *concat((names("m", MAIN), rows(MAIN)), B1, B2, extra, big)) == 1280
    assert files(grown) == files(whole)


def other_engine(directory):
    return qv.VectorEngine(os.path.join(directory, "coll"), dim=DIM, delta_ratio=0.5, **PARAMS)


def test_any_engine_continues_a_segment_built_on_one_job(collection_in):
    # The record travels with the file: an engine that did not build the delta continues it.
    engine, directory = collection_in("c")
    write(engine, "insert", *B1)
    assert write(other_engine(directory), "insert", *B2) == 80
    assert write(engine, "upsert", *B3) == 60


def copied_without_record(directory):
    """An engine on the collection after each of its files was replaced by a plain copy, byte
    for byte but without the file's extended attributes (as many copies make it)."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        shutil.copyfile(path, path + ".copy")
        os.replace(path + ".copy", path)
    return other_engine(directory)


def delete_then_insert(engine, doomed):
    engine.delete_items(doomed)
    return write(engine, "insert", *B2)


def on_two_jobs(engine, batch):
    engine.build_jobs = 2
    try:
        return write(engine, "insert", *batch)
    finally:
        engine.build_jobs = 1


# What makes the insert of B2 (80 rows) after B1 (100 rows) link every row of the new delta.
FULL_REBUILDS = {
    "more than half the delta's rows deleted": (
        lambda e, d: delete_then_insert(e, names("a", 51)), 129),
    "an upsert of a delta row": (
        lambda e, d: write(e, "upsert", ["a1"] + B2[0][1:], B2[1]), 179),
    "an insert of an id a flagged delta row holds": (
        lambda e, d: (e.delete_items(["a0"]), write(e, "insert", ["a0"] + B2[0][1:], B2[1]))[1],
        179),
    "another ef_construction": (
        lambda e, d: write(e, "insert", *B2, M=8, ef_construction=33, seed=3), 180),
    "another seed": (lambda e, d: write(e, "insert", *B2, M=8, ef_construction=32, seed=4), 180),
    "two jobs and more new rows than the delta holds": (
        lambda e, d: on_two_jobs(e, (names("b", 120), rows(120, seed=2))), 220),
    "files copied without their attributes": (
        lambda e, d: write(copied_without_record(d), "insert", *B2), 180),
}


@pytest.mark.parametrize("case", sorted(FULL_REBUILDS))
def test_a_delta_that_cannot_be_continued_is_rebuilt_whole(collection_in, case):
    engine, directory = collection_in("c")
    write(engine, "insert", *B1)
    action, expected = FULL_REBUILDS[case]
    assert action(engine, directory) == expected
    assert other_engine(directory).search(B2[1][5], k=1) == [B2[0][5]]


def test_a_delta_with_flagged_rows_is_continued_and_keeps_them_flagged(collection_in):
    engine, grown = collection_in("grown")
    write(engine, "insert", *B1)
    assert delete_then_insert(engine, ["a0", "a7"]) == 80
    once, whole = collection_in("whole")
    write(once, "insert", *concat(B1, B2))
    once.delete_items(["a0", "a7"])
    assert files(grown) == files(whole)
    reader = other_engine(grown)
    assert reader.counts()["delta"]["deleted"] == 2
    assert "a0" not in reader.search(B1[1][0], k=5)
    assert reader.get_rows(["a1"]).tobytes() == B1[1][1].tobytes()


def test_graphs_built_on_two_jobs_are_continued(collection_in):
    # A main and a delta first built on two jobs, then grown on two jobs with fewer new rows than
    # they hold: only the new rows are linked.
    engine, directory = collection_in("c")
    engine.build_jobs = 2
    assert write(engine, "build", names("m", MAIN), rows(MAIN)) == MAIN
    assert write(engine, "insert", *B1) == 100
    assert write(engine, "insert", *B2) == 80
    assert linked(engine, "rebuild_compact", 8, ef_construction=32, seed=3) == 180
    reader = other_engine(directory)
    assert reader.counts()["delta"]["alive"] == 0
    for ids, vecs in ((names("m", MAIN), rows(MAIN)), B1, B2):
        assert [reader.search(v, k=1)[0] for v in vecs] == ids

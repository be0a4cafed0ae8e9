"""needs_rebuild, optimize_graph, rebuild_compact and build_from_file."""

import os

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, file_ids, header, ingest, listing, names, rows

FAMILY = ["coll.lock", "coll.main"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def params(M, ef_construction, ef_search, seed):
    p = qv.HNSWParams()
    p.M, p.ef_construction, p.ef_search, p.rng_seed = M, ef_construction, ef_search, seed
    return p


# --- needs_rebuild ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def thousand(tmp_path_factory):
    """A main segment of 1000 rows, built once and copied into each test's directory."""
    directory = tmp_path_factory.mktemp("thousand")
    engine = qv.VectorEngine(str(directory / "coll"), dim=4)
    ingest(engine, "build", names("m", 1000), rows(1000, dim=4), M=8, ef_construction=16)
    return read(directory / "coll.main")


@pytest.mark.parametrize(
    "delta_rows, deleted, expected",
    [(0, 0, False),
     (100, 0, False),   # 100/1100 < 0.1
     (111, 0, False),   # 111/1111 < 0.1
     (112, 0, True),    # 112/1112 >= 0.1
     (0, 100, True),    # deleted over alive: 100/900 >= 0.1
     (0, 90, False)],   # 90/910 < 0.1
)
def test_needs_rebuild_thresholds(thousand, base, delta_rows, deleted, expected):
    with open(base + ".main", "wb") as f:
        f.write(thousand)
    engine = qv.VectorEngine(base, dim=4)
    if delta_rows:
        ingest(engine, "insert", names("d", delta_rows), rows(delta_rows, dim=4, seed=1),
               M=8, ef_construction=16)
    if deleted:
        engine.delete_items(names("m", deleted))
        engine = qv.VectorEngine(base)  # alive counts as a fresh load finds them
    assert engine.needs_rebuild() is expected


def test_an_engine_that_keeps_its_segments_sees_what_another_deleted(collection, base):
    # The writer's reload keeps the main it maps; the flags and the count another engine wrote
    # show through that mapping, and the alive rows are counted again.
    engine = collection.engine
    assert not engine.needs_rebuild()
    qv.VectorEngine(base).delete_items(names("m", 30))
    engine.delete_items([])  # a writer call: reloads under the lock
    assert engine.counts()["main"]["alive"] == 70
    assert engine.needs_rebuild()
    engine.optimize_graph()
    assert engine.counts()["main"] == {"alive": 70, "deleted": 0, "bytes": os.path.getsize(
        collection.main)}


def test_needs_rebuild_without_rows_looks_at_nothing(base):
    assert qv.VectorEngine(base, dim=4).needs_rebuild() is False


def test_needs_rebuild_after_files_vanished(collection):
    os.remove(collection.main)
    with pytest.raises(RuntimeError, match=r"^No index loaded\. Build first\.$"):
        collection.engine.needs_rebuild()


# --- optimize_graph --------------------------------------------------------------------------


def test_optimize_graph_without_segments_does_nothing(base, workdir):
    qv.VectorEngine(base, dim=4).optimize_graph()
    assert listing(workdir) == ["coll.lock"]


def test_optimize_graph_refuses_a_pending_ingest(collection):
    collection.engine.init("insert")
    with pytest.raises(RuntimeError, match="^optimize_graph: cannot optimize while ingest is pending$"):
        collection.engine.optimize_graph()


@pytest.mark.parametrize("delta_rows, rebuilds", [(5, False), (12, True)])  # 12/112 >= 0.1
def test_optimize_graph_rebuilds_only_when_needed(collection, workdir, delta_rows, rebuilds):
    ingest(collection.engine, "insert", names("d", delta_rows), rows(delta_rows, seed=1))
    collection.engine.delete_items(["m0"])
    before = {name: read(workdir / name) for name in listing(workdir)}
    collection.engine.optimize_graph()
    if rebuilds:
        assert listing(workdir) == FAMILY
        assert file_ids(collection.main) == names("m", 99, start=1) + names("d", delta_rows)
        # the engine's own parameters: M 16, ef_search 64
        assert (header(collection.main)["M"], header(collection.main)["ef_search"]) == (16, 64)
    else:
        assert {name: read(workdir / name) for name in listing(workdir)} == before


# --- rebuild_compact -------------------------------------------------------------------------


def _alive_rows_file(collection, delta_vecs):
    vecs = np.concatenate([collection.vecs[1:], delta_vecs[:1], delta_vecs[2:]])
    vecs.tofile("alive.f32")
    return names("m", 99, start=1) + ["d0", "d2"]


def test_rebuild_compact_defaults(collection, workdir):
    delta_vecs = rows(3, seed=1)
    ingest(collection.engine, "insert", names("d", 3), delta_vecs)
    collection.engine.delete_items(["m0", "d1"])
    collection.engine.rebuild_compact()
    assert listing(workdir) == FAMILY
    compacted = read(collection.main)
    h = header(collection.main)
    assert (h["n"], h["deleted_count"], h["M"], h["ef_search"]) == (101, 0, 16, 64)
    # Byte for byte what a build of the alive rows with M 16, ef_construction 16, ef_search 64
    # and seed 0 gives.
    ids = _alive_rows_file(collection, delta_vecs)
    collection.engine.build_from_file("alive.f32", ids, params(16, 16, 64, 0))
    assert read(collection.main) == compacted


@pytest.mark.parametrize(
    "args, M, ef_search",
    [(dict(M=0), 12, 30),                   # the engine's own parameters
     (dict(M=2**32 + 8, ef_search=2**32 + 9), 8, 9)],  # low 32 bits
)
def test_rebuild_compact_parameters(base, args, M, ef_search):
    engine = qv.VectorEngine(base, dim=DIM, M=12, ef_construction=50, ef_search=30, seed=3)
    ingest(engine, "build", names("m", 40), rows(40))
    engine.rebuild_compact(**args)
    h = header(base + ".main")
    assert (h["M"], h["ef_search"]) == (M, ef_search)


def test_rebuild_compact_of_nothing_alive_changes_nothing(collection, workdir):
    collection.engine.delete_items(names("m", 100))
    before = {name: read(workdir / name) for name in listing(workdir)}
    with pytest.raises(RuntimeError, match="^fit: empty dataset$"):
        collection.engine.rebuild_compact()
    assert {name: read(workdir / name) for name in listing(workdir)} == before


def test_rebuild_compact_needs_a_collection(base):
    with pytest.raises(RuntimeError, match=r"^No index loaded\. Build first\.$"):
        qv.VectorEngine(base, dim=4).rebuild_compact()


def test_rebuild_compact_leaves_a_pending_ingest_pending(collection):
    collection.engine.init("insert")
    collection.engine.ingest("p0", rows(1, seed=8)[0])
    collection.engine.rebuild_compact()
    assert "p0" not in file_ids(collection.main)
    collection.engine.finalize()
    assert collection.nearest(rows(1, seed=8)[0]) == ["p0"]


# --- build_from_file -------------------------------------------------------------------------


def test_build_from_file_replaces_the_collection_and_consumes_the_file(collection, workdir):
    ingest(collection.engine, "insert", ["d0"], rows(1, seed=1))
    new = rows(20, seed=2)
    new.tofile("new.f32")
    collection.engine.build_from_file("new.f32", names("n", 20))
    assert listing(workdir) == FAMILY
    assert file_ids(collection.main) == names("n", 20)
    h = header(collection.main)
    assert (h["M"], h["ef_search"], h["deleted_count"]) == (16, 64, 0)
    assert collection.nearest(new[4]) == ["n4"]


def test_build_from_file_default_parameters(collection):
    new = rows(20, seed=2)
    new.tofile("a.f32")
    collection.engine.build_from_file("a.f32", names("n", 20))
    by_default = read(collection.main)
    new.tofile("b.f32")
    collection.engine.build_from_file("b.f32", names("n", 20), params(16, 128, 64, 124))
    assert read(collection.main) == by_default


def test_build_from_file_with_zero_M_uses_the_engine_parameters(base):
    engine = qv.VectorEngine(base, dim=DIM, M=6, ef_search=20)
    rows(20).tofile("a.f32")
    engine.build_from_file("a.f32", names("n", 20), params(0, 0, 0, 0))
    assert (header(base + ".main")["M"], header(base + ".main")["ef_search"]) == (6, 20)


# The caller's vectors file (20 rows of DIM) is kept by every failure, as is the collection.
@pytest.mark.parametrize(
    "ids, message",
    [(names("n", 19) + ["n3"], "duplicate external id: n3"),
     (names("n", 21), "vectors mmap: file too small"),
     (names("n", 19), "build_from_file: vectors file new.f32 holds 640 bytes, expected 19 rows x "
                      f"dim {DIM} x 4 = {19 * DIM * 4}"),
     # the file's rows are twice as wide as the engine's
     (names("n", 10), "build_from_file: vectors file new.f32 holds 640 bytes, expected 10 rows x "
                      f"dim {DIM} x 4 = {10 * DIM * 4}")],
    ids=["repeated id", "too few rows", "extra bytes", "rows twice as wide"],
)
def test_failed_build_from_file_keeps_everything(collection, workdir, ids, message):
    rows(20, seed=2).tofile("new.f32")
    before = {name: read(workdir / name) for name in listing(workdir)}
    with pytest.raises(RuntimeError) as failure:
        collection.engine.build_from_file("new.f32", ids)
    assert str(failure.value) == message
    assert {name: read(workdir / name) for name in listing(workdir)} == before


def test_build_from_file_refuses_none_params(collection):
    rows(2).tofile("a.f32")
    with pytest.raises(RuntimeError) as failure:
        collection.engine.build_from_file("a.f32", ["a", "b"], None)
    assert str(failure.value) == ""

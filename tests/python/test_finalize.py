"""finalize in its three modes: which segment is rebuilt, the rows and their order, the
failure paths (which keep the old rows and leave no temporary file behind)."""

import os

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, deleted_flags, file_ids, header, ingest, listing, names, rows

FAMILY = ["coll.lock", "coll.main"]
FAMILY_WITH_DELTA = ["coll.delta", "coll.lock", "coll.main"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_finalize_needs_a_pending_ingest(collection):
    with pytest.raises(RuntimeError, match="^finalize: no pending ingest$"):
        collection.engine.finalize()


def test_finalize_twice(collection):
    ingest(collection.engine, "insert", ["d0"], rows(1, seed=1))
    with pytest.raises(RuntimeError, match="^finalize: no pending ingest$"):
        collection.engine.finalize()


# --- build -----------------------------------------------------------------------------------


def test_build_replaces_main_and_delta(collection, workdir):
    ingest(collection.engine, "insert", ["d0", "d1"], rows(2, seed=1))
    new = rows(5, seed=2)
    ingest(collection.engine, "build", names("n", 5), new)
    assert listing(workdir) == FAMILY
    assert file_ids(collection.main) == names("n", 5)
    assert set(collection.nearest(collection.vecs[3], k=10)) == set(names("n", 5))


def test_build_of_nothing_discards_the_ingest(collection, workdir):
    before = read(collection.main)
    collection.engine.init("build")
    with pytest.raises(RuntimeError, match="^fit: empty dataset$"):
        collection.engine.finalize()
    assert listing(workdir) == FAMILY
    assert read(collection.main) == before
    with pytest.raises(RuntimeError, match="^finalize: no pending ingest$"):
        collection.engine.finalize()


# --- insert ----------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["insert", "upsert"])
def test_adding_needs_a_collection(base, workdir, mode):
    engine = qv.VectorEngine(base, dim=DIM)
    engine.init(mode)
    engine.ingest("a", rows(1)[0])
    with pytest.raises(RuntimeError, match=r"^No index loaded\. Build first\.$"):
        engine.finalize()
    assert listing(workdir) == ["coll.lock"]


def test_insert_merges_into_the_delta_without_touching_main(collection, workdir):
    main_before = read(collection.main)
    ingest(collection.engine, "insert", names("d", 3), rows(3, seed=1))
    # optimize is off: however large the delta grows, main is not rebuilt
    ingest(collection.engine, "insert", names("d", 150, start=3), rows(150, seed=2))
    assert listing(workdir) == FAMILY_WITH_DELTA
    assert read(collection.main) == main_before
    assert file_ids(collection.delta) == names("d", 153)
    assert collection.nearest(rows(150, seed=2)[7]) == ["d10"]


def test_insert_of_an_id_alive_in_the_delta_fails(collection, workdir):
    ingest(collection.engine, "insert", ["d0", "d1"], rows(2, seed=1))
    delta_before = read(collection.delta)
    collection.engine.init("insert")
    collection.engine.ingest("d1", rows(1, seed=5)[0])
    with pytest.raises(RuntimeError, match="^duplicate external id: d1$"):
        collection.engine.finalize()
    assert listing(workdir) == FAMILY_WITH_DELTA
    assert read(collection.delta) == delta_before


def test_insert_of_an_id_living_in_main_keeps_both(collection):
    ingest(collection.engine, "insert", ["m4"], [collection.vecs[4] + 0.001])
    assert collection.nearest(collection.vecs[4], k=2) == ["m4", "m4"]


# After an "insert" of m4, which main holds, m4 is alive in both segments. Every full rebuild
# keeps one row per id, the newest: pending rows over delta rows over main rows.
REBUILDS = [
    ("rebuild_compact", lambda e, ids, vecs: e.rebuild_compact(), False),
    ("optimize_graph", lambda e, ids, vecs: e.optimize_graph(), False),
    ("insert with optimize", lambda e, ids, vecs: ingest(e, "insert", ids, vecs, optimize=True),
     True),
    ("upsert with optimize", lambda e, ids, vecs: ingest(e, "upsert", ids, vecs, optimize=True),
     True),
]


@pytest.mark.parametrize("case, rebuild, with_batch", REBUILDS, ids=[c[0] for c in REBUILDS])
def test_full_rebuilds_keep_the_newest_row_of_an_id_alive_twice(collection, workdir, case,
                                                               rebuild, with_batch):
    delta_ids = ["m4"] + names("d", 11)  # 12 of 112 alive rows: a rebuild is due
    delta_vecs = rows(12, seed=11)
    ingest(collection.engine, "insert", delta_ids, delta_vecs)
    assert collection.engine.needs_rebuild()
    batch = ["m7", "d3", "e0"] if with_batch else []  # alive in main, alive in delta, new
    batch_vecs = rows(3, seed=12)
    rebuild(collection.engine, batch, batch_vecs)
    assert listing(workdir) == FAMILY
    newer = set(batch) | set(delta_ids)
    assert file_ids(collection.main) == (
        [i for i in names("m", 100) if i not in newer]
        + [i for i in delta_ids if i not in batch] + batch)
    assert not collection.engine.needs_rebuild()
    newest = {**dict(zip(delta_ids, delta_vecs)), **dict(zip(batch, batch_vecs))}
    for external_id, vec in newest.items():
        assert collection.nearest(vec) == [external_id]


@pytest.mark.parametrize(
    "n_new, full_rebuild",
    [(5, True),   # threshold 100 * 0.1 = 10 < 6 + 5
     (4, False)],  # 10 < 6 + 4 is false
)
def test_insert_threshold_with_optimize(collection, workdir, n_new, full_rebuild):
    ingest(collection.engine, "insert", names("d", 6), rows(6, seed=1))
    ingest(collection.engine, "insert", names("e", n_new), rows(n_new, seed=2), optimize=True)
    if full_rebuild:
        assert listing(workdir) == FAMILY
        assert file_ids(collection.main) == names("m", 100) + names("d", 6) + names("e", n_new)
    else:
        assert listing(workdir) == FAMILY_WITH_DELTA
        assert file_ids(collection.delta) == names("d", 6) + names("e", n_new)
        assert header(collection.main)["n"] == 100


def test_full_rebuild_drops_deleted_rows(collection):
    ingest(collection.engine, "insert", names("d", 6), rows(6, seed=1))
    collection.engine.delete_items(["m1", "d2"])
    ingest(collection.engine, "insert", names("e", 5), rows(5, seed=2), optimize=True)
    expected = [i for i in names("m", 100) + names("d", 6) if i not in ("m1", "d2")]
    assert file_ids(collection.main) == expected + names("e", 5)
    assert header(collection.main)["deleted_count"] == 0
    assert not any(deleted_flags(collection.main))


def test_failed_full_rebuild_leaves_no_temporary_files(collection, workdir):
    ingest(collection.engine, "insert", names("d", 6), rows(6, seed=1))
    before = {name: read(workdir / name) for name in FAMILY_WITH_DELTA}
    collection.engine.init("insert")
    for external_id in ["e0", "e1", "e3", "e1", "e4"]:  # e1 twice
        collection.engine.ingest(external_id, rows(1, seed=9)[0])
    with pytest.raises(RuntimeError, match="^duplicate external id: e1$"):
        collection.engine.finalize(optimize=True)
    assert {name: read(workdir / name) for name in listing(workdir)} == before


# --- upsert ----------------------------------------------------------------------------------


def test_upsert_of_half_the_main_rebuilds_main(make_collection, workdir):
    c = make_collection(10)
    new = rows(5, seed=3)
    ingest(c.engine, "upsert", names("m", 5), new)
    assert listing(workdir) == FAMILY
    assert file_ids(c.main) == names("m", 5, start=5) + names("m", 5)
    assert header(c.main)["deleted_count"] == 0
    assert c.nearest(new[2]) == ["m2"]


def test_upsert_of_a_few_rows_merges_and_flags_main(make_collection, workdir):
    c = make_collection(10)
    new = rows(3, seed=3)
    ingest(c.engine, "upsert", names("m", 3), new)
    assert listing(workdir) == FAMILY_WITH_DELTA
    assert file_ids(c.main) == names("m", 10)
    assert deleted_flags(c.main) == [1, 1, 1] + [0] * 7
    assert header(c.main)["deleted_count"] == 3
    assert file_ids(c.delta) == names("m", 3)
    assert c.nearest(new[1]) == ["m1"]
    assert "m1" not in c.nearest(c.vecs[1], k=3)


def test_upsert_replaces_delta_rows_in_place_of_order(make_collection):
    c = make_collection(10)
    ingest(c.engine, "insert", names("d", 3), rows(3, seed=1))
    ingest(c.engine, "upsert", ["d1", "m0"], rows(2, seed=2))
    assert file_ids(c.delta) == ["d0", "d2", "d1", "m0"]
    assert deleted_flags(c.main)[0] == 1


def test_upsert_of_new_ids_behaves_like_insert(collection, workdir):
    ingest(collection.engine, "upsert", ["x0", "x1"], rows(2, seed=4))
    assert listing(workdir) == FAMILY_WITH_DELTA
    assert file_ids(collection.delta) == ["x0", "x1"]
    assert header(collection.main)["deleted_count"] == 0


def test_upsert_rebuilds_when_main_has_no_alive_row(make_collection, workdir):
    c = make_collection(4)
    c.engine.delete_items(names("m", 4))
    ingest(c.engine, "upsert", ["x0"], rows(1, seed=4))
    assert listing(workdir) == FAMILY
    assert file_ids(c.main) == ["x0"]


@pytest.mark.parametrize(
    "upserted, full_rebuild",
    # main 100 alive, delta d0..d5; threshold 10 against what the delta would hold afterwards
    [(names("x", 5), True),      # 6 + 5 rows
     (names("d", 5), False)],    # d5 + 5 rows: the replaced delta rows do not count
)
def test_upsert_threshold_counts_rows_after_replacement(collection, workdir, upserted, full_rebuild):
    ingest(collection.engine, "insert", names("d", 6), rows(6, seed=1))
    ingest(collection.engine, "upsert", upserted, rows(5, seed=2), optimize=True)
    assert listing(workdir) == (FAMILY if full_rebuild else FAMILY_WITH_DELTA)


@pytest.mark.parametrize(
    "n_main, upserted",
    [(10, ["m0", "m1", "m0"]),                    # merge path
     (10, ["m0", "m1", "m2", "m3", "m4", "m0"])],  # full-rebuild path (half of main replaced)
)
def test_failed_upsert_keeps_the_old_rows(make_collection, workdir, n_main, upserted):
    c = make_collection(n_main)
    before = read(c.main)
    c.engine.init("upsert")
    for i, external_id in enumerate(upserted):
        c.engine.ingest(external_id, rows(len(upserted), seed=6)[i])
    with pytest.raises(RuntimeError, match="^duplicate external id: m0$"):
        c.engine.finalize()
    assert listing(workdir) == FAMILY
    assert read(c.main) == before  # nothing flagged
    assert c.nearest(c.vecs[0]) == ["m0"]
    assert c.nearest(c.vecs[1]) == ["m1"]


# --- parameters ------------------------------------------------------------------------------


def test_zero_M_selects_the_engine_parameters(base, workdir):
    vecs, ids = rows(60), names("r", 60)
    engine = qv.VectorEngine(base, dim=DIM, M=12, ef_construction=50, ef_search=30, seed=5)
    ingest(engine, "build", ids, vecs, M=0, ef_construction=999, ef_search=999, seed=999)
    other = qv.VectorEngine(str(workdir / "other"), dim=DIM)
    vecs.tofile("rows.f32")
    p = qv.HNSWParams()
    p.M, p.ef_construction, p.ef_search, p.rng_seed = 12, 50, 30, 5
    other.build_from_file("rows.f32", ids, p)
    assert read(base + ".main") == read(str(workdir / "other.main"))
    assert (header(base + ".main")["M"], header(base + ".main")["ef_search"]) == (12, 30)


def test_given_M_takes_every_given_value(base):
    engine = qv.VectorEngine(base, dim=DIM)
    ingest(engine, "build", names("r", 30), rows(30), M=8, ef_construction=40)
    h = header(base + ".main")
    assert (h["M"], h["max_m0"], h["ef_search"], h["extra_param"]) == (8, 16, 0, 2)

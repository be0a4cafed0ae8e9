"""Opening a collection, the dim/has_index properties, close, destroy and deallocation."""

import gc
import os

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, header, ingest, listing, names, rows


def test_new_path_needs_a_dimension(base, workdir):
    with pytest.raises(ValueError, match=r"^dim must be greater than 0$"):
        qv.VectorEngine(base)
    engine = qv.VectorEngine(base, dim=8)
    assert (engine.dim, engine.has_index) == (8, False)
    assert listing(workdir) == []  # construction creates no file


@pytest.mark.parametrize(
    "ratio, accepted",
    [(0.0, False), (-0.1, False), (0.6, False), (1, False), (float("nan"), False),
     (float("inf"), False), (0.5, True), (0.50000001, True), (1e-6, True)],
)
def test_delta_ratio_range(base, ratio, accepted):
    if accepted:
        qv.VectorEngine(base, dim=4, delta_ratio=ratio)
    else:
        with pytest.raises(ValueError, match=r"^delta_ratio must be in range \(0, 0.5\]$"):
            qv.VectorEngine(base, dim=4, delta_ratio=ratio)


@pytest.mark.parametrize("dim_arg", [0, 3, 100])
def test_existing_main_decides_the_dimension(collection, dim_arg):
    engine = qv.VectorEngine(collection.base, dim=dim_arg)
    assert engine.dim == DIM
    assert engine.has_index


def test_main_that_is_a_directory_counts_as_absent(base):
    os.mkdir(base + ".main")
    with pytest.raises(ValueError, match="dim must be greater than 0"):
        qv.VectorEngine(base)
    assert not qv.VectorEngine(base, dim=4).has_index


def test_only_a_delta(collection):
    ingest(collection.engine, "insert", ["d0", "d1"], rows(2, seed=7))
    os.remove(collection.main)
    with pytest.raises(ValueError, match="dim must be greater than 0"):
        qv.VectorEngine(collection.base)
    engine = qv.VectorEngine(collection.base, dim=DIM)
    assert engine.has_index
    assert engine.search(rows(2, seed=7)[1], k=1) == ["d1"]


@pytest.mark.parametrize(
    "contents, message",
    [(b"", r"mmap: index file is empty: .*\.main"), (b"x" * 215, "mmap index: file too small"),
     (b"NOTANIDX" + bytes(208), "mmap index: bad magic")],
)
def test_unloadable_main_fails_construction(base, contents, message):
    with open(base + ".main", "wb") as f:
        f.write(contents)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        qv.VectorEngine(base, dim=4)


def test_dim_is_a_property(collection):
    with pytest.raises(TypeError):
        collection.engine.dim()
    with pytest.raises(AttributeError):
        collection.engine.dim = 3


def _pending_ingest(engine):
    engine.init("insert")
    engine.ingest("p0", np.zeros(DIM, dtype=np.float32))


def _ingest_files(directory):
    return [name for name in os.listdir(directory) if ".ingest.tmp." in name]


def _bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_close_drops_segments_and_pending_ingest(collection, workdir):
    before = _bytes(collection.main)
    _pending_ingest(collection.engine)
    assert len(_ingest_files(workdir)) == 1
    collection.engine.close()
    assert not collection.engine.has_index
    assert _ingest_files(workdir) == []
    assert _bytes(collection.main) == before
    # Still usable: the next search loads the segments again.
    assert collection.nearest(collection.vecs[0]) == ["m0"]
    assert collection.engine.has_index
    assert collection.engine.delete_items(["m0"]) == (1, None)
    with pytest.raises(RuntimeError, match="finalize: no pending ingest"):
        collection.engine.finalize()


def test_destroy_removes_the_file_family(collection, workdir):
    ingest(collection.engine, "insert", ["d0"], rows(1, seed=3))
    _pending_ingest(collection.engine)
    assert len(_ingest_files(workdir)) == 1
    assert {"coll.delta", "coll.lock", "coll.main"} < set(listing(workdir))
    collection.engine.destroy()
    assert listing(workdir) == []
    assert (collection.engine.has_index, collection.engine.dim) == (False, DIM)
    # The same object builds a new collection afterwards.
    ingest(collection.engine, "build", ["n0"], rows(1, seed=4))
    assert collection.engine.search(rows(1, seed=4)[0]) == ["n0"]


def test_a_destroy_killed_half_way_leaves_the_collection_gone(collection, workdir):
    ingest(collection.engine, "insert", ["d0"], rows(1, seed=3))
    reader = qv.VectorEngine(collection.base)
    assert reader.search(rows(1, seed=3)[0], k=1) == ["d0"]
    # As a destroy killed after its first unlink leaves it: its marker, and the delta.
    open(collection.base + ".destroying", "w").close()
    os.remove(collection.main)
    assert reader.search(rows(1, seed=3)[0]) == []
    with pytest.raises(ValueError, match="^dim must be greater than 0$"):
        qv.VectorEngine(collection.base)
    fresh = qv.VectorEngine(collection.base, dim=DIM)
    assert not fresh.has_index
    fresh.optimize_graph()  # the next writer finishes the destroy
    assert listing(workdir) == ["coll.lock"]
    ingest(fresh, "build", ["n0"], rows(1, seed=4))
    assert reader.search(rows(1, seed=4)[0]) == ["n0"]


def test_dropping_the_engine_discards_a_pending_ingest(collection, workdir):
    before = _bytes(collection.main)
    _pending_ingest(collection.engine)
    collection.engine = None
    gc.collect()
    assert _ingest_files(workdir) == []
    assert listing(workdir) == ["coll.lock", "coll.main"]
    assert _bytes(collection.main) == before


def test_build_writes_the_file_family_and_header(collection, workdir):
    assert listing(workdir) == ["coll.lock", "coll.main"]
    assert os.path.getsize(collection.base + ".lock") == 0
    h = header(collection.main)
    assert h["magic"] == b"GHNSWIDX"
    assert (h["version"], h["dim"], h["n"]) == (1, DIM, 100)
    assert (h["M"], h["ef_search"], h["extra_param"], h["deleted_count"]) == (16, 64, 2, 0)
    assert os.path.getsize(collection.main) % 4096 == 0

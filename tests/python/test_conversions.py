"""How the engine bindings convert their arguments: what is accepted, what is refused with
TypeError before the engine runs, and how external ids travel as bytes."""

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, ingest, names, rows


@pytest.mark.parametrize(
    "k, accepted",
    [(3, True), (True, True), (np.int64(3), True), (np.float32(3.7), True),
     (2**31, False), (3.0, False), (np.float64(3.0), False), ("3", False), (None, False)],
)
def test_int32_k(collection, k, accepted):
    if accepted:
        assert len(collection.engine.search(collection.vecs[0], k=k)) == int(k)
    else:
        with pytest.raises(TypeError):
            collection.engine.search(collection.vecs[0], k=k)


@pytest.mark.parametrize(
    "kwargs",
    [dict(dim=-1), dict(dim=4.0), dict(M=-16), dict(seed=2**64), dict(delta_ratio="0.1"),
     dict(index_path=5)],
)
def test_constructor_refusals(base, kwargs):
    kwargs.setdefault("index_path", base)
    kwargs.setdefault("dim", 4)
    with pytest.raises(TypeError):
        qv.VectorEngine(**kwargs)


def test_delta_ratio_int_converts_then_fails_the_range(base):
    with pytest.raises(ValueError, match=r"^delta_ratio must be in range \(0, 0.5\]$"):
        qv.VectorEngine(base, dim=4, delta_ratio=1)


@pytest.mark.parametrize("optimize", [1, None, 0.0, np.bool_(True), False])
def test_optimize_accepts_numeric_truth(collection, optimize):
    ingest(collection.engine, "insert", ["d0"], rows(1, seed=1), optimize=optimize)


@pytest.mark.parametrize("optimize", ["yes", [], [1]])
def test_optimize_refuses_length_truth(collection, optimize):
    collection.engine.init("insert")
    collection.engine.ingest("d0", rows(1, seed=1)[0])
    with pytest.raises(TypeError):
        collection.engine.finalize(optimize=optimize)
    collection.engine.finalize()  # the refused call did not consume the ingest


@pytest.mark.parametrize(
    "make_ids",
    [lambda: ["m1", "m2"], lambda: ("m1", "m2"), lambda: {"m1", "m2"}, lambda: frozenset(["m1", "m2"]),
     lambda: (i for i in ["m1", "m2"]), lambda: {"m1": 0, "m2": 0}.keys(),
     lambda: map(str, ["m1", "m2"]), lambda: [b"m1", bytearray(b"m2")]],
)
def test_string_lists(collection, make_ids):
    assert collection.engine.delete_items(make_ids()) == (2, None)


@pytest.mark.parametrize("ids", ["m1", b"m1", {"m1": 0}, 5, ["m1", 5], ["\udc80"]])
def test_string_list_refusals(collection, ids):
    with pytest.raises(TypeError):
        collection.engine.delete_items(ids)


def test_generator_is_drained_even_when_refused(collection):
    items = iter(["m1", 5, "m2"])
    with pytest.raises(TypeError):
        collection.engine.delete_items(i for i in items)
    assert list(items) == []


def test_bytes_ids_are_stored_byte_for_byte(base):
    engine = qv.VectorEngine(base, dim=DIM)
    vecs = rows(3)
    ingest(engine, "build", [b"caf\xc3\xa9", bytearray(b"plain"), "é"], vecs)
    assert engine.search(vecs[0], k=1) == ["café"]
    assert engine.delete_items([b"\xc3\xa9"]) == (1, None)  # the UTF-8 bytes of "é"


def test_ids_that_are_not_utf8(base):
    engine = qv.VectorEngine(base, dim=DIM)
    vecs = rows(2)
    ingest(engine, "build", [b"\xff\xfe", b"ok"], vecs)
    with pytest.raises(UnicodeDecodeError):
        engine.search(vecs[0], k=1)
    assert engine.search(vecs[1], k=1) == ["ok"]
    with pytest.raises(UnicodeDecodeError):
        engine.delete_items([b"\xff"], True)  # the not-found list is decoded too


def test_ids_refused_by_the_string_kind(collection):
    collection.engine.init("insert")
    for bad in (5, None, ["a"], "\udc80"):
        with pytest.raises(TypeError):
            collection.engine.ingest(bad, collection.vecs[0])


def test_method_parameters_by_keyword(collection):
    collection.engine.init(mode="insert")
    collection.engine.ingest(external_id="k0", vec=rows(1, seed=3)[0])
    collection.engine.finalize(optimize=False, M=0, ef_construction=0, ef_search=0, seed=0)
    assert collection.engine.search(q=rows(1, seed=3)[0], k=1, efs=10) == ["k0"]
    assert collection.engine.delete_items(external_ids=["k0"], return_not_found=True) == (1, [])
    collection.engine.rebuild_compact(M=16, ef_construction=16, ef_search=64, seed=0)
    rows(2).tofile("a.f32")
    collection.engine.build_from_file(vectors_path="a.f32", external_ids=["a", "b"],
                                      build_params=qv.HNSWParams())
    assert collection.engine.search(rows(2)[1], k=1) == ["b"]


def test_docstrings(collection):
    docs = {name: getattr(qv.VectorEngine, name).__doc__.strip().split("\n")[-1] for name in
            ["init", "ingest", "finalize", "build_from_file", "delete_items", "rebuild_compact", "search"]}
    assert docs == {
        "init": "Start incremental ingest. mode in ['build', 'insert', 'upsert']",
        "ingest": "Append one vector to the current ingest file",
        "finalize": "Finalize ingest and build/insert/upsert depending on init(mode).",
        "build_from_file": "Build from a vector file path.",
        "delete_items": "Delete items by id.",
        "rebuild_compact": "Rebuild the index and clean up segments.",
        "search": "Search, and return external IDs",
    }

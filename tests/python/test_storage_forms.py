"""Storage forms (float32, float16, int8) and metrics (l2, cosine, ip) through Collection: every
search path against brute force, with distances that are the float32 kernel's bit for bit (the
compact forms walk codes and re-rank on the float32 rows), through main and delta, deletes,
filters, batches and compaction; the form recorded in quorvane.json and checked on reopen; the
bytes per row stats() reports; a segment of another metric refused by the engine."""

import json

import numpy as np
import pytest

import quorvane

import _quorvane as qv

DIM = 24
FORMS = [(metric, storage) for metric in ("l2", "cosine", "ip")
         for storage in ("float32", "float16", "int8")]


def rows(n, seed):
    """Clustered rows, each scaled by its own factor: norms vary, which the inner product sees."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(8, DIM)).astype(np.float32) * 3
    x = centres[rng.integers(0, 8, n)] + rng.normal(size=(n, DIM)).astype(np.float32)
    return (x * rng.uniform(0.2, 5.0, size=(n, 1))).astype(np.float32)


def unit(x):
    """Rows scaled to unit length as the engine scales them: the norm summed in double, each
    component divided by it in double and rounded once."""
    x64 = np.asarray(x, dtype=np.float64)
    norm = np.sqrt(np.sum(x64 * x64, axis=-1, keepdims=True))
    return (x64 / norm).astype(np.float32)


def kernel(metric, q, row):
    """The float32 kernel's distance, as the engine computes it (cosine: on unit rows, halved)."""
    if metric == "ip":
        return np.float32(1.0) - np.float32(qv.dot(q, row))
    if metric == "cosine":
        return np.float32(qv.l2_sqr(unit(q), unit(row))) * np.float32(0.5)
    return np.float32(qv.l2_sqr(q, row))


def brute(metric, q, X, allowed):
    """The indices in `allowed` by exact distance, nearest first."""
    d = [kernel(metric, q, X[i]) for i in allowed]
    return [allowed[j] for j in np.argsort(d, kind="stable")]


@pytest.mark.parametrize("metric, storage", FORMS)
def test_every_search_path_is_exact_after_rerank(tmp_path, metric, storage):
    X = rows(1200, seed=1)
    ids = [f"r{i}" for i in range(len(X))]
    col = quorvane.Collection(tmp_path / "c", DIM, metric, storage=storage, M=12,
                              ef_construction=100)
    col.add(ids[:900], X[:900])
    col.add(ids[900:], X[900:])  # the delta, with a quantiser of its own
    col.delete(ids[:30])
    alive = list(range(30, len(X)))
    Q = rows(30, seed=2)
    allowed = alive[::3]
    chosen = col.filter([ids[i] for i in allowed])
    k = 10

    def check(found, query, pool):
        hits = 0
        for i, (name, dist) in enumerate(zip(*found)):
            row = X[int(name[1:])]
            # Bit for bit the float32 kernel's distance, whatever the form of the stored rows.
            assert np.float32(dist).tobytes() == kernel(metric, query, row).tobytes(), (name, i)
        truth = brute(metric, query, X, pool)[:k]
        hits = len({int(n[1:]) for n in found[0]} & set(truth))
        return hits

    for phase in ("main and delta", "compacted"):
        batch = col.search(Q, k, ef=300, n_jobs=2)
        filtered = col.search(Q, k, ef=300, filter=chosen)
        got = sum(check((batch.ids[j], batch.distances[j]), Q[j], alive) for j in range(len(Q)))
        got_f = sum(check((filtered.ids[j], filtered.distances[j]), Q[j], allowed)
                    for j in range(len(Q)))
        assert got >= 0.97 * k * len(Q), (phase, got)
        assert got_f >= 0.97 * k * len(Q), (phase, got_f)
        one = col.search(Q[4], k, ef=300)
        np.testing.assert_array_equal(one.ids, batch.ids[4])
        np.testing.assert_array_equal(one.distances, batch.distances[4])
        col.compact()
    # The rows come back as given (cosine: as the unit rows it stores), whatever the form.
    want = unit(X[[40, 1100]]) if metric == "cosine" else X[[40, 1100]]
    np.testing.assert_array_equal(col.get(["r40", "r1100"]), want)
    col.close()


@pytest.mark.parametrize("storage, hot_at_most", [("float32", None), ("float16", 0.75),
                                                  ("int8", 0.55)])
def test_stats_report_hot_and_rerank_bytes_per_row(tmp_path, storage, hot_at_most):
    dim = 128
    X = np.random.default_rng(3).normal(size=(2000, dim)).astype(np.float32)
    ids = [str(i) for i in range(len(X))]
    stats = {}
    for form in dict.fromkeys(("float32", storage)):
        with quorvane.Collection(tmp_path / form, dim, storage=form) as col:
            assert col.stats()["hot_bytes_per_row"] == col.stats()["rerank_bytes_per_row"] == 0
            col.add(ids, X)
            stats[form] = col.stats()
    s = stats[storage]
    assert s["rerank_bytes_per_row"] == (0 if storage == "float32" else 4 * dim)
    assert s["hot_bytes_per_row"] + s["rerank_bytes_per_row"] == pytest.approx(s["bytes"] / len(X))
    if hot_at_most is not None:
        assert s["hot_bytes_per_row"] <= hot_at_most * stats["float32"]["hot_bytes_per_row"]


def test_storage_is_recorded_and_checked_on_reopen(tmp_path):
    path = tmp_path / "c"
    with quorvane.Collection(path, 4, "ip", storage="int8") as col:
        assert (col.metric, col.storage) == ("ip", "int8")
    record = json.loads((path / "quorvane.json").read_text())
    assert (record["metric"], record["storage"]) == ("ip", "int8")
    with quorvane.Collection(path) as col:  # taken from the record
        assert (col.metric, col.storage) == ("ip", "int8")
    with pytest.raises(ValueError, match="storage='float16' was given, but the collection at"):
        quorvane.Collection(path, storage="float16")
    with pytest.raises(ValueError, match="metric='l2' was given"):
        quorvane.Collection(path, metric="l2")
    # A record written before storage forms existed holds float32 rows.
    older = tmp_path / "older"
    quorvane.Collection(older, 4).close()
    record = json.loads((older / "quorvane.json").read_text())
    del record["storage"]
    (older / "quorvane.json").write_text(json.dumps(record))
    with quorvane.Collection(older) as col:
        assert col.storage == "float32"
    with pytest.raises(ValueError, match="storage='int8' was given"):
        quorvane.Collection(older, storage="int8")


@pytest.mark.parametrize("storage, error, message", [
    ("int4", ValueError, r"storage must be one of \('float32', 'float16', 'int8'\), not 'int4'"),
    (8, TypeError, "storage must be a str, not int"),
])
def test_unknown_storage_is_refused_before_anything_is_written(tmp_path, storage, error, message):
    with pytest.raises(error, match=message):
        quorvane.Collection(tmp_path / "c", 4, storage=storage)
    assert not (tmp_path / "c").exists()


def test_engine_refuses_a_segment_of_another_metric(tmp_path):
    base = str(tmp_path / "v")
    engine = qv.VectorEngine(base, dim=4, metric="ip", storage="float16")
    engine.init("build")
    engine.ingest_batch(["a", "b"], np.eye(2, 4, dtype=np.float32))
    engine.finalize()
    assert (engine.metric, engine.storage) == ("ip", "float16")
    with pytest.raises(RuntimeError, match=r"segment metric mismatch: .*v\.main weighs by ip, "
                                           r"this engine by l2"):
        qv.VectorEngine(base, dim=4)
    # Another form of the same metric reads it (each segment records its own form).
    reader = qv.VectorEngine(base, dim=4, metric="ip", storage="int8")
    assert reader.search(np.array([1, 0, 0, 0], dtype=np.float32), k=1) == ["a"]
    with pytest.raises(ValueError, match="metric must be one of 'l2', 'ip', not 'cosine'"):
        qv.VectorEngine(base, dim=4, metric="cosine")

"""Collection.search and the engine's batch search against exact ground truth: both segments,
deleted rows, cosine, filters (exact at 1% of the rows or fewer), threads, result shapes."""

import threading

import numpy as np
import pytest

import _quorvane as qv
import quorvane
from conftest import names, rows

DIM = 8


@pytest.fixture
def data(workdir):
    """A collection of 520 rows in both segments (500 built, 20 merged into the delta), less
    the deleted rows "d3" and "d510"; returns (collection, ids, rows) of the alive rows."""
    vecs = rows(520, DIM, seed=3)
    ids = names("d", 520)
    col = quorvane.Collection(workdir / "col", dim=DIM)
    col.add(ids[:500], vecs[:500])
    col.add(ids[500:], vecs[500:])
    assert col.stats()["delta"]["alive"] == 20
    col.delete(["d3", "d510"])
    keep = [i for i, name in enumerate(ids) if name not in ("d3", "d510")]
    yield col, [ids[i] for i in keep], vecs[keep]
    col.close()


def exact(vecs, ids, queries, k):
    """Ground truth: the ids and distances of brute_knn_batch, padded like search results."""
    index, distances = qv.brute_knn_batch(vecs, queries, k)
    out_ids = np.full((len(queries), k), None, dtype=object)
    out_distances = np.full((len(queries), k), np.inf, dtype=np.float32)
    out_ids[:, : index.shape[1]] = np.asarray(ids, dtype=object)[index]
    out_distances[:, : index.shape[1]] = distances
    return out_ids, out_distances


def unit(vecs):
    wide = vecs.astype(np.float64)
    return (wide / np.sqrt((wide * wide).sum(axis=1))[:, None]).astype(np.float32)


@pytest.mark.parametrize("k", [1, 10, 600])  # 600: more than the alive rows, padded
def test_wide_beam_is_exact_in_both_segments(data, k):
    col, ids, vecs = data
    queries = rows(30, DIM, seed=4)
    res = col.search(queries, k=k, ef=1000)
    want_ids, want_distances = exact(vecs, ids, queries, k)
    assert res.ids.shape == res.distances.shape == (30, k)
    assert res.ids.dtype == object and res.distances.dtype == np.float32
    np.testing.assert_array_equal(res.ids, want_ids)
    np.testing.assert_array_equal(res.distances, want_distances)


def test_one_query_gives_one_row(data):
    col, ids, vecs = data
    batch = col.search(vecs[:4], k=5)
    for i in range(4):
        one = col.search(vecs[i], k=5)
        assert one.ids.shape == one.distances.shape == (5,)
        np.testing.assert_array_equal(one.ids, batch.ids[i])
        np.testing.assert_array_equal(one.distances, batch.distances[i])
    assert one.ids[0] == ids[3] and one.distances[0] == 0


@pytest.mark.parametrize("n_jobs", [1, 2, -1])
def test_batch_equals_one_query_search(workdir, n_jobs):
    """Each query of a batch, on any number of threads, gets what the one-query search returns
    (a narrow beam, so the answers are approximate and any difference in the walk shows)."""
    vecs = rows(3000, DIM, seed=5)
    engine = qv.VectorEngine(str(workdir / "e"), dim=DIM, M=6, ef_construction=20)
    engine.init("build")
    engine.ingest_batch(names("r", 3000), vecs)
    engine.finalize()
    extra = rows(200, DIM, seed=6)
    engine.init("insert")
    engine.ingest_batch(names("x", 200), extra)
    engine.finalize()
    engine.delete_items(names("r", 300, start=100))
    row_of = dict(zip(names("r", 3000) + names("x", 200), np.concatenate([vecs, extra])))
    queries = rows(200, DIM, seed=7)
    for k, efs in [(10, 10), (5, 40), (1, 1)]:
        ids, distances = engine.search_batch(queries, k=k, efs=efs, n_jobs=n_jobs)
        for q in range(len(queries)):
            one = engine.search(queries[q], k=k, efs=efs)
            assert ids[q].tolist() == one + [None] * (k - len(one))
            assert distances[q, : len(one)].tolist() == [
                qv.l2_sqr(queries[q], row_of[i]) for i in one
            ]
            # A 1-D query is answered with the batch's row, as arrays of shape (k,).
            one_ids, one_distances = engine.search_batch(queries[q], k=k, efs=efs, n_jobs=n_jobs)
            assert one_ids.shape == one_distances.shape == (k,)
            assert one_ids.tolist() == ids[q].tolist()
            assert one_distances.tobytes() == distances[q].tobytes()


@pytest.fixture(scope="module")
def thinned(tmp_path_factory):
    """Collections of 3,000 rows (2,900 built, 100 in the delta) with half and with 90% of the
    rows deleted at random; returns {fraction: (collection, ids, rows) of the alive rows}."""
    vecs = rows(3000, DIM, seed=21)
    ids = names("t", 3000)
    made = {}
    for fraction in (0.5, 0.9):
        col = quorvane.Collection(tmp_path_factory.mktemp("thinned") / "col", dim=DIM)
        col.add(ids[:2900], vecs[:2900])
        col.add(ids[2900:], vecs[2900:])
        gone = np.random.default_rng(22).random(3000) < fraction
        col.delete([i for i, g in zip(ids, gone) if g])
        made[fraction] = (col, [i for i, g in zip(ids, gone) if not g], vecs[~gone])
    yield made
    for col, _, _ in made.values():
        col.close()


@pytest.mark.parametrize("fraction", [0.5, 0.9])
@pytest.mark.parametrize("k, ef", [(1, 1), (10, 1), (10, 10), (1, 64), (10, 64)])
def test_every_answer_holds_k_rows_however_many_are_deleted(thinned, fraction, k, ef):
    """Deleted rows are walked through, never held: a narrow beam over a mostly deleted graph
    still finds k alive rows, distinct, nearest first, with the kernel's distances, in the
    batch and in the one-query search."""
    col, ids, vecs = thinned[fraction]
    assert len(col) == len(ids) >= k
    queries = rows(100, DIM, seed=23)
    batch = col.search(queries, k=k, ef=ef)
    assert (batch.ids != None).all()  # noqa: E711 - elementwise
    row_of = dict(zip(ids, vecs))
    for q, (found, distances) in enumerate(zip(batch.ids, batch.distances)):
        assert len(set(found)) == k and set(found) <= row_of.keys()
        assert distances.tolist() == [qv.l2_sqr(queries[q], row_of[i]) for i in found]
        assert (np.diff(distances) >= 0).all()
        one = col.search(queries[q], k=k, ef=ef)
        np.testing.assert_array_equal(one.ids, found)


def test_cosine_distances_are_one_minus_cos(workdir):
    vecs = rows(300, DIM, seed=8) - 0.5
    ids = names("c", 300)
    queries = rows(20, DIM, seed=9) - 0.5
    with quorvane.Collection(workdir / "cos", metric="cosine") as col:
        col.add(ids, vecs * 7)  # the scale plays no part
        res = col.search(queries * 0.1, k=10, ef=400)
        want_ids, want_squared = exact(unit(vecs * 7), ids, unit(queries * 0.1), 10)
        np.testing.assert_array_equal(res.ids, want_ids)
        np.testing.assert_array_equal(res.distances, want_squared / 2)
        nearest = unit(vecs)[np.vectorize(ids.index)(want_ids)]
        cosines = (unit(queries)[:, None, :] * nearest).sum(axis=2)
        np.testing.assert_allclose(res.distances, 1 - cosines, atol=1e-6)
        np.testing.assert_array_equal(col.get(ids[:3]), unit(vecs[:3] * 7))


@pytest.mark.parametrize("where", ["add", "search"])
def test_cosine_refuses_zero_vectors(workdir, where):
    with quorvane.Collection(workdir / "cos", dim=DIM, metric="cosine") as col:
        col.add(["a"], np.ones((1, DIM)))
        zero = np.zeros((2, DIM))
        zero[0, 0] = 1
        with pytest.raises(ValueError, match=r"row 1 .*zero vector"):
            col.add(["b", "c"], zero) if where == "add" else col.search(zero)
        assert len(col) == 1


@pytest.mark.parametrize("prepared", [False, True], ids=["id list", "Filter"])
@pytest.mark.parametrize(
    "n, allowed_every, exact_required",
    [(5000, 1000, True),   # 0.1%: fewer than k allowed rows
     (5000, 100, True),    # 1% of the rows: the exact filtered answer
     (5000, 10, True),     # 10%: few enough that the exact scan is cheaper than the walk
     (5000, 2, False),     # half: the graph walk, through the other rows
     (5000, 1, False)],
)
def test_filter_returns_allowed_rows_only(workdir, n, allowed_every, exact_required, prepared):
    vecs = rows(n, DIM, seed=10)
    ids = names("f", n)
    queries = rows(40, DIM, seed=11)
    with quorvane.Collection(workdir / "flt", dim=DIM) as col:
        col.add(ids[:-20], vecs[:-20])
        col.add(ids[-20:], vecs[-20:])  # some allowed rows live in the delta
        allowed = ids[::allowed_every]
        col.delete(allowed[1:3])
        alive = [i for i in range(0, n, allowed_every) if ids[i] not in allowed[1:3]]
        given = set(allowed) | {"not-an-id"}
        res = col.search(queries, k=10, filter=col.filter(given) if prepared else given)
        want_ids, want_distances = exact(vecs[alive], [ids[i] for i in alive], queries, 10)
        found = (res.ids != None).sum(axis=1)  # noqa: E711 - elementwise
        assert (found == min(10, len(alive))).all()
        assert set(res.ids[res.ids != None]) <= set(allowed) - set(allowed[1:3])  # noqa: E711
        if exact_required:
            np.testing.assert_array_equal(res.ids, want_ids)
            np.testing.assert_array_equal(res.distances, want_distances)
        else:
            recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(res.ids, want_ids)])
            assert recall >= 0.9
            every_ids, every_distances = exact(vecs[alive], [ids[i] for i in alive], queries,
                                               len(alive))
            for q in range(len(queries)):  # each row found comes with its own distance
                distance_of = dict(zip(every_ids[q], every_distances[q]))
                assert res.distances[q].tolist() == [distance_of[i] for i in res.ids[q]]


def test_filter_checks(data):
    col, ids, vecs = data
    with pytest.raises(TypeError, match="filter must be a collection of str, not a single str"):
        col.search(vecs[0], filter="d1")
    res = col.search(vecs[:2], k=3, filter=[])
    assert (res.ids == None).all() and np.isinf(res.distances).all()  # noqa: E711


def half_of(ids, seed):
    """A seeded random half of `ids`, in both segments."""
    return sorted(np.random.default_rng(seed).choice(ids, len(ids) // 2, replace=False).tolist())


@pytest.mark.parametrize("ef", [8, 64])  # a walk through the excluded rows; the exact scan
def test_a_prepared_filter_answers_as_its_id_list(data, ef):
    """One query, a batch on two threads, and Python threads sharing one Filter: every answer is
    the one the same ids given as a list have."""
    col, ids, vecs = data
    allowed = half_of(ids, seed=30)
    flt = col.filter(allowed)
    queries = rows(32, DIM, seed=31)
    want = col.search(queries, k=10, ef=ef, filter=allowed)
    assert set(want.ids.ravel()) <= set(allowed)
    one = col.search(queries[5], k=10, ef=ef, filter=flt)
    np.testing.assert_array_equal(one.ids, want.ids[5])
    np.testing.assert_array_equal(one.distances, want.distances[5])
    batch = col.search(queries, k=10, ef=ef, filter=flt, n_jobs=2)
    np.testing.assert_array_equal(batch.ids, want.ids)
    np.testing.assert_array_equal(batch.distances, want.distances)

    answers = {}
    start = threading.Barrier(4)

    def search(t):
        start.wait()
        answers[t] = [col.search(queries[q], k=10, ef=ef, filter=flt) for q in range(t, 32, 4)]

    threads = [threading.Thread(target=search, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for t, per_thread in answers.items():
        for q, res in zip(range(t, 32, 4), per_thread):
            np.testing.assert_array_equal(res.ids, want.ids[q])
            np.testing.assert_array_equal(res.distances, want.distances[q])


def test_a_prepared_filter_follows_writes(data):
    """A Filter made before rows are added, deleted and compacted answers after each write as
    the exact search among its ids' alive rows does (the beam covers every row)."""
    col, ids, vecs = data
    later = names("later", 5)
    allowed = half_of(ids, seed=32) + later
    flt = col.filter(allowed)
    queries = rows(20, DIM, seed=33)
    rows_of = dict(zip(ids, vecs))

    def check(stage):
        alive = [i for i in allowed if i in rows_of]
        res = col.search(queries, k=10, ef=1000, filter=flt)
        want_ids, want_distances = exact(np.array([rows_of[i] for i in alive]), alive, queries,
                                         10)
        np.testing.assert_array_equal(res.ids, want_ids, err_msg=stage)
        np.testing.assert_array_equal(res.distances, want_distances, err_msg=stage)
        return res

    check("made")
    near = queries[:5] + np.float32(1e-3)  # the nearest rows to five of the queries
    col.add(later, near)
    rows_of.update(zip(later, near))
    assert set(later) <= set(check("added").ids.ravel())
    gone = [allowed[0], allowed[-7], later[1]]
    col.delete(gone)
    for name in gone:
        del rows_of[name]
    assert not set(gone) & set(check("deleted").ids.ravel())
    col.compact()
    assert col.stats()["delta"]["alive"] == 0
    check("compacted")
    col.upsert([later[0]], -near[:1])
    rows_of[later[0]] = -near[0]
    check("upserted")


def test_a_filter_serves_the_collection_that_made_it(workdir, data):
    col, ids, vecs = data
    flt = col.filter(ids[:10])
    with quorvane.Collection(workdir / "other", dim=DIM) as other:
        other.add(ids[:10], vecs[:10])
        with pytest.raises(ValueError, match="this filter was made by the collection at .*col"):
            other.search(vecs[0], k=3, filter=flt)
    with quorvane.Collection(workdir / "col") as same:  # another handle of the same directory
        assert set(same.search(vecs[:4], k=3, filter=flt).ids.ravel()) <= set(ids[:10])
    with pytest.raises(TypeError, match="filter: ids must be a collection of str, not a single"):
        col.filter("d1")
    assert isinstance(flt, quorvane.Filter)


def test_ef_none_is_the_collections_ef_search(workdir):
    vecs = rows(2000, DIM, seed=12)
    queries = rows(100, DIM, seed=13)
    with quorvane.Collection(workdir / "ef", dim=DIM, ef_search=1, M=4, ef_construction=8) as col:
        col.add(names("e", 2000), vecs)
        engine = qv.VectorEngine(str(workdir / "ef" / "vectors"))
        by_default = col.search(queries, k=3).ids.tolist()
        assert by_default == [engine.search(q, k=3, efs=1) for q in queries]
        assert by_default != [engine.search(q, k=3, efs=64) for q in queries]


@pytest.mark.parametrize("filtered", [False, True], ids=["all rows", "one shared Filter"])
def test_concurrent_searches_equal_single_thread_answers(data, filtered):
    """Threads search one collection while another thread adds rows far from the queries, so
    the searching engine moves to new files under them; every answer stays the exact one. The
    threads may share one Filter, which then has the new files' ids looked up meanwhile (the
    far rows are among its ids)."""
    col, ids, vecs = data
    queries = rows(64, DIM, seed=14)
    among = list(range(len(ids)))
    flt = None
    if filtered:
        among = sorted(np.random.default_rng(34).choice(len(ids), len(ids) // 2, False))
        far = [name for batch in range(3) for name in names(f"far{batch}-", 10)]
        flt = col.filter([ids[i] for i in among] + far)
    expected = col.search(queries, k=7, ef=1000, filter=flt)
    want = exact(vecs[among], [ids[i] for i in among], queries, 7)[0]
    np.testing.assert_array_equal(expected.ids, want)
    answers = [None] * 6
    start = threading.Barrier(len(answers) + 1)

    def search(t):
        start.wait()
        answers[t] = [col.search(queries, k=7, ef=1000, n_jobs=2, filter=flt) for _ in range(5)]

    def add_far_rows():
        start.wait()
        for batch in range(3):
            col.add(names(f"far{batch}-", 10), rows(10, DIM, seed=20 + batch) + 100)

    threads = [threading.Thread(target=search, args=(t,)) for t in range(len(answers))]
    threads.append(threading.Thread(target=add_far_rows))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(col) == len(ids) + 30
    for per_thread in answers:
        for res in per_thread:
            np.testing.assert_array_equal(res.ids, expected.ids)
            np.testing.assert_array_equal(res.distances, expected.distances)


@pytest.mark.parametrize(
    "queries, k, error, match",
    [(np.zeros((2, 3)), 5, ValueError, "queries have 3 columns; dim is 8"),
     (np.zeros((1, 2, DIM)), 5, ValueError, "shape"),
     (np.full(DIM, np.nan), 5, ValueError, "row 0 holds NaN, an infinity or a value beyond"),
     (np.full(DIM, 1e17), 5, ValueError, r"row 0 holds .* beyond ±1e\+16"),
     (np.array([np.zeros(DIM), np.full(DIM, -1e39)]), 5, ValueError, "search: row 1 holds NaN"),
     (np.zeros(DIM), 0, ValueError, "k must be a positive int"),
     (np.zeros(DIM), "3", TypeError, "k must be an int, not str"),
     (np.zeros(DIM), 5.0, TypeError, "k must be an int, not float")],
)
def test_search_argument_errors(data, queries, k, error, match):
    with pytest.raises(error, match=match):
        data[0].search(queries, k=k)


@pytest.mark.parametrize(
    "given, match",
    [({"k": 2**31}, "k must be at most 2147483647, not 2147483648"),
     ({"ef": 2**31}, "ef must be at most 2147483647, not 2147483648"),
     ({"k": 2, "ef": 2**32 + 1}, "ef must be at most 2147483647")],
)
def test_k_and_ef_must_fit_the_engine(data, given, match):
    with pytest.raises(ValueError, match=match):
        data[0].search(np.zeros(DIM), **given)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_a_query_beyond_the_rows_bound_is_refused(workdir, metric):
    """Queries are held to the rows' bound of ±1e16 (far enough beyond it every distance is
    +inf and the ids are arbitrary); a query at the bound is answered."""
    with quorvane.Collection(workdir / metric, dim=DIM, metric=metric) as col:
        col.add(["near", "far"], np.array([[1e15] * DIM, [-1e15] * DIM]))
        assert col.search(np.full(DIM, 1e16), k=1).ids.tolist() == ["near"]
        for query in (np.full(DIM, 2e16), np.full(DIM, -1e17)):
            with pytest.raises(ValueError, match=r"search: row 0 holds .* beyond ±1e\+16"):
                col.search(query, k=1)


def test_new_collection_answers_nothing(workdir):
    with quorvane.Collection(workdir / "new") as col:
        res = col.search(np.zeros(4), k=2)
        assert res.ids.tolist() == [None, None] and np.isinf(res.distances).all()
        assert len(col) == 0 and "x" not in col


def reference_unit(vecs):
    """Unit rows as the engine makes them: the norm summed in double in index order, each
    component divided by it in double and rounded once."""
    wide = np.asarray(vecs, dtype=np.float64)
    return (wide / np.sqrt(np.cumsum(wide * wide, axis=1)[:, -1:])).astype(np.float32)


def test_cosine_rows_are_scaled_without_overflow_or_underflow(workdir):
    # Squares of 1e16 overflow float32 and squares of 1e-30 vanish in it: neither may show.
    vecs = (rows(4, DIM, seed=3) - 0.5).astype(np.float32)
    scales = np.array([1e16, 1e-30, 3.0, 1.0], dtype=np.float64)
    vecs = (vecs * scales[:, None]).astype(np.float32)
    vecs[3] = 0
    vecs[3, 5] = 1.5e-45  # the smallest subnormal alone
    with quorvane.Collection(workdir / "cos", metric="cosine") as col:
        col.add(names("s", 4), vecs)
        stored = col.get(names("s", 4))
        np.testing.assert_array_equal(stored, reference_unit(vecs))
        assert stored[3, 5] == 1
        for i in range(4):
            assert col.search(vecs[i], k=1).ids[0] == f"s{i}"


def test_a_cosine_add_takes_no_wide_copy_of_its_rows(workdir):
    # The rows are scaled as they are written: peak memory of the call is what an l2 add takes.
    import tracemalloc

    vecs = (rows(4000, 256, seed=4) - 0.5).astype(np.float32)  # wide rows: they dominate
    peaks = {}
    for metric in ("l2", "cosine"):
        with quorvane.Collection(workdir / metric, dim=256, metric=metric, M=4) as col:
            tracemalloc.start()
            col.add(names("p", len(vecs)), vecs)
            peaks[metric] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    assert peaks["cosine"] <= 1.2 * peaks["l2"], peaks

"""Metadata with every row and searches filtered by it: every where-clause checked against a
Python evaluation of the same rows (tests/reliability/where_reference.py), the shapes of get(),
the checks of metadata and clauses, prepared clauses across writes (of this handle, another one
and another process), and the tie between the vectors and the metadata when a write stops
half-way (a pending write with each kind of witness) or SQLite fails."""

import os
import sqlite3
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvane
from conftest import names, rows

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reliability"))
import where_reference  # noqa: E402

DIM = 4


def allowed(col, clause, **search_args):
    """The ids a search limited by `clause` returns, with k and ef past every row: the exact
    set of alive rows the clause selects."""
    n = max(len(col), 1)
    found = col.search(np.ones(DIM, dtype=np.float32), k=n, ef=n, where=clause, **search_args)
    return {i for i in found.ids if i is not None}


def expected(docs, clause):
    return {i for i, doc in docs.items() if where_reference.holds(doc, clause)}


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.data_too_large])
@given(docs=where_reference.documents(), clauses=st.lists(where_reference.clauses(), min_size=1,
                                                           max_size=8))
def test_every_clause_selects_the_rows_python_evaluates_it_to(tmp_path_factory, docs, clauses):
    path = tmp_path_factory.mktemp("c")
    with quorvane.Collection(path, dim=DIM) as col:
        ids = names("r", len(docs))
        col.add(ids, rows(len(docs), DIM, seed=1), metadata=docs)
        by_id = dict(zip(ids, docs))
        for clause in clauses:
            want = expected(by_id, clause)
            assert allowed(col, clause) == want, clause
            assert allowed(col, col.where(clause)) == want, clause  # prepared
            # with an id filter: both must hold
            half = ids[::2]
            assert allowed(col, clause, filter=half) == want & set(half), clause


def test_clauses_follow_upserts_deletes_and_replace_all(tmp_path):
    docs = {f"r{i}": {"cat": i % 3, "tags": ["even"] if i % 2 == 0 else []} for i in range(30)}
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(list(docs), rows(30, DIM), metadata=list(docs.values()))
        prepared = col.where({"cat": 1})
        assert allowed(col, prepared) == expected(docs, {"cat": 1})
        col.upsert(["r0", "r1", "new"], rows(3, DIM, seed=5),
                   metadata=[{"cat": 1}, None, {"cat": 1, "tags": ["even"]}])
        docs.update(r0={"cat": 1}, r1=None, new={"cat": 1, "tags": ["even"]})
        assert allowed(col, prepared) == expected(docs, {"cat": 1})
        col.delete(["r4", "new"])
        del docs["r4"], docs["new"]
        for clause in ({"cat": 1}, {"tags": {"$contains": "even"}}, {"cat": {"$ne": 5}}):
            assert allowed(col, clause) == expected(docs, clause)
        # an upsert without metadata drops the row's metadata
        col.upsert(["r7"], rows(1, DIM, seed=9))
        docs["r7"] = None
        assert allowed(col, prepared) == expected(docs, {"cat": 1})
        col.replace_all(["a", "b"], rows(2, DIM, seed=6), metadata=[{"cat": 1}, None])
        assert allowed(col, prepared) == {"a"}
        assert col.get(["a", "b"], include=["metadata"]).metadata == [{"cat": 1}, None]
        # an add without metadata after metadata was stored: the new rows have none
        col.add(["c"], rows(1, DIM, seed=7))
        assert col.get(["c"], include=["metadata"]).metadata == [None]


# --- prepared clauses across writes ------------------------------------------------------------

POOL = names("p", 10)


def _draw_write(data, docs):
    """(op, ids, metadata or None) valid on the rows `docs` holds."""
    alive, absent = sorted(docs), [i for i in POOL if i not in docs]
    op = data.draw(st.sampled_from(["upsert", "replace_all"] + ["add"] * bool(absent)
                                   + ["delete"] * bool(alive)), label="op")
    pool = absent if op == "add" else alive if op == "delete" else POOL
    ids = data.draw(st.lists(st.sampled_from(pool), min_size=1, max_size=4, unique=True),
                    label="ids")
    if op == "delete":
        return op, ids, None
    docs_given = st.lists(where_reference.document, min_size=len(ids), max_size=len(ids))
    return op, ids, data.draw(st.none() | docs_given, label="metadata")


def _apply(docs, op, ids, metadata):
    if op == "replace_all":
        docs.clear()
    for n, i in enumerate(ids):
        if op == "delete":
            del docs[i]
        else:
            docs[i] = metadata[n] if metadata else None


# (entries the change log keeps, changed ids past which a reader selects again): the defaults,
# a log so short that readers fall behind it, and a bound so low that they select again.
LOGS = [(None, None), (2, 1_000), (50_000, 2)]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.data_too_large])
@given(data=st.data(), clauses=st.lists(where_reference.clauses(), min_size=1, max_size=4),
       log=st.sampled_from(LOGS))
def test_prepared_clauses_stay_exact_across_writes(tmp_path_factory, data, clauses, log):
    """Clauses prepared once and searched after some of the writes, of their own handle or of
    another (whose writes the log tells), select exactly the rows Python's evaluation
    selects."""
    from quorvane import _metadata
    path = tmp_path_factory.mktemp("c")
    docs = {}
    with pytest.MonkeyPatch.context() as patch, quorvane.Collection(path, dim=DIM) as col, \
            quorvane.Collection(path) as other:
        if log[0] is not None:
            patch.setattr(_metadata, "_KEPT_CHANGES", log[0])
            patch.setattr(_metadata, "_MOST_TOUCHED", log[1])
        prepared = [col.where(clause) for clause in clauses]
        for step in range(data.draw(st.integers(1, 10), label="writes")):
            op, ids, metadata = _draw_write(data, docs)
            writer = data.draw(st.sampled_from([col, other]), label="writer")
            if op == "delete":
                writer.delete(ids)
            else:
                getattr(writer, op)(ids, rows(len(ids), DIM, seed=step), metadata=metadata)
            _apply(docs, op, ids, metadata)
            if data.draw(st.booleans(), label="search now"):
                for clause, f in zip(clauses, prepared):
                    assert allowed(col, f) == expected(docs, clause), (step, clause)
        for clause, f in zip(clauses, prepared):
            assert allowed(col, f) == expected(docs, clause), clause


@pytest.mark.parametrize("k_before, k_after", [(0, 1), (1, 0)])  # the row comes in, goes out
def test_a_prepared_clause_follows_a_commit_that_writes_no_segment(tmp_path, monkeypatch,
                                                                   k_before, k_after):
    """An upsert that keeps the row's vector and changes its metadata: a reader between its
    vectors and its commit sees the state before (the vectors look the same) in the segments the
    write made, and once the commit lands, which makes no new segment file, the clause's set of
    those segments must take the row in (or out)."""
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col, \
            quorvane.Collection(tmp_path / "c") as reader:
        vectors = rows(3, DIM)
        col.add(["a", "b", "c"], vectors, metadata=[{"k": k_before}, {"k": 0}, {"k": 0}])
        prepared = reader.where({"k": 1})
        was = {"a"} if k_before == 1 else set()
        assert allowed(reader, prepared) == was
        commit = col._store.commit

        def commit_after_a_read():
            assert allowed(reader, prepared) == was
            commit()

        monkeypatch.setattr(col._store, "commit", commit_after_a_read)
        col.upsert(["a"], vectors[:1], metadata=[{"k": k_after}])
        assert allowed(reader, prepared) == ({"a"} if k_after == 1 else set())


def test_a_reader_the_change_log_left_behind_selects_again(tmp_path, monkeypatch):
    from quorvane import _metadata
    monkeypatch.setattr(_metadata, "_KEPT_CHANGES", 2)
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col, \
            quorvane.Collection(tmp_path / "c") as other:
        col.add(list("abcd"), rows(4, DIM), metadata=[{"k": 1}] * 4)
        prepared = col.where({"k": 1})
        assert allowed(col, prepared) == set("abcd")
        for n, i in enumerate("abcd"):  # the log drops the entries of the first two
            other.upsert([i], rows(1, DIM, seed=n), metadata=[{"k": 2}])
        assert allowed(col, prepared) == set()


WRITE_IN_A_CHILD = """
import json, sys
import numpy as np
import quorvane
path, op, ids, metadata = json.loads(sys.argv[1])
with quorvane.Collection(path) as col:
    if op == "delete":
        col.delete(ids)
    else:
        vectors = np.random.default_rng(len(ids)).random((len(ids), 4), dtype=np.float32)
        getattr(col, op)(ids, vectors, metadata=metadata)
"""


def test_prepared_clauses_follow_the_writes_of_another_process(tmp_path):
    """Each write made by a child process, then the clauses prepared here before any of them."""
    import json
    import subprocess
    writes = [
        ("add", ["c", "d"], [{"k": 1, "t": ["x"]}, {"k": 2}]),
        ("upsert", ["a", "c"], [{"k": 2}, None]),  # a selected row leaves, another comes
        ("upsert", ["b"], None),  # an upsert without metadata drops the row's
        ("delete", ["d"], None),
        ("add", ["d", "e"], None),  # new rows without metadata, one under a deleted row's id
        ("replace_all", ["a", "f"], [{"k": 1, "t": ["x"]}, {"k": 2, "t": ["y", "x"]}]),
        ("upsert", ["g"], [{"k": 1}]),
    ]
    clauses = [{"k": 1}, {"k": {"$ne": 1}}, {"t": {"$contains": "x"}},
               {"$or": [{"k": 2}, {"t": {"$contains": "y"}}]}]
    docs = {"a": {"k": 1}, "b": {"k": 1, "t": ["x"]}}
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(list(docs), rows(2, DIM), metadata=list(docs.values()))
        prepared = [col.where(clause) for clause in clauses]
        for clause, f in zip(clauses, prepared):
            assert allowed(col, f) == expected(docs, clause)
        for op, ids, metadata in writes:
            out = subprocess.run(
                [sys.executable, "-c", WRITE_IN_A_CHILD,
                 json.dumps([str(tmp_path / "c"), op, ids, metadata])],
                env=env, capture_output=True, text=True, timeout=120)
            assert out.returncode == 0, out.stderr
            _apply(docs, op, ids, metadata)
            for clause, f in zip(clauses, prepared):
                assert allowed(col, f) == expected(docs, clause), (op, ids, clause)


def test_get_returns_vectors_and_metadata_in_the_order_asked(tmp_path):
    vecs = rows(3, DIM)
    docs = [{"s": "x", "n": 2, "f": 0.5, "b": True, "tags": ("u", "v", "u")}, None, {}]
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(["a", "b", "c"], vecs, metadata=docs)
        got = col.get(["c", "a", "b"], include=["vectors", "metadata"])
        assert isinstance(got, quorvane.GetResult)
        assert np.array_equal(got.vectors, vecs[[2, 0, 1]])
        # a tuple of tags comes back as a list, repeated tags kept as given
        assert got.metadata == [{}, {"s": "x", "n": 2, "f": 0.5, "b": True,
                                     "tags": ["u", "v", "u"]}, None]
        assert type(got.metadata[1]["n"]) is int and type(got.metadata[1]["b"]) is bool
        assert col.get(["b"], include=["metadata"]).metadata == [None]
        assert isinstance(col.get(["a"], include=["vectors"]), np.ndarray)
        assert isinstance(col.get(["a"]), np.ndarray)
        with pytest.raises(KeyError, match="zz"):
            col.get(["a", "zz"], include=["metadata"])
        for include, error in (("metadata", TypeError), (["metadata", "ids"], ValueError)):
            with pytest.raises(error, match="include"):
                col.get(["a"], include=include)


def test_a_collection_without_metadata_has_none(tmp_path):
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        assert allowed(col, {"a": 1}) == set()
        col.add(["a"], rows(1, DIM))
        assert not os.path.exists(tmp_path / "c" / "metadata.sqlite")  # nothing to keep yet
        assert col.get(["a"], include=["metadata"]).metadata == [None]
        assert allowed(col, {"a": 1}) == set()
        col.delete(["a"])


@pytest.mark.parametrize("metadata, error, match", [
    ({"a": 1}, TypeError, "list of dicts"),
    ([{"a": 1}], ValueError, "1 items for 2 ids"),
    ([{"a": 1}, 5], TypeError, r"metadata\[1\] must be a dict"),
    ([{"a": None}, None], TypeError, r"metadata\[0\]\['a'\]: a value must be"),
    ([{"a": {"b": 1}}, None], TypeError, r"metadata\[0\]\['a'\]"),
    ([{"a": [1, 2]}, None], TypeError, r"metadata\[0\]\['a'\]"),
    ([None, {1: 2}], TypeError, "keys must be str"),
    ([None, {"$a": 2}], ValueError, r"'\$a' is empty or starts with"),
    ([None, {"": 2}], ValueError, "empty or starts with"),
    ([{"a": float("nan")}, None], ValueError, "NaN"),
    ([{"a": 2**63}, None], ValueError, "64 bits"),
    ([{"a": "\ud800"}, None], ValueError, "not valid Unicode"),
])
def test_bad_metadata_is_refused_before_anything_is_written(tmp_path, metadata, error, match):
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        with pytest.raises(error, match=match):
            col.add(["a", "b"], rows(2, DIM), metadata=metadata)
        assert len(col) == 0


@pytest.mark.parametrize("clause, match", [
    ([], r"where must be a dict"),
    ({}, r"where is empty"),
    ({"a": {"$foo": 1}}, r"where\['a'\]: unknown operator '\$foo'"),
    ({"$not": {"a": 1}}, r"where: unknown operator '\$not'"),
    ({"a": {}}, r"where\['a'\] is empty"),
    ({"a": None}, r"where\['a'\]: an operand must be"),
    ({"a": {"$gt": ["x"]}}, r"where\['a'\]\['\$gt'\]: \$gt takes a str, int, float or bool"),
    ({"a": {"$gt": {"b": 1}}}, r"where\['a'\]\['\$gt'\]: an operand must be"),
    ({"a": {"$in": 3}}, r"\$in takes a list"),
    ({"a": {"$nin": [1, "x"]}}, r"\$nin takes items of one kind"),
    ({"a": {"$in": [True, 1]}}, r"\$in takes items of one kind"),
    ({"a": {"$in": [["x"]]}}, r"where\['a'\]\['\$in'\]\[0\]: \$in takes str"),
    ({"a": {"$contains": 1}}, r"\$contains takes a str"),
    ({"a": float("nan")}, r"where\['a'\]: NaN"),
    ({"a": 2**64}, r"64 bits"),
    ({"$and": {"a": 1}}, r"where\['\$and'\] must be a non-empty list"),
    ({"$or": []}, r"where\['\$or'\] must be a non-empty list"),
    ({"$or": [{"a": 1}, 3]}, r"where\['\$or'\]\[1\] must be a dict"),
    ({"$and": [{"a": {"$eq": 1, "$lt": "x", "$bad": 0}}]}, r"\['\$and'\]\[0\]\['a'\]: unknown"),
    ({5: 1}, r"the key 5 is not a str"),
])
def test_malformed_clauses_are_value_errors_naming_the_part(tmp_path, clause, match):
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(["a"], rows(1, DIM), metadata=[{"a": 1}])
        with pytest.raises(ValueError, match=match):
            col.where(clause)
        with pytest.raises(ValueError, match=match):
            col.search(rows(1, DIM)[0], k=1, where=clause)


def test_where_filters_belong_to_their_collection(tmp_path):
    with quorvane.Collection(tmp_path / "a", dim=DIM) as a, \
            quorvane.Collection(tmp_path / "b", dim=DIM) as b:
        a.add(["x"], rows(1, DIM), metadata=[{"k": 1}])
        b.add(["x"], rows(1, DIM), metadata=[{"k": 1}])
        with pytest.raises(ValueError, match="made by the collection at"):
            b.search(rows(1, DIM)[0], k=1, where=a.where({"k": 1}))
        with pytest.raises(ValueError, match="pass a Filter of ids as filter="):
            a.search(rows(1, DIM)[0], k=1, where=a.filter(["x"]))
        # a prepared id Filter and a clause together
        assert allowed(a, {"k": 1}, filter=a.filter(["x"])) == {"x"}
        assert allowed(a, {"k": 1}, filter=a.filter(["y"])) == set()
        # another handle of the same directory may use it
        with quorvane.Collection(tmp_path / "a") as again:
            assert allowed(again, a.where({"k": 1})) == {"x"}


def test_filtered_search_returns_min_k_allowed_rows(tmp_path):
    n = 2000
    docs = {f"r{i}": {"c": i % 100} for i in range(n)}
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(list(docs), rows(n, DIM), metadata=list(docs.values()))
        for clause in ({"c": 7}, {"c": {"$lt": 10}}, {"c": {"$gte": 50}}):
            chosen = expected(docs, clause)
            found = col.search(rows(5, DIM, seed=2), k=30, where=col.where(clause))
            for line in found.ids:
                returned = [i for i in line if i is not None]
                assert len(set(returned)) == min(30, len(chosen)) and set(returned) <= chosen


# --- the tie of vectors and metadata when a write stops half-way ------------------------------

def _docs(col, ids):
    return col.get(ids, include=["metadata"]).metadata


class Stop(Exception):
    pass


def _stop(*_args, **_kwargs):
    raise Stop


@pytest.mark.parametrize("op, ids, same_vectors, landed", [
    ("add", ["n"], False, True),  # the witness: a new id
    ("upsert", ["a"], False, True),  # a changed vector
    ("upsert", ["a", "n"], True, True),  # a new id among rows whose vectors stay
    ("upsert", ["a"], True, False),  # no witness: the vectors look the same before and after
    ("replace_all", ["a"], True, True),  # an id the write removes
])
@pytest.mark.parametrize("metric", ["l2", "cosine"])  # cosine: the engine scales the rows
def test_a_write_stopped_half_way_shows_one_state(tmp_path, monkeypatch, op, ids, same_vectors,
                                                  landed, metric):
    """A write stopped after its pending metadata and before its vectors shows the state before
    to readers; one whose vectors landed before its commit shows the state after (but for a
    write that changes no vector: the state before, which its vectors equal); the next write
    settles it the same way and leaves nothing pending or orphaned."""
    vecs = {"a": rows(1, DIM, seed=1)[0], "b": rows(1, DIM, seed=2)[0]}
    before = {i: (vecs[i], {"v": f"{i}0"}) for i in vecs}
    new = {i: (vecs[i] if same_vectors and i in vecs else rows(1, DIM, seed=10 + k)[0],
               {"v": f"{i}1"}) for k, i in enumerate(ids)}
    after = new if op == "replace_all" else {**before, **new}
    with quorvane.Collection(tmp_path / "c", dim=DIM, metric=metric) as col, \
            quorvane.Collection(tmp_path / "c") as reader:
        col.add(list(vecs), np.stack(list(vecs.values())), metadata=[{"v": "a0"}, {"v": "b0"}])

        def write():
            getattr(col, op)(ids, np.stack([new[i][0] for i in ids]),
                             metadata=[new[i][1] for i in ids])

        def shows(state):
            assert sorted(reader.ids()) == sorted(state)
            got = reader.get(sorted(state), include=["metadata"])
            assert got.metadata == [state[i][1] for i in sorted(state)]
            given = np.stack([state[i][0] for i in sorted(state)])
            if metric == "cosine":
                given = given / np.linalg.norm(given, axis=1, keepdims=True)
            assert np.allclose(got.vectors, given, rtol=1e-6, atol=0)
            for clause in clauses:  # as given, and prepared before the write
                want = {i for i in state if where_reference.holds(state[i][1], clause)}
                assert allowed(reader, clause) == want
                assert allowed(reader, prepared[str(clause)]) == want

        clauses = [{"v": {"$ne": ""}}, {"v": {"$in": ["a1", "n1"]}}]
        prepared = {str(clause): reader.where(clause) for clause in clauses}
        shows(before)
        monkeypatch.setattr(col, "_ingest", _stop)  # stopped before the vectors
        with pytest.raises(Stop):
            write()
        shows(before)
        monkeypatch.undo()
        col.compact()  # drops the pending write
        shows(before)
        monkeypatch.setattr(col._store, "commit", lambda: None)  # stopped before the commit
        write()
        monkeypatch.undo()
        shows(after if landed else before)
        col.compact()  # the next write settles it
        shows(after if landed else before)
        db = sqlite3.connect(tmp_path / "c" / "metadata.sqlite")
        assert db.execute("SELECT count(*) FROM meta_write").fetchone() == (0,)
        assert db.execute("SELECT count(*) FROM meta_rows WHERE pending = 1").fetchone() == (0,)
        stored = [i for (i,) in db.execute("SELECT id FROM meta_rows")]
        assert sorted(stored) == sorted(reader.ids())  # one version per alive row, no orphan
        db.close()


def test_a_delete_killed_after_its_flags_leaves_no_metadata_behind(tmp_path):
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(["a", "b"], rows(2, DIM), metadata=[{"k": 1}, {"k": 1}])
        with col._writing() as engine:
            col._store.begin_delete(["a"])
            engine.delete_items(["a"])  # and the writer stops here
        assert allowed(col, {"k": 1}) == {"b"}
        col.add(["a"], rows(1, DIM, seed=3))  # the id comes back without metadata
        assert _docs(col, ["a", "b"]) == [None, {"k": 1}]
        assert allowed(col, {"k": 1}) == {"b"}


# --- SQLite's own failures --------------------------------------------------------------------

def _deny(statement):
    """An authorizer refusing every statement that writes to meta_rows with `statement`."""
    codes = {"INSERT": sqlite3.SQLITE_INSERT, "UPDATE": sqlite3.SQLITE_UPDATE,
             "DELETE": sqlite3.SQLITE_DELETE}

    def authorize(action, table, *_):
        if action == codes[statement] and table == "meta_rows":
            return sqlite3.SQLITE_DENY
        return sqlite3.SQLITE_OK

    return authorize


@pytest.mark.parametrize("fails, state", [("INSERT", "before"), ("UPDATE", "after")])
def test_a_write_whose_metadata_fails_leaves_one_state(tmp_path, fails, state):
    """SQLite refusing the pending versions (before any vector is written) leaves the state
    before; refusing the commit (after the vectors) leaves the state after, which the next write
    commits. Either way the write raises, as an OSError naming the database."""
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(["a"], rows(1, DIM), metadata=[{"k": 0}])
        col._store._writing().set_authorizer(_deny(fails))
        new_row = rows(1, DIM, seed=4)
        with pytest.raises(OSError, match="metadata store") as raised:
            col.upsert(["a", "b"], np.concatenate([new_row, new_row]),
                       metadata=[{"k": 1}, {"k": 1}])
        assert raised.value.filename.endswith("metadata.sqlite")
        col._store._writing().set_authorizer(None)
        with quorvane.Collection(tmp_path / "c") as reader:
            if state == "before":
                assert sorted(reader.ids()) == ["a"] and allowed(reader, {"k": 0}) == {"a"}
                assert _docs(reader, ["a"]) == [{"k": 0}]
            else:
                assert sorted(reader.ids()) == ["a", "b"]
                assert allowed(reader, {"k": 1}) == {"a", "b"}
                assert np.array_equal(reader.get(["a"]), new_row)
            col.compact()  # settles
            assert allowed(reader, {"k": 1}) == ({"a", "b"} if state == "after" else set())


class FailingStatement:
    """The writer's connection with its n-th statement failing as on a full disk, before it runs
    or (`ran`) once it has run, as a failed sync of a commit that reached the file would."""

    def __init__(self, conn, n, ran):
        self.conn, self.n, self.ran, self.calls = conn, n, ran, 0

    @property
    def in_transaction(self):
        return self.conn.in_transaction

    def _statement(self, method, *args):
        self.calls += 1
        if self.calls == self.n and not self.ran:
            raise self._full()
        result = getattr(self.conn, method)(*args)
        if self.calls == self.n:
            raise self._full()
        return result

    def execute(self, *args):
        return self._statement("execute", *args)

    def executemany(self, *args):
        return self._statement("executemany", *args)

    @staticmethod
    def _full():
        error = sqlite3.OperationalError("database or disk is full")
        error.sqlite_errorcode = sqlite3.SQLITE_FULL
        return error


def _state(col):
    """{id: (vector bytes, metadata)} of the alive rows."""
    ids = sorted(col.ids())
    got = col.get(ids, include=["metadata"])
    return {i: (v.tobytes(), doc) for i, v, doc in zip(ids, got.vectors, got.metadata)}


BASE = {"a": {"k": 0}, "b": {"k": 1}, "c": None}
FAULTED_WRITES = {  # op: (ids, metadata)
    "add": (["n", "m"], [{"k": 2}, None]),
    "upsert": (["a", "n"], [None, {"k": 3}]),
    "replace_all": (["a", "z"], [{"k": 4}, {"k": 5}]),
    "delete": (["b"], None),
}


@pytest.mark.parametrize("ran", [False, True], ids=["fails", "fails-after-running"])
@pytest.mark.parametrize("op", list(FAULTED_WRITES))
def test_every_statement_of_a_write_failing_leaves_one_state(tmp_path, op, ran):
    """Each SQLite statement of a write, in turn, fails as on a full disk: the write raises an
    OSError (ENOSPC) and leaves the state before or after it, vectors and metadata alike, which
    prepared and fresh where-clauses see; the next write settles it and leaves that state."""
    ids, metadata = FAULTED_WRITES[op]
    clause = {"k": {"$gte": 0}}
    n = 0
    while True:
        n += 1
        with quorvane.Collection(tmp_path / str(n), dim=DIM) as col:
            col.add(list(BASE), rows(3, DIM), metadata=list(BASE.values()))
            prepared = col.where(clause)
            before = _state(col)
            assert allowed(col, prepared) == {"a", "b"}
            conn = col._store._writing()
            col._store._writer = failing = FailingStatement(conn, n, ran)
            try:
                if op == "delete":
                    col.delete(ids)
                else:
                    getattr(col, op)(ids, rows(len(ids), DIM, seed=n), metadata=metadata)
            except OSError as error:
                assert error.errno == __import__("errno").ENOSPC, error
                raised = True
            else:
                raised = False
            finally:
                col._store._writer = conn
            if failing.calls < n:  # the write made fewer statements: every one has failed
                assert not raised
                break
            after = _state(col)
            with quorvane.Collection(tmp_path / "clean", dim=DIM) as clean:
                clean.add(list(BASE), rows(3, DIM), metadata=list(BASE.values()))
                if op == "delete":
                    clean.delete(ids)
                else:
                    getattr(clean, op)(ids, rows(len(ids), DIM, seed=n), metadata=metadata)
                want_after = _state(clean)
                clean._store.close()
            __import__("shutil").rmtree(tmp_path / "clean")
            assert after in (before, want_after), (n, raised)
            assert raised or after == want_after, n
            selected = {i for i, (_, doc) in after.items() if doc is not None}
            assert allowed(col, prepared) == selected == allowed(col, clause), n
            col.compact()  # the next write settles what the failed one left
            assert _state(col) == after and allowed(col, prepared) == selected, n
            assert col._store.problems(col._writer) == [], n
    assert n > 5  # the sweep went through the write's statements


def test_a_full_database_is_enospc_and_writes_nothing(tmp_path):
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col:
        col.add(["a"], rows(1, DIM), metadata=[{"k": 0}])
        db = col._store._writing()
        pages = db.execute("PRAGMA page_count").fetchone()[0]
        db.execute(f"PRAGMA max_page_count = {pages}")
        with pytest.raises(OSError) as raised:
            col.add(names("x", 500), rows(500, DIM), metadata=[{"s": "y" * 100}] * 500)
        assert raised.value.errno == __import__("errno").ENOSPC
        assert sorted(col.ids()) == ["a"] and _docs(col, ["a"]) == [{"k": 0}]


# --- readers without write access --------------------------------------------------------------

READ_AS_ANOTHER_USER = """
import os, sys
import numpy as np
import quorvane
os.setgid(65534)
os.setuid(65534)
col = quorvane.Collection(sys.argv[1])
got = col.get(["a", "b"], include=["metadata"])
assert got.metadata == [{"k": 1, "tags": ["t"]}, None], got.metadata
found = col.search(got.vectors[0], k=2, where={"tags": {"$contains": "t"}})
assert found.ids.tolist() == ["a", None], found
try:
    col.upsert(["a"], got.vectors[:1], metadata=[None])
except PermissionError:
    pass
else:
    raise AssertionError("a write without write access succeeded")
print(sorted(os.listdir(sys.argv[1])))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another user needs root")
@pytest.mark.parametrize("writer_open", [False, True])
def test_another_user_reads_metadata_without_write_access(writer_open):
    """With the writer gone (no write-ahead log left: the database is opened immutable) and with
    a writer still holding it open (read-only, beside the writer's files)."""
    import shutil
    import subprocess
    import tempfile
    parent = tempfile.mkdtemp()  # pytest's own directories are closed to other users
    try:
        os.chmod(parent, 0o755)
        path = os.path.join(parent, "col")
        col = quorvane.Collection(path, dim=DIM)
        col.add(["a", "b"], rows(2, DIM), metadata=[{"k": 1, "tags": ["t"]}, None])
        if not writer_open:
            col.close()
        before = {name: os.stat(os.path.join(path, name)).st_mtime_ns for name in os.listdir(path)}
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        out = subprocess.run([sys.executable, "-c", READ_AS_ANOTHER_USER, path], env=env,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert ("metadata.sqlite-wal" in out.stdout) == writer_open
        after = {name: os.stat(os.path.join(path, name)).st_mtime_ns for name in os.listdir(path)}
        assert after == before
        col.close()
    finally:
        shutil.rmtree(parent)


def test_a_read_only_mount_serves_metadata(tmp_path):
    import subprocess
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mnt)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {out.stderr.strip()}")
    try:
        with quorvane.Collection(mnt / "c", dim=DIM) as col:
            col.add(["a", "b"], rows(2, DIM), metadata=[{"k": 1}, {"k": 2}])
        subprocess.run(["mount", "-o", "remount,ro", str(mnt)], check=True)
        with quorvane.Collection(mnt / "c") as col:
            assert col.get(["b"], include=["metadata"]).metadata == [{"k": 2}]
            assert allowed(col, {"k": {"$gt": 1}}) == {"b"}
            with pytest.raises(OSError):
                col.upsert(["a"], rows(1, DIM), metadata=[None])
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_the_witness_knows_the_rows_as_the_engine_stores_them(tmp_path):
    """A write is told landed by comparing rows as stored: under cosine the engine scales them,
    and the metadata store's copy of that scaling must give the same bytes."""
    from quorvane._metadata import _as_stored
    given = np.random.default_rng(3).standard_normal((500, 37)).astype(np.float32) * 1e3
    given[7] = 0
    given[7, 3] = 1e-30
    with quorvane.Collection(tmp_path / "c", dim=37, metric="cosine") as col:
        col.add(names("r", 500), given)
        assert col.get(names("r", 500)).tobytes() == _as_stored(given, True).tobytes()


def test_threads_read_one_state_while_another_writes(tmp_path):
    """Readers on threads of the writing handle (sharing its store) and of another handle see each
    row's vector with the metadata written with it: row i of write g is [g, i, 0, 0] with
    {"g": g}, and a search limited to {"g": G} from [G, 0, 0, 0] finds rows at distance i²."""
    import threading
    ids = names("r", 20)

    def batch(g):
        return np.array([[g, i, 0, 0] for i in range(20)], dtype=np.float32), [{"g": g}] * 20

    problems = []
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col, \
            quorvane.Collection(tmp_path / "c") as other:
        col.add(ids, *batch(0)[:1], metadata=batch(0)[1])
        done = threading.Event()

        def read(handle, prepared):
            while not done.is_set():
                got = handle.get(ids, include=["metadata"])
                problems.extend(i for i, row, doc in zip(ids, got.vectors, got.metadata)
                                if doc["g"] != row[0])
                g = got.metadata[0]["g"]
                if prepared is None:
                    found = handle.search(np.array([g, 0, 0, 0], np.float32), k=20, ef=20,
                                          where={"g": g})
                    problems.extend((g, i, d) for i, d in zip(found.ids, found.distances)
                                    if i is not None and d != int(i[1:]) ** 2)
                else:  # rows of even writes only, all of one write: at g² + i², g even
                    found = handle.search(np.zeros(DIM, np.float32), k=20, ef=20,
                                          where=prepared)
                    squares = {float(d) - int(i[1:]) ** 2 for i, d in zip(found.ids,
                                                                            found.distances)
                               if i is not None}
                    if len(squares) > 1 or any(round(s ** 0.5) % 2 for s in squares):
                        problems.append(("prepared", sorted(squares)))

        readers = [threading.Thread(target=read, args=(h, None)) for h in (col, other)]
        evens = col.where({"g": {"$in": list(range(0, 15, 2))}})
        readers += [threading.Thread(target=read, args=(h, evens)) for h in (col, other)]
        for r in readers:
            r.start()
        for g in range(1, 15):
            col.upsert(ids, batch(g)[0], metadata=batch(g)[1])
        done.set()
        for r in readers:
            r.join()
    assert problems == [], problems[:10]


def test_a_read_an_interrupt_left_open_does_not_pin_the_reader(tmp_path):
    # An interrupt landing inside a prepared clause's read leaves the reading connection in a
    # transaction, which would keep it in that state for ever; the next read ends it.
    with quorvane.Collection(tmp_path / "c", dim=DIM) as col, \
            quorvane.Collection(tmp_path / "c") as other:
        col.add(["a"], rows(1, DIM), metadata=[{"k": 1}])
        prepared = col.where({"k": 1})
        assert allowed(col, prepared) == {"a"}
        conn = col._store._reading()
        conn.execute("BEGIN")
        conn.execute("SELECT count(*) FROM meta_rows").fetchone()
        other.add(["b"], rows(1, DIM, seed=1), metadata=[{"k": 1}])
        assert allowed(col, prepared) == {"a", "b"}


def test_a_transaction_an_interrupt_left_open_does_not_stop_the_next_write(workdir):
    # An interrupt landing just after BEGIN returned leaves the writer's connection in a
    # transaction; the next write rolls it back and goes on.
    col = quorvane.Collection(workdir / "c", dim=4)
    col.add(["a"], np.ones((1, 4), np.float32), metadata=[{"k": 1}])
    conn = col._store._writing()
    conn.execute("BEGIN IMMEDIATE")
    col.add(["b"], np.full((1, 4), 2, np.float32), metadata=[{"k": 2}])
    assert col.get(["a", "b"], include=["metadata"]).metadata == [{"k": 1}, {"k": 2}]

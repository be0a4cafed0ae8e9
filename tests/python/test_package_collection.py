"""Collection: opening and reopening a directory, the writes (add, upsert, replace_all, delete,
compact, optimize), rows by id, counts, argument errors, threads, and the engine's batch ingest."""

import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import _quorvane as qv
import quorvane
from conftest import file_ids, header, names, rows

DIM = 8


@pytest.fixture
def col(workdir):
    """100 rows "a0".."a99" (rows(100, seed=1)), M=8 and ef_construction=40."""
    collection = quorvane.Collection(workdir / "col", dim=DIM, M=8, ef_construction=40)
    collection.add(names("a", 100), rows(100, DIM, seed=1))
    yield collection
    collection.close()


def nearest_ids(col, vecs):
    return col.search(vecs, k=1, ef=200).ids[:, 0].tolist()


def test_reopen_takes_everything_from_the_directory(workdir):
    path = workdir / "sub" / "dir"  # created with its parents
    vecs = rows(50, DIM, seed=2)
    with quorvane.Collection(path, metric="cosine", M=6, ef_construction=30, seed=9) as col:
        assert col.dim is None
        col.add(names("r", 50), vecs)
        before = col.search(vecs[:5], k=4)
    with quorvane.Collection(str(path)) as col:
        assert (col.dim, col.metric, len(col)) == (DIM, "cosine", 50)
        after = col.search(vecs[:5], k=4)
        np.testing.assert_array_equal(after.ids, before.ids)
        np.testing.assert_array_equal(after.distances, before.distances)
        col.compact()
    assert header(path / "vectors.main")["M"] == 6


@pytest.mark.parametrize(
    "given, match",
    [({"metric": "l2"}, "metric='l2' was given, but .* has metric='cosine'"),
     ({"dim": 4}, "dim=4 was given, but .* has dim=8"),
     ({"M": 16}, "M=16 was given, but .* has M=6"),
     ({"metric": "dot"}, "metric must be one of"),
     ({"dim": 0}, "dim must be a positive int")],
)
def test_reopen_with_other_values_is_an_error(workdir, given, match):
    quorvane.Collection(workdir / "c", dim=DIM, metric="cosine", M=6).close()
    with pytest.raises(ValueError, match=match):
        quorvane.Collection(workdir / "c", **given)


def test_the_first_add_sets_dim_for_every_handle(workdir):
    first = quorvane.Collection(workdir / "c")
    second = quorvane.Collection(workdir / "c")
    first.add(["x"], np.ones((1, 5)))
    assert second.get(["x"]).shape == (1, 5) and second.dim == 5
    with pytest.raises(ValueError, match="rows have 3 columns; dim is 5"):
        second.add(["y"], np.ones((1, 3)))
    first.close()
    second.close()


def test_add_refuses_ids_present_and_repeated(col):
    vecs = rows(3, DIM, seed=3)
    with pytest.raises(ValueError, match=r"add: 2 of these ids .* \('a5', 'a7'\); use upsert"):
        col.add(["a5", "new", "a7"], vecs)
    with pytest.raises(ValueError, match="add: id 'z' is given twice"):
        col.add(["z", "y", "z"], vecs)
    assert len(col) == 100 and "new" not in col


def test_upsert_replace_all_delete(col):
    old = rows(100, DIM, seed=1)
    new = rows(3, DIM, seed=4)
    col.upsert(["a1", "b1", "a2"], new)
    assert len(col) == 101
    np.testing.assert_array_equal(col.get(["a1", "b1", "a2", "a3"]), [*new, old[3]])
    assert nearest_ids(col, new) == ["a1", "b1", "a2"]

    col.delete(["a3", "b1"])
    assert len(col) == 99 and "a3" not in col and "b1" not in col and "a4" in col
    assert "a3" not in col.search(old[3], k=99, ef=200).ids
    with pytest.raises(KeyError, match="'nope'"):
        col.delete(["a4", "nope"])
    assert "a4" in col  # nothing deleted

    col.replace_all(["c0", "c1"], new[:2])
    assert len(col) == 2 and "a4" not in col
    assert col.search(new[0], k=5).ids.tolist() == ["c0", "c1", None, None, None]


def test_get_names_the_first_missing_id(col):
    with pytest.raises(KeyError, match="'zz'"):
        col.get(["a1", "zz", "yy"])
    assert col.get([]).shape == (0, DIM)


def test_stats_count_rows_per_segment(col, workdir):
    col.add(names("n", 5), rows(5, DIM, seed=5))  # 5 <= 10% of 100: into the delta
    col.delete(["a0", "a1", "n0"])
    stats = col.stats()
    assert {k: stats["main"][k] for k in ("alive", "deleted")} == {"alive": 98, "deleted": 2}
    assert {k: stats["delta"][k] for k in ("alive", "deleted")} == {"alive": 4, "deleted": 1}
    assert (stats["alive"], stats["deleted"], len(col)) == (102, 3, 102)
    for segment in ("main", "delta"):
        assert stats[segment]["bytes"] == os.path.getsize(workdir / "col" / f"vectors.{segment}")


@pytest.mark.parametrize("operation", ["compact", "optimize"])
def test_rebuilds_use_the_collections_parameters(col, workdir, operation):
    """The rebuilt main file equals, byte for byte, a build of the alive rows (main's, then
    the delta's) with the collection's M, ef_construction, ef_search and seed."""
    extra = rows(9, DIM, seed=6)
    col.add(names("n", 9), extra)
    col.delete(names("a", 12))
    assert col.needs_compaction
    getattr(col, operation)()
    assert not col.needs_compaction and col.stats()["delta"]["alive"] == 0

    ids = names("a", 88, start=12) + names("n", 9)
    engine = qv.VectorEngine(str(workdir / "ref"), dim=DIM, M=8, ef_construction=40)
    engine.init("build")
    engine.ingest_batch(ids, np.concatenate([rows(100, DIM, seed=1)[12:], extra]))
    engine.finalize()
    assert file_ids(workdir / "col" / "vectors.main") == ids
    assert (workdir / "col" / "vectors.main").read_bytes() == (workdir / "ref.main").read_bytes()


@pytest.mark.parametrize(
    "call",
    [lambda c: c.add("a1", rows(1, DIM)),
     lambda c: c.upsert("a1", rows(1, DIM)),
     lambda c: c.replace_all("a1", rows(1, DIM)),
     lambda c: c.delete("a1"),
     lambda c: c.get("a1"),
     lambda c: c.delete(b"a1")],
)
def test_a_single_string_for_ids_is_a_type_error(col, call):
    with pytest.raises(TypeError, match=r"ids must be a collection of str, not a single \w+; write"):
        call(col)
    assert len(col) == 100


@pytest.mark.parametrize(
    "ids, vectors, error, match",
    [(["x", "y"], rows(3, DIM), ValueError, "2 ids for 3 rows"),
     (["x"], rows(1, DIM + 1), ValueError, "rows have 9 columns; dim is 8"),
     (["x"], rows(1, DIM)[0], ValueError, r"shape \(n, dim\)"),
     (["x", "y"], np.array([[0.0] * DIM, [0.0] * (DIM - 1) + [np.nan]]), ValueError,
      "row 1 \\(id 'y'\\) holds NaN"),
     (["x"], np.full((1, DIM), 1e17), ValueError, "row 0"),
     ([1], rows(1, DIM), TypeError, "item 0 is a int")],
)
def test_add_argument_errors(col, ids, vectors, error, match):
    with pytest.raises(error, match=match):
        col.add(ids, vectors)
    assert len(col) == 100


def test_closed_collection(workdir):
    with quorvane.Collection(workdir / "c", dim=DIM) as col:
        col.add(["x"], rows(1, DIM))
    for call in (len, lambda c: c.search(rows(1, DIM)), lambda c: c.add(["y"], rows(1, DIM))):
        with pytest.raises(ValueError, match="is closed"):
            call(col)
    col.close()  # again: nothing happens


def test_threads_write_one_at_a_time(col):
    """Adds from several threads all land; reads in between see whole batches only."""
    batches = [(names(f"t{t}-", 30), rows(30, DIM, seed=10 + t)) for t in range(4)]
    sizes = []

    def write(ids, vecs):
        col.add(ids, vecs)
        sizes.append(len(col))

    threads = [threading.Thread(target=write, args=batch) for batch in batches]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(col) == 220 and all((size - 100) % 30 == 0 for size in sizes)
    for ids, vecs in batches:
        np.testing.assert_array_equal(col.get(ids), vecs)


def test_progress_line_without_tqdm(workdir, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if not installed
    monkeypatch.setattr(quorvane.collection, "_PROGRESS_CHUNK", 10)
    with quorvane.Collection(workdir / "c", dim=DIM) as col:
        col.add(names("p", 25), rows(25, DIM), progress=True)
        assert len(col) == 25
    err = capsys.readouterr().err
    assert "quorvane add: 10/25 rows" in err and "quorvane add: 25/25 rows\n" in err
    assert err.endswith("quorvane add: build: 25/25 rows\n")


def test_version_and_path_kinds(workdir):
    assert quorvane.__version__ == importlib.metadata.version("quorvane")
    with pytest.raises(TypeError, match="path must be a str or os.PathLike, not bytes"):
        quorvane.Collection(b"c", dim=DIM)
    with quorvane.Collection(pathlib.PurePosixPath(workdir / "c"), dim=DIM) as col:
        assert col.path == str(workdir / "c")


def test_ingest_batch_writes_what_ingest_writes(workdir):
    """One batch call gives the same index file as one ingest call per row; a bad row anywhere
    in the batch leaves nothing of it behind."""
    vecs = rows(40, DIM, seed=20)
    bad = vecs[:3].copy()
    bad[2, 5] = np.inf
    files = []
    for name, per_row in (("batch", False), ("rows", True)):
        engine = qv.VectorEngine(str(workdir / name), dim=DIM)
        engine.init("build")
        if per_row:
            for external_id, vec in zip(names("v", 40), vecs):
                engine.ingest(external_id, vec)
        else:
            engine.ingest_batch(names("v", 20), vecs[:20])
            with pytest.raises(RuntimeError, match="^ingest: vector contains NaN/Inf at index 5$"):
                engine.ingest_batch(names("bad", 3), bad)
            with pytest.raises(RuntimeError, match="^ingest_batch: 2 ids for 3 rows$"):
                engine.ingest_batch(["p", "q"], bad)
            engine.ingest_batch(names("v", 20, start=20), vecs[20:])
        engine.finalize()
        files.append((workdir / f"{name}.main").read_bytes())
    assert files[0] == files[1]


def test_interrupt_while_writing_rows_changes_nothing(col, workdir, monkeypatch):
    def interrupt(self, rows):
        raise KeyboardInterrupt

    monkeypatch.setattr(quorvane.collection, "_PROGRESS_CHUNK", 10)
    monkeypatch.setattr(quorvane._progress.Progress, "update", interrupt)
    before = sorted(os.listdir(workdir / "col"))
    with pytest.raises(KeyboardInterrupt):
        col.upsert(names("a", 25), rows(25, DIM, seed=30), progress=True)
    assert sorted(os.listdir(workdir / "col")) == before  # no pending batch file left
    np.testing.assert_array_equal(col.get(["a0"]), rows(100, DIM, seed=1)[:1])
    monkeypatch.undo()
    col.add(["after"], rows(1, DIM, seed=31))
    assert len(col) == 101


def test_builds_on_several_threads_give_one_graph(workdir):
    """Any number of build threads above one gives the same file, as accurate as one thread's."""
    vecs = rows(1500, DIM, seed=40)
    files = {}
    for jobs in (1, 2, 3):
        with quorvane.Collection(workdir / f"j{jobs}", dim=DIM, M=8, ef_construction=40) as col:
            col.add(names("r", 1500), vecs, n_jobs=jobs)
            found = col.search(vecs[:200], k=10, ef=64).ids
        exact, _ = qv.brute_knn_batch(vecs, vecs[:200], 10)
        expected = np.array(names("r", 1500), dtype=object)[exact]
        recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(found, expected)])
        assert recall >= 0.97, (jobs, recall)
        files[jobs] = (workdir / f"j{jobs}" / "vectors.main").read_bytes()
    assert files[2] == files[3] != files[1]


def test_interrupt_during_the_build_changes_nothing(workdir, monkeypatch):
    """Ctrl-C while the graph is built (raised here from the build's first progress report)
    cancels the build: the rows and files are as if the call had never been made."""
    vecs = rows(2000, DIM, seed=41)
    col = quorvane.Collection(workdir / "col", dim=DIM, M=8, ef_construction=40)
    col.add(names("a", 2000), vecs)
    col.delete(names("a", 10))

    def interrupt(self, done, total):
        raise KeyboardInterrupt

    before = {name: (workdir / "col" / name).read_bytes() for name in os.listdir(workdir / "col")}
    monkeypatch.setattr(quorvane._progress.Progress, "report", interrupt)
    for write in (lambda: col.upsert(names("a", 1500), rows(1500, DIM, seed=42), progress=True),
                  lambda: col.compact(progress=True, n_jobs=2),
                  lambda: col.replace_all(["x"], rows(1, DIM), progress=True)):
        with pytest.raises(KeyboardInterrupt):
            write()
        after = {name: (workdir / "col" / name).read_bytes() for name in os.listdir(workdir / "col")}
        assert after == before
        np.testing.assert_array_equal(col.get(["a10"]), vecs[10:11])
    monkeypatch.undo()
    col.compact(progress=True, n_jobs=2)
    assert len(col) == 1990 and col.stats()["delta"]["alive"] == 0
    col.close()


ADDER = """
import os, sys, time
import numpy as np
import quorvane
path, name = sys.argv[1], sys.argv[2]
col = quorvane.Collection(path, dim={dim})
open(os.path.join(path, "ready-" + name), "w").close()
while not os.path.exists(os.path.join(path, "go")):
    time.sleep(0.001)
rng = np.random.default_rng(int(name))
col.add([f"p{{name}}-{{i}}" for i in range(40)], rng.random((40, {dim}), dtype=np.float32))
"""


def test_processes_adding_to_a_new_collection_lose_nothing(workdir):
    """Every process finds the collection empty at first; the lock file makes one of them build
    it and the others insert, instead of each building a collection of its own rows."""
    path = workdir / "shared"
    quorvane.Collection(path, dim=DIM).close()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = [subprocess.Popen([sys.executable, "-c", ADDER.format(dim=DIM), str(path), str(p)],
                              env=env) for p in range(4)]
    while len([f for f in os.listdir(path) if f.startswith("ready-")]) < len(procs):
        assert all(proc.poll() is None for proc in procs)
    (path / "go").touch()
    assert [proc.wait(timeout=120) for proc in procs] == [0] * len(procs)
    with quorvane.Collection(path) as col:
        assert len(col) == 160
        for p in range(4):
            expected = np.random.default_rng(p).random((40, DIM), dtype=np.float32)
            np.testing.assert_array_equal(col.get([f"p{p}-{i}" for i in range(40)]), expected)


def test_a_handle_given_nothing_adopts_the_record_made_meanwhile(workdir):
    """Handles opened before another one created the collection take its metric and build
    parameters, not only its dim: rows are stored and queries searched as cosine ones."""
    path = workdir / "c"
    writer, reader, deleter = (quorvane.Collection(path) for _ in range(3))
    creator = quorvane.Collection(path, dim=DIM, metric="cosine", M=6, ef_construction=30, seed=9)
    vecs = rows(50, DIM, seed=50) * 10  # far from unit length
    writer.add(names("r", 50), vecs)
    assert writer.metric == "cosine"
    np.testing.assert_allclose(np.linalg.norm(creator.get(names("r", 50)), axis=1), 1, rtol=1e-6)
    assert header(path / "vectors.main")["M"] == 6

    found = reader.search(vecs[:5], k=3, ef=100)
    assert reader.metric == "cosine" and found.ids[:, 0].tolist() == names("r", 5)
    expected = creator.search(vecs[:5] / 10, k=3, ef=100)
    np.testing.assert_array_equal(found.ids, expected.ids)
    np.testing.assert_allclose(found.distances, expected.distances, atol=1e-6)
    deleter.delete(["r0"])
    assert "r0" not in creator
    for col in (writer, reader, deleter, creator):
        col.close()


@pytest.mark.parametrize(
    "given, match",
    [({"metric": "l2"}, "metric='l2' was given, but .* has metric='cosine'"),
     ({"M": 8}, "M=8 was given, but .* has M=6"),
     ({"seed": 3}, "seed=3 was given, but .* has seed=0")],
)
def test_a_handle_given_values_refuses_a_record_made_meanwhile(workdir, given, match):
    path = workdir / "c"
    early = quorvane.Collection(path, **given)
    quorvane.Collection(path, dim=DIM, metric="cosine", M=6).close()
    for call in (lambda: early.add(["x"], rows(1, DIM)), lambda: early.search(rows(1, DIM)[0])):
        with pytest.raises(ValueError, match=match):
            call()
    assert not [name for name in os.listdir(path) if name.startswith("vectors")]
    early.close()


@pytest.mark.parametrize(
    "given, match",
    [({"ef_construction": 2**31}, "ef_construction must be at most 2147483647, not 2147483648"),
     ({"ef_search": 2**32 + 5}, "ef_search must be at most 2147483647"),
     ({"M": 32768}, "M must be at most 32767, not 32768"),
     ({"seed": 2**64}, r"seed must be an int from 0 to 2\*\*64 - 1, not 18446744073709551616"),
     ({"seed": -1}, r"seed must be an int from 0 to 2\*\*64 - 1, not -1"),
     ({"dim": 2**32}, "dim must be at most 4294967295")],
)
def test_parameters_out_of_range_are_refused_before_anything_is_recorded(workdir, given, match):
    for dim in (DIM, None):
        with pytest.raises(ValueError, match=match):
            quorvane.Collection(workdir / "c", **{"dim": dim, **given})
        assert not (workdir / "c").exists()


@pytest.mark.parametrize("given", [{"M": 16.0}, {"ef_construction": "200"}, {"seed": True},
                                   {"dim": 8.0}, {"metric": b"l2"}, {"ef_search": None, "M": 1.5}])
def test_settings_of_the_wrong_type_are_a_type_error(workdir, given):
    with pytest.raises(TypeError, match="must be an? (int|str), not"):
        quorvane.Collection(workdir / "c", **given)
    assert not (workdir / "c").exists()


def test_signatures_show_real_defaults():
    """None where the value comes from the directory; help() shows no placeholder objects."""
    import inspect

    for cls in (quorvane.Collection,):
        parameters = inspect.signature(cls).parameters
        assert {name: parameters[name].default for name in
                ("dim", "metric", "M", "ef_construction", "ef_search", "seed")} == dict.fromkeys(
            ("dim", "metric", "M", "ef_construction", "ef_search", "seed"))
    defaults = inspect.signature(quorvane.Collection.search).parameters
    assert (defaults["k"].default, defaults["ef"].default, defaults["n_jobs"].default) == (10, None, 1)


def test_the_largest_seed_is_kept(workdir):
    with quorvane.Collection(workdir / "c", seed=2**64 - 1) as col:
        col.add(names("s", 20), rows(20, DIM, seed=60))
    with quorvane.Collection(workdir / "c") as col:
        col.add(["t"], rows(1, DIM, seed=61))
        col.compact()
        assert len(col) == 21


@pytest.mark.parametrize("name, value", [("seed", 2**64), ("ef_construction", 2**31), ("M", 0)])
def test_a_record_out_of_range_is_refused_on_opening(workdir, name, value):
    """A quorvane.json written before these values were checked names the bad value at once,
    instead of every later write failing on it."""
    quorvane.Collection(workdir / "c", dim=DIM).close()
    record_path = workdir / "c" / "quorvane.json"
    record = json.loads(record_path.read_text())
    record_path.write_text(json.dumps({**record, name: value}))
    with pytest.raises(ValueError, match=f"quorvane.json': {name} must be"):
        quorvane.Collection(workdir / "c")


@pytest.mark.parametrize("operation", ["compact", "optimize"])
def test_compacting_with_every_row_deleted_leaves_no_deleted_row(col, workdir, operation):
    """The segments, holding deleted rows only, go; the collection stays, empty, with its dim
    and metric, and takes rows again."""
    other = quorvane.Collection(workdir / "col")
    col.add(names("n", 5), rows(5, DIM, seed=5))  # into the delta
    assert len(other) == 105 and not other.needs_compaction
    col.delete(names("a", 100) + names("n", 5))
    assert len(other) == 0 and col.needs_compaction and other.needs_compaction
    getattr(col, operation)()
    assert not col.needs_compaction and not other.needs_compaction
    assert col.stats()["deleted"] == other.stats()["deleted"] == 0
    assert not [name for name in os.listdir(workdir / "col") if name.startswith("vectors")]
    assert other.search(rows(1, DIM)[0], k=2).ids.tolist() == [None, None]
    other.close()
    with quorvane.Collection(workdir / "col") as again:
        assert (again.dim, again.metric, len(again)) == (DIM, "l2", 0)
        again.add(["b"], rows(1, DIM, seed=7))
        assert again.search(rows(1, DIM, seed=7)[0], k=1).ids.tolist() == ["b"]
    col.compact()  # the handle that compacted writes on
    assert len(col) == 1


READ_AS_ANOTHER_USER = """
import os, sys
import numpy as np
import quorvane
os.setgid(65534)
os.setuid(65534)
col = quorvane.Collection(sys.argv[1])
assert (col.dim, len(col), "a3" in col, col.needs_compaction) == ({dim}, 100, True, False)
assert col.search(col.get(["a3"])[0], k=1).ids.tolist() == ["a3"]
assert col.stats()["alive"] == 100
for write in (lambda: col.add(["new"], np.ones((1, {dim}))), lambda: col.delete(["a3"]),
              col.compact):
    try:
        write()
    except PermissionError:
        pass
    else:
        raise AssertionError("a write without write access succeeded")
col.close()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another user needs root")
def test_reading_needs_read_access_only(tmp_path):
    """A collection made by root (directory 0755, files 0644) is read by another user, whose
    writes are refused with PermissionError."""
    parent = tempfile.mkdtemp()  # pytest's own directories are closed to other users
    try:
        os.chmod(parent, 0o755)
        path = os.path.join(parent, "col")
        with quorvane.Collection(path, dim=DIM) as col:
            col.add(names("a", 100), rows(100, DIM, seed=1))
        before = {name: os.stat(os.path.join(path, name)) for name in os.listdir(path)}
        assert {oct(st.st_mode & 0o777) for st in before.values()} == {"0o644"}
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        out = subprocess.run([sys.executable, "-c", READ_AS_ANOTHER_USER.format(dim=DIM), path],
                             env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        after = {name: os.stat(os.path.join(path, name)) for name in os.listdir(path)}
        assert {n: st.st_mtime_ns for n, st in after.items()} == {
            n: st.st_mtime_ns for n, st in before.items()}
    finally:
        shutil.rmtree(parent)


EMPTY_UNDER_SHIM = """
import ctypes, os, sys
import quorvane
shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
col = quorvane.Collection(sys.argv[1])
shim.qv_arm(ctypes.c_long(int(sys.argv[2])))
col.compact()
print(shim.qv_calls())
"""


@pytest.mark.crash
def test_a_killed_emptying_leaves_an_empty_collection(workdir, shim):
    """compact() of a collection whose rows are all deleted, killed before each file-changing
    call: the collection reads as empty (or as before), and the next compact() leaves no segment
    file behind."""
    template = workdir / "template"
    with quorvane.Collection(template, dim=DIM, metric="cosine") as col:
        col.add(names("a", 30), rows(30, DIM, seed=1))
        col.add(names("n", 2), rows(2, DIM, seed=2))
        col.delete(names("a", 30) + names("n", 2))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "LD_PRELOAD": shim}

    def run(kill_at):
        path = workdir / f"trial{kill_at}"
        shutil.copytree(template, path)
        out = subprocess.run([sys.executable, "-c", EMPTY_UNDER_SHIM, str(path), str(kill_at)],
                             env=env, capture_output=True, text=True, timeout=120)
        return path, out

    _, counted = run(0)
    assert counted.returncode == 0, counted.stderr
    calls = int(counted.stdout.split()[-1])
    assert calls >= 4
    for kill_at in range(1, calls + 1):
        path, out = run(kill_at)
        assert out.returncode == -9, (kill_at, out.stderr)
        with quorvane.Collection(path) as col:
            assert (col.dim, col.metric, len(col)) == (DIM, "cosine", 0), kill_at
            assert col.search(rows(1, DIM)[0], k=2).ids.tolist() == [None, None]
            col.compact()
            assert col.stats()["deleted"] == 0 and not col.needs_compaction
        left = os.listdir(path)
        assert not [name for name in left if name.startswith("vectors")], (kill_at, left)
        shutil.rmtree(path)

"""ShardedCollection on a local Ray: routing, merged search against one collection and exact
neighbours, writes across shards, readers that die mid-batch, and Ray as an optional import."""

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorvane
import ray
from quorvane.distributed import ShardedCollection, merge_top_k, shard_of

# Pure Python over Ray; the sanitizer run covers the engine under it through the other modules, and
# Ray's own servers started under the sanitizer's preload can miss Ray's fixed 30 s start-up wait.
pytestmark = pytest.mark.ray

import _quorvane as qv

DIM = 16


def data(n, seed=0, dim=DIM):
    rng = np.random.default_rng(seed)
    return [f"doc-{seed}-{i}" for i in range(n)], rng.random((n, dim), dtype=np.float32)


@pytest.fixture
def sharded(local_ray, tmp_path):
    """Opens sharded collections under tmp_path and ends their readers after the test."""
    opened = []

    def make(name="sc", **kwargs):
        sc = ShardedCollection(tmp_path / name, **kwargs)
        opened.append(sc)
        return sc

    yield make
    for sc in opened:
        sc.close()


def shard_files(sc, shard):
    """(name, inode, mtime, size) of every file of one shard: what a write to it changes."""
    d = sc.shard_path(shard)
    return sorted((e.name, e.inode(), e.stat().st_mtime_ns, e.stat().st_size)
                  for e in os.scandir(d))


def exact(X, ids, Q, k):
    idx, dist = qv.brute_knn_batch(X, Q, k=k, n_jobs=2)
    return np.array(ids, dtype=object)[idx], dist


# Pinned: a change of routing would strand every row of an existing sharded collection.
@pytest.mark.parametrize("external_id, shards, shard", [
    ("doc-1", 4, 2), ("doc-2", 4, 1), ("", 4, 0), ("é-κ", 4, 1), ("doc-1", 1000, 614),
    ("doc-1", 1, 0),
])
def test_routing_is_a_stable_hash_of_the_utf8_id(external_id, shards, shard):
    assert shard_of(external_id, shards) == shard


# Ray missing; and Ray missing while the working directory holds a folder named ray (Ray's own
# scratch folder), which Python would import as an empty namespace package.
HIDE_RAY = {
    "not installed": "sys.modules['ray'] = None\n",
    "stray ray folder": (
        "import importlib.machinery, os\n"
        "os.mkdir('ray')\n"
        "class OnlyHere:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'ray':\n"
        "            return importlib.machinery.PathFinder.find_spec(name, [os.getcwd()])\n"
        "sys.meta_path.insert(0, OnlyHere())\n"
    ),
}


@pytest.mark.parametrize("case", HIDE_RAY)
def test_import_without_ray_names_the_extra(case, tmp_path):
    code = ("import sys\n" + HIDE_RAY[case] + "import quorvane\n"
            "try:\n    import quorvane.distributed\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "pip install 'quorvane[ray]'" in out.stdout


@pytest.mark.parametrize("shards, ef, metric, storage", [
    (1, 16, "l2", "float32"),     # one shard: Collection's own answer, approximate or not
    (3, 400, "l2", "float32"),    # ef beyond the rows: both exact
    (3, 400, "cosine", "float32"),
    (1, 16, "ip", "int8"),        # codes walked, float32 re-ranked, in every shard
    (3, 400, "l2", "float16"),
])
def test_merged_search_equals_one_collection(sharded, tmp_path, shards, ef, metric, storage):
    ids, X = data(400)
    Q = data(25, seed=1)[1]
    sc = sharded(shards=shards, dim=DIM, metric=metric, storage=storage)
    sc.add(ids, X)
    for shard in range(shards):
        with quorvane.Collection(sc.shard_path(shard)) as one_shard:
            assert one_shard.storage == storage
    if storage != "float32":
        assert sc.stats()["rerank_bytes_per_row"] == 4 * DIM
    with quorvane.Collection(tmp_path / "one", dim=DIM, metric=metric, storage=storage) as one:
        one.add(ids, X)
        want = one.search(Q, 10, ef=ef)
        want_single = one.search(Q[3], 10, ef=ef)
    got = sc.search(Q, 10, ef=ef, n_jobs=2)
    assert type(got) is type(want)
    np.testing.assert_array_equal(got.ids, want.ids)
    np.testing.assert_array_equal(got.distances, want.distances)
    single = sc.search(Q[3], 10, ef=ef)
    np.testing.assert_array_equal(single.ids, want_single.ids)
    np.testing.assert_array_equal(single.distances, want_single.distances)
    local = sharded(readers="local")  # the same root, read in this process
    for query, answer in ((Q, want), (Q[3], want_single)):
        got_local = local.search(query, 10, ef=ef, n_jobs=2)
        np.testing.assert_array_equal(got_local.ids, answer.ids)
        np.testing.assert_array_equal(got_local.distances, answer.distances)
    if metric == "l2" and ef >= len(ids):
        want_ids, want_dist = exact(X, ids, Q, 10)
        np.testing.assert_array_equal(got.ids, want_ids)
        np.testing.assert_array_equal(got.distances, want_dist)


def test_recall_of_shards_keeps_up_with_one_collection(sharded, tmp_path):
    ids, X = data(4000)
    Q = data(200, seed=2)[1]
    truth = exact(X, ids, Q, 10)[0]

    def recall(found):
        return np.mean([len(set(f) & set(t)) / 10 for f, t in zip(found, truth)])

    sc = sharded(shards=4, dim=DIM)
    sc.add(ids, X, n_jobs=2)
    with quorvane.Collection(tmp_path / "one", dim=DIM) as one:
        one.add(ids, X, n_jobs=2)
        single = recall(one.search(Q, 10, ef=20).ids)
    sharded_recall = recall(sc.search(Q, 10, ef=20).ids)
    # Each shard searches a smaller graph with the same ef, so shards may only do better.
    assert sharded_recall >= single - 0.01, (sharded_recall, single)


def test_every_answer_holds_k_rows_when_most_rows_are_deleted(sharded):
    """Each shard's answer holds min(k, its alive rows) however narrow the beam, so the merge
    holds min(k, alive rows) of the whole collection."""
    ids, X = data(3000, seed=5)
    Q = data(50, seed=6)[1]
    sc = sharded(shards=3, dim=DIM)
    sc.add(ids, X, n_jobs=2)
    gone = np.random.default_rng(7).random(len(ids)) < 0.9
    sc.delete([i for i, g in zip(ids, gone) if g])
    alive = {i for i, g in zip(ids, gone) if not g}
    assert len(sc) == len(alive)
    for k in (1, 10):
        res = sc.search(Q, k, ef=1, n_jobs=2)
        assert all(len(set(row)) == k and set(row) <= alive for row in res.ids)
        assert (np.diff(res.distances, axis=1) >= 0).all()


def test_local_readers_see_every_write_and_answer_as_the_actors_do(sharded):
    ids, X = data(300)
    sc = sharded(shards=3, dim=DIM)
    local = sharded(readers="local")
    assert len(local) == 0 and local.search(X[0], 3).ids.tolist() == [None] * 3
    sc.add(ids, X)  # Ray tasks write; the local readers, already open, must see it
    sc.delete(ids[:100])
    sc.upsert(ids[100:110], X[:10])
    Q = data(20, seed=3)[1]
    for read in (lambda c: len(c), lambda c: c.stats(),
                 lambda c: c.contains_many(ids[95:115]).tolist(),
                 lambda c: c.get(ids[100:120]).tolist(),
                 lambda c: c.search(Q, 7, ef=300).ids.tolist(),
                 lambda c: c.search(Q, 7, ef=300, filter=ids[::3]).distances.tolist()):
        assert read(local) == read(sc)
    with pytest.raises(KeyError, match=ids[0]):
        local.get([ids[0]])
    local.close()
    with pytest.raises(ValueError, match="closed"):
        len(local)
    with pytest.raises(ValueError, match="readers"):
        sharded(readers="remote")


def test_filter_routes_each_shard_its_allowed_ids(sharded):
    ids, X = data(300)
    sc = sharded(shards=3, dim=DIM)
    sc.add(ids, X)
    Q = data(5, seed=3)[1]
    allowed = ids[::37]  # 9 ids over all shards
    assert len({shard_of(i, 3) for i in allowed}) == 3
    res = sc.search(Q, 12, ef=300, filter=set(allowed))
    want_ids, want_dist = exact(X[::37], allowed, Q, 9)
    np.testing.assert_array_equal(res.ids[:, :9], want_ids)
    np.testing.assert_array_equal(res.distances[:, :9], want_dist)
    assert (res.ids[:, 9:] == None).all() and np.isinf(res.distances[:, 9:]).all()  # noqa: E711
    one_shard = [i for i in allowed if shard_of(i, 3) == 0]
    assert set(sc.search(Q[0], 10, filter=one_shard).ids[: len(one_shard)]) == set(one_shard)
    with pytest.raises(TypeError):
        sc.search(Q, 5, filter=ids[0])


def test_writes_touch_only_the_shards_of_their_ids(sharded):
    ids, X = data(200)
    sc = sharded(shards=4, dim=DIM, replicas=2)
    sc.add(ids, X)
    for s in range(4):  # each shard is an ordinary collection holding exactly its routed ids
        with quorvane.Collection(sc.shard_path(s)) as col:
            routed = [i for i in ids if shard_of(i, 4) == s]
            assert len(col) == len(routed) and all(i in col for i in routed)
    assert len(sc) == 200 and ids[7] in sc and "absent" not in sc

    target = ids[11]
    s = shard_of(target, 4)
    others = {o: shard_files(sc, o) for o in range(4) if o != s}
    new_row = np.full((1, DIM), 0.5, dtype=np.float32)
    sc.upsert([target], new_row)
    assert {o: shard_files(sc, o) for o in others} == others
    for _ in range(2):  # both replicas read the new row
        np.testing.assert_array_equal(sc.get([target]), new_row)
        assert sc.search(new_row[0], 1).ids[0] == target

    gone = ids[20]
    s = shard_of(gone, 4)
    others = {o: shard_files(sc, o) for o in range(4) if o != s}
    sc.delete([gone])
    assert {o: shard_files(sc, o) for o in others} == others
    for _ in range(2):
        assert gone not in sc and len(sc) == 199
        assert gone not in set(sc.search(X[20], 10, ef=200).ids)

    with pytest.raises(KeyError, match="absent"):
        sc.get([ids[0], "absent", "also-absent"])
    before = [shard_files(sc, o) for o in range(4)]
    with pytest.raises(ValueError, match=repr(ids[3])):
        sc.add([f"fresh-{i}" for i in range(8)] + [ids[3]], data(9, seed=4)[1])
    assert [shard_files(sc, o) for o in range(4)] == before  # refused before any shard was written

    for bad in (lambda: sc.delete([ids[0], "absent"]),         # a KeyError, nothing deleted
                lambda: sc.replace_all([], np.empty((0, DIM)))):  # use delete() to empty it
        with pytest.raises((KeyError, ValueError), match="absent|no rows"):
            bad()
        assert [shard_files(sc, o) for o in range(4)] == before

    sc.replace_all(ids[100:140], X[100:140])
    assert len(sc) == 40 and ids[0] not in sc
    assert set(sc.search(X[100], 40, ef=200).ids) == set(ids[100:140])


def test_replace_all_empties_the_shards_it_gives_no_rows(sharded):
    sc = sharded(shards=3, dim=DIM)
    new_ids, Y = data(30, seed=6)
    part = [i for i, external_id in enumerate(new_ids) if shard_of(external_id, 3) != 2]
    kept = [new_ids[i] for i in part]
    old_ids, X = data(60)
    for before in ([], old_ids):  # shard 2 was empty, then held rows; it gets none either time
        if before:
            sc.add(before, X)
        sc.replace_all(kept, Y[part])
        assert [s["alive"] for s in sc.stats()["shards"]][2] == 0 and len(sc) == len(kept)
        assert not sc.contains_many(old_ids).any()
        np.testing.assert_array_equal(sc.get(kept), Y[part])
        res = sc.search(Y[0], len(kept) + 5, ef=200)
        assert set(res.ids[: len(kept)]) == set(kept)
        assert (res.ids[len(kept):] == None).all()  # noqa: E711


# Each shard answers k columns, padded with None and +inf past its own rows.
@pytest.mark.parametrize("k, want", [
    (4, ["a1", "b1", "c1", "a2"]),
    (8, ["a1", "b1", "c1", "a2", "c2", "c3", "c4", None]),  # 7 rows in all
    (2, ["a1", "b1"]),
])
def test_merge_pads_only_past_the_rows_of_every_shard(k, want):
    def part(ids, dist):
        ids = ids + [None] * (k - len(ids))
        dist = dist + [np.inf] * (k - len(dist))
        return np.array([ids[:k]], dtype=object), np.array([dist[:k]], dtype=np.float32)

    parts = [part(["a1", "a2"], [0.1, 0.4]), part(["b1"], [0.2]),
             part(["c1", "c2", "c3", "c4"], [0.3, 0.5, 0.6, 0.7])]
    ids, dist = merge_top_k(parts, 1, k)
    assert ids[0].tolist() == want
    assert np.isfinite(dist[0]).tolist() == [i is not None for i in want]
    assert (np.diff(dist[0][np.isfinite(dist[0])]) >= 0).all()


def test_reopen_checks_the_recorded_layout(sharded, tmp_path):
    ids, X = data(50)
    sc = sharded("sc", shards=2, dim=DIM, metric="cosine")
    sc.add(ids, X)
    meta = json.loads((tmp_path / "sc" / "sharding.json").read_text())
    assert (meta["shards"], meta["dim"], meta["metric"]) == (2, DIM, "cosine")
    again = sharded("sc")
    assert (again.shards, again.dim, again.metric, len(again)) == (2, DIM, "cosine", 50)
    for kwargs, message in [
        (dict(shards=3), "shards 2"),
        (dict(dim=DIM + 1), f"dim {DIM}"),
        (dict(metric="l2"), "metric 'cosine'"),
        # The shards record their build parameters: another value is refused at open, not by
        # reader actors failing at the first read.
        (dict(M=8), "M=8"),
        (dict(ef_construction=50), "ef_construction=50"),
        (dict(seed=3), "seed=3"),
    ]:
        with pytest.raises(ValueError, match=message):
            ShardedCollection(tmp_path / "sc", **kwargs)
    assert len(sharded("sc", ef_search=8)) == 50  # the beam width of searches is the handle's
    with pytest.raises(ValueError, match="give shards and dim"):
        ShardedCollection(tmp_path / "new", shards=2)
    (tmp_path / "odd").mkdir()
    for text in ("not json", json.dumps({**meta, "routing": "crc32"}), json.dumps({**meta, "x": 1})):
        (tmp_path / "odd" / "sharding.json").write_text(text)
        with pytest.raises(ValueError, match="sharding.json"):
            ShardedCollection(tmp_path / "odd")


def test_creators_of_one_root_agree_on_its_layout(sharded, tmp_path):
    barrier = threading.Barrier(2)

    def create(shards):
        barrier.wait()
        try:
            return sharded("sc", shards=shards, dim=DIM)
        except ValueError as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        outcomes = list(pool.map(create, (2, 4)))
    recorded = json.loads((tmp_path / "sc" / "sharding.json").read_text())["shards"]
    handles = [o for o in outcomes if isinstance(o, ShardedCollection)]
    refused = [str(o) for o in outcomes if isinstance(o, ValueError)]
    assert [h.shards for h in handles] == [recorded], outcomes  # one creator, the recorded one
    assert len(refused) == 1 and f"shards {recorded}" in refused[0]
    # The loser made no shards of its own beside the winner's.
    assert sorted(p.name for p in (tmp_path / "sc").glob("shard-*")) == [
        f"shard-{s:04d}" for s in range(recorded)]
    ids, X = data(40)
    handles[0].add(ids, X)
    again = sharded("sc")
    assert len(again) == 40 and again.contains_many(ids).all()
    np.testing.assert_array_equal(again.get(ids), X)


def test_a_recorded_layout_is_never_replaced(tmp_path):
    from quorvane.distributed._layout import Layout, read_layout, record_layout

    first, second = Layout(shards=4, dim=DIM, metric="l2"), Layout(shards=2, dim=DIM, metric="l2")
    tmp_path.joinpath("sc").mkdir()
    assert record_layout(tmp_path / "sc", first) == first
    assert record_layout(tmp_path / "sc", second) == first  # a creator that looked too early
    assert read_layout(tmp_path / "sc") == first
    assert [p.name for p in (tmp_path / "sc").iterdir()] == ["sharding.json"]


def test_a_missing_shard_is_an_error_naming_it(sharded, tmp_path):
    ids, X = data(60)
    sc = sharded(shards=3, dim=DIM)
    sc.add(ids, X)
    assert len(sc) == 60  # every shard's reader is running, with its shard open
    gone = sc.shard_path(1)
    shutil.rmtree(gone)
    kept = {s: shard_files(sc, s) for s in (0, 2)}
    in_gone = [i for i in ids if shard_of(i, 3) == 1]
    fresh, Y = data(10, seed=7)
    for call in (lambda: len(sc),
                 lambda: sc.search(X[0], 5),
                 lambda: in_gone[0] in sc,
                 lambda: sc.get(in_gone[:1]),
                 lambda: sc.stats(),
                 lambda: sc.add(fresh, Y),
                 lambda: sc.upsert(ids, X),
                 lambda: sc.delete(in_gone[:1]),
                 lambda: sc.replace_all(fresh, Y),
                 lambda: sc.compact()):
        with pytest.raises(FileNotFoundError) as error:
            call()
        assert error.value.filename == str(gone)
    assert not gone.exists()  # not made again as an empty shard
    assert {s: shard_files(sc, s) for s in (0, 2)} == kept  # nor any other shard written
    with pytest.raises(FileNotFoundError) as error:
        ShardedCollection(tmp_path / "sc")
    assert error.value.filename == str(gone)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def reader_pid(sc):
    for _ in range(1200):  # a restart starts a worker process: seconds on a loaded machine
        try:
            return ray.get(sc.readers(0)[0].pid.remote())
        except ray.exceptions.RayError:
            time.sleep(0.1)
    raise AssertionError("the reader did not come back")


@pytest.mark.parametrize("retries", [2, 0])
def test_reader_killed_mid_batch_is_retried_or_raises(sharded, retries):
    ids, X = data(3000)
    Q = data(3000, seed=5)[1]
    sc = sharded(shards=1, dim=DIM, max_task_retries=retries)
    sc.add(ids, X, n_jobs=2)
    want = sc.search(Q[:50], 10, ef=200)
    pid = reader_pid(sc)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        start = cpu_ticks(pid)
        pending = pool.submit(sc.search, Q, 10, ef=200)
        while cpu_ticks(pid) < start + 20 and not pending.done():  # the reader is at work on it
            time.sleep(0.01)
        assert not pending.done(), "the batch ended before the reader was killed: make it longer"
        os.kill(pid, signal.SIGKILL)
        if retries:
            got = pending.result()
            np.testing.assert_array_equal(got.ids[:50], want.ids)
            np.testing.assert_array_equal(got.distances[:50], want.distances)
        else:
            with pytest.raises(RuntimeError, match="reader of shard 0 .* failed"):
                pending.result()
    # Restarted from the files, the reader answers again (without retries, calls made while it
    # restarts fail too: wait for it).
    assert reader_pid(sc) != pid
    np.testing.assert_array_equal(sc.search(Q[:50], 10, ef=200).ids, want.ids)


def parent_pid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def is_descendant(pid, ancestor):
    while pid > 1:
        if pid == ancestor:
            return True
        pid = parent_pid(pid)
    return False


def running_task_pid(title):
    """The pid of a worker of this process's own Ray cluster whose process title says it runs
    `title`, or None. Workers of other Ray clusters on the machine (another test run, a
    benchmark) carry the same titles and must never be picked."""
    for entry in os.scandir("/proc"):
        try:
            with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                if not f.read().startswith(title.encode()):
                    continue
            if is_descendant(int(entry.name), os.getpid()):
                return int(entry.name)
        except (OSError, ValueError):
            continue
    return None


def test_running_task_pid_ignores_other_clusters_workers():
    # A process with a worker's title that this process did not start (its parent exits, so
    # it is adopted elsewhere), as a worker of another Ray cluster would be.
    script = "(exec -a ray::write_shard sleep 60) >/dev/null 2>&1 & echo $!"
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    stranger = int(out.stdout)
    try:
        assert running_task_pid("ray::write_shard") != stranger
    finally:
        os.kill(stranger, signal.SIGKILL)


def test_writer_killed_mid_write_raises_and_leaves_its_shard_whole(sharded):
    ids, X = data(4000)
    sc = sharded(shards=1, dim=DIM)
    sc.add(ids[:1000], X[:1000])
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(sc.upsert, ids, X)
        pid = None
        while pid is None and not pending.done():
            pid = running_task_pid("ray::write_shard")
            time.sleep(0.01)
        assert pid is not None, "the write ended before its worker was found"
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(RuntimeError, match="upsert: the writer of shard 0 .* was lost"):
            pending.result()
    assert len(sc) in (1000, 4000)  # before or after the write, never between
    sc.upsert(ids, X)  # the shard's lock died with the writer
    assert len(sc) == 4000


PROGRESS_RUN = """
import sys, numpy as np, ray
sys.modules["tqdm"] = None  # the plain progress line, whatever is installed
from quorvane.distributed import ShardedCollection
ray.init(address=sys.argv[2], log_to_driver=True)  # a second driver of the tests' cluster
rows = np.random.default_rng(0).random((300, 8), dtype=np.float32)
sc = ShardedCollection(sys.argv[1], shards=3, dim=8)
sc.add([f"r{i}" for i in range(300)], rows, progress=True)
sc.compact(progress=True)
sc.close()
ray.shutdown()
"""


def test_progress_of_a_sharded_write_is_shown_once_in_the_driver(local_ray, tmp_path):
    out = subprocess.run([sys.executable, "-c", PROGRESS_RUN, str(tmp_path / "sc"), local_ray],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    shown = out.stderr.replace("\r", "\n").splitlines()
    assert "quorvane add: 300/300 rows" in shown and "quorvane compact: 3/3 shards" in shown
    # Nothing from the shards' own builds: Ray prefixes a worker's output with its pid.
    assert not [line for line in shown if "quorvane" in line and "pid=" in line]


def test_a_search_no_shard_is_asked_still_refuses_bad_queries(sharded):
    """With a filter whose ids route to no shard nobody else checks the queries."""
    sc = sharded(shards=2, dim=DIM)
    query = np.zeros(DIM, np.float32)
    query[0] = 1e17
    with pytest.raises(ValueError, match="beyond"):
        sc.search(query, k=3, filter=[])


def test_metadata_and_where_pass_to_every_shard(sharded):
    sc = sharded(shards=3, dim=DIM)
    ids, vecs = data(60, seed=4)
    docs = [{"c": i % 4, "tags": ["odd"] if i % 2 else []} if i % 5 else None
            for i in range(60)]
    sc.add(ids, vecs, metadata=docs)
    got = sc.get(ids[::-1], include=["metadata"])
    assert np.array_equal(got.vectors, vecs[::-1]) and got.metadata == docs[::-1]
    assert isinstance(sc.get(ids[:2]), np.ndarray)

    def chosen(clause, **kwargs):
        found = sc.search(np.zeros(DIM, dtype=np.float32), k=60, ef=60, where=clause, **kwargs)
        return {i for i in found.ids if i is not None}

    by_id = dict(zip(ids, docs))
    assert chosen({"c": 1}) == {i for i, d in by_id.items() if d and d["c"] == 1}
    assert chosen({"tags": {"$contains": "odd"}}, filter=ids[:10]) == {
        i for i in ids[:10] if by_id[i] and by_id[i]["tags"]}
    sc.upsert(ids[:3], vecs[:3], metadata=[{"c": 9}, None, {"c": 9}])
    assert chosen({"c": 9}) == {ids[0], ids[2]}
    sc.delete([ids[0]])
    assert chosen({"c": 9}) == {ids[2]}
    # one row in one shard: the others are emptied, their metadata with them
    sc.replace_all([ids[5]], vecs[5:6], metadata=[{"c": 9}])
    assert chosen({"c": {"$gte": 0}}) == {ids[5]}
    sc.add([ids[2]], vecs[2:3])  # back without metadata
    assert sc.get([ids[2]], include=["metadata"]).metadata == [None]
    with pytest.raises(ValueError, match=r"where\['c'\]: unknown operator"):
        sc.search(vecs[0], k=1, where={"c": {"$bad": 1}})
    with pytest.raises(TypeError, match=r"metadata\[0\] must be a dict"):
        sc.add(["z"], vecs[:1], metadata=[3])
    assert "z" not in sc

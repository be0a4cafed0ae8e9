"""The command line through its real entry points (the `quorvane` script and `python -m
quorvane`), Collection.ids() and export(), and backups taken while a writer runs."""

import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import quorvane
from conftest import header, index_layout

DIM = 8
SCRIPT = os.path.join(os.path.dirname(sys.executable), "quorvane")


def run(*args, module=False):
    command = [sys.executable, "-m", "quorvane", *args] if module else [SCRIPT, *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def vectors(ids):
    """A row per id that any process can compute again from the id alone."""
    return np.stack([np.random.default_rng(zlib.crc32(i.encode())).random(DIM, dtype=np.float32)
                     for i in ids]) if ids else np.empty((0, DIM), np.float32)


def metadata_of(ids):
    """Metadata per id, tied to its row: a copy that mixed two states would show it."""
    return [{"x": float(row[0]), "batch": i.split("-")[0]} for i, row in zip(ids, vectors(ids))]


@pytest.fixture
def small(workdir):
    """A collection with a main of 200 rows (5 deleted) and a delta of 10."""
    path = str(workdir / "col")
    ids = [f"m{i}" for i in range(200)]
    rng = np.random.default_rng(1)
    rows = rng.random((200, DIM), dtype=np.float32)
    with quorvane.Collection(path, dim=DIM) as col:
        col.add(ids, rows)
        col.add([f"d{i}" for i in range(10)], rng.random((10, DIM), dtype=np.float32))
        col.delete([f"m{i}" for i in range(5)])
    return path


def test_ids_and_export_follow_one_state(small):
    with quorvane.Collection(small) as col:
        ids = list(col.ids())
        assert ids == [f"m{i}" for i in range(5, 200)] + [f"d{i}" for i in range(10)]
        exported_ids, rows = col.export()
        assert exported_ids == ids
        np.testing.assert_array_equal(rows, col.get(ids))
        col.upsert(["m7"], np.zeros((1, DIM), np.float32))  # m7 now lives in the delta
        ids = list(col.ids())
        assert ids.count("m7") == 1 and ids[-1] == "m7"
        assert len(ids) == len(col)


def grown(path, jobs, delta_deleted):
    """A main of 200 rows built on `jobs` jobs and a delta of 10 with `delta_deleted` deleted."""
    rng = np.random.default_rng(2)
    with quorvane.Collection(path, dim=DIM) as col:
        col.add([f"m{i}" for i in range(200)], rng.random((200, DIM), dtype=np.float32),
                n_jobs=jobs)
        col.add([f"d{i}" for i in range(10)], rng.random((10, DIM), dtype=np.float32))
        col.delete([f"d{i}" for i in range(delta_deleted)])


# (main built on, delta rows deleted) -> whether info says each segment's next build continues
# it; the write after checks that the engine did what info said.
CONTINUATIONS = {
    "one job, whole delta": (1, 0, True, True),
    "two jobs, a delta row deleted": (2, 1, True, True),
    "most of the delta deleted": (1, 6, True, False),
}


@pytest.mark.parametrize("case", CONTINUATIONS)
def test_info_says_which_segments_the_next_build_continues(workdir, case):
    jobs, deleted, main_continues, delta_continues = CONTINUATIONS[case]
    path = str(workdir / "col")
    grown(path, jobs, deleted)
    segments = json.loads(run("info", path, "--json").stdout)["segments"]
    assert segments["main"]["next_build_continues"] == main_continues
    assert segments["delta"]["next_build_continues"] == delta_continues
    with quorvane.Collection(path) as col:
        col.add(["x"], np.ones((1, DIM), np.float32))
        # A continued delta keeps its flagged rows; one built again holds only alive rows.
        assert col.stats()["delta"]["deleted"] == (deleted if delta_continues else 0)
        col.compact()
    # A continued main keeps the kind of graph it had; one built again is a one-job graph.
    record = json.loads(run("info", path, "--json").stdout)["segments"]["main"]["build_record"]
    assert record.startswith("jobs " if jobs == 2 and main_continues else "one-job ")


@pytest.mark.parametrize("module", [False, True], ids=["script", "python -m"])
def test_info_export_search_compact(small, workdir, module):
    out = run("info", small, "--json", module=module)
    assert out.returncode == 0, out.stderr
    info = json.loads(out.stdout)
    assert (info["dim"], info["metric"], info["storage"], info["alive"], info["deleted"]) == (
        DIM, "l2", "float32", 205, 5)
    assert info["segments"]["main"]["deleted"] == 5
    # The main lost rows, so it cannot be continued; the delta was built on one job, whole.
    assert not info["segments"]["main"]["next_build_continues"]
    assert info["segments"]["delta"]["next_build_continues"]
    assert "205 alive, 5 deleted" in run("info", small, module=module).stdout

    npz = str(workdir / "out.npz")
    assert run("export", small, npz, module=module).returncode == 0
    with np.load(npz) as data, quorvane.Collection(small) as col:
        assert list(data["ids"]) == list(col.ids())
        np.testing.assert_array_equal(data["vectors"], col.get(list(data["ids"])))
        queries = str(workdir / "q.npy")
        np.save(queries, data["vectors"][:3])
        found = run("search", small, queries, "-k", "2", module=module)
        assert found.returncode == 0, found.stderr
        lines = found.stdout.strip().split("\n")
        assert [line.split("\t")[1].split()[0] for line in lines] == [
            f"{i}:0" for i in data["ids"][:3]
        ]

    assert run("compact", small, module=module).returncode == 0
    info = json.loads(run("info", small, "--json", module=module).stdout)
    assert (info["alive"], info["deleted"]) == (205, 0)
    assert not info["segments"]["delta"]["present"]


def test_verify_reports_a_damaged_segment(small):
    assert run("verify", small).returncode == 0
    main = os.path.join(small, "vectors.main")
    h = header(main)
    layout = index_layout.IndexLayout(h)
    with open(main, "r+b") as f:
        f.seek(layout.neighbors(3) + 4)  # node 3's first level-0 neighbour
        f.write(struct.pack("<I", h["n"] + 7))
    out = run("verify", small)
    assert out.returncode == 1
    assert f"node 3 on level 0 names neighbour {h['n'] + 7} of {h['n']} nodes" in out.stdout


@pytest.mark.parametrize("command", [["info"], ["verify"], ["export", "x.npz"], ["compact"]])
def test_a_path_that_is_no_collection_is_an_error(workdir, command):
    out = run(command[0], str(workdir / "none"), *command[1:])
    assert out.returncode == 1 and "not a quorvane collection" in out.stderr
    assert not (workdir / "none").exists()


WRITER = textwrap.dedent("""
    import sys, numpy as np, quorvane
    sys.path.insert(0, sys.argv[2])
    from test_cli import metadata_of, vectors
    with quorvane.Collection(sys.argv[1]) as col:
        for b in range(1, 1000):
            ids = [f"b{b}-{j}" for j in range(10)]
            col.add(ids, vectors(ids), metadata=metadata_of(ids))
            col.delete([f"b{b - 1}-0"])
            print(b, flush=True)
""")


def test_backup_and_verify_while_a_writer_runs(workdir):
    source = str(workdir / "col")
    ids = [f"b0-{j}" for j in range(10)]
    with quorvane.Collection(source, dim=DIM) as col:
        col.add(ids, vectors(ids), metadata=metadata_of(ids))
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, source, os.path.dirname(__file__)],
        stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(3):
            writer.stdout.readline()  # a few batches in, then copy while it goes on
        for copy in range(3):
            # verify loads the live collection as it is now, while the writer goes on
            live = run("verify", source)
            assert live.returncode == 0, live.stdout + live.stderr
            dest = str(workdir / f"copy{copy}")
            out = run("backup", source, dest)
            assert out.returncode == 0, out.stderr
            assert run("verify", dest).returncode == 0
            with quorvane.Collection(dest) as col:
                ids = list(col.ids())
                # Batches 0..last added; the first row of each batch before the last deleted,
                # or of each before the one before it (the copy fell between add and delete).
                last = max(int(i[1:].split("-")[0]) for i in ids)
                added = {f"b{b}-{j}" for b in range(last + 1) for j in range(10)}
                states = [added - {f"b{b}-0" for b in range(end)} for end in (last, last - 1)]
                assert set(ids) in states
                got = col.get(ids, include=["metadata"])
                np.testing.assert_array_equal(got.vectors, vectors(ids))
                assert got.metadata == metadata_of(ids)  # copied with the segments' state
                assert col.search(vectors(ids[:1])[0], k=1, where={"batch": ids[0].split(
                    "-")[0]}).ids.tolist() == ids[:1]
    finally:
        writer.kill()
        writer.wait()
    # The copy keeps the build records: the next add continues its delta.
    info = json.loads(run("info", dest, "--json").stdout)
    present = [s for s in info["segments"].values() if s["present"]]
    assert present and all(s["build_record"] is not None for s in present)


def test_backup_refuses_an_existing_destination(small, workdir):
    (workdir / "taken").mkdir()
    out = run("backup", small, str(workdir / "taken"))
    assert out.returncode == 1 and "exists" in out.stderr


def test_verify_checks_the_metadata_and_its_tie_to_the_rows(workdir):
    import sqlite3
    path = str(workdir / "md")
    with quorvane.Collection(path, dim=DIM) as col:
        col.add(["a", "b"], vectors(["a", "b"]), metadata=metadata_of(["a", "b"]))
        col.delete(["b"])
    assert run("verify", path).returncode == 0
    db = sqlite3.connect(os.path.join(path, "metadata.sqlite"))
    with db:
        db.execute("INSERT INTO meta_rows VALUES (100, 'a', 0, NULL)")  # a second version
        db.execute("INSERT INTO meta_rows VALUES (101, 'b', 0, NULL)")  # of a deleted row
        db.execute("INSERT INTO meta_kv VALUES ('k', 0, 1, 999)")  # a field of no version
    db.close()
    out = run("verify", path)
    assert out.returncode == 1
    for problem in ("'a' has two current versions", "metadata of 'b', which is not alive",
                    "1 fields of no version"):
        assert problem in out.stdout, out.stdout

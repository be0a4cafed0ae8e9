"""Every argument error a caller can make through the Python API: the specified exception and
message, and not one file changed (names, bytes and modification times of the whole data
directory are compared before and after)."""

import hashlib
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvane

# The float64 value 1e300 overflows on its way to float32 (which the ingest check then refuses).
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")

DIM = 4
ROWS = [f"m{i}" for i in range(40)]
DELTA = [f"d{i}" for i in range(8)]


def vec(i, dim=DIM):
    return np.random.default_rng(i).standard_normal(dim).astype(np.float32)


def make_collection(base):
    """A main segment of 40 rows and a delta of 8, with one deleted row in each."""
    e = _quorvane.VectorEngine(base, dim=DIM, M=8, ef_construction=32)
    e.init("build")
    for i, name in enumerate(ROWS):
        e.ingest(name, vec(i))
    e.finalize()
    e.init("insert")
    for i, name in enumerate(DELTA):
        e.ingest(name, vec(100 + i))
    e.finalize()
    e.delete_items(["m0", "d0"])
    return e


def digest(directory, skip=()):
    """Names, sizes, contents and modification times of every file under `directory`."""
    h = hashlib.sha256()
    for root, _, files in sorted(os.walk(directory)):
        for name in sorted(files):
            path = os.path.join(root, name)
            if any(s in name for s in skip):
                continue
            st = os.stat(path)
            h.update(f"{os.path.relpath(path, directory)} {st.st_size} {st.st_mtime_ns}\n".encode())
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


@pytest.fixture
def collection(tmp_path):
    base = str(tmp_path / "col")
    return make_collection(base), base, tmp_path


def expect(call, exc, message):
    """`message` is the exact text, or a compiled pattern that must match all of it."""
    with pytest.raises(exc) as info:
        call()
    text = str(info.value)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(text), text
    elif message is not None:
        assert text == message


ANY = None  # pybind11's or NumPy's own text: only the exception type is fixed
MODE_MSG = "init(mode): mode must be 'build'|'insert'|'upsert'"
NAN_MSG = "ingest: vector contains NaN/Inf at index "


def with_value(i, value, dtype=np.float32):
    v = vec(0).astype(dtype)
    v[i] = value
    return v


# (case, setup mode for init or None, call(engine), exception, message)
ENGINE_CASES = [
    # ingest: shapes, dtypes, values, ids
    ("ingest list", "insert", lambda e: e.ingest("x", [0.0] * DIM), TypeError, ANY),
    ("ingest 2-D", "insert", lambda e: e.ingest("x", vec(0).reshape(1, DIM)), RuntimeError,
     "vec must be 1-D float32"),
    ("ingest 0-D", "insert", lambda e: e.ingest("x", np.ones((), np.float32)), RuntimeError,
     "vec must be 1-D float32"),
    ("ingest too long", "insert", lambda e: e.ingest("x", vec(0, DIM + 1)), RuntimeError,
     "ingest: dimension mismatch"),
    ("ingest too short", "insert", lambda e: e.ingest("x", vec(0, DIM - 1)), RuntimeError,
     "ingest: dimension mismatch"),
    ("ingest empty", "insert", lambda e: e.ingest("x", np.zeros(0, np.float32)), RuntimeError,
     "ingest: dimension mismatch"),
    ("ingest strings", "insert", lambda e: e.ingest("x", np.array(["a"] * DIM)), ValueError, ANY),
    ("ingest NaN", "insert", lambda e: e.ingest("x", with_value(2, np.nan)), RuntimeError,
     NAN_MSG + "2"),
    ("ingest +inf", "insert", lambda e: e.ingest("x", with_value(0, np.inf)), RuntimeError,
     NAN_MSG + "0"),
    ("ingest -inf", "insert", lambda e: e.ingest("x", with_value(3, -np.inf)), RuntimeError,
     NAN_MSG + "3"),
    ("ingest 1e17", "insert", lambda e: e.ingest("x", with_value(1, 1e17, np.float64)),
     RuntimeError, NAN_MSG + "1"),
    ("ingest float32 nearest 1e16", "insert",
     lambda e: e.ingest("x", with_value(1, -np.float32(1e16))), RuntimeError, NAN_MSG + "1"),
    ("ingest float64 overflowing float32", "insert",
     lambda e: e.ingest("x", with_value(2, 1e300, np.float64)), RuntimeError, NAN_MSG + "2"),
    ("ingest id int", "insert", lambda e: e.ingest(7, vec(0)), TypeError, ANY),
    ("ingest id None", "insert", lambda e: e.ingest(None, vec(0)), TypeError, ANY),
    ("ingest id lone surrogate", "insert", lambda e: e.ingest("\ud800", vec(0)), TypeError, ANY),
    ("ingest before init, wrong length", None, lambda e: e.ingest("x", vec(0, DIM + 1)),
     RuntimeError, "ingest: dimension mismatch"),
    ("ingest before init", None, lambda e: e.ingest("x", vec(0)), RuntimeError,
     "ingest: call init() first"),
    # init
    ("init capitals", None, lambda e: e.init("BUILD"), RuntimeError, MODE_MSG),
    ("init empty mode", None, lambda e: e.init(""), RuntimeError, MODE_MSG),
    ("init other mode", None, lambda e: e.init("delete"), RuntimeError, MODE_MSG),
    ("init None", None, lambda e: e.init(None), TypeError, ANY),
    ("init int", None, lambda e: e.init(1), TypeError, ANY),
    # finalize
    ("finalize without init", None, lambda e: e.finalize(), RuntimeError,
     "finalize: no pending ingest"),
    ("finalize optimize str", "insert", lambda e: e.finalize(optimize="yes"), TypeError, ANY),
    ("finalize optimize list", "insert", lambda e: e.finalize(optimize=[1]), TypeError, ANY),
    ("finalize negative M", "insert", lambda e: e.finalize(M=-1), TypeError, ANY),
    ("finalize M 2**64", "insert", lambda e: e.finalize(M=2**64), TypeError, ANY),
    ("finalize float M", "insert", lambda e: e.finalize(M=16.0), TypeError, ANY),
    # search
    ("search list", None, lambda e: e.search([0.0] * DIM), TypeError, ANY),
    ("search 2-D", None, lambda e: e.search(vec(0).reshape(2, 2)), RuntimeError,
     "q must be 1-D float32"),
    ("search 0-D", None, lambda e: e.search(np.ones(())), RuntimeError, "q must be 1-D float32"),
    ("search wrong length", None, lambda e: e.search(vec(0, DIM + 1)), RuntimeError,
     "search: dimension mismatch"),
    ("search strings", None, lambda e: e.search(np.array(["x"] * DIM)), ValueError, ANY),
    ("search k negative", None, lambda e: e.search(vec(0), k=-1), ValueError, "vector::reserve"),
    ("search k 2**31", None, lambda e: e.search(vec(0), k=2**31), TypeError, ANY),
    ("search k float", None, lambda e: e.search(vec(0), k=3.0), TypeError, ANY),
    ("search efs 2**31", None, lambda e: e.search(vec(0), efs=2**31), TypeError, ANY),
    ("search k None", None, lambda e: e.search(vec(0), k=None), TypeError, ANY),
    ("search_batch 3-D", None, lambda e: e.search_batch(vec(0).reshape(1, 2, 2)), RuntimeError,
     "search_batch: queries must be 1-D or 2-D float32"),
    ("search_batch 0-D", None, lambda e: e.search_batch(np.float32(1)), RuntimeError,
     "search_batch: queries must be 1-D or 2-D float32"),
    ("search_batch 1-D wrong length", None, lambda e: e.search_batch(vec(0, DIM + 1)),
     RuntimeError, "search: dimension mismatch"),
    # delete_items
    ("delete single str", None, lambda e: e.delete_items("m1"), TypeError, ANY),
    ("delete bytes", None, lambda e: e.delete_items(b"m1"), TypeError, ANY),
    ("delete ints", None, lambda e: e.delete_items([1, 2]), TypeError, ANY),
    ("delete None", None, lambda e: e.delete_items(None), TypeError, ANY),
    ("delete mixed list", None, lambda e: e.delete_items(["m1", 2]), TypeError, ANY),
    ("delete dict", None, lambda e: e.delete_items({"m1": 1}), TypeError, ANY),
    ("delete flag str", None, lambda e: e.delete_items(["m1"], "yes"), TypeError, ANY),
    # rebuild_compact
    ("compact negative M", None, lambda e: e.rebuild_compact(M=-1), TypeError, ANY),
    ("compact seed float", None, lambda e: e.rebuild_compact(seed=1.5), TypeError, ANY),
]


@pytest.mark.parametrize("case,mode,call,exc,message", ENGINE_CASES, ids=[c[0] for c in ENGINE_CASES])
def test_engine_argument_errors_change_no_file(collection, case, mode, call, exc, message):
    engine, base, directory = collection
    if mode:
        engine.init(mode)
        engine.ingest("fresh", vec(7))
    before = digest(directory)
    expect(lambda: call(engine), exc, message)
    assert digest(directory) == before
    # The engine still works: the failed call left no half-done state behind.
    if mode:
        engine.finalize()
    assert engine.search(vec(5), k=3)


# Calls that fail inside a writer, after the ingest file was consumed or the lock taken: the
# segment files must be as they were, and no temporary file may be left.
def _dup_in_delta(e, directory):
    e.init("insert")
    e.ingest("d3", vec(3))
    e.finalize()


def _dup_in_ingest(e, directory):
    e.init("build")
    e.ingest("a", vec(1))
    e.ingest("a", vec(2))
    e.finalize()


def _empty_build(e, directory):
    e.init("build")
    e.finalize()


def _from_file(ids, rows, params="default"):
    def call(e, directory):
        path = str(directory / "input.vec")
        with open(path, "wb") as f:
            for i in range(rows):
                f.write(vec(200 + i).tobytes())
        if params == "default":
            e.build_from_file(path, ids)
        else:
            e.build_from_file(path, ids, params)

    return call


WRITER_CASES = [
    ("insert of an id alive in the delta", _dup_in_delta, RuntimeError,
     "duplicate external id: d3"),
    ("build with a repeated id", _dup_in_ingest, RuntimeError, "duplicate external id: a"),
    ("build of nothing", _empty_build, RuntimeError, "fit: empty dataset"),
    ("build_from_file params None", _from_file(["a", "b"], 2, None), RuntimeError, ""),
    ("build_from_file too few rows", _from_file(["a", "b", "c"], 2), RuntimeError,
     "vectors mmap: file too small"),
    ("build_from_file repeated id", _from_file(["a", "b", "a"], 3), RuntimeError,
     "duplicate external id: a"),
    ("build_from_file no ids", _from_file([], 3), RuntimeError, "fit: empty dataset"),
    ("build_from_file ids str", _from_file("abc", 3), TypeError, ANY),
    ("build_from_file missing file",
     lambda e, directory: e.build_from_file(str(directory / "nope.vec"), ["a"]),
     RuntimeError, re.compile(r"mmap: failed to open index file: .*/nope\.vec: No such file or directory")),
    ("build_from_file params of another type", _from_file(["a"], 1, {"M": 4}), TypeError, ANY),
]


@pytest.mark.parametrize("case,call,exc,message", WRITER_CASES, ids=[c[0] for c in WRITER_CASES])
def test_failing_writes_leave_the_collection_and_no_temporary_file(collection, case, call, exc,
                                                                    message):
    engine, base, directory = collection
    probe = [engine.search(vec(i), k=5) for i in range(5)]
    before = digest(directory, skip=("input.vec",))
    expect(lambda: call(engine, directory), exc, message)
    assert digest(directory, skip=("input.vec",)) == before
    assert [engine.search(vec(i), k=5) for i in range(5)] == probe


def test_build_from_file_failure_keeps_the_callers_vectors_file(collection):
    engine, base, directory = collection
    path = str(directory / "input.vec")
    with open(path, "wb") as f:
        f.write(vec(1).tobytes())
    with pytest.raises(RuntimeError, match="vectors mmap: file too small"):
        engine.build_from_file(path, ["a", "b"])
    assert os.path.getsize(path) == 4 * DIM


def test_compacting_a_collection_with_every_row_deleted(collection):
    engine, base, directory = collection
    engine.delete_items(ROWS + DELTA)
    before = digest(directory)
    expect(lambda: engine.rebuild_compact(), RuntimeError, "fit: empty dataset")
    assert digest(directory) == before


CONSTRUCTOR_CASES = [
    ("dim 0 without files", dict(dim=0), ValueError, "dim must be greater than 0"),
    ("dim negative", dict(dim=-1), TypeError, ANY),
    ("dim float", dict(dim=4.0), TypeError, ANY),
    ("delta_ratio 0", dict(dim=4, delta_ratio=0.0), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio above 0.5", dict(dim=4, delta_ratio=0.6), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio 1", dict(dim=4, delta_ratio=1), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio negative", dict(dim=4, delta_ratio=-0.1), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio NaN", dict(dim=4, delta_ratio=float("nan")), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio inf", dict(dim=4, delta_ratio=float("inf")), ValueError,
     "delta_ratio must be in range (0, 0.5]"),
    ("delta_ratio str", dict(dim=4, delta_ratio="0.1"), TypeError, ANY),
    ("M negative", dict(dim=4, M=-16), TypeError, ANY),
    ("seed 2**64", dict(dim=4, seed=2**64), TypeError, ANY),
]


@pytest.mark.parametrize("case,kwargs,exc,message", CONSTRUCTOR_CASES,
                         ids=[c[0] for c in CONSTRUCTOR_CASES])
def test_constructor_argument_errors_create_no_file(tmp_path, case, kwargs, exc, message):
    before = digest(tmp_path)
    expect(lambda: _quorvane.VectorEngine(str(tmp_path / "col"), **kwargs), exc, message)
    assert digest(tmp_path) == before


@pytest.mark.parametrize("path", [None, 5, "\ud800", ["a"]], ids=repr)
def test_constructor_refuses_a_path_that_is_not_a_string(path):
    with pytest.raises(TypeError):
        _quorvane.VectorEngine(path, dim=4)


CORRUPT_MAINS = [
    ("empty", lambda data: b"", re.compile(r"mmap: index file is empty: .*/col\.main")),
    ("215 bytes", lambda data: data[:215], "mmap index: file too small"),
    ("bad magic", lambda data: b"X" + data[1:], "mmap index: bad magic"),
    ("version 3", lambda data: data[:8] + (3).to_bytes(4, "little") + data[12:],
     "mmap index: version mismatch"),
    ("version 2 of float32 L2 rows", lambda data: data[:8] + (2).to_bytes(4, "little") + data[12:],
     "mmap index: version 2 of version-1 rows"),
    ("cut in half", lambda data: data[: len(data) // 2], re.compile(r"mmap index: .* out of range")),
]


@pytest.mark.parametrize("case,mutate,message", CORRUPT_MAINS, ids=[c[0] for c in CORRUPT_MAINS])
def test_opening_a_damaged_main_file_fails_cleanly_and_changes_nothing(collection, case, mutate,
                                                                        message):
    engine, base, directory = collection
    engine.close()
    data = open(base + ".main", "rb").read()
    with open(base + ".main", "wb") as f:
        f.write(mutate(data))
    before = digest(directory)
    expect(lambda: _quorvane.VectorEngine(base, dim=DIM), RuntimeError, message)
    assert digest(directory) == before


# --- ids that are empty or not UTF-8 --------------------------------------------------------------


def test_empty_ids_are_ids_like_any_other(tmp_path):
    e = _quorvane.VectorEngine(str(tmp_path / "col"), dim=DIM)
    e.init("build")
    e.ingest("", vec(1))
    e.ingest("x", vec(2))
    e.finalize()
    assert e.search(vec(1), k=1) == [""]
    assert e.delete_items([""], True) == (1, [])
    assert e.search(vec(1), k=2) == ["x"]
    e.init("build")
    e.ingest("", vec(1))
    e.ingest("", vec(2))
    before = digest(tmp_path, skip=(".ingest.tmp.",))
    expect(lambda: e.finalize(), RuntimeError, "duplicate external id: ")
    assert digest(tmp_path) == before


def test_ids_that_are_not_utf8_are_stored_as_bytes_and_fail_to_decode(tmp_path):
    e = _quorvane.VectorEngine(str(tmp_path / "col"), dim=DIM)
    e.init("build")
    e.ingest(b"\xff\xfe", vec(1))
    e.ingest("ok", vec(2))
    e.finalize()
    with pytest.raises(UnicodeDecodeError):
        e.search(vec(1), k=1)
    assert e.search(vec(2), k=1) == ["ok"]
    before = digest(tmp_path)
    with pytest.raises(UnicodeDecodeError):
        e.delete_items([b"\x80"], True)  # not found, and the not-found list cannot be decoded
    assert digest(tmp_path) == before
    assert e.delete_items([b"\xff\xfe"]) == (1, None)
    assert e.search(vec(1), k=1) == ["ok"]


# --- huge k and ef -------------------------------------------------------------------------------


@pytest.mark.parametrize("k,efs", [(2**31 - 1, 64), (5, 2**31 - 1), (5, -1), (2**31 - 1, -1),
                                   (0, 2**31 - 1)])
def test_huge_k_and_beam_search_everything_without_reserving_for_them(collection, k, efs):
    engine, base, directory = collection
    alive = sorted(set(ROWS + DELTA) - {"m0", "d0"})
    before = digest(directory)
    found = engine.search(vec(3), k=k, efs=efs)
    assert digest(directory) == before
    if k == 0:
        assert len(found) == 1
    elif k == 5:
        assert len(found) == 5
    else:
        assert sorted(found) == alive


# --- missing, read-only and full directories -----------------------------------------------------


def test_paths_in_a_missing_directory(tmp_path):
    base = str(tmp_path / "missing" / "col")
    e = _quorvane.VectorEngine(base, dim=DIM)
    assert not e.has_index
    expect(lambda: e.init("build"), RuntimeError, re.compile(
        re.escape(f"VectorIngestWriter: Failed to open file '{base}.ingest.tmp.") + r"\d+\.\d+"
        + re.escape("'. Error code: 2 (No such file or directory). File or directory does not "
                    "exist. Verify the path is correct.")))
    lock_msg = f"FileLock: failed to open lock file: {base}.lock: No such file or directory"
    expect(lambda: e.delete_items(["a"]), RuntimeError, lock_msg)
    expect(lambda: e.rebuild_compact(), RuntimeError, lock_msg)
    expect(lambda: e.optimize_graph(), RuntimeError, lock_msg)
    expect(lambda: e.build_from_file(str(tmp_path / "v"), ["a"]), RuntimeError, lock_msg)
    assert e.search(vec(0)) == []
    assert not os.path.exists(tmp_path / "missing")


def _mount_tmpfs(path, size):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    os.makedirs(path, exist_ok=True)
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {out.stderr.strip()}")


@pytest.fixture
def small_mount(tmp_path):
    mnt = tmp_path / "mnt"
    _mount_tmpfs(mnt, "4m")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_read_only_collection_can_be_searched_but_not_changed(small_mount):
    base = str(small_mount / "col")
    make_collection(base).close()
    subprocess.run(["mount", "-o", "remount,ro", str(small_mount)], check=True)
    before = digest(small_mount)
    e = _quorvane.VectorEngine(base)
    assert len(e.search(vec(3), k=5)) == 5
    expect(lambda: e.init("insert"), RuntimeError, re.compile(
        r".*'\. Error code: 30 \(Read-only file system\)\. The filesystem is read-only\."))
    lock_msg = f"FileLock: failed to open lock file: {base}.lock: Read-only file system"
    expect(lambda: e.delete_items(["m1"]), RuntimeError, lock_msg)
    expect(lambda: e.rebuild_compact(), RuntimeError, lock_msg)
    expect(lambda: e.optimize_graph(), RuntimeError, lock_msg)
    assert digest(small_mount) == before
    assert "m1" in e.search(vec(1), k=3)


def test_builds_need_no_writable_working_directory(small_mount, tmp_path, monkeypatch):
    subprocess.run(["mount", "-o", "remount,ro", str(small_mount)], check=True)
    monkeypatch.chdir(small_mount)
    base = str(tmp_path / "col")
    e = make_collection(base)  # a build, an insert merged into the delta
    e.rebuild_compact()
    np.stack([vec(300 + i) for i in range(3)]).tofile(tmp_path / "rows.vec")
    e.build_from_file(str(tmp_path / "rows.vec"), ["x", "y", "z"])
    assert e.search(vec(301), k=1) == ["y"]
    assert os.listdir(small_mount) == []
    assert not [f for f in os.listdir(tmp_path) if f.startswith("quorvanetmp")]


# A writer that runs out of space must fail with an exception and leave the collection as it
# was; it runs in a child process so that a crash (SIGBUS from a store into a mapped file the
# file system cannot back) shows as a failed test rather than killing pytest.
FULL_DISK_CHILD = textwrap.dedent("""
    import os, sys
    import numpy as np
    import _quorvane
    base, action = sys.argv[1], sys.argv[2]
    e = _quorvane.VectorEngine(base)
    if action in ("insert", "build"):
        e.init(action)
        rng = np.random.default_rng(5)
        for i in range(3000):
            e.ingest(f"n{i}", rng.standard_normal(32).astype(np.float32))
    # Fill what is left of the file system.
    with open(os.path.join(os.path.dirname(base), "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\\0" * 4096)
        except OSError:
            pass
    try:
        if action in ("insert", "build"):
            e.finalize()
        else:
            e.rebuild_compact(M=16, ef_construction=32)
    except RuntimeError as ex:
        print("RuntimeError:", ex)
    os.remove(os.path.join(os.path.dirname(base), "filler"))
""")


@pytest.mark.parametrize("action", ["insert", "build", "compact"])
def test_a_full_disk_fails_the_write_and_keeps_the_collection(tmp_path, action):
    mnt = tmp_path / "mnt"
    _mount_tmpfs(mnt, "1200k")
    try:
        base = str(mnt / "col")
        e = _quorvane.VectorEngine(base, dim=32, M=16, ef_construction=32)
        e.init("build")
        rng = np.random.default_rng(4)
        for i in range(500):
            e.ingest(f"m{i}", rng.standard_normal(32).astype(np.float32))
        e.finalize()
        e.close()
        before = digest(mnt)
        out = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, base, action], cwd=mnt,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, f"writer died ({out.returncode}): {out.stderr[-500:]}"
        assert out.stdout.startswith("RuntimeError:"), out.stdout
        assert digest(mnt) == before, os.listdir(mnt)
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_ingest_into_a_full_disk_fails_with_write_failed(small_mount):
    base = str(small_mount / "col")
    e = _quorvane.VectorEngine(base, dim=DIM)
    e.init("build")
    with open(small_mount / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    expect(lambda: [e.ingest(f"x{i}", vec(i)) for i in range(2000)], RuntimeError,
           re.compile(r"ingest: write failed: .*/col\.ingest\.tmp\.[0-9.]+: (No space left on device|"
                      r"short count \([0-9]+ of 16 bytes\))"))

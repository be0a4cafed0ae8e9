"""init and ingest: modes, the checks of each row, the ingest file on disk."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvane as qv
from conftest import DIM, listing

MODE_MESSAGE = r"^init\(mode\): mode must be 'build'\|'insert'\|'upsert'$"


@pytest.fixture
def engine(base):
    return qv.VectorEngine(base, dim=4)


def ingest_files(directory):
    return sorted(n for n in os.listdir(directory) if ".ingest.tmp." in n)


@pytest.mark.parametrize("mode", ["BUILD", "", "Insert", "bulk", "build "])
def test_unknown_mode_is_refused_and_changes_nothing(engine, workdir, mode):
    with pytest.raises(RuntimeError, match=MODE_MESSAGE):
        engine.init(mode)
    assert listing(workdir) == []
    with pytest.raises(RuntimeError, match=r"^ingest: call init\(\) first$"):
        engine.ingest("a", np.zeros(4, dtype=np.float32))


@pytest.mark.parametrize("mode", ["build", "insert", "upsert"])
def test_ingest_file_holds_the_rows_alone(engine, base, workdir, mode):
    engine.init(mode)
    vecs = np.arange(12, dtype=np.float32).reshape(3, 4)
    for i, vec in enumerate(vecs):
        engine.ingest(f"id{i}", vec)
    (name,) = ingest_files(workdir)
    assert re.fullmatch(rf"coll\.ingest\.tmp\.{os.getpid()}\.\d+", name)
    data = (workdir / name).read_bytes()
    assert len(data) == 48
    assert data == vecs.tobytes()


def test_checks_before_init(engine):
    # The binding's length check comes first, then the engine's.
    with pytest.raises(RuntimeError, match="^ingest: dimension mismatch$"):
        engine.ingest("a", np.zeros(5, dtype=np.float32))
    with pytest.raises(RuntimeError, match=r"^ingest: call init\(\) first$"):
        engine.ingest("a", np.zeros(4, dtype=np.float32))


BIG_F32 = np.float32(1e16)  # the float32 nearest 1e16 lies above it
BELOW_BIG_F32 = np.nextafter(BIG_F32, np.float32(0))


@pytest.mark.parametrize(
    "position, value, refused",
    [(0, 1e17, True), (5, np.inf, True), (5, -np.inf, True), (5, np.nan, True),
     (2, BIG_F32, True), (2, -BIG_F32, True), (2, BELOW_BIG_F32, False),
     (2, -BELOW_BIG_F32, False), (7, 1e-30, False)],
)
def test_component_range(base, workdir, position, value, refused):
    engine = qv.VectorEngine(base, dim=DIM)
    engine.init("build")
    vec = np.ones(DIM, dtype=np.float32)
    vec[position] = value
    if refused:
        with pytest.raises(RuntimeError, match=rf"^ingest: vector contains NaN/Inf at index {position}$"):
            engine.ingest("a", vec)
    else:
        engine.ingest("a", vec)
    (name,) = ingest_files(workdir)
    assert os.path.getsize(workdir / name) == (0 if refused else DIM * 4)


@pytest.mark.parametrize(
    "vec, stored",
    [(np.array([1, 2, 3, 4], dtype=np.int64), [1.0, 2.0, 3.0, 4.0]),
     (np.array([0.1, 1, 2, 3], dtype=np.float64), np.array([0.1, 1, 2, 3], dtype=np.float32)),
     (np.arange(8, dtype=np.float32)[::2], [0.0, 2.0, 4.0, 6.0]),
     (np.array([True, False, True, True]), [1.0, 0.0, 1.0, 1.0])],
)
def test_other_dtypes_are_stored_as_float32(engine, workdir, vec, stored):
    engine.init("build")
    engine.ingest("a", vec)
    (name,) = ingest_files(workdir)
    data = np.fromfile(workdir / name, dtype=np.float32)
    assert data.tobytes() == np.asarray(stored, dtype=np.float32).tobytes()


@pytest.mark.parametrize(
    "vec, error, message",
    [(np.zeros((1, 4), dtype=np.float32), RuntimeError, "^vec must be 1-D float32$"),
     (np.array(1.0, dtype=np.float32), RuntimeError, "^vec must be 1-D float32$"),
     (np.array(["a", "b", "c", "d"]), ValueError, None),
     ([0.0, 0.0, 0.0, 0.0], TypeError, None)],
)
def test_vec_must_be_a_1d_ndarray(engine, vec, error, message):
    engine.init("build")
    with pytest.raises(error, match=message):
        engine.ingest("a", vec)


def test_second_init_leaves_the_first_file_behind(base, workdir):
    engine = qv.VectorEngine(base, dim=4)
    engine.init("build")
    engine.ingest("old", np.ones(4, dtype=np.float32))
    first = ingest_files(workdir)
    engine.init("build")
    engine.ingest("new", np.full(4, 2, dtype=np.float32))
    engine.finalize()
    # Only the second ingest was built; the first file stays where nothing reads it.
    assert ingest_files(workdir) == first
    assert engine.search(np.ones(4, dtype=np.float32), k=5) == ["new"]


def test_init_in_a_missing_directory(workdir):
    engine = qv.VectorEngine(str(workdir / "nodir" / "vec"), dim=4)
    with pytest.raises(RuntimeError) as failure:
        engine.init("build")
    assert re.fullmatch(
        r"VectorIngestWriter: Failed to open file '.*/nodir/vec\.ingest\.tmp\.\d+\.\d+'\. "
        r"Error code: 2 \(No such file or directory\)\. "
        r"File or directory does not exist\. Verify the path is correct\.",
        str(failure.value),
    )
    # The mode stays recorded with no file open: the writer is broken until a new init.
    with pytest.raises(RuntimeError, match="^ingest: writer not initialized$"):
        engine.ingest("a", np.zeros(4, dtype=np.float32))
    with pytest.raises(RuntimeError, match="^finalize: writer not initialized$"):
        engine.finalize()


def test_short_write_is_cut_back_to_whole_rows(base):
    # A file-size limit of 2.5 rows makes the third write short. The partial row must not stay
    # in the ingest file, or every later row would be shifted.
    script = textwrap.dedent(
        f"""
        import os, resource, signal
        import numpy as np
        import _quorvane as qv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        engine = qv.VectorEngine({base!r}, dim=4)
        engine.init("build")
        resource.setrlimit(resource.RLIMIT_FSIZE, (40, resource.RLIM_INFINITY))
        rows = np.arange(20, dtype=np.float32).reshape(5, 4)
        engine.ingest("r0", rows[0])
        engine.ingest("r1", rows[1])
        try:
            engine.ingest("r2", rows[2])
        except RuntimeError as e:
            print(e)
        name = [n for n in os.listdir(".") if ".ingest.tmp." in n][0]
        print(os.path.getsize(name))
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        engine.ingest("r3", rows[3])
        print(os.path.getsize(name))
        engine.finalize()
        print(engine.search(rows[3], k=1), engine.search(rows[1], k=1))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"ingest: write failed: .*\.ingest\.tmp\.[0-9.]+: short count \(8 of 16 bytes\)",
                        lines[0]), lines[0]
    assert lines[1:] == ["32", "48", "['r3'] ['r1']"]

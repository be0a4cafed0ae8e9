"""Errors about files carry their error number and path: the engine's FileError (a RuntimeError
with the engine's own message), which the package raises as the OSError subclass that fits."""

import errno
import os

import numpy as np
import pytest

import _quorvane as qv


def test_engine_file_errors_carry_errno_and_path(workdir):
    missing = str(workdir / "no-such-dir" / "coll")
    engine = qv.VectorEngine(missing, dim=4)
    with pytest.raises(qv.FileError) as caught:
        engine.init("build")
    error = caught.value
    assert isinstance(error, RuntimeError)
    assert error.errno == errno.ENOENT and error.strerror == os.strerror(errno.ENOENT)
    assert error.filename.startswith(missing + ".ingest.tmp.")
    assert str(error).startswith(f"VectorIngestWriter: Failed to open file '{error.filename}'")


@pytest.mark.parametrize("kind, number", [("nospace", errno.ENOSPC), ("eio", errno.EIO)])
def test_injected_write_failures_carry_their_errno(workdir, kind, number):
    base = str(workdir / "coll")
    engine = qv.VectorEngine(base, dim=4)
    engine.init("build")
    qv._arm_fault(1, kind)  # the first file call of the ingest: its write
    try:
        with pytest.raises(qv.FileError) as caught:
            engine.ingest_batch(["a", "b"], np.ones((2, 4), np.float32))
    finally:
        qv._disarm_fault()
    assert caught.value.errno == number
    assert caught.value.filename.startswith(base + ".ingest.tmp.")
    assert str(caught.value).startswith("ingest: write failed: ")


def test_package_raises_the_os_error_that_fits(workdir):
    import quorvane

    col = quorvane.Collection(workdir / "col", dim=4)
    col.add(["a"], np.ones((1, 4), np.float32))
    qv._arm_fault(1, "nospace")
    try:
        with pytest.raises(OSError) as caught:
            col.add(["b"], np.ones((1, 4), np.float32))
    finally:
        qv._disarm_fault()
    assert caught.value.errno == errno.ENOSPC
    assert caught.value.filename.startswith(str(workdir / "col" / "vectors"))
    assert isinstance(caught.value.__cause__, qv.FileError)  # the engine's error stays chained
    assert len(col) == 1 and "b" not in col

    # Reads fail the same way: the first file call of loading, and a search's look at the files.
    reopened = quorvane.Collection(workdir / "col")
    query = np.ones(4, np.float32)
    for read in (lambda: len(reopened), lambda: reopened.search(query, k=1)):
        qv._arm_fault(1, "eio")
        try:
            with pytest.raises(OSError) as caught:
                read()
        finally:
            qv._disarm_fault()
        assert caught.value.errno == errno.EIO
        assert caught.value.filename.startswith(str(workdir / "col" / "vectors"))
        assert isinstance(caught.value.__cause__, qv.FileError)


def test_a_path_that_is_a_file_is_not_a_directory(workdir):
    import quorvane

    (workdir / "file").write_text("x")
    for path in (workdir / "file", workdir / "file" / "below"):
        with pytest.raises(NotADirectoryError) as caught:
            quorvane.Collection(path, dim=4)
        assert caught.value.errno == errno.ENOTDIR and caught.value.filename == str(path)

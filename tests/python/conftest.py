"""Shared fixtures: a working directory per test (holding the collection and the files given to
it), small deterministic collections, and readers for the files an engine leaves on disk."""

import os
import signal
import subprocess
import sys
from dataclasses import dataclass

import numpy as np
import pytest

import _quorvane as qv

# The index file readers shared with the reliability harnesses.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import index_file  # noqa: E402
import index_layout  # noqa: E402

DIM = 8

# A shell starts a background job with SIGINT ignored, and Python then never turns it into
# KeyboardInterrupt: the tests that interrupt writes need Python's own handler wherever they run.
signal.signal(signal.SIGINT, signal.default_int_handler)

def header(path):
    """The header fields of the index file at `path`, by name."""
    with open(path, "rb") as f:
        return index_layout.read_header(f.read(index_layout.HEADER.size))


def file_ids(path):
    """The external ids stored in the index file at `path`, in node order (as str)."""
    return [name.decode() for name, _, _ in index_file.node_rows(path)]


def deleted_flags(path):
    return list(index_file.deleted_flags(path))


def rows(n, dim=DIM, seed=0):
    return np.random.default_rng(seed).random((n, dim), dtype=np.float32)


def names(prefix, n, start=0):
    return [f"{prefix}{i}" for i in range(start, start + n)]


def ingest(engine, mode, ids, vecs, **finalize_args):
    """init(mode), one ingest per row, finalize(**finalize_args)."""
    engine.init(mode)
    for external_id, vec in zip(ids, vecs):
        engine.ingest(external_id, vec)
    engine.finalize(**finalize_args)


def listing(directory):
    return sorted(os.listdir(directory))


@dataclass
class Collection:
    engine: qv.VectorEngine
    base: str
    vecs: np.ndarray  # row i is external id f"m{i}" in the main segment

    @property
    def main(self):
        return self.base + ".main"

    @property
    def delta(self):
        return self.base + ".delta"

    def nearest(self, vec, k=1):
        return self.engine.search(np.asarray(vec, dtype=np.float32), k=k, efs=64)


def built_shim(variable, target):
    """The preload library the Makefile builds at `target`: the one `make test` built (named by
    the environment variable), or built now by the same Makefile rule."""
    lib = os.environ.get(variable)
    if not lib:
        root = os.path.join(os.path.dirname(__file__), "..", "..")
        subprocess.run(["make", "-s", "-C", root, target], check=True)
        lib = os.path.abspath(os.path.join(root, target))
    return lib


@pytest.fixture(scope="session")
def shim():
    """The LD_PRELOAD library of tests/reliability/kill_at_call.cc: kills a writer before a chosen
    file-changing call, or holds a reader at the open of a chosen file."""
    return built_shim("QV_CRASH_SHIM", "build/crash/libkill_at_call.so")


@pytest.fixture(scope="session")
def trace_shim():
    """The LD_PRELOAD library of tests/reliability/syscall_trace.cc: logs every file-changing call
    of a writer, with its bytes, for the power-loss checker."""
    return built_shim("QV_TRACE_SHIM", "build/crash/libsyscall_trace.so")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def base(workdir):
    return str(workdir / "coll")


@pytest.fixture
def make_collection(base):
    """Builds a main segment of `n` rows "m0".."m{n-1}" (dimension DIM) and returns it."""

    def make(n=100, delta_ratio=0.1, **engine_args):
        engine = qv.VectorEngine(base, dim=DIM, delta_ratio=delta_ratio, **engine_args)
        vecs = rows(n)
        ingest(engine, "build", names("m", n), vecs)
        return Collection(engine, base, vecs)

    return make


@pytest.fixture
def collection(make_collection):
    return make_collection()


@pytest.fixture(scope="session")
def local_ray():
    """A Ray cluster of the tests' own (even when another Ray runs on this machine), started once
    for the session; yields its address, for drivers in other processes."""
    ray = pytest.importorskip("ray")
    for attempt in (1, 2):
        try:
            ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="ERROR",
                     log_to_driver=False)
            break
        except Exception:
            # Ray waits a fixed 30 s for its node to register, which a loaded machine can miss.
            ray.shutdown()
            if attempt == 2:
                raise
    yield ray.get_runtime_context().gcs_address
    ray.shutdown()

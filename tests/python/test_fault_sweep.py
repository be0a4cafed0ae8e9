"""File-system faults, bounded: a writing operation whose n-th file-system call fails (ENOSPC,
EIO, or half of a read or write) raises, leaves the collection as it was (or a prefix of a
delete, or, once its result is renamed into place, as after), leaves no file behind and nothing
mapped, and succeeds when called again. The checks are those of
tests/reliability/fault_sweep.py; `make fault-sweep` tries every call number of every operation."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reliability"))
import fault_sweep  # noqa: E402

pytestmark = pytest.mark.fault


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    return fault_sweep.Sweep(str(tmp_path_factory.mktemp("faults")))


# Each mended fault, as the failed call that showed it: (operation, kind, call, path end,
# occurrence in a clean run).
MENDED = [
    # A finalize that cannot lock, or whose first reload fails, removes its ingest file.
    ("finalize-build", "eio", "open", r"/col\.lock$", 1),
    ("finalize-build", "nospace", "mmap", r"/col\.main$", 1),
    # Syncs whose failure was ignored: the ingest file, its directory, an appended vectors file,
    # a saved segment.
    ("finalize-upsert", "eio", "fsync", r"\.ingest\.tmp\.", 1),
    ("finalize-build", "eio", "fsync", r"/trial$", 1),
    ("finalize-insert-rebuild", "nospace", "fsync", r"\.merged\.tmp\.", 1),
    ("finalize-build", "nospace", "msync", r"^$", 1),
    # A new main in place whose old delta could not be unlinked (or stat'ed) must keep the
    # delta hidden.
    ("finalize-build", "eio", "unlink", r"/col\.delta$", 1),
    ("finalize-insert-rebuild", "eio", "stat", r"/col\.delta$", 4),
    # A failed install removes its marker (and the marker's temporary file).
    ("finalize-insert-rebuild", "eio", "rename", r"/col\.main$", 1),
    ("finalize-insert-rebuild", "eio", "rename", r"/col\.delta\.stale$", 1),
    # A marker that cannot be read is not a missing marker: taken for one, it was removed and
    # the delta it hides came back.
    ("rebuild_compact-interrupted-install", "eio", "open", r"/col\.delta\.stale$", 1),
    ("rebuild_compact-interrupted-install", "eio", "read", r"/col\.delta\.stale$", 1),
    # A finished destroy whose marker could not be removed left the next collection unseen.
    ("build_from_file-interrupted-destroy", "eio", "unlink", r"/col\.destroying$", 1),
    # A destroy whose marker could not be synced raised, but left the marker, so the collection
    # read as gone.
    ("destroy", "eio", "fsync", r"/col\.destroying$", 1),
]


@pytest.mark.parametrize("op,kind,call,path_end,occurrence", MENDED,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}{c[3]}#{c[4]}" for c in MENDED])
def test_mended_fault(sweep, op, kind, call, path_end, occurrence):
    n = sweep.call_number(op, kind, call, path_end, occurrence)
    fired, outcome, problems = sweep.trial(op, kind, n)
    assert fired
    assert problems == []


@pytest.mark.parametrize("kind", fault_sweep.KINDS)
@pytest.mark.parametrize("op", list(fault_sweep.OPS))
def test_sweep_over_spread_call_numbers(sweep, op, kind):
    # QV_FAULT_SWEEP_MAX_N call numbers per operation and kind, spread over all of them.
    cap = int(os.environ.get("QV_FAULT_SWEEP_MAX_N", "6"))
    total = sweep.clean_run(op)["calls"][kind]
    ns = sorted({1 + int(i * total / cap) for i in range(cap)} | {total})
    problems = []
    for n in ns:
        problems += sweep.trial(op, kind, n)[2]
    assert problems == []

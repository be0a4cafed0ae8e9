"""Power-loss safety, bounded: for a first add that creates a collection, an upsert and a delete,
each writing metadata with its rows, every state a power cut could leave at each step (the
synced-only state, the all-persisted state and two random subsets of the unsynced writes per step)
opens, holds the rows and their metadata before or after the operation (for a delete, those after
any subset of its flags in the main file, or all of those and any subset in the delta file; once
it returned, only those after), and takes a next write. The checks are those of
tests/reliability/power_loss.py; `make power-loss` runs it on every writing operation with more
states per step."""

import json
import os
import subprocess
import sys

import pytest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "reliability", "power_loss.py")

pytestmark = pytest.mark.power_loss


def run_checker(tmp_path, trace_shim, ops, hide_sync=None):
    env = dict(os.environ)
    if hide_sync:
        env["QV_TRACE_HIDE_SYNC"] = hide_sync
    out = subprocess.run([sys.executable, CHECKER, "--dir", str(tmp_path), "--shim", trace_shim,
                          "--ops", ops, "--random", "2"],
                         capture_output=True, text=True, timeout=600, env=env)
    assert out.stdout, out.stderr[-3000:]
    return out.returncode, json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("op", ["create", "upsert", "delete"])
def test_every_state_a_power_cut_leaves_holds_the_rows_before_or_after(tmp_path, trace_shim, op):
    code, summary = run_checker(tmp_path, trace_shim, op)
    assert summary["problems"] == [], summary
    assert code == 0
    figures = summary["ops"][op]
    # Every step was a crash point, and the unsynced writes gave more than one state.
    assert figures["points"] >= 5 and figures["states"] > figures["points"] // 2, figures


@pytest.mark.parametrize("op, hidden", [
    # The new main segment's msync and fsyncs: after its rename, a power cut may leave a main
    # file that is zeros.
    ("replace_all", ".main.new"),
    # The upsert marker's fsync: a power cut may leave it empty beside the delta it names, and
    # the main rows it hides come back.
    ("upsert", ".upsert.pending"),
    # The metadata database's write-ahead log: a power cut may keep the upsert's vectors and
    # lose the pending metadata written before them, so the rows show the metadata before.
    ("upsert", "metadata.sqlite-wal"),
])
def test_a_sync_left_out_is_caught(tmp_path, trace_shim, op, hidden):
    # The trace drops the syncs of the files whose path holds `hidden`, as if the engine made none.
    code, summary = run_checker(tmp_path, trace_shim, op, hide_sync=hidden)
    assert code == 1
    assert summary["ops"][op]["failures"] > 0
    assert all(problem["op"] == op and "point" in problem for problem in summary["problems"])

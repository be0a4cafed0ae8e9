"""Crash safety, bounded: a writer killed with SIGKILL inside finalize (build, insert, upsert,
full rebuild), delete_items, rebuild_compact, optimize_graph and build_from_file leaves a
collection that opens, searches, holds the state before or after the call (or, for a delete, a
prefix of its flags), and whose lock is free; a rebuild killed after an insert gave main ids a
second row leaves a collection that still compacts. The checks are those of
tests/reliability/crash.py; `make crash` runs it with hundreds of trials."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.join(os.path.dirname(__file__), "..", "reliability")

pytestmark = pytest.mark.crash


def run_crash(tmp_path, *args, storage="float32"):
    env = {**os.environ, "QUORVANE_CRASH_STORAGE": storage}
    out = subprocess.run([sys.executable, os.path.join(HERE, "crash.py"), "--dir", str(tmp_path),
                          *args], capture_output=True, text=True, timeout=900, env=env)
    assert out.stdout, out.stderr[-3000:]
    summary = json.loads(out.stdout.strip().splitlines()[-1])
    assert summary["problems"] == [], summary
    assert out.returncode == 0
    return summary


def test_timed_kills_leave_the_state_before_or_after(tmp_path):
    summary = run_crash(tmp_path, "--random", "30", "--seed", "7")
    assert summary["trials"] == 30


@pytest.mark.parametrize("storage", ["float16", "int8"])
def test_timed_kills_of_compact_forms_leave_the_state_before_or_after(tmp_path, storage):
    summary = run_crash(tmp_path, "--random", "12", "--seed", "11", storage=storage)
    assert summary["trials"] == 12


def test_kills_before_the_publishing_calls_leave_the_state_before_or_after(tmp_path, shim):
    # Four kill points per operation, spread over the calls that touch segment files, rename or
    # unlink; `make crash` kills at every one of them.
    summary = run_crash(tmp_path, "--calls", "4", "--shim", shim)
    assert all(op["call:killed"] >= 3 for op in summary["ops"].values()), summary


def test_killed_writes_with_metadata_leave_one_state_of_vectors_and_metadata(tmp_path):
    # tests/reliability/metadata_crash.py: random writes with metadata killed at random times,
    # a reader checking every answer for one state meanwhile; `make crash` runs more trials.
    out = subprocess.run([sys.executable, os.path.join(HERE, "metadata_crash.py"), "--dir",
                          str(tmp_path), "--trials", "12", "--seed", "3"],
                         capture_output=True, text=True, timeout=900)
    assert out.stdout, out.stderr[-3000:]
    summary = json.loads(out.stdout.strip().splitlines()[-1])
    assert summary["problems"] == [], summary
    assert summary["writes"] > 12 and summary["reads"] > 0, summary
    assert out.returncode == 0

"""A bounded concurrency soak: three reader processes search one collection while two writer
processes, competing for the writer lock, insert, upsert, delete, optimize and compact it (also
with the compaction that lets the other writer write while it builds). The
checks are those of tests/reliability/soak.py (no reader raises, no deleted id comes back after
its delete returned, a checking reader's answers each come from one state the collection had,
the files hold exactly the acknowledged state). `make soak` runs it longer."""

import json
import os
import subprocess
import sys

import pytest

SOAK = os.path.join(os.path.dirname(__file__), "..", "reliability", "soak.py")

pytestmark = pytest.mark.soak


def test_readers_and_competing_writers_agree_with_the_model(tmp_path):
    out = subprocess.run([sys.executable, SOAK, "--dir", str(tmp_path), "--seconds", "30",
                          "--readers", "3", "--writers", "2", "--initial", "600"],
                         capture_output=True, text=True, timeout=600)
    assert out.stdout, out.stderr[-3000:]
    summary = json.loads(out.stdout.strip().splitlines()[-1])
    assert summary["problems"] == [], summary
    assert out.returncode == 0
    # The run did exercise every operation and the readers did search.
    assert set(summary["ops"]) == {"insert", "upsert", "delete", "optimize", "compact",
                                   "online_compact"}
    assert summary["searches"] > 1000
    assert summary["checked_answers"] > 100

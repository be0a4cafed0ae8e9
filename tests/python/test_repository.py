"""The checkout itself: text that a careless merge leaves behind."""

import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# A conflict hunk's first and last lines as git writes them.
CONFLICT = re.compile(rb"^(<{7} |>{7} )", re.MULTILINE)


def tracked_files():
    try:
        out = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return [REPO / name for name in out.decode().split("\0") if name]


def test_no_merge_conflict_markers():
    found = []
    for path in tracked_files():
        if path.is_file():
            data = path.read_bytes()
            if b"\0" not in data[:8192]:
                found += [f"{path.relative_to(REPO)}: {m.group(0).decode().strip()}"
                          for m in CONFLICT.finditer(data)]
    assert not found, "conflict markers left by a merge:\n" + "\n".join(found)

"""Where rows live in a sharded collection: the routing of ids to shards and the small metadata
file at the root that records it.

The root holds one file, `sharding.json`, and one directory per shard, `shard-0000`,
`shard-0001`, ...; each shard directory is an ordinary collection. An id belongs to shard
`blake2b(id as UTF-8, 8-byte digest) read little-endian, modulo the shard count`: the hash is
the same in every process, machine and Python version (unlike `hash()`), so the shard of an id
never changes while the shard count stays the same.

The metadata file is the commit of a creation, and once there it never changes: it is written to a
temporary name and linked to its own, which fails when another creator recorded a layout first.
Creators also take turns on `sharding.lock`, so the second finds the first one's layout rather
than making shards of its own beside it. Every open checks the file, and a shard it names must
exist: `Collection` would make an empty one where a shard's directory is missing.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import json
import os
import threading
from collections.abc import Iterator
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

from ..collection import _METADATA as SHARD_METADATA
from ..collection import fsync_path

METADATA_NAME = "sharding.json"
LOCK_NAME = "sharding.lock"
FORMAT = "quorvane-sharded"
VERSION = 1
ROUTING = "blake2b-8-le-mod-shards"


def shard_of(external_id: str, shards: int) -> int:
    """The shard that holds `external_id` in a collection of `shards` shards."""
    digest = hashlib.blake2b(external_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


def route(ids: list[str], shards: int) -> list[np.ndarray]:
    """For each shard, the positions in `ids` of the ids it holds (ascending)."""
    owners = np.fromiter((shard_of(i, shards) for i in ids), dtype=np.int64, count=len(ids))
    return [np.flatnonzero(owners == s) for s in range(shards)]


@dataclass(frozen=True)
class Layout:
    """What the metadata file records: the shard count, the routing rule, dim and metric."""

    shards: int
    dim: int
    metric: str
    routing: str = ROUTING

    def shard_path(self, root: Path, shard: int) -> Path:
        return root / f"shard-{shard:04d}"


def read_layout(root: Path) -> Layout | None:
    """The layout recorded at `root`, or None when there is no metadata file."""
    path = root / METADATA_NAME
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    try:
        data = json.loads(text)
        if data.pop("format") != FORMAT or data.pop("version") != VERSION:
            raise ValueError("unknown format or version")
        layout = Layout(**data)
    except (ValueError, KeyError, TypeError) as e:
        raise ValueError(
            f"ShardedCollection: {path} is not a sharded collection's metadata: {e}") from e
    if layout.routing != ROUTING:
        raise ValueError(f"ShardedCollection: {path} routes ids by {layout.routing!r}, "
                         f"which this version does not know (it routes by {ROUTING!r})")
    return layout


@contextlib.contextmanager
def creation_lock(root: Path) -> Iterator[None]:
    """Holds `root/sharding.lock` (creating `root` when missing): one creator at a time."""
    root.mkdir(parents=True, exist_ok=True)
    with open(root / LOCK_NAME, "a+b") as lock:  # closing it releases the flock
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        yield


def record_layout(root: Path, layout: Layout) -> Layout:
    """Records `layout` at `root` unless a layout is recorded there already; returns the layout
    `root` records, which is the one to route by either way."""
    path = root / METADATA_NAME
    tmp = root / f"{METADATA_NAME}.tmp.{os.getpid()}.{threading.get_ident()}"
    data = {"format": FORMAT, "version": VERSION, **asdict(layout)}
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    try:
        os.link(tmp, path)
    except FileExistsError:
        pass  # another creator's layout stands
    finally:
        os.unlink(tmp)
    fsync_path(str(root))
    recorded = read_layout(root)
    assert recorded is not None
    return recorded


def require_shard(path: Path) -> None:
    """FileNotFoundError naming `path` when the shard there is gone. Checked before a shard is
    used, since an open engine reads a removed directory as an empty collection and `Collection`
    makes a new one in its place."""
    if not (path / SHARD_METADATA).is_file():
        raise FileNotFoundError(
            errno.ENOENT, f"ShardedCollection: shard {path.name}, which {METADATA_NAME} names, "
            "is missing", str(path))

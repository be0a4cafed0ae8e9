"""Reads the alive rows of an index file straight from its bytes, without the module.

The reliability harnesses judge a collection by what its segment files hold, not by what an
approximate search happens to find: `alive_rows` gives every alive (external id, vector) of one
file, and `collection_rows` those of a whole collection (main, then delta). Offsets come from
index_layout.py, as every Python reader of index files takes them.
"""

import os
import struct

import numpy as np

from index_layout import MAGIC, VERSION, VERSION_ROWS, IndexLayout, read_header


def _read(path):
    """(bytes, header, layout) of the index file at `path`; ValueError when it has no valid
    header."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 216:
        raise ValueError(f"{path}: {len(data)} bytes, shorter than a header")
    h = read_header(data)
    if h["magic"] != MAGIC or h["version"] not in (VERSION, VERSION_ROWS):
        raise ValueError(f"{path}: bad magic or version")
    return data, h, IndexLayout(h)


def node_rows(path):
    """[(id bytes, float32 vector bytes, deleted)] of every node of the index file at `path`, in
    node order. Raises ValueError for a file that is not a well-formed index file."""
    data, h, layout = _read(path)
    n, dim = h["n"], h["dim"]
    flags = b"\0" * n
    if h["deleted_off"] and h["deleted_bytes"]:
        flags = data[layout.deleted(0) : layout.deleted(n)]
    offsets = np.frombuffer(data, dtype="<u8", count=n + 1, offset=layout.id_offset(0))
    rows = []
    for i in range(n):
        name = data[layout.id_bytes(offsets[i]) : layout.id_bytes(offsets[i + 1])]
        at = layout.vector(i)
        rows.append((name, data[at : at + 4 * dim], flags[i] != 0))
    return rows


def alive_rows(path):
    """[(id bytes, float32 vector bytes)] of the alive nodes of the index file at `path`, in node
    order. Raises ValueError for a file that is not a well-formed index file."""
    return [(name, vec) for name, vec, deleted in node_rows(path) if not deleted]


def deleted_flags(path):
    """The n deleted-flag bytes of the index file at `path`."""
    data, h, layout = _read(path)
    return data[layout.deleted(0) : layout.deleted(h["n"])]


def marker_naming(marker_path, installed_path):
    """The ids of an install marker (engine/install_marker.h) when it names the file at
    `installed_path`, else None. Layout: a line "dev ino size mtime_sec mtime_nsec", then per id
    a little-endian u32 length and the id's bytes."""
    try:
        with open(marker_path, "rb") as f:
            data = f.read()
        head, _, rest = data.partition(b"\n")
        named = [int(x) for x in head.split(b" ")]
        st = os.stat(installed_path)
        stamp = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9,
                 st.st_mtime_ns % 10**9]
        if named != stamp:
            return None
    except (OSError, ValueError):
        return None
    ids, at = [], 0
    while at < len(rest):
        length = struct.unpack_from("<I", rest, at)[0]
        ids.append(rest[at + 4 : at + 4 + length])
        at += 4 + length
    return ids


def collection_rows(index_path):
    """Alive rows of the main segment followed by those of the delta segment of a collection, as
    every engine reads them: a delta that an installed main replaced is skipped, main rows that
    an installed upsert replaced count as deleted, so do delta rows that an installed compacted
    main holds, and a collection being destroyed is empty."""
    main, delta = index_path + ".main", index_path + ".delta"
    rows = []
    if os.path.exists(index_path + ".destroying"):
        return rows
    if os.path.isfile(main):
        hidden = set(marker_naming(index_path + ".upsert.pending", delta) or [])
        rows.extend(row for row in alive_rows(main) if row[0] not in hidden)
    if os.path.isfile(delta) and marker_naming(index_path + ".delta.stale", main) is None:
        held = set(marker_naming(index_path + ".delta.held", main) or [])
        rows.extend(row for row in alive_rows(delta) if row[0] not in held)
    return rows


def state_of(index_path):
    """A collection's content as a comparable value: the sorted multiset of alive (id, vector)."""
    return tuple(sorted(collection_rows(index_path)))

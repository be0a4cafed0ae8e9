"""A consistent copy of a collection taken while writers run.

The files of a collection change in two ways only: a new file is renamed over a name, and a
segment's header page and deleted flags change in place. So the copy is taken in two steps:
every file is copied without any lock, then, holding the writer locks (the package's and the
engine's), every file still in place is brought up to date by copying again only its header page
and its deleted flags, and anything renamed meanwhile is copied again. Writers wait only for that
second step, unless they replaced a segment during the first; then the first step is repeated for
it (a few times at most) before it is copied under the lock. The copy is built in a temporary
directory beside DEST, synced, and renamed to DEST, so DEST appears complete or not at all.

Extended attributes (the build record that lets the next write continue a segment's graph) are
copied with each file.

The metadata database (`metadata.sqlite`, with what its write-ahead log holds) is copied through
SQLite's backup API inside the second step, under the writer locks, so that it is of the same
state as the segments; writers also wait for that copy.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import shutil
import sqlite3
import struct
import time
from collections.abc import Iterator
from dataclasses import dataclass

from quorvane._metadata import FILE as METADATA_FILE
from quorvane.collection import fsync_path

# The files that make up a collection's state; locks and temporaries are not part of it.
_STATE_FILES = (
    "quorvane.json",
    "vectors.main",
    "vectors.delta",
    "vectors.delta.stale",
    "vectors.upsert.pending",
    "vectors.destroying",
)
_SEGMENTS = ("vectors.main", "vectors.delta")
_LOCKS = ("quorvane.lock", "vectors.lock")  # in the order the package's writers take them
_HEADER_PAGE = 4096
# deleted_off and deleted_bytes of the segment header (after magic, version, dim, n, M, max_m0,
# max_level, entry_point, extra_param, ef_search and fourteen u64 block fields).
_DELETED_FIELDS = struct.Struct("<QQ")
_DELETED_FIELDS_OFFSET = 8 + 4 + 4 + 8 + 6 * 4 + 10 * 8
_ROUNDS = 3  # copies without the lock of a segment that writers keep replacing


@dataclass
class BackupReport:
    files: int = 0
    bytes_copied: int = 0
    bytes_under_lock: int = 0
    seconds_under_lock: float = 0.0


def _identity(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


def _copy_xattrs(source_fd: int, target_fd: int) -> None:
    try:
        names = os.listxattr(source_fd)
    except OSError:
        return  # a file system without extended attributes: nothing to keep
    for name in names:
        if name.startswith("user."):
            with contextlib.suppress(OSError):
                os.setxattr(target_fd, name, os.getxattr(source_fd, name))


def _copy_range(source_fd: int, target_fd: int, offset: int, length: int) -> int:
    copied = 0
    while copied < length:
        chunk = os.pread(source_fd, min(1 << 20, length - copied), offset + copied)
        if not chunk:
            break
        os.pwrite(target_fd, chunk, offset + copied)
        copied += len(chunk)
    return copied


def _copy_whole(source_fd: int, target_path: str) -> int:
    size = os.fstat(source_fd).st_size
    target_fd = os.open(target_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        copied = _copy_range(source_fd, target_fd, 0, size)
        os.ftruncate(target_fd, copied)
        _copy_xattrs(source_fd, target_fd)
    finally:
        os.close(target_fd)
    return copied


def _recopy_mutable(source_fd: int, target_path: str) -> int:
    """Copies again what changes in place in a segment file: its header page and deleted flags."""
    header = os.pread(source_fd, _HEADER_PAGE, 0)
    deleted_off, deleted_bytes = _DELETED_FIELDS.unpack_from(header, _DELETED_FIELDS_OFFSET)
    target_fd = os.open(target_path, os.O_WRONLY)
    try:
        copied = _copy_range(source_fd, target_fd, 0, len(header))
        if deleted_bytes:
            copied += _copy_range(source_fd, target_fd, deleted_off, deleted_bytes)
    finally:
        os.close(target_fd)
    return copied


@contextlib.contextmanager
def writer_locks(directory: str) -> Iterator[None]:
    """Holds every writer lock of the collection (shared locks need no write access)."""
    fds = []
    try:
        for name in _LOCKS:
            try:
                fd = os.open(os.path.join(directory, name), os.O_RDONLY)
            except FileNotFoundError:
                continue  # no writer ever took it; one that starts now waits for the next lock
            fds.append(fd)
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        # One builtin call closes them all: Python raises a pending interrupt only where a
        # builtin returns or a function starts, so none can land between two closes and leave a
        # lock held, which would make every writer wait for ever.
        list(map(os.close, reversed(fds)))


def _open_state(directory: str) -> dict[str, int]:
    """Descriptors of the state files present now."""
    fds = {}
    for name in _STATE_FILES:
        with contextlib.suppress(FileNotFoundError):
            fds[name] = os.open(os.path.join(directory, name), os.O_RDONLY)
    return fds


def _close_all(fds: dict[str, int]) -> None:
    for fd in fds.values():
        os.close(fd)


def _sync_tree(directory: str) -> None:
    for name in os.listdir(directory):
        fsync_path(os.path.join(directory, name))
    fsync_path(directory)


def backup(source: str, dest: str) -> BackupReport:
    """Copies the collection at `source` to the new directory `dest` (see the module's docstring).
    Raises FileExistsError when dest exists, FileNotFoundError when source is no collection."""
    source = os.path.abspath(source)
    dest = os.path.abspath(dest)
    if not os.path.isfile(os.path.join(source, "quorvane.json")):
        raise FileNotFoundError(errno.ENOENT, "not a quorvane collection", source)
    if os.path.lexists(dest):
        raise FileExistsError(errno.EEXIST, "the backup's destination exists", dest)
    work = f"{dest}.tmp.{os.getpid()}"
    os.makedirs(work)
    report = BackupReport()
    # The descriptor of each file copied stays open until the end: while it is held, its inode
    # cannot be reused, so a path that still has the descriptor's identity names that very file
    # (changed at most in place), and not a new file that took over a freed inode number.
    held: dict[str, int] = {}
    try:
        for _ in range(_ROUNDS):
            for name, fd in _open_state(source).items():
                if name in held and _identity(os.fstat(held[name])) == _identity(os.fstat(fd)):
                    os.close(fd)
                    continue
                if name in held:
                    os.close(held.pop(name))
                report.bytes_copied += _copy_whole(fd, os.path.join(work, name))
                held[name] = fd
            if _current(source, held):
                break

        with writer_locks(source):
            started = time.monotonic()
            fds = _open_state(source)
            try:
                for name in set(held) - set(fds):
                    os.unlink(os.path.join(work, name))
                for name, fd in fds.items():
                    target = os.path.join(work, name)
                    same = name in held and _identity(os.fstat(held[name])) == _identity(
                        os.fstat(fd))
                    if same and name in _SEGMENTS:
                        moved = _recopy_mutable(fd, target)
                    else:
                        moved = _copy_whole(fd, target)
                    report.bytes_under_lock += moved
                report.files = len(fds)
                if os.path.exists(os.path.join(source, METADATA_FILE)):
                    report.bytes_under_lock += _copy_database(
                        os.path.join(source, METADATA_FILE), os.path.join(work, METADATA_FILE))
                    report.files += 1
            finally:
                _close_all(fds)
            report.seconds_under_lock = time.monotonic() - started
        report.bytes_copied += report.bytes_under_lock
        _sync_tree(work)
        os.rename(work, dest)
        fsync_path(os.path.dirname(dest))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        _close_all(held)
    return report


def _copy_database(source: str, target: str) -> int:
    """Copies an SQLite database, with what its write-ahead log holds, through SQLite's backup
    API (read-only on the source); the copy is left in WAL mode, whole in one file."""
    origin = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
    try:
        copy = sqlite3.connect(target)
        try:
            origin.backup(copy)
            copy.execute("PRAGMA journal_mode = WAL")
        finally:
            copy.close()  # the last connection: the log is folded into the file and removed
    finally:
        origin.close()
    return os.path.getsize(target)


def _current(directory: str, held: dict[str, int]) -> bool:

    """Whether every state file present is the one copied (no rename happened meanwhile)."""
    for name in _STATE_FILES:
        try:
            identity = _identity(os.stat(os.path.join(directory, name)))
        except FileNotFoundError:
            if name in held:
                return False
            continue
        if name not in held or _identity(os.fstat(held[name])) != identity:
            return False
    return True

"""The metadata of a collection's rows, in SQLite beside the segment files, tied to the vectors
so that every reader sees one state of both (docs/format.md, "Metadata", says how).

Writers (under the package's write lock, with the writing engine):
  settle(engine)         finishes what a writer that died or failed left: a pending write is
                         committed when its vectors landed, dropped otherwise; a delete's ids
                         lose the metadata of the rows it flagged. Every write begins with it.
  begin_write(...)       records the new versions of a write's rows, pending, with a witness
                         that tells whether the write's vectors are in a snapshot of the engine;
  commit()               makes them the current versions and drops the ones they replace;
  begin_delete(ids) / settle(engine) around the engine's delete.
Readers (no lock): view(engine) -> View, the state of the metadata that goes with what the engine
shows now; a read answers from it and then checks with same_state() that nothing changed meanwhile
(and reads again otherwise), so the vectors it read belong to the same state.

Every transaction that changes which version of an id is current records the id in a change log
(meta_changes), so that a reader that keeps the ids a where-clause selected (a prepared clause)
brings them up to date by looking at the ids changed since (changes()) instead of selecting the
whole clause again.

Readers open the database read-only (immutable when the directory cannot be written to and no
write-ahead log is left, so that no writer can exist), and need no write access.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import json
import os
import sqlite3
import threading
import urllib.parse
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

import _quorvane
from quorvane._where import field_rows

FILE = "metadata.sqlite"
_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta_rows(
    rid INTEGER PRIMARY KEY, id TEXT NOT NULL, pending INTEGER NOT NULL, doc TEXT);
CREATE INDEX IF NOT EXISTS meta_rows_id ON meta_rows(id);
CREATE INDEX IF NOT EXISTS meta_rows_pending ON meta_rows(rid) WHERE pending = 1;
CREATE TABLE IF NOT EXISTS meta_kv(
    key TEXT NOT NULL, t INTEGER NOT NULL, value NOT NULL, rid INTEGER NOT NULL,
    PRIMARY KEY(key, t, value, rid)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS meta_kv_rid ON meta_kv(rid);
CREATE TABLE IF NOT EXISTS meta_write(
    replace_all INTEGER NOT NULL, witness TEXT, alive_after INTEGER, row BLOB);
CREATE TABLE IF NOT EXISTS meta_deleting(id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS meta_changes(seq INTEGER PRIMARY KEY, id TEXT);
"""
# Which versions a reader sees: the current ones, or with a pending write whose vectors are in
# its snapshot, that write's versions in place of the ones they replace.
_CURRENT = "r.pending = 0"
_LANDED = ("(r.pending = 1 OR (r.pending = 0 AND r.id NOT IN "
           "(SELECT id FROM meta_rows WHERE pending = 1)))")
_LANDED_REPLACING = "r.pending = 1"
_CHUNK = 500  # ids per statement (SQLite's bound on parameters is far above)
# Entries of the change log a writer keeps at least (it drops the older half once it holds twice
# as many); a reader further behind selects its clause again.
_KEPT_CHANGES = 50_000
# Changed ids past which a reader selects its clause again rather than test each of them.
_MOST_TOUCHED = 1_000
# The first and last entry of the change log, each by the index (min and max in one SELECT
# would scan the table).
_LOG_ENDS = ("SELECT (SELECT min(seq) FROM meta_changes), "
             "(SELECT max(seq) FROM meta_changes)")


@dataclass(frozen=True)
class View:
    """One state of the metadata: `token` changes whenever the state may have; `visible` is the
    SQL condition on `r` (meta_rows) that selects each id's version in it."""

    token: tuple[Any, ...]
    visible: str


_NO_METADATA = View(("none",), "0")
# Where the change log stood when a reader selected, and the View's `visible` it selected with.
Mark = tuple[int, str]


def metadata_rows(metadata: Any, count: int, op: str) -> list[tuple[str | None, list[Any]]] | None:
    """`metadata=` of a write checked: None, or per row (the dict as JSON or None, its key/value
    rows). A TypeError or ValueError names the row."""
    if metadata is None:
        return None
    if isinstance(metadata, (dict, str, bytes)) or not hasattr(metadata, "__len__"):
        raise TypeError(f"{op}: metadata must be a list of dicts (or None per row), not "
                        f"{type(metadata).__name__}")
    if len(metadata) != count:
        raise ValueError(f"{op}: metadata has {len(metadata)} items for {count} ids")
    out: list[tuple[str | None, list[Any]]] = []
    for i, doc in enumerate(metadata):
        if doc is None:
            out.append((None, []))
            continue
        if not isinstance(doc, dict):
            raise TypeError(f"{op}: metadata[{i}] must be a dict or None, not {type(doc).__name__}")
        stored, rows = field_rows(doc, f"{op}: metadata[{i}]")
        out.append((json.dumps(stored, ensure_ascii=False), rows))
    return out


# SQLite's primary result codes, as the errno of the OSError they are raised as.
_ERRNOS = {3: errno.EACCES, 8: errno.EACCES, 13: errno.ENOSPC, 14: errno.ENOENT,
           23: errno.EACCES}


def _database_errors_as_os_errors[**P, R](method: Callable[P, R]) -> Callable[P, R]:
    """Wraps a method of MetadataStore so that SQLite's failures (a full disk, a file it cannot
    open or write, an I/O error) leave it as the OSError that fits, naming the database file,
    as the engine's failures about its files do."""

    @functools.wraps(method)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return method(*args, **kwargs)
        except (sqlite3.OperationalError, sqlite3.DatabaseError) as error:
            if isinstance(error, (sqlite3.IntegrityError, sqlite3.ProgrammingError)):
                raise
            store = args[0]
            assert isinstance(store, MetadataStore)
            code = _ERRNOS.get(getattr(error, "sqlite_errorcode", 0) & 0xFF, errno.EIO)
            raise OSError(code, f"metadata store: {error}", store.path) from error

    return wrapper


class MetadataStore:
    """The metadata database of the collection at `directory` (see the module comment)."""

    def __init__(self, directory: str) -> None:
        self._directory = directory
        self._path = os.path.join(directory, FILE)
        self._mutex = threading.Lock()  # one reading connection, used by one thread at a time
        self._reader: sqlite3.Connection | None = None
        self._writer: sqlite3.Connection | None = None
        # What the reading connection last found: (data_version, the pending write or None).
        self._seen: tuple[int, tuple[Any, ...] | None] | None = None

    @property
    def path(self) -> str:
        return self._path

    def exists(self) -> bool:

        return self._reader is not None or os.path.exists(self._path)

    def close(self) -> None:
        with self._mutex:
            for conn in (self._reader, self._writer):
                if conn is not None:
                    conn.close()
            self._reader = self._writer = None

    # ----------------------------------------------------------------------------- reading

    @_database_errors_as_os_errors
    def view(self, engine: _quorvane.VectorEngine) -> View:
        """The state of the metadata that goes with the engine's state now."""
        with self._mutex:
            conn = self._reading()
            if conn is None:
                return _NO_METADATA
            version = conn.execute("PRAGMA data_version").fetchone()[0]
            if self._seen is None or self._seen[0] != version:
                row = conn.execute(
                    "SELECT replace_all, witness, alive_after, row FROM meta_write").fetchone()
                self._seen = (version, row)
            pending = self._seen[1]
        if pending is None:
            return View((version,), _CURRENT)
        if not _landed(engine, pending):
            return View((version, False), _CURRENT)
        return View((version, True), _LANDED_REPLACING if pending[0] else _LANDED)

    def same_state(self, view: View, engine: _quorvane.VectorEngine) -> bool:
        """Whether the metadata and the engine are still in the state `view` was taken in."""
        return self.view(engine).token == view.token

    def ids_where(self, view: View, condition: str, params: list[Any]) -> list[str]:
        """The ids whose version in `view` satisfies `condition` (SQL on r.rid)."""
        return self.select(view, condition, params)[1]

    @_database_errors_as_os_errors
    def select(self, view: View, condition: str,
               params: list[Any]) -> tuple[Mark | None, list[str]]:
        """(the mark to give changes() later, the ids whose version in `view` satisfies
        `condition`); the mark is None when there is no change log to follow."""
        if view is _NO_METADATA:
            return None, []
        sql = f"SELECT r.id FROM meta_rows r WHERE {view.visible} AND {condition}"
        with self._mutex:
            conn = self._reading()
            assert conn is not None
            with _read_transaction(conn):
                try:
                    last = conn.execute("SELECT coalesce(max(seq), 0) FROM meta_changes")
                    mark: Mark | None = (last.fetchone()[0], view.visible)
                except sqlite3.OperationalError:  # a database no writer has opened since the
                    mark = None                    # change log was added
                return mark, [row[0] for row in conn.execute(sql, params)]

    @_database_errors_as_os_errors
    def changes(self, view: View, mark: Mark | None, condition: str,
                params: list[Any]) -> tuple[Mark, list[str], list[str]] | None:
        """How the ids a clause selects changed between the state `mark` was taken in and
        `view`: (the new mark, the changed ids whose version in `view` satisfies `condition`,
        the other changed ids). `condition` is the clause's form for a few rows. None when
        selecting the whole clause again is needed (the log no longer reaches back to `mark`,
        a replace_all) or cheaper (many ids changed)."""
        if view is _NO_METADATA or mark is None:
            return None
        since, visible = mark
        with self._mutex:
            conn = self._reading()
            assert conn is not None
            with _read_transaction(conn):
                first, last = conn.execute(_LOG_ENDS).fetchone()
                last = last or 0
                if last < since or last - since > _MOST_TOUCHED or (
                        last > since and first > since + 1):
                    return None
                touched = {row[0] for row in conn.execute(
                    "SELECT id FROM meta_changes WHERE seq > ?", (since,))}
                if visible != view.visible or visible != _CURRENT:
                    # The pending write's versions are seen now, or were: its ids may differ.
                    if _LANDED_REPLACING in (visible, view.visible):
                        return None
                    touched.update(row[0] for row in conn.execute(
                        "SELECT id FROM meta_rows WHERE pending = 1"))
                if None in touched or len(touched) > _MOST_TOUCHED:  # None: every id
                    return None
                ids = list(touched)
                selected: list[str] = []
                for start in range(0, len(ids), _CHUNK):
                    part = ids[start:start + _CHUNK]
                    sql = (f"SELECT r.id FROM meta_rows r INDEXED BY meta_rows_id WHERE r.id IN "
                           f"({', '.join('?' * len(part))}) AND {view.visible} AND {condition}")
                    selected.extend(row[0] for row in conn.execute(sql, [*part, *params]))
        return (last, view.visible), selected, list(touched.difference(selected))

    @_database_errors_as_os_errors
    def docs(self, view: View, ids: list[str]) -> list[dict[str, Any] | None]:
        """Each id's metadata in `view` (None for an id without any)."""
        found: dict[str, str] = {}
        if view is not _NO_METADATA:
            with self._mutex:
                conn = self._reading()
                assert conn is not None
                for start in range(0, len(ids), _CHUNK):
                    part = ids[start:start + _CHUNK]
                    sql = (f"SELECT r.id, r.doc FROM meta_rows r WHERE {view.visible} AND "
                           f"r.doc IS NOT NULL AND r.id IN ({', '.join('?' * len(part))})")
                    found.update(conn.execute(sql, part).fetchall())
        return [json.loads(found[i]) if i in found else None for i in ids]

    @_database_errors_as_os_errors
    def problems(self, engine: _quorvane.VectorEngine) -> list[str]:
        """What breaks the invariants of docs/format.md ("How the metadata is tied to the
        vectors"), for a caller that holds the writer locks: SQLite's own integrity check, an id
        with two current versions, a current version of a row that is not alive (and no delete
        of it pending), fields of no version. A write or delete a dead writer left is no
        problem: the next write settles it."""
        with self._mutex:
            conn = self._reading()
            if conn is None:
                return []
            found = [f"{self._path}: {row[0]}" for row in conn.execute("PRAGMA integrity_check")
                     if row[0] != "ok"]
            twice = conn.execute("SELECT id FROM meta_rows WHERE pending = 0 GROUP BY id "
                                 "HAVING count(*) > 1 LIMIT 5").fetchall()
            # (the current versions a pending replace_all replaces may be of rows it removed)
            current = [row[0] for row in conn.execute(
                "SELECT id FROM meta_rows WHERE pending = 0 AND id NOT IN "
                "(SELECT id FROM meta_deleting) AND NOT EXISTS "
                "(SELECT 1 FROM meta_write WHERE replace_all = 1)")]
            loose = conn.execute("SELECT count(*) FROM meta_kv WHERE rid NOT IN "
                                 "(SELECT rid FROM meta_rows)").fetchone()[0]
        found += [f"{self._path}: id {i!r} has two current versions" for (i,) in twice]
        gone = [i for i, alive in zip(current, engine.contains(current)) if not alive]
        found += [f"{self._path}: metadata of {i!r}, which is not alive" for i in gone[:5]]
        if loose:
            found.append(f"{self._path}: {loose} fields of no version")
        return found

    def _reading(self) -> sqlite3.Connection | None:

        if self._reader is None:
            if not os.path.exists(self._path):
                return None
            self._reader = _open_reader(self._path, self._directory)
        elif self._reader.in_transaction:
            # Left open by a read an interrupt stopped: it would pin the reader to that state.
            self._reader.execute("COMMIT")
        return self._reader

    # ----------------------------------------------------------------------------- writing

    @_database_errors_as_os_errors
    def settle(self, engine: _quorvane.VectorEngine | None) -> None:
        """Finishes a write or delete that its writer left unfinished (see the module comment)."""
        if engine is None or not self.exists():
            return
        conn = self._writing()
        pending = conn.execute(
            "SELECT replace_all, witness, alive_after, row FROM meta_write").fetchone()
        deleting = [row[0] for row in conn.execute("SELECT id FROM meta_deleting")]
        if pending is not None:
            if _landed(engine, pending):
                self.commit()
            else:
                with _transaction(conn):
                    _log_changes(conn, "SELECT id FROM meta_rows WHERE pending = 1")
                    _drop_rows(conn, "pending = 1")
                    conn.execute("DELETE FROM meta_write")
        if deleting:
            gone = [i for i, alive in zip(deleting, engine.contains(deleting)) if not alive]
            with _transaction(conn):
                for start in range(0, len(gone), _CHUNK):
                    part = gone[start:start + _CHUNK]
                    _drop_rows(conn, f"id IN ({', '.join('?' * len(part))})", part)
                _log_changes(conn, gone if len(gone) <= _MOST_TOUCHED else [None])
                conn.execute("DELETE FROM meta_deleting")

    @_database_errors_as_os_errors
    def begin_write(self, op: str, engine: _quorvane.VectorEngine, ids: list[str],
                    rows: np.ndarray, metadata: list[tuple[str | None, list[Any]]] | None) -> bool:
        """Records the write's versions of metadata as pending, with the witness that tells a
        reader whether the write's vectors are in its snapshot. False when the write leaves the
        metadata as it is (no database and no metadata, or new rows without metadata)."""
        if metadata is None:
            if not self.exists() or op == "add":
                return False
            metadata = [(None, [])] * len(ids)
        witness = _witness(op, engine, ids, rows)
        conn = self._writing()
        with _transaction(conn):
            first = conn.execute("SELECT coalesce(max(rid), 0) + 1 FROM meta_rows").fetchone()[0]
            conn.execute("INSERT INTO meta_write VALUES (?, ?, ?, ?)",
                         (int(op == "replace_all"), *witness))
            conn.executemany("INSERT INTO meta_rows VALUES (?, ?, 1, ?)",
                             ((first + i, external_id, doc)
                              for i, (external_id, (doc, _)) in enumerate(zip(ids, metadata))))
            conn.executemany("INSERT INTO meta_kv VALUES (?, ?, ?, ?)",
                             ((key, t, value, first + i)
                              for i, (_, kv) in enumerate(metadata) for key, t, value in kv))
        return True

    @_database_errors_as_os_errors
    def commit(self) -> None:
        """Makes the pending versions current, dropping those they replace."""
        conn = self._writing()
        with _transaction(conn):
            replacing = conn.execute("SELECT replace_all FROM meta_write").fetchone()
            if replacing is not None and replacing[0]:
                _log_changes(conn, [None])  # every id
                _drop_rows(conn, "pending = 0")
            else:
                _log_changes(conn, "SELECT id FROM meta_rows WHERE pending = 1")
                _drop_rows(conn, "pending = 0 AND id IN "
                                 "(SELECT id FROM meta_rows WHERE pending = 1)")
            conn.execute("UPDATE meta_rows SET pending = 0 WHERE pending = 1")
            conn.execute("DELETE FROM meta_write")

    @_database_errors_as_os_errors
    def begin_delete(self, ids: list[str] | None) -> bool:
        """Records the ids a delete is about to flag (None: every id with metadata, before the
        engine's destroy); settle() then drops their metadata. False without a database."""
        if not self.exists():
            return False
        conn = self._writing()
        with _transaction(conn):
            if ids is None:
                conn.execute("INSERT INTO meta_deleting SELECT DISTINCT id FROM meta_rows")
            else:
                conn.executemany("INSERT INTO meta_deleting VALUES (?)", ((i,) for i in ids))
        return True


    def _writing(self) -> sqlite3.Connection:
        if self._writer is None:
            if not os.path.exists(self._path):
                self._create()
            conn = sqlite3.connect(self._path, isolation_level=None, check_same_thread=False)
            try:
                conn.execute("PRAGMA busy_timeout = 10000")
                conn.execute("PRAGMA synchronous = FULL")
                conn.executescript(_SCHEMA)  # the tables a database made before some lacks
            except BaseException:
                conn.close()
                raise
            self._writer = conn
        return self._writer

    def _create(self) -> None:
        """Makes the database with its tables under a temporary name and renames it into place,
        so that a reader never finds it without them."""
        temporary = f"{self._path}.tmp.{os.getpid()}.{threading.get_ident()}"
        conn = sqlite3.connect(temporary, isolation_level=None)
        try:
            conn.execute("PRAGMA journal_mode = WAL")  # recorded in the file
            conn.executescript(_SCHEMA)
            conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            conn.close()  # the last connection: the log is folded in and removed
        from quorvane.collection import fsync_path  # the package's one helper; it imports us

        fsync_path(temporary)
        os.replace(temporary, self._path)
        fsync_path(self._directory)



def _open_reader(path: str, directory: str) -> sqlite3.Connection:
    """A read-only connection; immutable when the directory cannot be written to (SQLite cannot
    then make the files a read-only reader of a WAL database needs) and no write-ahead log is
    left, so that no writer can exist."""
    uri = "file:" + urllib.parse.quote(path)
    modes = ["mode=ro"]
    if not os.access(directory, os.W_OK) and not os.path.exists(path + "-wal"):
        modes.append("immutable=1")
    error: sqlite3.Error | None = None
    for mode in modes:
        conn = sqlite3.connect(f"{uri}?{mode}", uri=True, isolation_level=None,
                               check_same_thread=False)
        try:
            conn.execute("PRAGMA busy_timeout = 10000")
            conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.Error as failure:
            conn.close()
            error = failure
            continue
        return conn
    assert error is not None
    raise error


def _witness(op: str, engine: _quorvane.VectorEngine, ids: list[str],
             rows: np.ndarray) -> tuple[str | None, int | None, bytes | None]:
    """An id whose state tells whether this write's vectors are in a snapshot: (id, 1, None) for
    an id the write makes alive, (id, 0, None) for one it removes, (id, 1, its row before) for
    one whose vector it changes (the write landed when the row differs from that). (None, None,
    None) when the write changes no vector at all: its vectors then look the same before and
    after, and readers take the state before it until it commits."""
    alive = engine.contains(ids)
    for external_id, found in zip(ids, alive):
        if not found:
            return external_id, 1, None
    if op == "replace_all" and _alive(engine) > len(ids):
        kept = set(ids)
        for external_id in engine.alive_ids():
            if external_id not in kept:
                return external_id, 0, None
    old = engine.get_rows(ids)
    new = _as_stored(rows, engine.unit_rows)
    changed = np.flatnonzero((old.view(np.uint32) != new.view(np.uint32)).any(axis=1))
    if len(changed):
        i = int(changed[0])
        return ids[i], 1, old[i].tobytes()
    return None, None, None


def _as_stored(rows: np.ndarray, unit: bool) -> np.ndarray:
    """The rows as the engine stores them: as given, or (unit) scaled as index/unit_rows.h says:
    the norm summed in double in index order (a running sum, not numpy's pairwise one), each
    component divided by it in double and rounded once to float32."""
    if not unit:
        return rows
    wide = rows.astype(np.float64)
    norms = np.sqrt(np.cumsum(wide * wide, axis=1)[:, -1])
    with np.errstate(invalid="ignore", divide="ignore"):
        return (wide / norms[:, None]).astype(np.float32)


def _alive(engine: _quorvane.VectorEngine) -> int:
    counts = engine.counts()
    return int(counts["main"]["alive"] + counts["delta"]["alive"])


def _landed(engine: _quorvane.VectorEngine, pending: tuple[Any, ...]) -> bool:
    """Whether the pending write's vectors are in the engine's state now, by its witness."""
    _, witness, alive_after, row = pending
    if witness is None:
        return False
    if not engine.contains([witness])[0]:
        return not alive_after
    if not alive_after:
        return False
    if row is None:
        return True
    try:
        return bool(engine.get_rows([witness])[0].tobytes() != row)
    except KeyError:  # deleted since contains(): not in the state this write makes
        return False



def _log_changes(conn: sqlite3.Connection, ids: str | list[str | None]) -> None:
    """Records in the change log, in the caller's transaction, the ids (None: every id) of the
    list or those the SELECT `ids` gives, and drops the older half of the log once it is
    long."""
    if isinstance(ids, str):
        conn.execute(f"INSERT INTO meta_changes(id) {ids}")
    elif ids:
        conn.executemany("INSERT INTO meta_changes(id) VALUES (?)", ((i,) for i in ids))
    else:
        return
    first, last = conn.execute(_LOG_ENDS).fetchone()
    if last is not None and last - first >= 2 * _KEPT_CHANGES:
        # The newest entry stays, so the next one takes the next number: a reader tells by a
        # gap after the number it saw last that entries it needs are gone.
        conn.execute("DELETE FROM meta_changes WHERE seq <= ?", (last - _KEPT_CHANGES,))


def _drop_rows(conn: sqlite3.Connection, condition: str, params: list[Any] | None = None) -> None:
    """Deletes the versions of meta_rows that match `condition`, with their key/value rows."""
    params = params or []
    conn.execute(f"DELETE FROM meta_kv WHERE rid IN (SELECT rid FROM meta_rows WHERE {condition})",
                 params)
    conn.execute(f"DELETE FROM meta_rows WHERE {condition}", params)


@contextlib.contextmanager
def _read_transaction(conn: sqlite3.Connection) -> Iterator[None]:
    """Reads of one state of the database (a reader's statements otherwise each see the
    newest)."""
    conn.execute("BEGIN")
    try:
        yield
    finally:
        conn.execute("COMMIT")


@contextlib.contextmanager
def _transaction(conn: sqlite3.Connection) -> Iterator[None]:
    if conn.in_transaction:
        # Left open by a write an interrupt stopped between its BEGIN and its end: nothing of it
        # was committed, so the state before it stands.
        conn.execute("ROLLBACK")
    try:
        conn.execute("BEGIN IMMEDIATE")
        yield
    except BaseException:
        with contextlib.suppress(sqlite3.Error):
            conn.execute("ROLLBACK")
        raise
    conn.execute("COMMIT")

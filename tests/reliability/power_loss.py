"""Power-loss safety: replay each writing operation's system calls and check every state a power
cut could leave.

    python tests/reliability/power_loss.py --dir DIR --shim LIB [--random N] [--every-subset K]
                                           [--ops a,b,...] [--seed S]

A SIGKILL leaves the page cache intact, so a missing fsync or msync never shows in a kill test.
Here each writing operation (of the package: a first add that creates the collection, add into
the delta, add past it (a main rebuild), upsert, replace_all, delete, a delete that puts the
delta in the main's place, compact, optimize; of the engine: build_from_file, destroy) runs once
on a tiny collection (dimension 4, tens of rows) in a child process that preloads
syscall_trace.so (LIB): it logs every call that changes a file or a name under the collection's
parent directory, with the written bytes, and the bytes of every writable shared mapping at each
msync and munmap. Being below the package, its JSON file and the engine alike, the log sees
every write of any of them. The log is replayed on a model of that directory, from a snapshot
taken before the child ran (all of it durable), under the usual POSIX model of what survives a
power cut:
  * a file's content is durable up to its last fsync/fdatasync; each write after it (a write or
    pwrite, a truncate, an allocation, an xattr, a mapping's bytes at an msync that is not
    MS_SYNC or at munmap) may or may not have reached the disk, whole-call granularity, applied
    in call order. msync(MS_SYNC) of a mapping that covers the whole file counts as an fsync of
    the file (a partial one makes the synced bytes alone durable). Stores through a mapping that
    are never msynced or unmapped are in no state;
  * a name created, linked, renamed (atomically: the old name or the new one) or removed is
    durable only once its directory is fsynced; before that, each such change may or may not
    have happened, independently of the others and of the file data.
Crash points are the moment the operation starts and the moment after each logged call that
changed something, until it returns (opening and closing the handle are part of it). At each,
the states checked are the synced-only state, the all-persisted state and --random N subsets of
the unsynced changes (each change kept with probability 1/2, fixed seed): at most N + 2 states
per point; with --every-subset K, every subset at a point with at most K unsynced changes.
Identical states are materialised and checked once.

Every row the package writes carries metadata naming its vector ({"v": version, "of": id}), so
the log holds the metadata database's writes (SQLite's write-ahead log, its syncs, its shared
memory) with the segments'. Each distinct state is written into a scratch directory (install
markers rewritten to name the copies of the files they named, see materialise()) and then:
  * quorvane.Collection opens it;
  * its rows (ids, exact vectors and metadata; len() must count no row outside them) equal the
    rows before the operation or after it; for delete, also the rows after any subset of its
    flags in the main file, or all of those and any subset of its flags in the delta file (each
    file's flags are synced together, the main's first). At the last point (the call has
    returned) only the rows after it are accepted: a returned write must survive;
  * a where-clause on each version selects exactly the rows whose metadata holds it;
  * every row is its own nearest neighbour in a search;
  * a next write (an add of one new row, with metadata) succeeds and a new handle then reads it
    back.
Before checking, the replay is checked itself: its all-persisted view at the end must equal the
directory the child left. Prints one JSON summary line (operations, crash points, states checked,
failures with the state that failed) and exits 1 when a check fails.
"""

import argparse
import ctypes
import hashlib
import itertools
import json
import os
import random
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_file  # noqa: E402
from vectors import vector_of  # noqa: E402

import _quorvane  # noqa: E402
import quorvane  # noqa: E402

DIM = 4
COLL = "coll"  # the collection's directory under each operation's traced root
PROBE = "probe"  # the id of the next write made on every state


def rows_of(names, version=0):
    return np.stack([vector_of(name, version, DIM) for name in names])


def docs_of(names, version=0):
    """The metadata written with rows_of(names, version)."""
    return [{"v": version, "of": name} for name in names]


def ids(prefix, n):
    return [f"{prefix}{i}" for i in range(n)]


def make_base(path, kind):
    """"mixed": a main segment of a0..a79 (a0 deleted) and a delta segment of b0..b2 (under a
    tenth of the main, so that small adds stay in the delta). "worn": "mixed" with a0..a9
    deleted, enough for optimize() to rebuild. "emptied": a main of a0..a19, all deleted, and a
    delta of b0 and b1, so that the next delete puts the delta in the main's place."""
    main = ids("a", 20 if kind == "emptied" else 80)
    with quorvane.Collection(path, dim=DIM) as c:
        c.add(main, rows_of(main), metadata=docs_of(main))
        delta = ids("b", 2 if kind == "emptied" else 3)
        c.add(delta, rows_of(delta), metadata=docs_of(delta))
        c.delete({"mixed": ["a0"], "worn": ids("a", 10), "emptied": main}[kind])


def package_op(method, names=(), version=0, dim=None, merge="manual"):
    """An operation through quorvane.Collection (opened and closed within it)."""

    def run(coll_path):
        with quorvane.Collection(coll_path, dim=dim, merge=merge) as c:
            if method == "delete":
                c.delete(names)
            elif names:
                getattr(c, method)(names, rows_of(names, version),
                                   metadata=docs_of(names, version))
            else:
                getattr(c, method)()

    return run


def engine_op(method, names=()):
    """An operation of the collection's VectorEngine alone (build_from_file reads `names`' rows
    from a vectors file written beside the collection first)."""

    def run(coll_path):
        with open(os.path.join(coll_path, "quorvane.json")) as f:
            params = {k: v for k, v in json.load(f).items()
                      if k in ("dim", "M", "ef_construction", "ef_search", "seed")}
        engine = _quorvane.VectorEngine(os.path.join(coll_path, "vectors"), **params)
        if method == "build_from_file":
            source = os.path.join(coll_path, "input.vec")
            with open(source, "wb") as f:
                f.write(rows_of(names).tobytes())
            engine.build_from_file(source, list(names))
        else:
            getattr(engine, method)()
        engine.close()

    return run


# Each operation: the collection it starts from (None: no directory at all), the ids it names,
# and what the traced child runs.
OPS = {
    "create": (None, ids("c", 12), package_op("add", ids("c", 12), dim=DIM)),
    "add": ("mixed", ids("n", 3), package_op("add", ids("n", 3))),
    # An add past the delta's share, by a handle that lets a write merge the delta.
    "add-rebuild": ("mixed", ids("n", 10), package_op("add", ids("n", 10), merge="auto")),
    "upsert": ("mixed", ["a1", "b1", "u0"], package_op("upsert", ["a1", "b1", "u0"], 1)),
    "replace_all": ("mixed", ids("r", 8), package_op("replace_all", ids("r", 8))),
    "delete": ("mixed", ["a5", "b2", "a3", "b0"], package_op("delete", ["a5", "b2", "a3", "b0"])),
    "delete-promote": ("emptied", ["b1"], package_op("delete", ["b1"])),
    "compact": ("mixed", [], package_op("compact")),
    "optimize": ("worn", [], package_op("optimize")),
    "engine-build_from_file": ("mixed", ids("f", 10), engine_op("build_from_file", ids("f", 10))),
    "engine-destroy": ("mixed", [], engine_op("destroy")),
}


# --- the traced child ---------------------------------------------------------------------------


def run_child(op, coll_path):
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
    shim.qv_trace_mark(b"begin")
    OPS[op][2](coll_path)
    shim.qv_trace_mark(b"end")


# --- the model of the traced directory ----------------------------------------------------------


class Node:
    """A file or directory of the model. Files: `durable` bytes and xattrs, the `current` view
    (the page cache), and the indices of the changes since the last sync (`pending`).
    Directories: the same with name -> node entries."""

    def __init__(self, is_dir, content=b"", xattrs=None):
        self.is_dir = is_dir
        self.ino = 0  # the inode number the traced file had
        if is_dir:
            self.durable, self.current = {}, {}
        else:
            self.durable, self.current = bytes(content), bytearray(content)
        self.dxattrs = dict(xattrs or {})
        self.xattrs = dict(xattrs or {})
        self.pending = []


def apply_data(content, xattrs, change):
    kind = change[0]
    if kind == "write":
        _, at, data = change
        if len(content) < at:
            content.extend(b"\0" * (at - len(content)))
        content[at : at + len(data)] = data
    elif kind == "trunc":
        size = change[1]
        del content[size:]
        content.extend(b"\0" * (size - len(content)))
    elif kind == "alloc":
        end = change[1] + change[2]
        content.extend(b"\0" * max(0, end - len(content)))
    elif kind == "xattr":
        xattrs[change[1]] = change[2]


def apply_entry(entries, change):
    kind, name, node = change
    if kind == "add":
        entries[name] = node
    elif entries.get(name) is node:
        del entries[name]


class Model:
    """The traced directory replayed from the log. `changes[i]` is (node, change) for every change
    that was ever pending; states pick a subset of those pending at a point."""

    def __init__(self, root):
        self.root_path = root
        self.changes = []
        self.by_ino = {}
        self.root = self._snapshot(root)

    def _snapshot(self, path):
        st = os.lstat(path)
        if os.path.isdir(path):
            node = Node(True)
            for name in sorted(os.listdir(path)):
                child = self._snapshot(os.path.join(path, name))
                node.durable[name] = node.current[name] = child
        else:
            with open(path, "rb") as f:
                content = f.read()
            xattrs = {a: os.getxattr(path, a) for a in os.listxattr(path)}
            node = Node(False, content, xattrs)
        self.bind(st.st_ino, node)
        return node

    def bind(self, ino, node):
        self.by_ino[ino] = node
        node.ino = ino

    def lookup(self, path):
        """(directory node, name) of an absolute path under the root."""
        rel = os.path.relpath(path, self.root_path).split("/")
        node = self.root
        for part in rel[:-1]:
            node = node.current[part]
        return node, rel[-1]

    def _change(self, node, change):
        self.changes.append((node, change))
        node.pending.append(len(self.changes) - 1)
        if node.is_dir:
            apply_entry(node.current, change)
        else:
            apply_data(node.current, node.xattrs, change)

    @staticmethod
    def _sync(node):
        node.durable = dict(node.current) if node.is_dir else bytes(node.current)
        node.dxattrs = dict(node.xattrs)
        node.pending = []

    def replay(self, fields, data):
        """Applies one log line. Returns True for a call that changed something."""
        kind = fields[0]
        if kind == "open":
            path, ino, flags = fields[1], int(fields[2]), int(fields[3])
            if path == self.root_path:
                self.bind(ino, self.root)
                return False
            parent, name = self.lookup(path)
            node = parent.current.get(name)
            if node is None:  # created by this open
                node = Node(False)
                self.bind(ino, node)
                self._change(parent, ("add", name, node))
                return True
            self.bind(ino, node)
            if flags & os.O_TRUNC and not node.is_dir:
                self._change(node, ("trunc", 0))
                return True
            return False
        if kind == "mkdir":
            parent, name = self.lookup(fields[1])
            node = Node(True)
            self.bind(int(fields[2]), node)
            self._change(parent, ("add", name, node))
        elif kind in ("unlink", "rmdir"):
            parent, name = self.lookup(fields[1])
            self._change(parent, ("del", name, parent.current[name]))
        elif kind in ("rename", "link"):
            (src_dir, src), (dst_dir, dst) = self.lookup(fields[1]), self.lookup(fields[2])
            node = src_dir.current[src]
            if kind == "rename" and src_dir is not dst_dir:
                raise NotImplementedError(f"rename across directories: {fields}")
            self.bind(int(fields[3]), node)
            if kind == "rename":
                # One change: the old name and the new one persist together or not at all.
                self.changes.append((dst_dir, ("rename", src, dst, node)))
                dst_dir.pending.append(len(self.changes) - 1)
                apply_rename(dst_dir.current, src, dst, node)
            else:
                self._change(dst_dir, ("add", dst, node))
        elif kind == "write":
            node = self.by_ino[int(fields[1])]
            at, length, where = int(fields[2]), int(fields[3]), int(fields[4])
            self._change(node, ("write", at, data[where : where + length]))
        elif kind == "trunc":
            self._change(self.by_ino[int(fields[1])], ("trunc", int(fields[2])))
        elif kind == "alloc":
            self._change(self.by_ino[int(fields[1])], ("alloc", int(fields[2]), int(fields[3])))
        elif kind == "xattr":
            change = ("xattr", fields[2], bytes.fromhex(fields[3]))
            self._change(self.by_ino[int(fields[1])], change)
        elif kind == "fsync":
            self._sync(self.by_ino[int(fields[1])])
        elif kind == "mwrite":
            node = self.by_ino[int(fields[1])]
            at, length, where = int(fields[2]), int(fields[3]), int(fields[4])
            self._change(node, ("write", at, data[where : where + length]))
            if fields[5] == "1":
                if at == 0 and length >= len(node.current):
                    self._sync(node)
                else:  # only the synced bytes are durable; the change stays pending too
                    content = bytearray(node.durable)
                    apply_data(content, {}, ("write", at, data[where : where + length]))
                    node.durable = bytes(content)
        elif kind == "syncall":
            self._sync_all(self.root)
        elif kind == "unsupported":
            raise NotImplementedError(f"the checker cannot model {fields[1]} on {fields[2]}")
        else:
            return False
        return True

    def _sync_all(self, node):
        self._sync(node)
        if node.is_dir:
            for child in node.current.values():
                self._sync_all(child)

    def pending(self):
        """Indices of every change not yet durable."""
        out = []
        stack, seen = [self.root], set()
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            out.extend(node.pending)
            if node.is_dir:
                stack.extend(node.durable.values())
                stack.extend(node.current.values())
        return sorted(out)

    def state(self, kept):
        """{relative path: (bytes, xattrs, inode number), or None for a directory} of the state in
        which the pending changes `kept` (a set of indices) reached the disk, and nothing else
        unsynced."""
        out = {}

        def walk(node, rel):
            if node.is_dir:
                entries = dict(node.durable)
                for i in node.pending:
                    if i in kept:
                        change = self.changes[i][1]
                        if change[0] == "rename":
                            apply_rename(entries, *change[1:])
                        else:
                            apply_entry(entries, change)
                if rel:
                    out[rel] = None
                for name, child in sorted(entries.items()):
                    walk(child, f"{rel}/{name}" if rel else name)
            else:
                content, xattrs = bytearray(node.durable), dict(node.dxattrs)
                for i in node.pending:
                    if i in kept:
                        apply_data(content, xattrs, self.changes[i][1])
                out[rel] = (bytes(content), xattrs, node.ino)

        walk(self.root, "")
        return out

    def current(self):
        return self.state(set(self.pending()))


def apply_rename(entries, src, dst, node):
    if entries.get(src) is node:
        del entries[src]
    entries[dst] = node


def read_tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            out[rel] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                content = f.read()
            key = os.path.normpath(os.path.join(rel, name))
            xattrs = {a: os.getxattr(path, a) for a in os.listxattr(path)}
            out[key] = (content, xattrs, os.stat(path).st_ino)
    return out


def state_key(state):
    h = hashlib.blake2b(digest_size=16)
    for rel, value in sorted(state.items()):
        h.update(rel.encode() + b"\0")
        if value is not None:
            h.update(hashlib.blake2b(value[0], digest_size=16).digest())
            h.update(repr((sorted(value[1].items()), value[2])).encode())
    return h.hexdigest()


MARKERS = (".delta.stale", ".upsert.pending", ".delta.held")


def materialise(state, root):
    """Writes the state under `root`. An install marker names a file by device, inode, size and
    time, which a copy cannot keep: a marker that names a file of the state (same inode number
    and size) is rewritten to name that file's copy; any other is copied as it is."""
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for rel, value in sorted(state.items()):
        path = os.path.join(root, rel)
        if value is None:
            os.makedirs(path, exist_ok=True)
            continue
        with open(path, "wb") as f:
            f.write(value[0])
        for name, attr in value[1].items():
            os.setxattr(path, name, attr)
    for rel, value in state.items():
        if value is None or not rel.endswith(MARKERS):
            continue
        head, newline, rest = value[0].partition(b"\n")
        try:
            _, ino, size, _, _ = (int(x) for x in head.split(b" "))
        except ValueError:
            continue  # torn or of another layout: copied as it is
        for other, named in state.items():
            if named is not None and named[2] == ino and len(named[0]) == size:
                st = os.stat(os.path.join(root, other))
                stamp = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9,
                         st.st_mtime_ns % 10**9]
                with open(os.path.join(root, rel), "wb") as f:
                    f.write(" ".join(map(str, stamp)).encode() + newline + rest)


# --- judging a state ----------------------------------------------------------------------------


def rows_in(c, universe):
    """{id: (vector bytes, metadata)} of the collection; raises when it holds rows outside
    `universe`, or when a where-clause on a version selects other rows than those whose metadata
    holds it."""
    present = [name for name in universe if name in c]
    got = c.get(present, include=["metadata"])
    if len(c) != len(present):
        raise AssertionError(f"len() is {len(c)} but {len(present)} known ids are present")
    seen = {name: (row.tobytes(), json.dumps(doc)) for name, row, doc
            in zip(present, got.vectors, got.metadata)}
    for version in (0, 1):
        n = max(len(present), 1)
        found = c.search(np.ones(DIM, np.float32), k=n, ef=n, where={"v": version}).ids
        want = {name for name, doc in zip(present, got.metadata) if doc and doc["v"] == version}
        if {i for i in found if i is not None} != want:
            raise AssertionError(f"where v = {version} selects {sorted(i for i in found if i)}, "
                                 f"not the rows whose metadata holds it: {sorted(want)}")
    return seen


def check_state(coll_path, universe):
    """Opens the collection, reads its rows, searches each and writes one more. Returns the rows,
    or raises with what went wrong."""
    with quorvane.Collection(coll_path) as c:
        seen = rows_in(c, universe)
        for name, (vec, _) in seen.items():
            found = c.search(np.frombuffer(vec, np.float32), k=1, ef=64).ids[0]
            if found != name:
                raise AssertionError(f"search for the row of {name} returned {found}")
        c.add([PROBE], rows_of([PROBE]), metadata=docs_of([PROBE]))
    with quorvane.Collection(coll_path) as c:
        after = rows_in(c, universe + [PROBE])
        probe = (rows_of([PROBE])[0].tobytes(), json.dumps(docs_of([PROBE])[0]))
        if after != {**seen, PROBE: probe}:
            raise AssertionError("after the next add the rows are not the earlier ones and it")
    return seen


def delete_subsets(base_coll, before, names):
    """The rows a power cut can leave of a delete: a segment's flags are synced together, once all
    are written, so any subset of its flags may be lost before that sync; the main file's are
    synced before the delta file's are written. So: any subset of the ids deleted in the main,
    or all of them and any subset of those deleted in the delta."""
    per_segment = []
    for segment in ("vectors.main", "vectors.delta"):
        path = os.path.join(base_coll, segment)
        if os.path.exists(path):
            per_segment.append([n.decode() for n, _, dead in index_file.node_rows(path)
                                if not dead and n.decode() in names])
    states = []
    done: list[str] = []
    for segment_ids in per_segment:
        for subset in itertools.chain.from_iterable(
                itertools.combinations(segment_ids, r) for r in range(len(segment_ids) + 1)):
            rows = dict(before)
            for name in done + list(subset):
                rows.pop(name, None)
            states.append(rows)
        done += segment_ids
    return states


def describe(model, kept, pending):
    """The unsynced changes a state kept and dropped, briefly ("write <file> <offset>+<bytes>")."""
    names = {}

    def walk(node, rel):
        for name, child in list(node.durable.items()) + list(node.current.items()):
            if id(child) not in names:
                names[id(child)] = f"{rel}/{name}" if rel else name
                if child.is_dir:
                    walk(child, names[id(child)])

    walk(model.root, "")

    def text(i):
        node, change = model.changes[i]
        if change[0] in ("add", "del"):
            return f"{change[0]} {names.get(id(node), '.')}/{change[1]}"
        if change[0] == "rename":
            return f"rename {change[1]} -> {change[2]}"
        size = f"+{len(change[2])}" if change[0] == "write" else ""
        return f"{change[0]} {names.get(id(node), '(unlinked)')} {change[1]}{size}"

    return {"kept": [text(i) for i in pending if i in kept],
            "dropped": [text(i) for i in pending if i not in kept]}


# --- one operation ------------------------------------------------------------------------------


def run_op(op, args, totals, problems):
    base, names, _ = OPS[op]
    work = os.path.join(args.dir, op)
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "root")
    coll = os.path.join(root, COLL)
    os.makedirs(root)
    if base:
        make_base(coll, base)
    base_copy = os.path.join(work, "base")
    shutil.copytree(root, base_copy)
    os.sync()
    universe = sorted(set(ids("a", 80) + ids("b", 3) + names))

    before = {}
    if base:
        with quorvane.Collection(os.path.join(base_copy, COLL)) as c:
            before = rows_in(c, universe)
    model = Model(root)

    log = os.path.join(work, "trace.log")
    env = dict(os.environ, LD_PRELOAD=args.shim, QV_TRACE_DIR=root, QV_TRACE_LOG=log)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", op, coll],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        problems.append({"op": op, "problem": "the traced run failed",
                         "stderr": out.stderr[-2000:]})
        return
    real = read_tree(root)  # before a reader opens the metadata database, beside which it may
    with quorvane.Collection(coll) as c:  # make SQLite's files of its own
        after = rows_in(c, universe)
    accepted = [before, after]
    if op == "delete":
        accepted += delete_subsets(os.path.join(base_copy, COLL), before, names)
    with open(log + ".data", "rb") as f:
        data = f.read()
    with open(log) as f:
        lines = [line.rstrip("\n").split("\t") for line in f]

    # Crash points: the start of the operation, then after each call that changed something.
    # Each state is checked when its point is reached (the model moves on); the verdicts are
    # judged once the last point is known.
    scratch = os.path.join(work, "scratch")
    verdicts = {}  # state key -> rows seen, or the error text
    checks = []  # (point, call, state label, state key, files, kept and dropped changes)
    figures = {"points": 0, "states": 0, "checks": 0, "failures": 0}

    def crash_point(call):
        pending, choices = point_states(model, args, figures["points"])
        for label, kept, state in choices:
            key = state_key(state)
            if key not in verdicts:
                materialise(state, scratch)
                try:
                    verdicts[key] = check_state(os.path.join(scratch, COLL), universe)
                except Exception as error:  # noqa: BLE001 - every failure is a finding
                    verdicts[key] = f"{type(error).__name__}: {error}"
                figures["states"] += 1
            checks.append((figures["points"], call, label, key, sorted(state),
                           describe(model, kept, pending)))
        figures["points"] += 1

    started = ended = False
    for fields in lines:
        if fields[0] == "mark":
            started, ended = started or fields[1] == "begin", ended or fields[1] == "end"
            if fields[1] == "begin":
                crash_point("begin")
            continue
        try:
            changed = model.replay(fields, data)
        except NotImplementedError as error:
            problems.append({"op": op, "problem": str(error)})
            return
        if started and not ended and changed:
            crash_point(" ".join(fields[:3]))
    replayed = model.current()
    if not started:
        problems.append({"op": op, "problem": "the trace is empty: is the shim preloaded?"})
        return
    if replayed != real:
        differ = sorted(k for k in set(real) | set(replayed) if real.get(k) != replayed.get(k))
        problems.append({"op": op, "problem": "the replay does not match the directory",
                         "paths": differ})
        return

    for point, call, label, key, files, changes in checks:
        figures["checks"] += 1
        seen = verdicts[key]
        if isinstance(seen, str):
            verdict = seen
        elif point == figures["points"] - 1 and seen != after:
            verdict = "a returned operation's rows were lost"
        elif seen not in accepted:
            verdict = "rows are neither those before nor after the operation"
        else:
            continue
        figures["failures"] += 1
        if len([p for p in problems if p["op"] == op]) < args.report:
            problems.append({
                "op": op, "point": point, "after_call": call, "state": label,
                "problem": verdict, "files": files,
                "rows": None if isinstance(seen, str) else rows_summary(seen, before, after),
                **changes})
    totals[op] = figures


def rows_summary(seen, before, after):
    return {"count": len(seen), "missing_from_after": sorted(set(after) - set(seen))[:10],
            "not_in_after": sorted(set(seen) - set(after))[:10],
            "changed_from_before": sorted(k for k in seen if k in before and seen[k] != before[k])}


def point_states(model, args, index):
    """The pending changes at one crash point, and the states checked there: (label, kept
    changes, state), each subset once."""
    pending = model.pending()
    rng = random.Random(args.seed * 1_000_003 + index)
    choices = [("synced-only", set()), ("all-persisted", set(pending))]
    if 0 < len(pending) <= args.every_subset:
        for mask in range(1, 2 ** len(pending) - 1):
            kept = {i for bit, i in enumerate(pending) if mask >> bit & 1}
            choices.append((f"subset-{mask}", kept))
    else:
        for n in range(args.random if pending else 0):
            choices.append((f"random-{n}", {i for i in pending if rng.random() < 0.5}))
    out, subsets = [], []
    for label, kept in choices:
        if kept not in subsets:
            subsets.append(kept)
            out.append((label, kept, model.state(kept)))
    return pending, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="working directory (emptied per operation)")
    parser.add_argument("--shim", help="path of libsyscall_trace.so")
    parser.add_argument("--random", type=int, default=4,
                        help="random subsets of the unsynced changes per crash point")
    parser.add_argument("--every-subset", type=int, default=0, metavar="K",
                        help="at a crash point with at most K unsynced changes, check every "
                             "subset of them instead of random ones")
    parser.add_argument("--ops", default=",".join(OPS), help="comma-separated operations")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--report", type=int, default=5, help="failures listed per operation")
    parser.add_argument("--child", nargs=2, metavar=("OP", "COLLECTION"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(*args.child)
        return
    # The shim compares the paths the kernel reports, which are absolute and resolved.
    args.dir, args.shim = os.path.realpath(args.dir), os.path.abspath(args.shim)
    totals, problems = {}, []
    for op in args.ops.split(","):
        run_op(op, args, totals, problems)
    summary = {
        "operations": len(totals),
        "crash_points": sum(t["points"] for t in totals.values()),
        "states_checked": sum(t["states"] for t in totals.values()),
        "state_checks": sum(t["checks"] for t in totals.values()),
        "failures": sum(t["failures"] for t in totals.values()),
        "bound": f"synced-only, all-persisted and {args.random} random subsets per crash point "
                 f"(every subset where at most {args.every_subset} changes are unsynced)",
        "ops": totals,
        "problems": problems,
    }
    print(json.dumps(summary))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

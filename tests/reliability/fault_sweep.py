"""Fault injection: every file-system call of a writing operation, made to fail in turn.

    python tests/reliability/fault_sweep.py --dir DIR [--kinds nospace,eio,short] [--ops a,b,...]
                                            [--stride S] [--max-n N]

The operations are those of crash.py (every finalize mode, delete_items with and without the
promotion of the delta, rebuild_compact, optimize_graph, build_from_file, destroy), run in this
process on small copies of its templates. For each operation and fault kind a counting run gives
the number N of calls the operation makes through the file-system layer (for "short", of its reads
and writes). Then, for n = 1 .. N (every S-th, at most N of them), a fresh copy of the template
runs the operation with its n-th call failing (ENOSPC, EIO, or moving half of its bytes), and:
  * a failed write, sync, allocation, truncation or rename makes the call raise; any other
    failure (a stat, an open, a read, an unlink) may be absorbed, if the call then ends as a
    clean run does;
  * after a raise the segment files are byte for byte as before (for delete_items, the rows
    before: a promotion's rename may have happened, with the call's flags cleared again, but no
    prefix of its flags may stay set); once the call has renamed its result into place they may
    hold the state after;
  * the engine that saw the fault maps no file but the segment files, and it and a new engine
    find rows of that state and no id outside it;
  * no file is left beside the collection (but one whose own unlink was the failed call);
  * the lock is free, and the operation run again on the same engine, disarmed, succeeds and
    leaves the state a clean run leaves.
Prints one JSON summary line; exits 1 when a check fails.
"""

import argparse
import collections
import fcntl
import json
import os
import random
import re
import shutil
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import index_file  # noqa: E402
from vectors import vector_of, write_vectors_file  # noqa: E402

import _quorvane  # noqa: E402

# Small templates: a sweep runs each operation a few hundred times.
crash.MAIN_ROWS, crash.DELTA_ROWS = 300, 60
DIM, ENGINE_ARGS = crash.DIM, crash.ENGINE_ARGS
# Beyond crash.py's: writers that find an install a failed writer left half done (the new main in
# place beside the delta it replaces; an upsert's delta in place before the main rows it replaces
# were flagged; a destroy begun), and finish it before their own work.
INTERRUPTED = {
    "interrupted-install": ("finalize-build", "unlink", r"/col\.delta$"),
    "interrupted-upsert": ("finalize-upsert", "pwrite", r"/col\.main$"),
    "interrupted-destroy": ("destroy", "unlink", r"/col\.main$"),
}
OPS = dict(crash.OPS, **{
    "rebuild_compact-interrupted-install": ("interrupted-install", "compact", [], {}),
    "rebuild_compact-interrupted-upsert": ("interrupted-upsert", "compact", [], {}),
    "build_from_file-interrupted-destroy": ("interrupted-destroy", "from_file",
                                            [f"f{i}" for i in range(100)], {}),
    # Writers that continue a segment their own engine built (its graph and rows are taken over,
    # not exported): the engine first builds that segment whole, unfaulted, then runs the call.
    "finalize-insert-continued": ("mixed", "insert", [f"n{i}" for i in range(30)], {}),
    "rebuild_compact-continued": ("mixed", "compact", [], {}),
})
# What the engine of a "-continued" operation builds before the call.
PREPARE = {
    "finalize-insert-continued": ("insert",),
    "rebuild_compact-continued": ("compact", "insert"),
}
# Operations whose call lets another writer write meanwhile: the states after each of its writes
# are valid outcomes too (crash.CARRY_WRITES).
MEANWHILE = ("compact-carry",)
KINDS = ("nospace", "eio", "short")
# Calls whose failure loses data unless it is reported.
MUST_RAISE = {"write", "pwrite", "fsync", "fdatasync", "msync", "fallocate", "ftruncate", "rename"}
TRANSFERS = ("read", "write", "pread", "pwrite")
SEGMENTS = ("col.main", "col.delta")
MARKERS = ("col.delta.stale", "col.upsert.pending", "col.delta.held", "col.destroying")


def start(op, index_path):
    """An engine on the copy at `index_path`, made ready for `op`; returns (engine, call)."""
    _, action, names, opts = OPS[op]
    e = _quorvane.VectorEngine(index_path, dim=DIM, **ENGINE_ARGS)
    for step in PREPARE.get(op, ()):
        if step == "compact":
            e.rebuild_compact(M=16, ef_construction=100)
        else:
            e.init("insert")
            for name in (f"p{i}" for i in range(10)):
                e.ingest(name, vector_of(name, 0, DIM))
            e.finalize()
    if action in ("build", "insert", "upsert"):
        version = 1 if action == "upsert" else 0

        def call():
            e.init(action)
            for name in names:
                e.ingest(name, vector_of(name, version, DIM))
            e.finalize(**opts)

        return e, call, True  # the ingest is part of the call, so that a retry ingests again
    if action == "delete":
        return e, lambda: e.delete_items(names), False
    if action == "compact":
        return e, lambda: e.rebuild_compact(M=16, ef_construction=100), False
    if action == "optimize":
        return e, e.optimize_graph, False
    if action == "compact-new":
        return e, e.compact, False
    if action == "compact-carry":
        guard = crash.carry_guard(index_path, done=[])
        return e, lambda: e.compact(install_guard=guard), False
    if action == "from_file":
        vectors = os.path.join(os.path.dirname(index_path), "input.vec")

        def from_file():
            write_vectors_file(vectors, [(n, 0) for n in names], DIM)
            e.build_from_file(vectors, names)

        return e, from_file, False
    return e, e.destroy, False


def segment_bytes(directory):
    return {name: open(os.path.join(directory, name), "rb").read()
            for name in SEGMENTS if os.path.exists(os.path.join(directory, name))}


def mapped_files(directory):
    """Files under `directory` that this process has mapped."""
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[5].strip() if len(line.split(maxsplit=5)) == 6 else ""
            if path.startswith(directory + "/"):
                found.add(os.path.basename(path.removesuffix(" (deleted)")))
    return found


def lock_is_free(index_path):
    if not os.path.exists(index_path + ".lock"):
        return True
    fd = os.open(index_path + ".lock", os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def search_problems(engine, state, universe, who):
    """Rows of `state` are found by their vectors; nothing outside it is returned."""
    rows = dict(state)
    present = {name.decode() for name in rows}
    for name in random.Random(len(state)).sample(sorted(rows), min(10, len(rows))):
        q = np.frombuffer(rows[name], dtype=np.float32)
        if name.decode() not in engine.search(q, k=10, efs=200):
            return [f"{who} does not find {name!r} of the file state"]
    for name, vec in random.Random(1).sample(sorted(universe), min(20, len(universe))):
        stray = set(engine.search(np.frombuffer(vec, dtype=np.float32), k=5, efs=64)) - present
        if stray:
            return [f"{who} returned ids outside the file state: {sorted(stray)[:5]}"]
    return []


class Sweep:
    def __init__(self, directory):
        self.dir = directory
        self.templates = {}
        self.info = {}

    def template(self, kind):
        """The directory of a crash.py template (made on first use)."""
        if kind not in self.templates:
            d = os.path.join(self.dir, "template-" + kind)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            crash.make_template(os.path.join(d, "col"), kind)
            self.templates[kind] = d
        return self.templates[kind]

    def copy(self, op):
        """A fresh trial directory holding the collection op starts from. An interrupted install
        is made afresh in it each time: its markers name files by inode, which a copy changes."""
        kind = OPS[op][0]
        interrupted = INTERRUPTED.get(kind)
        if interrupted:
            self.clean_run(interrupted[0])  # before the trial directory is taken
        trial = os.path.join(self.dir, "trial")
        shutil.rmtree(trial, ignore_errors=True)
        shutil.copytree(self.template(OPS[interrupted[0]][0] if interrupted else kind), trial)
        index_path = os.path.join(trial, "col")
        if interrupted:
            self.interrupt(index_path, *interrupted)
        self.started = set(os.listdir(trial))
        return trial, index_path

    def interrupt(self, index_path, op, call, path_pattern):
        """Runs op on the collection at `index_path` with its first `call` on a path that
        `path_pattern` finds failing after its result was published, leaving that install half
        done."""
        n = self.call_number(op, "eio", call, path_pattern)
        e, run, _ = start(op, index_path)
        _quorvane._arm_fault(n, "eio")
        try:
            run()
        except RuntimeError:
            pass
        finally:
            report = _quorvane._disarm_fault()
        e.close()
        if not report["fired"] or not self.after_publishing(op, "eio", n):
            raise RuntimeError(f"{op}: no published install to leave half done at {call}")
        vectors = os.path.join(os.path.dirname(index_path), "input.vec")
        if os.path.exists(vectors):
            os.remove(vectors)

    def clean_run(self, op):
        """The states before and after, the segment bytes before, and the calls of each kind."""
        if op in self.info:
            return self.info[op]
        info = dict(calls={})
        for kind in KINDS:
            trial, index_path = self.copy(op)
            e, call, _ = start(op, index_path)
            info["before"] = index_file.state_of(index_path)
            newest_before = dict(index_file.collection_rows(index_path))  # by id, the delta's
            info["before_bytes"] = segment_bytes(trial)
            _quorvane._arm_fault(0, kind)
            try:
                call()
            finally:
                report = _quorvane._disarm_fault()
            e.close()
            info["calls"][kind] = report["calls"]
            info.setdefault("trace", {})[kind] = report["trace"]
            info["after"] = index_file.state_of(index_path)
            # The first call that puts a result in place: a rename onto a segment file, or, for
            # destroy, the sync of its marker.
            info.setdefault("publish", {})[kind] = next(
                (i + 1 for i, (name, path) in enumerate(report["trace"])
                 if (name == "rename" and path.endswith(("/col.main", "/col.delta"))) or
                 (name == "fsync" and OPS[op][1] == "destroy" and path.endswith(".destroying"))),
                None)
        info["prefixes"] = info["meanwhile"] = []
        template = os.path.join(self.template(OPS[op][0]), "col")
        if OPS[op][1] == "delete":
            info["prefixes"] = crash.delete_prefix_states(template, OPS[op][2])
        if op in MEANWHILE:
            info["meanwhile"] = crash.carry_states(template)
        want = dict(info["meanwhile"][-1]) if info["meanwhile"] else newest_before
        if OPS[op][1].startswith("compact-") and \
                dict(index_file.collection_rows(index_path)) != want:
            # A compaction changes no id's newest row: it leaves what the writes meanwhile left.
            raise RuntimeError(f"{op} left alone changed the rows")
        self.info[op] = info
        return info

    def after_publishing(self, op, kind, n):
        """Whether call n of `kind` comes after the call that publishes op's result."""
        info = self.clean_run(op)
        publish = info["publish"]["eio"]
        if publish is None:
            return False
        if kind == "short":  # n counts the transfers alone: find the n-th among all calls
            transfers = [i + 1 for i, (name, _) in enumerate(info["trace"]["eio"])
                         if name in TRANSFERS]
            n = transfers[n - 1]
        return n > publish

    def call_number(self, op, kind, call, path_pattern, occurrence=1):
        """The number of the `occurrence`-th call named `call` on a path that `path_pattern` (a
        regular expression) finds (for a rename, its destination) in a clean run of op."""
        seen = 0
        for i, (name, path) in enumerate(self.clean_run(op)["trace"][kind]):
            if name == call and re.search(path_pattern, path.split(" -> ")[-1]):
                seen += 1
                if seen == occurrence:
                    return i + 1
        raise LookupError(f"{op} makes no {call} #{occurrence} of {path_pattern}")

    def trial(self, op, kind, n):
        """Runs op with its n-th call failing; returns (fired, outcome, problems)."""
        info = self.clean_run(op)
        trial, index_path = self.copy(op)
        e, call, _ = start(op, index_path)
        raised = None
        _quorvane._arm_fault(n, kind)
        try:
            call()
        except Exception as ex:  # noqa: BLE001 - every exception is a report of the fault
            raised = ex
        finally:
            report = _quorvane._disarm_fault()
        problems = []
        if not report["fired"]:
            if raised is not None:
                problems.append(f"raised without a fault: {raised}")
            return False, "no-fault", problems
        failed = f"{report['call']} {os.path.basename(report['path'].split(' -> ')[-1])}"
        state = index_file.state_of(index_path)
        published = self.after_publishing(op, kind, n)
        if raised is None:
            outcome = "absorbed"
            if report["call"] in MUST_RAISE and kind != "short":
                problems.append(f"silent success after a failed {failed}")
            if state != info["after"]:
                problems.append(f"absorbed {failed} but the state is not the clean run's")
        elif state == info["before"] and segment_bytes(trial) == info["before_bytes"]:
            outcome = "before"
        elif state == info["after"] and published:
            outcome = "after"  # (a compaction's state after may equal the one before)
        elif state == info["before"]:
            # The same rows in other bytes: flags of a delete's prefix that changed no row, or an
            # interrupted install finished, which changes no row either.
            outcome = "before-flags"
            if OPS[op][1] != "delete" and OPS[op][0] not in INTERRUPTED:
                problems.append(f"segment bytes changed after failed {failed}")
        elif state in info["meanwhile"]:
            outcome = "meanwhile"  # writes made while it built, then the failure
        elif state in info["prefixes"]:
            outcome = "delete-prefix"
            problems.append(f"a failed {failed} left some of the delete's flags set: {raised}")
        else:
            outcome = "mix"
            problems.append(f"state is neither before nor after a failed {failed}"
                            f"{' (after publishing)' if published else ''}: {raised}")
        mapped = mapped_files(trial) - set(SEGMENTS)
        if mapped:
            problems.append(f"files left mapped after failed {failed}: {sorted(mapped)}")
        universe = set(info["before"]) | set(info["after"])
        try:
            problems += search_problems(e, state, universe, "the engine that saw the fault")
            fresh = _quorvane.VectorEngine(index_path, dim=DIM, **ENGINE_ARGS)
            problems += search_problems(fresh, state, universe, "a new engine")
            fresh.close()
        except Exception as ex:  # noqa: BLE001
            problems.append(f"search after failed {failed} raised {type(ex).__name__}: {ex}")
        allowed = {"col.main", "col.delta", "col.lock", "col.compact.lock", "input.vec"}
        if report["call"] == "unlink":
            allowed.add(os.path.basename(report["path"]))
        # A published install that failed before its end leaves its marker, which the next writer
        # finishes (checked after the retry below); so may a write made meanwhile.
        left = sorted(set(os.listdir(trial)) - allowed - self.started -  # an earlier writer's
                      (set(MARKERS) if outcome in ("after", "meanwhile") else set()))
        if raised is not None and str(raised).startswith("ingest:"):
            left = [f for f in left if ".ingest.tmp." not in f]  # still pending, as designed
        if left:
            problems.append(f"files left after failed {failed}: {left}")
        if not lock_is_free(index_path):
            problems.append(f"lock held after failed {failed}")
        if raised is not None:
            try:
                if outcome == "after":  # any writer call finishes what was published
                    e.delete_items([]) if state else e.optimize_graph()
                else:
                    call()
                if index_file.state_of(index_path) != info["after"]:
                    problems.append(f"the retry after failed {failed} left another state")
            except Exception as ex:  # noqa: BLE001
                problems.append(f"the retry after failed {failed} raised: {ex}")
            left = sorted(set(os.listdir(trial)) - allowed)
            left = [f for f in left if ".ingest.tmp." not in f] if str(raised).startswith(
                "ingest:") else left
            if left:
                problems.append(f"files left after the retry of failed {failed}: {left}")
        e.close()
        return True, outcome, [f"{op} {kind} n={n}: {p}" for p in problems]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", required=True, help="working directory (templates and trial copies)")
    ap.add_argument("--ops", default=",".join(OPS))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--stride", type=int, default=1, help="try every S-th call number")
    ap.add_argument("--max-n", type=int, default=0, help="at most this many call numbers per "
                    "operation and kind, spread evenly (0: all)")
    args = ap.parse_args()
    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    began = time.monotonic()
    sweep = Sweep(args.dir)
    results = collections.defaultdict(collections.Counter)
    problems = []
    for op in args.ops.split(","):
        for kind in args.kinds.split(","):
            total = sweep.clean_run(op)["calls"][kind]
            ns = list(range(1, total + 1, args.stride))
            if args.max_n and len(ns) > args.max_n:
                ns = [ns[int(i * len(ns) / args.max_n)] for i in range(args.max_n)]
            results[op][f"{kind}:calls"] = total
            for n in ns:
                fired, outcome, found = sweep.trial(op, kind, n)
                results[op][f"{kind}:injected"] += fired
                results[op][outcome] += 1
                problems += found
    summary = dict(seconds=round(time.monotonic() - began, 1),
                   trials=sum(r["before"] + r["after"] + r["absorbed"] + r["mix"] +
                              r["delete-prefix"] + r["before-flags"] + r["no-fault"] +
                              r["meanwhile"]
                              for r in results.values()),
                   injected=sum(sum(v for k, v in r.items() if k.endswith(":injected"))
                                for r in results.values()),
                   ops={op: dict(r) for op, r in results.items()},
                   problems=problems[:60], problem_count=len(problems))
    print(json.dumps(summary))
    shutil.rmtree(os.path.join(args.dir, "trial"), ignore_errors=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

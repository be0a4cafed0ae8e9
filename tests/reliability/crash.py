"""Crash safety: kill a writer with SIGKILL in the middle of an operation, then check the collection.

    python tests/reliability/crash.py --dir DIR [--random N] [--calls all|N] [--ops a,b,...]

Every trial copies a prepared collection (a main segment and a delta segment, both with deleted
rows), starts a child process that gets ready (engine open, ingest written) and then runs one
operation, and kills the child:
  --random N   N trials spread over the operations, each killed after a random delay between 0
               and 1.1 times the operation's measured duration;
  --calls      kills before the n-th file-changing libc call (LD_PRELOAD of libkill_at_call.so):
               before every call that touches a segment or lock file or renames or unlinks any
               file, and before the first and last of each run of calls on one temporary file
               ("all"); or, given N, just before and after every rename plus N of those points
               per operation chosen evenly.
After each kill:
  * the lock file is free (a non-blocking flock succeeds at once);
  * the segment files hold exactly the state before the operation or the state after it; for
    delete_items, also the state after a prefix of its flags, written in ascending node order in
    the main file and then in the delta file (read from the file bytes);
  * a new VectorEngine opens the collection, finds ids of that state by their own vectors, returns
    no id outside it (so leftover temporary files are never loaded), and a new writer call
    (delete_items of nothing; optimize_graph when the collection is gone) takes the lock and
    succeeds; after a destroy killed half-way the collection is gone, and that writer call
    removes what is left of it;
  * every leftover file is a recognised temporary name (ingest, ".new", ".tmp", spill files);
  * on the "doubled" template (ids with a row in each segment), a new rebuild_compact succeeds
    and leaves one row per id.
A compaction ("compact", the engine's compact()) reads the same before and after; in
"compact-carry" a second engine of the child writes (CARRY_WRITES) once the compaction has built
its main and before it installs it, so the states after each of those writes are valid too.
Prints one JSON summary line; exits 1 when a check fails.
"""

import argparse
import collections
import contextlib
import ctypes
import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_file  # noqa: E402
from vectors import vector_of, write_vectors_file  # noqa: E402

import _quorvane  # noqa: E402

DIM = 16
# The row form of every engine of a run (QUORVANE_CRASH_STORAGE: float32 unless set), so that
# the kills can cover each form's builds and installs; the children inherit it.
ENGINE_ARGS = dict(delta_ratio=0.1, M=16, ef_construction=100, ef_search=64,
                   storage=os.environ.get("QUORVANE_CRASH_STORAGE", "float32"))
MAIN_ROWS, DELTA_ROWS = 1500, 200

# Each operation: the template it starts from and what the child does once it is ready. `prepare`
# runs before the ready signal and must leave only the call under test for after it.
OPS = {
    "finalize-build": ("mixed", "build", [f"b{i}" for i in range(300)], {}),
    "finalize-insert": ("mixed", "insert", [f"n{i}" for i in range(30)], {}),
    "finalize-insert-rebuild": ("mixed", "insert", [f"n{i}" for i in range(30)],
                                {"optimize": True}),
    "finalize-upsert": ("mixed", "upsert",
                        [f"m{i}" for i in range(20, 30)] + [f"d{i}" for i in range(10, 15)], {}),
    "finalize-upsert-rebuild": ("mixed", "upsert",
                                [f"m{i}" for i in range(20, 60)] + [f"d{i}" for i in range(10, 20)],
                                {"optimize": True}),
    "delete": ("mixed", "delete",
               [f"m{i}" for i in range(69, 29, -1)] + [f"d{i}" for i in range(20, 30)] + ["nope"],
               {}),
    "delete-promote": ("promote", "delete", ["d5"], {}),
    "rebuild_compact": ("mixed", "compact", [], {}),
    "optimize_graph": ("mixed", "optimize", [], {}),
    "build_from_file": ("mixed", "from_file", [f"f{i}" for i in range(300)], {}),
    "destroy": ("mixed", "destroy", [], {}),
    # Rebuilds of a collection where an insert gave ids of the main segment a second row.
    "rebuild_compact-doubled": ("doubled", "compact", [], {}),
    "finalize-insert-rebuild-doubled": ("doubled", "insert",
                                        [f"m{i}" for i in range(110, 115)] +
                                        [f"d{i}" for i in range(20, 25)] +
                                        [f"n{i}" for i in range(20)], {"optimize": True}),
    "compact": ("mixed", "compact-new", [], {}),
    "compact-doubled": ("doubled", "compact-new", [], {}),
    "compact-carry": ("mixed", "compact-carry", [], {}),
}
# The writes of another writer while a compaction builds, each one step that may be made again
# when it failed: new rows (through an upsert: an insert made twice would give its ids two rows),
# newer rows of main and delta ids, and deletes of a main row and of a delta row.
CARRY_WRITES = [
    ("upsert", [f"c{i}" for i in range(10)], 0),
    ("upsert", ["m30", "m31", "d12"], 1),
    ("delete", ["m40"], 0),
    ("delete", ["d14"], 0),
]
DOUBLED = [f"m{i}" for i in range(100, 110)]  # alive in the main and the delta of "doubled"

TEMP_MARKS = (".ingest.tmp.", ".new", ".tmp", ".delta.stale", ".upsert.pending", ".delta.held")


# --- templates ----------------------------------------------------------------------------------


def make_template(path, kind):
    """'mixed': main m0..m1499 with m0..m19 deleted, delta d0..d199 with d0..d9 deleted (the delta
    is large enough that needs_rebuild is true). 'doubled': 'mixed' whose delta also holds new
    rows of the main ids DOUBLED (inserted, not upserted). 'promote': a main whose 50 rows are
    all deleted and a delta of 200 alive rows, so that the next delete_items promotes the
    delta."""
    main_rows = 50 if kind == "promote" else MAIN_ROWS
    e = _quorvane.VectorEngine(path, dim=DIM, **ENGINE_ARGS)
    e.init("build")
    for i in range(main_rows):
        e.ingest(f"m{i}", vector_of(f"m{i}", 0, DIM))
    e.finalize()
    e.init("insert")
    for i in range(DELTA_ROWS):
        e.ingest(f"d{i}", vector_of(f"d{i}", 0, DIM))
    for name in DOUBLED if kind == "doubled" else []:
        e.ingest(name, vector_of(name, 1, DIM))
    e.finalize()
    if kind != "promote":
        e.delete_items([f"m{i}" for i in range(20)] + [f"d{i}" for i in range(10)])
    else:
        e.delete_items([f"m{i}" for i in range(main_rows)])
    e.close()
    os.remove(path + ".lock")


def carry_write(e, step):
    action, names, version = step
    if action == "delete":
        e.delete_items(names)
        return
    e.init(action)
    for name in names:
        e.ingest(name, vector_of(name, version, DIM))
    e.finalize()


def carry_guard(index_path, done=None):
    """An install guard that makes CARRY_WRITES through an engine of its own, each step once (a
    step listed in `done` is not made again), before the compaction installs."""
    other = _quorvane.VectorEngine(index_path, dim=DIM, **ENGINE_ARGS)
    done = [] if done is None else done

    def guard():
        for i, step in enumerate(CARRY_WRITES):
            if i not in done:
                carry_write(other, step)
                done.append(i)
        return contextlib.nullcontext()

    return guard


def carry_states(template_path):
    """The states after each prefix of CARRY_WRITES, made on copies of the template."""
    states = []
    scratch = os.path.join(os.path.dirname(os.path.dirname(template_path)), "carry-states")
    for k in range(1, len(CARRY_WRITES) + 1):
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(os.path.dirname(template_path), scratch)
        e = _quorvane.VectorEngine(os.path.join(scratch, "col"), dim=DIM, **ENGINE_ARGS)
        for step in CARRY_WRITES[:k]:
            carry_write(e, step)
        e.close()
        states.append(index_file.state_of(os.path.join(scratch, "col")))
    shutil.rmtree(scratch, ignore_errors=True)
    return states


# --- child --------------------------------------------------------------------------------------


def run_child(args):
    kind, action, names, opts = OPS[args.op]
    shim = None
    if os.environ.get("LD_PRELOAD", "").endswith("libkill_at_call.so"):
        shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
    e = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
    call = None
    if action in ("build", "insert", "upsert"):
        e.init(action)
        version = 1 if action == "upsert" else 0
        for name in names:
            e.ingest(name, vector_of(name, version, DIM))
        call = lambda: e.finalize(**opts)  # noqa: E731
    elif action == "delete":
        call = lambda: e.delete_items(names)  # noqa: E731
    elif action == "compact":
        call = lambda: e.rebuild_compact(M=16, ef_construction=100)  # noqa: E731
    elif action == "optimize":
        call = e.optimize_graph
    elif action == "from_file":
        vectors = os.path.join(os.path.dirname(args.index_path), "input.vec")
        write_vectors_file(vectors, [(n, 0) for n in names], DIM)
        call = lambda: e.build_from_file(vectors, names)  # noqa: E731
    elif action == "destroy":
        call = e.destroy
    elif action == "compact-new":
        call = e.compact
    elif action == "compact-carry":
        guard = carry_guard(args.index_path)
        call = lambda: e.compact(install_guard=guard)  # noqa: E731
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    began = time.monotonic()
    if shim:
        shim.qv_arm(ctypes.c_long(args.kill_at))
    call()
    calls = shim.qv_calls() if shim else 0
    if shim:
        shim.qv_disarm()
    sys.stdout.write(f"done {calls} {time.monotonic() - began:.6f}\n")
    sys.stdout.flush()


# --- parent -------------------------------------------------------------------------------------


class Trial:
    """One child run on a fresh copy of a template."""

    def __init__(self, args, op, kill_at=0, shim=None, trace=False):
        self.dir = os.path.join(args.dir, "trial")
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.copytree(os.path.join(args.dir, "template-" + OPS[op][0]), self.dir)
        self.index_path = os.path.join(self.dir, "col")
        env = dict(os.environ)
        if shim:
            env["LD_PRELOAD"] = shim
        if trace:
            env["QV_TRACE_CALLS"] = "1"
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--op", op,
               "--index-path", self.index_path, "--kill-at", str(kill_at)]
        # The trace goes to a file: a pipe nobody reads while the child runs would fill and stall.
        self.trace_file = open(os.path.join(args.dir, "trace.txt"), "w+") if trace else None
        self.proc = subprocess.Popen(cmd, cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                     stderr=self.trace_file, text=True)
        line = self.proc.stdout.readline()
        if line != "ready\n":
            raise RuntimeError(f"child of {op} did not get ready: {line!r}")

    def finish(self, kill_after=None):
        """Waits for the child, killing it after `kill_after` seconds when given. Returns
        (completed, calls, seconds) as the child reported them."""
        if kill_after is not None:
            time.sleep(kill_after)
            self.proc.send_signal(signal.SIGKILL)
        out = self.proc.stdout.read()
        self.proc.wait()
        self.trace = ""
        if self.trace_file:
            self.trace_file.seek(0)
            self.trace = self.trace_file.read()
            self.trace_file.close()
        if out.startswith("done"):
            _, calls, seconds = out.split()
            return True, int(calls), float(seconds)
        return False, 0, 0.0


def kill_points(trace):
    """Call numbers worth a kill, from a traced run: every call on a segment or lock file and
    every rename and unlink, plus the first and last of each run of other calls."""
    calls = []
    for line in trace.splitlines():
        if line.startswith("call "):
            head, _, rest = line.partition(": ")
            name, _, path = rest.partition(" ")
            calls.append((int(head[5:]), name, os.path.basename(path)))
    points, renames = set(), set()
    for i, (n, name, base) in enumerate(calls):
        published = base in ("col.main", "col.delta", "col.lock")
        if name.startswith("rename"):
            renames.update((n, n + 1))  # just before and just after a file is published
        if published or name.startswith(("rename", "unlink")):
            points.add(n)
        elif i == 0 or calls[i - 1][1:] != (name, base) or \
                i + 1 == len(calls) or calls[i + 1][1:] != (name, base):
            points.add(n)
    if calls:
        points.add(calls[-1][0] + 1)  # after the last call: the operation's own return path
    return sorted(points), sorted(renames)


def delete_prefix_states(template_path, names):
    """States after each prefix of a delete_items call's flag writes: the targets alive in the
    main file in ascending node order, then those alive in the delta file."""
    wanted = {n.encode() for n in names}
    order = []
    for suffix in (".main", ".delta"):
        path = template_path + suffix
        if os.path.isfile(path):
            order += [(name, vec) for name, vec, dead in index_file.node_rows(path)
                      if name in wanted and not dead]
    start = collections.Counter(index_file.collection_rows(template_path))
    states = []
    for j in range(len(order) + 1):
        left = start - collections.Counter(order[:j])
        states.append(tuple(sorted(left.elements())))
    return states


def upsert_prefix_states(template_path, names):
    """The mixed states an upsert passes through under the current design: old rows deleted (a
    prefix, main then delta) while the new rows are not yet installed. Used only to name a
    failure precisely."""
    return delete_prefix_states(template_path, names)[1:]


def check_after_kill(op, trial, before, after, prefixes, upsert_mixes):
    problems = []
    lock = trial.index_path + ".lock"
    if os.path.exists(lock):
        fd = os.open(lock, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
        except OSError:
            problems.append("lock still held after the writer died")
        finally:
            os.close(fd)
    try:
        state = index_file.state_of(trial.index_path)
    except Exception as e:  # a segment file that is not a complete index file
        return problems + [f"segment files unreadable: {e}"], "broken"
    if state == before:
        kind = "before"
    elif state == after:
        kind = "after"
    elif state in prefixes:
        kind = "delete-prefix" if OPS[op][1] == "delete" else "writes-meanwhile"
    elif state in upsert_mixes:
        kind = "upsert-deleted-without-new-rows"
        problems.append("upsert left the old rows deleted and the new rows missing")
    else:
        kind = "mix"
        b, a, s = set(before), set(after), set(state)
        problems.append(f"state is neither before nor after: {len(s - b - a)} rows in neither, "
                        f"{len((b & a) - s)} common rows missing, {len(s)} rows")
    try:
        e = _quorvane.VectorEngine(trial.index_path, dim=DIM, **ENGINE_ARGS)
        present = {name.decode() for name, _ in state}
        rows = dict(state)
        probes = random.Random(len(state)).sample(sorted(rows), min(20, len(rows)))
        for name in probes:
            q = index_file_vector(rows[name])
            if e.search(q, k=1, efs=64) != [name.decode()] and \
                    name.decode() not in e.search(q, k=10, efs=400):
                problems.append(f"engine does not find {name!r} of the file state")
                break
        universe = {n for n, _ in before} | {n for n, _ in after}
        vectors = dict(before + after)
        for name in random.Random(1).sample(sorted(universe), min(40, len(universe))):
            q = index_file_vector(vectors[name])
            stray = set(e.search(q, k=5, efs=64)) - present
            if stray:
                problems.append(f"engine returned ids outside the file state: {sorted(stray)}")
                break
        # Rows the state does not hold (deleted, replaced, or only in the other state) must not
        # be found by their own vectors, unless another row of the same id is the nearest.
        names = [n for n, _ in state]
        matrix = np.stack([index_file_vector(v) for _, v in state]) if state else None
        gone = sorted(set(before + after) - set(state))
        for name, vec in random.Random(2).sample(gone, min(20, len(gone))):
            q = index_file_vector(vec)
            if e.search(q, k=1, efs=64) == [name.decode()]:
                nearest = names[int(np.argmin(((matrix - q) ** 2).sum(axis=1)))]
                if nearest != name:
                    problems.append(f"engine returned the row of {name!r} that the files hide")
                    break
        if state:
            e.delete_items([])
        else:
            e.optimize_graph()
            left = [f for f in os.listdir(trial.dir) if f.startswith("col.") and f != "col.lock"]
            if left:
                problems.append(f"files of a gone collection left after a writer call: {left}")
        e.close()
    except Exception as ex:
        problems.append(f"engine after the kill raised {type(ex).__name__}: {ex}")
    leftovers = [f for f in os.listdir(trial.dir)
                 if f not in ("col.main", "col.delta", "col.lock", "col.compact.lock", "input.vec")]
    unknown = [f for f in leftovers
               if not (f.startswith("quorvanetmp") or any(m in f for m in TEMP_MARKS))]
    if unknown:
        problems.append(f"unrecognised files left: {unknown}")
    if OPS[op][0] == "doubled":
        problems += compaction_problems(trial.index_path)
    return problems, kind, len(leftovers)


def compaction_problems(index_path):
    """A collection whose ids may have two rows must still compact, to one row per id."""
    try:
        e = _quorvane.VectorEngine(index_path, dim=DIM, **ENGINE_ARGS)
        e.rebuild_compact(M=16, ef_construction=100)
        e.close()
    except Exception as ex:
        return [f"compaction after the kill raised {type(ex).__name__}: {ex}"]
    ids = [name for name, _ in index_file.collection_rows(index_path)]
    if len(ids) != len(set(ids)):
        return ["compaction after the kill left an id twice"]
    return []


def index_file_vector(vec_bytes):
    return np.frombuffer(vec_bytes, dtype=np.float32).copy()


def prepare(args, ops):
    for kind in sorted({OPS[op][0] for op in ops}):
        d = os.path.join(args.dir, "template-" + kind)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        make_template(os.path.join(d, "col"), kind)
    info = {}
    for op in ops:
        # Run to completion once: the state after, the duration and the number of counted calls.
        trial = Trial(args, op, shim=args.shim, trace=bool(args.shim))
        done, calls, seconds = trial.finish()
        if not done:
            raise RuntimeError(f"{op} did not complete when left alone")
        template = os.path.join(args.dir, "template-" + OPS[op][0], "col")
        before = index_file.state_of(template)
        after = index_file.state_of(trial.index_path)
        prefixes = upserts = []
        if OPS[op][1] == "delete":
            prefixes = delete_prefix_states(template, OPS[op][2])
        if OPS[op][1] == "upsert":
            upserts = upsert_prefix_states(template, OPS[op][2])
        if OPS[op][1] == "compact-carry":
            prefixes = carry_states(template)
        if OPS[op][1].startswith("compact-"):
            # A compaction changes no id's newest row: it leaves what the writes meanwhile left
            # (one row per id, where an insert had given an id a second row).
            want = dict(prefixes[-1]) if prefixes else dict(index_file.collection_rows(template))
            if dict(index_file.collection_rows(trial.index_path)) != want:
                raise RuntimeError(f"{op} left alone changed the rows")
        info[op] = dict(before=before, after=after, prefixes=prefixes, upserts=upserts,
                        calls=calls, seconds=seconds)
        info[op]["points"], info[op]["renames"] = kill_points(trial.trace)
    return info


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", help="working directory (templates and trial copies)")
    ap.add_argument("--random", type=int, default=0, help="number of timed kills")
    ap.add_argument("--calls", default="0", help="'all', or how many call-point kills per op")
    ap.add_argument("--ops", default=",".join(OPS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--shim", help="path of libkill_at_call.so (needed by --calls)")
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--op")
    ap.add_argument("--index-path")
    ap.add_argument("--kill-at", type=int, default=0)
    args = ap.parse_args()
    if args.child:
        run_child(args)
        return
    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    ops = args.ops.split(",")
    rng = random.Random(args.seed)
    began = time.monotonic()
    info = prepare(args, ops)
    plan = []
    for i in range(args.random):
        plan.append((ops[i % len(ops)], "random", rng.uniform(0, 1.1)))
    if args.calls != "0":
        for op in ops:
            points = info[op]["points"]
            if args.calls != "all" and int(args.calls) < len(points):
                # Every point around a rename, then others spread evenly over the operation.
                step = len(points) / int(args.calls)
                spread = {points[int(i * step)] for i in range(int(args.calls))}
                points = sorted(spread | set(info[op]["renames"]))
            plan += [(op, "call", p) for p in points]
    results = collections.defaultdict(lambda: collections.Counter())
    problems = []
    leftover_total = 0
    for op, how, x in plan:
        if how == "random":
            trial = Trial(args, op)
            done, _, _ = trial.finish(kill_after=x * info[op]["seconds"])
        else:
            trial = Trial(args, op, kill_at=x, shim=args.shim)
            done, _, _ = trial.finish()
        i = info[op]
        found, kind, leftovers = check_after_kill(op, trial, i["before"], i["after"],
                                                  i["prefixes"], i["upserts"])
        leftover_total += leftovers
        results[op][f"{how}:{'completed' if done else 'killed'}"] += 1
        results[op][kind] += 1
        problems += [f"{op} ({how} {x:.3f}): {p}" if how == "random" else f"{op} (call {x}): {p}"
                     for p in found]
    summary = dict(
        seconds=round(time.monotonic() - began, 1), trials=len(plan),
        ops={op: dict(results[op], calls=info[op]["calls"], points=len(info[op]["points"]),
                      op_seconds=round(info[op]["seconds"], 3)) for op in ops},
        leftover_files=leftover_total, problems=problems[:40], problem_count=len(problems))
    print(json.dumps(summary))
    shutil.rmtree(os.path.join(args.dir, "trial"), ignore_errors=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

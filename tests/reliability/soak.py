"""Concurrency soak: reader processes search one collection while writer processes change it.

    python tests/reliability/soak.py --dir DIR [--seconds 60] [--readers 3] [--writers 2]
                                     [--checkers 1]

Each writer owns the external ids it creates ("w<k>-<seq>", plus its share of the initial rows),
so the writers' operations touch disjoint ids and commute: the expected final collection is the
union of what each writer's acknowledged operations say, whatever order the lock gave them.
Writers loop over insert, upsert, delete_items, optimize_graph, rebuild_compact and compact (whose
build lets the other writers go on, their writes carried over), and log the
monotonic times at which each call started and returned. Readers search continuously and record,
per returned id, the latest start time of a search that returned it. Checking readers search with
a beam as wide as the collection (exhaustive but for the rare row out of any beam's reach) and
record every query, answer and the times around the call.

After the run the parent checks:
  * no reader and no writer call raised;
  * no search that started after a delete_items call returned gives back one of its ids;
  * every returned id is one some writer created;
  * every answer of a checking reader could come from one state the collection had during that
    search: no id twice; every id alive at some moment of the search; and no row alive throughout
    the search (in one version) left out although it is nearer than a returned row can be in any
    of those states. The last is what an answer from a mix of files (an old main without its
    delta, say) breaks; a row out of the beam's reach breaks it too, so those misses are a figure
    and a problem only beyond max(3, 0.5%) of the checked answers;
  * the segment files hold exactly the expected (id, vector) rows, each once (read from the file
    bytes), and a fresh engine finds the expected ids by their own vectors (all but the few an
    exhaustive beam cannot reach in the graph: at most 0.5%) and returns none deleted;
  * no temporary file (ingest, ".new", ".tmp", spill) is left behind.
Prints one JSON summary line; exits 1 when a check fails.
"""

import argparse
import glob
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_file  # noqa: E402
from vectors import row_of, vector_of  # noqa: E402

import _quorvane  # noqa: E402

DIM = 8
ENGINE_ARGS = dict(delta_ratio=0.1, M=8, ef_construction=32, ef_search=64)
MIN_ALIVE_PER_WRITER = 20
CHECK_K = 10
CHECK_EFS = 4096  # wider than the soak's collection: the search visits every reachable row


def now():
    return time.monotonic_ns()


def initial_ids(count, writers):
    return [f"w{i % writers}-init{i}" for i in range(count)]


def build_initial(index_path, count, writers):
    engine = _quorvane.VectorEngine(index_path, dim=DIM, **ENGINE_ARGS)
    engine.init("build")
    for name in initial_ids(count, writers):
        engine.ingest(name, vector_of(name, 0, DIM))
    engine.finalize()
    engine.close()


# --- writer -------------------------------------------------------------------------------------


def run_writer(args):
    rng = random.Random(args.seed * 1000 + args.index)
    engine = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
    prefix = f"w{args.index}-"
    alive = {name: 0 for name in initial_ids(args.initial, args.writers) if name.startswith(prefix)}
    next_seq = 0
    log = []
    deadline = now() + int(args.seconds * 1e9)
    ops = (["insert"] * 30 + ["upsert"] * 20 + ["delete"] * 30 + ["optimize"] * 12 +
           ["compact"] * 8 + ["online_compact"] * 8)
    while now() < deadline:
        op = rng.choice(ops)
        entry = {"op": op, "start": now()}
        try:
            if op in ("insert", "upsert"):
                if op == "insert":
                    count = rng.randint(1, 20)
                    batch = {f"{prefix}{next_seq + i}": 0 for i in range(count)}
                    next_seq += count
                else:
                    picked = rng.sample(sorted(alive), min(len(alive), rng.randint(1, 10)))
                    batch = {name: alive[name] + 1 for name in picked}
                optimize = rng.random() < 0.5
                engine.init(op)
                for name, version in batch.items():
                    engine.ingest(name, vector_of(name, version, DIM))
                engine.finalize(optimize=optimize)
                alive.update(batch)
                entry.update(ids=sorted(batch.items()), optimize=optimize)
            elif op == "delete":
                spare = len(alive) - MIN_ALIVE_PER_WRITER
                picked = rng.sample(sorted(alive), max(0, min(spare, rng.randint(1, 10))))
                missing = [f"{prefix}never{next_seq}"] if rng.random() < 0.2 else []
                count, not_found = engine.delete_items(picked + missing, True)
                for name in picked:
                    del alive[name]
                entry.update(ids=picked, count=count, not_found=not_found, missing=missing)
            elif op == "optimize":
                engine.optimize_graph()
            elif op == "online_compact":
                entry["installed"] = engine.compact()
            else:
                engine.rebuild_compact(M=8, ef_construction=16)
        except Exception as e:  # every writer failure is a finding; stop and report it
            entry.update(error=f"{type(e).__name__}: {e}")
            log.append(entry)
            break
        entry["ack"] = now()
        log.append(entry)
    engine.close()
    with open(args.log, "w") as f:
        json.dump({"alive": alive, "log": log}, f)


# --- reader -------------------------------------------------------------------------------------


def run_reader(args):
    rng = np.random.default_rng(args.seed * 1000 + 500 + args.index)
    names = initial_ids(args.initial, args.writers)
    engine = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
    last_seen = {}
    errors = []
    searches = reopens = 0
    stop_file = os.path.join(args.dir, "stop")
    while not os.path.exists(stop_file):
        for _ in range(20):
            if rng.random() < 0.5:
                q = vector_of(names[rng.integers(len(names))], 0, DIM)
            else:
                q = rng.standard_normal(DIM).astype(np.float32)
            k = int(rng.choice([1, 5, 10, 50]))
            efs = int(rng.choice([16, 64, 200]))
            start = now()
            try:
                if rng.random() < 0.01:
                    # A constructor that loads segments while writers replace them.
                    engine.close()
                    engine = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
                    reopens += 1
                if rng.random() < 0.01:
                    engine.needs_rebuild()
                found = engine.search(q, k=k, efs=efs)
            except Exception as e:
                errors.append(f"{type(e).__name__}: {e}")
                if len(errors) > 100:
                    break
                continue
            searches += 1
            for name in found:
                if last_seen.get(name, -1) < start:
                    last_seen[name] = start
    with open(args.log, "w") as f:
        json.dump({"last_seen": last_seen, "errors": errors, "searches": searches,
                   "reopens": reopens}, f)


# --- checking reader ----------------------------------------------------------------------------


def run_checker(args):
    rng = np.random.default_rng(args.seed * 1000 + 900 + args.index)
    names = initial_ids(args.initial, args.writers)
    engine = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
    answers, errors = [], []
    stop_file = os.path.join(args.dir, "stop")
    while not os.path.exists(stop_file) and len(errors) <= 100:
        if rng.random() < 0.5:
            q = vector_of(names[rng.integers(len(names))], 0, DIM)
            q = q + rng.normal(0, 0.05, DIM).astype(np.float32)
        else:
            q = rng.standard_normal(DIM).astype(np.float32)
        start = now()
        try:
            found = engine.search(q, k=CHECK_K, efs=CHECK_EFS)
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
            continue
        answers.append([start, now(), q.tolist(), found])
        time.sleep(0.01)  # a few thousand answers per minute keep the check after the run short
    with open(args.log, "w") as f:
        json.dump({"answers": answers, "errors": errors}, f)


class History:
    """What each id was (absent, or alive in a version) over time, from the initial build and the
    writers' logs: an operation took effect at some moment between its start and its return."""

    def __init__(self, args, writers):
        initial = initial_ids(args.initial, args.writers)
        changes = []  # (start, ack, name, version or None for a delete)
        for w in writers:
            for entry in w["log"]:
                if "ack" not in entry or entry["op"] not in ("insert", "upsert", "delete"):
                    continue
                pairs = ([(name, None) for name in entry["ids"]] if entry["op"] == "delete"
                         else entry["ids"])
                changes += [(entry["start"], entry["ack"], name, version)
                            for name, version in pairs]
        self.names = sorted(set(initial) | {c[2] for c in changes})
        self.index = {name: i for i, name in enumerate(self.names)}
        keys = sorted({(name, 0) for name in initial} |
                      {(c[2], c[3]) for c in changes if c[3] is not None})
        row = {key: i for i, key in enumerate(keys)}
        self.matrix = np.stack([vector_of(name, version, DIM) for name, version in keys])
        # Each change as (start, ack, name index, row of the new version or -1 when absent).
        self.changes = [(b, a, self.index[name], -1 if v is None else row[(name, v)])
                        for b, a, name, v in changes]
        self.initial_rows = np.full(len(self.names), -1)
        for name in initial:
            self.initial_rows[self.index[name]] = row[(name, 0)]


def check_answers(history, checkers, problems):
    """Checks each answer of the checking readers against the states the collection had during
    its search. Returns (answers checked, answers that leave out a nearer row).

    Answers are taken in order of their start s; `rows` holds, per id, the version every change
    that returned before s left (-1: absent), and the changes that may have taken effect during
    [s, e] (started by e, returned after s) make their ids uncertain."""
    answers = sorted((a for c in checkers for a in c["answers"]), key=lambda a: a[0])
    by_ack = sorted(history.changes, key=lambda c: c[1])
    by_start = sorted(history.changes)
    rows = history.initial_rows.copy()
    applied = started = 0
    open_changes = []
    missed, examples = 0, []
    for start, end, q, found in answers:
        while applied < len(by_ack) and by_ack[applied][1] < start:
            rows[by_ack[applied][2]] = by_ack[applied][3]
            applied += 1
        while started < len(by_start) and by_start[started][0] <= end:
            open_changes.append(by_start[started])
            started += 1
        open_changes = [c for c in open_changes if c[1] >= start]
        possible = {}  # uncertain id -> rows it may have had
        for began, _, name, new_row in open_changes:
            if began <= end:
                possible.setdefault(name, {int(rows[name])}).add(new_row)
        q = np.asarray(q, dtype=np.float32)
        if len(found) != len(set(found)):
            problems.append(f"an id twice in one answer: {found}")
            continue
        found_idx = [history.index.get(name, -1) for name in found]
        nearest_possible = []
        for name, i in zip(found, found_idx):
            versions = possible.get(i, {int(rows[i])}) - {-1} if i >= 0 else set()
            if not versions:
                problems.append(f"{name} returned by a search all through which it was absent")
                break
            nearest_possible.append(min(float(((history.matrix[r] - q) ** 2).sum())
                                        for r in versions))
        else:
            # In any one state, every row left out of a full answer is at least as far as every
            # returned row; a short answer holds every row.
            bound = max(nearest_possible) if len(found) >= CHECK_K else np.inf
            certain = rows >= 0
            certain[list(possible)] = False
            certain[found_idx] = False
            ids = np.flatnonzero(certain)
            distance = ((history.matrix[rows[ids]] - q) ** 2).sum(axis=1)
            left_out = [history.names[i] for i in ids[distance < bound * (1 - 1e-5)]]
            if left_out:
                missed += 1
                examples.append(f"{found} leaves out {left_out[:5]}")
    checked = len(answers)
    if missed > max(3, checked // 200):
        problems.append(f"{missed} of {checked} checked answers leave out a nearer row alive all "
                        f"through their search, e.g. {examples[:3]}")
    return checked, missed


# --- parent -------------------------------------------------------------------------------------


def spawn(role, index, args, log):
    cmd = [sys.executable, os.path.abspath(__file__), "--role", role, "--index", str(index),
           "--dir", args.dir, "--seconds", str(args.seconds), "--initial", str(args.initial),
           "--writers", str(args.writers), "--seed", str(args.seed), "--log", log]
    return subprocess.Popen(cmd, cwd=args.dir)


def leftover_files(directory):
    keep = {"col.main", "col.delta", "col.lock", "stop"}
    return sorted(f for f in os.listdir(directory)
                  if f not in keep and not f.endswith(".json"))


def check(args, writers, readers, checkers, problems):
    created = set(initial_ids(args.initial, args.writers))
    expected = {}
    deletes = []  # (ack time, ids)
    op_counts = {}
    for w in writers:
        expected.update(w["alive"])
        for entry in w["log"]:
            op_counts[entry["op"]] = op_counts.get(entry["op"], 0) + 1
            if "error" in entry:
                problems.append(f"writer {entry['op']} raised {entry['error']}")
                continue
            if entry["op"] in ("insert", "upsert"):
                created.update(name for name, _ in entry["ids"])
            elif entry["op"] == "delete":
                deletes.append((entry["ack"], entry["ids"]))
                if entry["not_found"] != entry["missing"]:
                    problems.append(f"delete not-found {entry['not_found']} != {entry['missing']}")
                if entry["count"] != len(entry["ids"]):
                    problems.append(f"delete of {len(entry['ids'])} ids set {entry['count']} flags")

    for r in readers:
        for e in r["errors"][:5]:
            problems.append(f"reader raised {e}")
        stray = set(r["last_seen"]) - created
        if stray:
            problems.append(f"reader returned ids no writer created: {sorted(stray)[:5]}")
    late = 0
    for ack, ids in deletes:
        for name in ids:
            for r in readers:
                if r["last_seen"].get(name, -1) > ack:
                    late += 1
                    if late <= 5:
                        problems.append(f"{name} returned by a search that started "
                                        f"{(r['last_seen'][name] - ack) / 1e6:.3f} ms after its "
                                        f"delete returned")
    if late > 5:
        problems.append(f"... {late} late returns of deleted ids in all")

    for c in checkers:
        for e in c["errors"][:5]:
            problems.append(f"checking reader raised {e}")
    checked, missed = check_answers(History(args, writers), checkers, problems)

    # The files must hold exactly the expected rows, each once.
    rows = index_file.collection_rows(args.index_path)
    want = sorted(row_of(name, version, DIM) for name, version in expected.items())
    if sorted(rows) != want:
        have = {}
        for name, vec in rows:
            have.setdefault(name.decode(), []).append(vec)
        missing = [n for n in expected if n not in have]
        doubled = [n for n, v in have.items() if len(v) > 1]
        extra = [n for n in have if n not in expected]
        stale = [n for n in expected if n in have
                 and row_of(n, expected[n], DIM)[1] not in have[n]]
        problems.append(f"collection differs from the model: missing {missing[:5]}, "
                        f"doubled {doubled[:5]}, unexpected {extra[:5]}, stale vector "
                        f"{stale[:5]} ({len(rows)} rows, {len(want)} expected)")

    # A fresh engine agrees with the files.
    engine = _quorvane.VectorEngine(args.index_path, dim=DIM, **ENGINE_ARGS)
    # HNSW is approximate: a few rows can stay out of reach of any beam (no level-0 in-links, or
    # a part of the graph the descent never enters). Those are the build's doing, not lost rows
    # (the file check above sees every row), so they are a figure; many of them would mean a
    # segment the engine does not search, and that is a problem.
    misses = 0
    for name, version in expected.items():
        q = vector_of(name, version, DIM)
        if engine.search(q, k=1, efs=64) == [name] or name in engine.search(q, 10, 400):
            continue
        if name not in engine.search(q, k=10, efs=len(expected)):
            misses += 1
    if misses > max(3, len(expected) // 200):
        problems.append(f"{misses} of {len(expected)} expected ids not found by their own vectors")
    gone = sorted(created - set(expected))
    for name in random.Random(args.seed).sample(gone, min(500, len(gone))):
        if name in engine.search(vector_of(name, 0, DIM), k=10, efs=400):
            problems.append(f"deleted id {name} still searchable")
            break
    engine.close()

    leftovers = leftover_files(args.dir)
    if leftovers:
        problems.append(f"temporary files left behind: {leftovers[:8]}")
    return {"ops": op_counts, "final_rows": len(rows), "created_ids": len(created),
            "deletes": len(deletes), "searches": sum(r["searches"] for r in readers),
            "reader_reopens": sum(r["reopens"] for r in readers),
            "unreachable_rows": misses, "checked_answers": checked, "answers_with_a_miss": missed}


def run_parent(args):
    os.makedirs(args.dir, exist_ok=True)
    args.index_path = os.path.join(args.dir, "col")
    for stale in glob.glob(os.path.join(args.dir, "*")):
        os.remove(stale)
    build_initial(args.index_path, args.initial, args.writers)
    began = time.monotonic()
    readers = [spawn("reader", i, args, os.path.join(args.dir, f"reader{i}.json"))
               for i in range(args.readers)]
    readers += [spawn("checker", i, args, os.path.join(args.dir, f"checker{i}.json"))
                for i in range(args.checkers)]
    writers = [spawn("writer", i, args, os.path.join(args.dir, f"writer{i}.json"))
               for i in range(args.writers)]
    codes = [p.wait() for p in writers]
    with open(os.path.join(args.dir, "stop"), "w"):
        pass
    codes += [p.wait() for p in readers]
    elapsed = time.monotonic() - began
    problems = [f"a child process exited with {c}" for c in codes if c != 0]
    logs = {}
    for role, count in (("writer", args.writers), ("reader", args.readers),
                        ("checker", args.checkers)):
        logs[role] = []
        for i in range(count):
            try:
                with open(os.path.join(args.dir, f"{role}{i}.json")) as f:
                    logs[role].append(json.load(f))
            except OSError as e:
                problems.append(f"{role} {i} left no log: {e}")
    summary = {}
    if not problems:
        summary = check(args, logs["writer"], logs["reader"], logs["checker"], problems)
    summary.update(seconds=round(elapsed, 1), readers=args.readers, writers=args.writers,
                   checkers=args.checkers, problems=problems)
    print(json.dumps(summary))
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", required=True, help="working directory (emptied first)")
    ap.add_argument("--seconds", type=float, default=60, help="how long the writers run")
    ap.add_argument("--readers", type=int, default=3)
    ap.add_argument("--writers", type=int, default=2)
    ap.add_argument("--checkers", type=int, default=1, help="checking readers")
    ap.add_argument("--initial", type=int, default=1000, help="rows built before the run")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--role", choices=["parent", "reader", "writer", "checker"], default="parent")
    ap.add_argument("--index", type=int, default=0)
    ap.add_argument("--log")
    args = ap.parse_args()
    args.dir = os.path.abspath(args.dir)
    args.index_path = os.path.join(args.dir, "col")
    if args.role == "reader":
        run_reader(args)
    elif args.role == "checker":
        run_checker(args)
    elif args.role == "writer":
        run_writer(args)
    else:
        sys.exit(run_parent(args))


if __name__ == "__main__":
    main()

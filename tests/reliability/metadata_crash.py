"""Crash safety of vectors and metadata together: a writer doing random writes with metadata is
killed with SIGKILL, while a reader in this process checks every answer for one state.

    python tests/reliability/metadata_crash.py --dir DIR [--trials N] [--seed S]

The writes are planned from the state alone (`plan`), so this process replays them on a dict of
id -> (row, metadata). Row i written by write g is [vg, i, 0, 0] and its metadata
{"g": g, "vg": vg, "i": i, "tags": [...]} (or None), where vg is g, or for an upsert that keeps a
row's vector, the vg the row had (the write whose vectors look the same before and after).

Each trial starts a writer child on the collection as the last trial left it; the child prints
"begin g" before write g and "done g" after it. After a random delay the child is killed; then:
  * the collection (ids, rows and metadata) is the state before the write the child was in or
    after it (for a delete, also with only some of its rows deleted: the engine sets the flags
    of the main, then of the delta), each row with the metadata of its vector's write;
    where-clauses select exactly the rows Python's evaluation selects;
  * a write (compact) settles what the child left: nothing pending, no metadata of a row that is
    not alive, one version per row.
While the child runs, a reader thread here checks each answer it gets for one state: every row
returned by get(include=["metadata"]) has the metadata of its vector's write ("vg" = row[0]),
and a search limited to {"g": G} from [G', 0, ...] returns rows at distance i² when G' = vg.
Prints one JSON summary line; exits 1 when a check fails.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import where_reference  # noqa: E402

import quorvane  # noqa: E402

DIM = 4
POOL = 80  # ids x0 .. x79
State = dict[str, tuple[np.ndarray, Any]]


def plan(g: int, state: State) -> tuple[str, list[str], np.ndarray | None, list[Any] | None]:
    """Write g on `state`: (op, ids, rows, metadata); the same for the same g and state."""
    rng = random.Random(g)
    alive = sorted(state)
    absent = [f"x{i}" for i in range(POOL) if f"x{i}" not in state]
    r = rng.random()
    if not alive or (r < 0.35 and absent):
        op, ids = "add", rng.sample(absent, min(len(absent), rng.randint(1, 12)))
    elif r < 0.75:
        op, ids = "upsert", rng.sample(alive + absent[:3], min(len(alive), rng.randint(1, 10)))
    elif r < 0.9:
        return "delete", rng.sample(alive, rng.randint(1, min(6, len(alive)))), None, None
    elif r < 0.95:
        op, ids = "replace_all", rng.sample(alive + absent, rng.randint(1, 30))
    else:
        return "compact", [], None, None
    keep_vectors = op == "upsert" and rng.random() < 0.3  # a write that changes no vector
    rows, docs = [], []
    for external_id in ids:
        i = int(external_id[1:])
        vg = int(state[external_id][0][0]) if keep_vectors and external_id in state else g
        rows.append([vg, i] + [0] * (DIM - 2))
        tags = rng.sample(["red", "blue", "big"], rng.randint(0, 2))
        docs.append(None if rng.random() < 0.1 else {"g": g, "vg": vg, "i": i, "tags": tags})
    with_metadata = not (op == "add" and rng.random() < 0.1)
    return op, ids, np.asarray(rows, dtype=np.float32), docs if with_metadata else None


def apply(state: State, op: str, ids: list[str], rows: np.ndarray | None,
          docs: list[Any] | None) -> State:
    if op == "compact":
        return state
    if op == "delete":
        return {i: v for i, v in state.items() if i not in ids}
    after = {} if op == "replace_all" else dict(state)
    assert rows is not None
    for n, external_id in enumerate(ids):
        after[external_id] = (rows[n], None if docs is None else docs[n])
    return after


def run_writer(path: str, start: int) -> None:
    """The child: writes g = start, start + 1, ... as planned on the collection's own state."""
    col = quorvane.Collection(path, dim=DIM)
    g = start
    print("ready", flush=True)
    while True:
        state = read_state(col)
        op, ids, rows, docs = plan(g, state)
        print(f"begin {g}", flush=True)
        if op in ("delete",):
            col.delete(ids)
        elif op == "compact":
            col.compact()
        else:
            getattr(col, op)(ids, rows, metadata=docs)
        print(f"done {g}", flush=True)
        g += 1


def read_state(col: quorvane.Collection) -> State:
    ids, rows = col.export()
    if not ids:
        return {}
    docs = col.get(ids, include=["metadata"]).metadata
    return {i: (rows[n], docs[n]) for n, i in enumerate(ids)}


def same(a: State, b: State) -> bool:
    return a.keys() == b.keys() and all(
        np.array_equal(a[i][0], b[i][0]) and a[i][1] == b[i][1] for i in a)


class Reader(threading.Thread):
    """Checks answers for one state while the writer runs."""

    def __init__(self, path: str) -> None:
        super().__init__(daemon=True)
        self.col = quorvane.Collection(path)
        self.stop = threading.Event()
        self.problems: list[str] = []
        self.reads = 0

    def run(self) -> None:
        rng = random.Random(1)
        while not self.stop.is_set():
            try:
                ids = [f"x{i}" for i in range(POOL) if f"x{i}" in self.col]
                got = self.col.get(ids, include=["metadata"])
            except KeyError:
                continue  # deleted between the two reads: try again
            except Exception as error:  # noqa: BLE001 - any failure of a read is a finding
                self.problems.append(f"read failed: {error!r}")
                return
            for external_id, row, doc in zip(ids, got.vectors, got.metadata):
                if doc is not None and doc["vg"] != row[0]:
                    self.problems.append(f"get: {external_id} row {row.tolist()} with {doc}")
            if not len(ids):
                continue
            # a write that is in the collection now: its rows' vectors are at i² from [vg, 0..]
            probe = got.metadata[rng.randrange(len(ids))]
            if probe is None:
                continue
            vg = probe["vg"]
            query = np.asarray([vg] + [0] * (DIM - 1), dtype=np.float32)
            found = self.col.search(query, k=POOL, ef=POOL, where={"vg": vg})
            for external_id, distance in zip(found.ids, found.distances):
                if external_id is not None and distance != int(external_id[1:]) ** 2:
                    self.problems.append(f"search vg={vg}: {external_id} at {distance}")
            self.reads += 1


def trial(path: str, state: State, start: int, delay: float) -> tuple[State, int, list[str]]:
    child = subprocess.Popen([sys.executable, __file__, "--writer", path, "--start", str(start)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "ready"
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    out = child.stdout.read().split()
    child.wait()
    begun = [int(w) for k, w in zip(out[::2], out[1::2]) if k == "begin"]
    done = [int(w) for k, w in zip(out[::2], out[1::2]) if k == "done"]
    problems = []
    # replay what completed, then the write in progress (if any) may or may not have
    for g in done:
        state = apply(state, *plan(g, state))
    last = begun[-1] if begun and (not done or begun[-1] > done[-1]) else None
    with quorvane.Collection(path) as col:
        found = read_state(col)
        after = apply(state, *plan(last, state)) if last is not None else state
        op, ids = plan(last, state)[:2] if last is not None else (None, [])
        if same(found, state):
            pass
        elif last is not None and same(found, after):
            state = after
        elif op == "delete" and set(found) < set(state) and set(state) - set(found) <= set(ids) \
                and same(found, {i: state[i] for i in found}):
            # A delete killed between the flag writes of the main and of the delta leaves the
            # rows of the main deleted and those of the delta alive, each with its metadata:
            # the engine's deletes are all or nothing per segment file only.
            state = found
        else:
            problems.append(f"write {last} ({op}): neither the state before nor after: "
                            f"{sorted(set(found) ^ set(state))} differ from before, "
                            f"{sorted(set(found) ^ set(after))} from after")
            return found, (last or start) + 1, problems
        by_id = {i: v[1] for i, v in state.items()}
        for clause in ({"g": {"$gte": start}}, {"tags": {"$contains": "red"}},
                       {"$or": [{"i": {"$lt": 20}}, {"tags": ["blue", "big"]}]},
                       {"vg": {"$ne": start}}):
            want = {i for i, doc in by_id.items() if where_reference.holds(doc, clause)}
            got = col.search(np.zeros(DIM, dtype=np.float32), k=POOL, ef=POOL, where=clause)
            if {i for i in got.ids if i is not None} != want:
                problems.append(f"write {last}: {clause} selects other rows")
        col.compact()  # settles what the child left
        db_rows = col._store._writing().execute(
            "SELECT id, pending FROM meta_rows").fetchall()
        db_ids = [i for i, _ in db_rows]
        with_docs = {i for i, v in state.items() if v[1] is not None}
        if any(p for _, p in db_rows) or len(set(db_ids)) != len(db_ids) or not (
                with_docs <= set(db_ids) <= set(state)):
            problems.append(f"write {last}: versions left after settling: {sorted(db_rows)}")
        if not same(read_state(col), state):
            problems.append(f"write {last}: settling changed the state")
    next_g = max(begun + done, default=start - 1) + 1
    return state, next_g, problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--writer")
    parser.add_argument("--start", type=int, default=1)
    args = parser.parse_args()
    if args.writer:
        run_writer(args.writer, args.start)
        return 0
    path = os.path.join(args.dir, "col")
    rng = random.Random(args.seed)
    state: State = {}
    start = 1
    problems: list[str] = []
    quorvane.Collection(path, dim=DIM).close()
    reader = Reader(path)
    reader.start()
    for _ in range(args.trials):
        state, start, found = trial(path, state, start, rng.uniform(0.0, 0.6))
        problems += found
        if found:
            break
    reader.stop.set()
    reader.join()
    problems += reader.problems[:20]
    print(json.dumps({"trials": args.trials, "writes": start - 1, "reads": reader.reads,
                      "rows": len(state), "problems": problems}))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

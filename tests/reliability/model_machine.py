"""Rule-based state machines that drive a Collection (and, smaller, a ShardedCollection) through
random sequences of writes, reads, reopens, a second handle, a second process, interrupts and
injected file-system faults, checking every handle against the reference of model.py after
every step.

    python tests/reliability/model_machine.py --dir DIR --seconds S [--steps N] [--sharded]

runs sequences until S seconds have passed and prints one JSON line of figures (sequences, steps,
faults fired, interrupts and how they ended, failures by kind); Hypothesis prints each failure
with its shrunk sequence on stderr, the run goes on, and the exit code is 1 when one failed. The outcome rules:
  * a write ends as the model says (its exception, state unchanged; or success, state after);
  * a write interrupted by SIGINT (in the worker process) either raises KeyboardInterrupt and
    leaves the state as it was, or completes: it returns, or raises KeyboardInterrupt with a note
    saying it completed, and the state is the one after;
  * a write whose n-th file-system call fails either raises and leaves the state before or
    after it, or absorbs the fault and leaves the state after it;
  * a write made while the worker process compacts ends as the model says, and the compaction
    changes no row;
  * after every step, every open handle (and the worker's, after each of its writes) agrees
    with the model: len, `in`, get (rows and metadata), stats, needs_compaction, an exact search
    and exact searches limited by where-clauses (checked against Python's evaluation).
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from typing import Any

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as reference  # noqa: E402
import where_reference  # noqa: E402
from model import MAX_INT32, WRITES, Model  # noqa: E402

import _quorvane  # noqa: E402
from quorvane import Collection  # noqa: E402
from quorvane._backup import writer_locks  # noqa: E402

POOL = [f"r{i}" for i in range(10)]
FAULT_KINDS = ("nospace", "eio", "short")
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "model_worker.py")
# What the runs did, summed over every sequence of this process.
FIGURES: collections.Counter = collections.Counter()


def machine_settings(examples: int, steps: int) -> settings:
    """No failure database (nothing is written into the tree) and no deadline (a step's time
    depends on the machine's load)."""
    return settings(max_examples=examples, stateful_step_count=steps, database=None,
                    deadline=None, suppress_health_check=list(HealthCheck), print_blob=False)


class Worker:
    """The second process (model_worker.py): one per test process, reused by every sequence."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))

    def alive(self) -> bool:
        return self.proc.poll() is None

    def send(self, request: dict[str, Any]) -> None:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout: float = 120) -> dict[str, Any]:
        # A worker that hangs is killed, which ends the readline.
        watchdog = threading.Timer(timeout, self.proc.kill)
        watchdog.start()
        try:
            line = self.proc.stdout.readline()
        finally:
            watchdog.cancel()
        if not line:
            raise AssertionError(f"the worker process ended (exit {self.proc.wait()})")
        return json.loads(line)

    def call(self, request: dict[str, Any]) -> dict[str, Any]:
        self.send(request)
        return self.answer()

    def write(self, op: str, ids: list[str], vectors: np.ndarray | None,
              metadata: list[Any] | None, interrupt_after: float | None) -> dict[str, Any]:
        self.send({"cmd": "write", "op": op, "ids": ids,
                   "vectors": None if vectors is None else vectors.tolist(),
                   "dim": None if vectors is None else vectors.shape[1], "metadata": metadata})
        started = self.answer()
        assert started == {"started": True}, started
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            self.proc.send_signal(signal.SIGINT)
            FIGURES["interrupts sent"] += 1
        return self.answer()

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ModelMachine(RuleBasedStateMachine):
    """The rules every kind of collection shares: writes, searches, get, close and reopen. A
    subclass opens the handles (`open_handle`) and names its shard count (None: one collection)."""

    root: str = tempfile.gettempdir()  # the runner puts every sequence's directory under it
    shards: int | None = None

    def __init__(self) -> None:
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="seq-", dir=self.root)
        self.path = os.path.join(self.dir, "col")
        self.handles: dict[str, Any] = {}
        self.default_ef: dict[str, int | None] = {}
        self.may_write: dict[str, bool] = {}
        self.model: Model | None = None
        FIGURES["sequences"] += 1

    # --- helpers -------------------------------------------------------------------------------

    def open_handle(self, metric: str | None, ef_search: int | None) -> Any:
        """Opens the collection again; None leaves the metric or ef_search to the record."""
        raise NotImplementedError

    def recorded(self) -> bool:
        """Whether the collection's dimension and metric are on disk (rows were written)."""
        return self.model.dim is not None

    def adopt(self, name: str, metric_given: bool, ef_search: int | None) -> None:
        """Bookkeeping of a handle just opened: its default ef (None: not known here) and whether
        rules may write through it. A handle opened without a metric before anything is recorded
        would record "l2" by writing first, so it only reads until the metric is recorded."""
        self.default_ef[name] = ef_search if ef_search is not None else (
            self.created_ef if self.recorded() or name == "primary" else None)
        self.may_write[name] = metric_given or self.recorded()

    def writers(self) -> list[str]:
        return sorted(n for n in self.handles if self.may_write[n] or self.recorded())

    @staticmethod
    def pick(data: st.DataObject, options: list[str], label: str) -> str:
        """One of `options`, drawn so that what is drawn does not depend on the options: a
        sequence then draws the same values when an interrupt ends another way, which keeps
        Hypothesis's replays (and its shrinking) consistent."""
        return options[data.draw(st.integers(0, 3), label=label) % len(options)]

    def draw_rows(self, data: st.DataObject, n: int) -> np.ndarray:
        values = data.draw(st.lists(st.integers(-2, 2), min_size=n * self.dim,
                                    max_size=n * self.dim), label="grid values")
        return np.array(values, dtype=np.float32).reshape(n, self.dim)

    def draw_write(self, data: st.DataObject
                   ) -> tuple[str, list[str], np.ndarray | None, list[Any] | None]:
        """(op, ids, rows, metadata): metadata one dict or None per row, or None."""
        op = data.draw(st.sampled_from(WRITES), label="op")
        if op in ("compact", "optimize"):
            return op, [], None, None
        if op == "delete":
            ids = data.draw(st.lists(st.sampled_from(POOL), max_size=4), label="ids")
            if data.draw(st.integers(0, 4), label="keep absent ids") != 0:
                ids = [i for i in ids if i in self.model.rows]
            return op, ids, None, None
        ids = data.draw(st.lists(st.sampled_from(POOL), max_size=5, unique=True), label="ids")
        if ids and data.draw(st.integers(0, 9), label="repeat an id") == 0:
            ids.append(ids[0])
        metadata = None
        if data.draw(st.integers(0, 3), label="with metadata") != 0:
            metadata = data.draw(st.lists(where_reference.document, min_size=len(ids),
                                          max_size=len(ids)), label="metadata")
        return op, ids, self.draw_rows(data, len(ids)), metadata

    def call_write(self, handle: Any, op: str, ids: list[str], vectors: np.ndarray | None,
                   metadata: list[Any] | None) -> None:
        if op in ("compact", "optimize"):
            getattr(handle, op)()
        elif op == "delete":
            handle.delete(ids)
        else:
            getattr(handle, op)(ids, vectors, metadata=metadata)

    def check(self, name: str) -> None:
        handle = self.handles[name]
        reference.check_handle(handle, self.model, POOL, name,
                               shard_stats=self.shards is not None,
                               default_ef=self.default_ef[name] or 0)
        engine = handle._reader() if self.shards is None else None
        if engine is not None:  # the metadata's tie to the rows, as `quorvane verify` checks it
            with writer_locks(self.path):
                problems = handle._store.problems(engine)
            assert not problems, f"{name}: {problems}"

    # --- rules ---------------------------------------------------------------------------------

    @initialize(metric=st.sampled_from(["l2", "cosine", "ip"]), dim=st.integers(4, 8),
                give_dim=st.booleans(), M=st.sampled_from([4, 16]),
                ef_construction=st.sampled_from([8, 64]), ef_search=st.sampled_from([2, 64]),
                storage=st.sampled_from(["float32", "float16", "int8"]))
    def create(self, metric: str, dim: int, give_dim: bool, M: int, ef_construction: int,
               ef_search: int, storage: str) -> None:
        give_dim = give_dim or self.shards is not None
        self.dim, self.created_ef = dim, ef_search
        # What a second process of the same service is given before anything is recorded: a
        # handle given other build parameters than the record's is refused (see adopt()).
        self.build = {"M": M, "ef_construction": ef_construction, "storage": storage}
        self.model = Model(metric, dim if give_dim else None)
        self.handles["primary"] = self.create_handle(dim if give_dim else None, metric, M,
                                                     ef_construction, ef_search)
        self.adopt("primary", True, ef_search)

    def create_handle(self, dim: int | None, metric: str, M: int, ef_construction: int,
                      ef_search: int) -> Any:
        """Creates the collection (dim None: the first rows set it)."""
        raise NotImplementedError

    @precondition(lambda self: self.writers())
    @rule(data=st.data())
    def write(self, data: st.DataObject) -> None:
        name = self.pick(data, self.writers(), "handle")
        op, ids, vectors, metadata = self.draw_write(data)
        expected, after = self.model.expect(op, ids, vectors, self.shards, metadata)
        try:
            self.call_write(self.handles[name], op, ids, vectors, metadata)
        except Exception as e:
            if expected is None or not isinstance(e, expected):
                raise AssertionError(f"{name}.{op}({ids}) raised {type(e).__name__}: {e}; "
                                     f"expected {expected.__name__ if expected else 'success'}"
                                     ) from e
            return
        assert expected is None, f"{name}.{op}({ids}) succeeded; expected {expected.__name__}"
        self.model = after
        if op in ("compact", "optimize"):
            self.check_maintained(name, op)

    def check_maintained(self, name: str, op: str) -> None:
        """After a compaction nothing is deleted and the delta is empty; after optimize there is
        nothing left that a compaction would gain."""
        handle = self.handles[name]
        stats = handle.stats()
        per_shard = stats["shards"] if self.shards is not None else [stats]
        if op == "compact":
            for n, s in enumerate(per_shard):
                assert s["deleted"] == 0 and s["delta"]["alive"] == 0, \
                    f"{name}: after compact(), shard {n} holds deleted or delta rows: {s}"
        assert not handle.needs_compaction, f"{name}: needs_compaction after {op}(): {stats}"

    @rule(data=st.data())
    def search(self, data: st.DataObject) -> None:
        name = self.pick(data, sorted(self.handles), "handle")
        single = data.draw(st.booleans(), label="single query")
        n = 1 if single else data.draw(st.integers(1, 3), label="queries")
        queries = self.draw_rows(data, n)
        if data.draw(st.integers(0, 9), label="beyond the component bound") == 0:
            queries[0, 0] = data.draw(st.sampled_from([1e17, -1e17, 1e30]), label="component")
        k = data.draw(st.integers(1, len(POOL) + 3), label="k")
        if k == len(POOL) + 3 and self.model.rows:
            # Not on an empty collection: there, today's search allocates its (n, k) answer
            # before any check, and a k beyond 2**31 takes tens of GB.
            k = MAX_INT32 + 1
        ef = data.draw(st.sampled_from([None, 1, 2, "alive", 64, MAX_INT32 + 1]), label="ef")
        if ef == "alive":
            ef = max(len(self.model.rows), 1)
        allowed = None
        if data.draw(st.booleans(), label="filtered"):
            allowed = data.draw(st.lists(st.sampled_from(POOL), max_size=6), label="filter")
        outcome = reference.check_search(self.handles[name], self.model, queries, k, ef, allowed,
                                         single, name, default_ef=self.default_ef[name] or 0)
        FIGURES[f"searches {outcome}"] += 1

    @rule(data=st.data())
    def reopen(self, data: st.DataObject) -> None:
        """Closes a handle (its methods then raise ValueError) and opens it again, giving the
        metric or taking the recorded one, and perhaps another ef_search."""
        name = self.pick(data, sorted(self.handles), "handle")
        handle = self.handles.pop(name)
        handle.close()
        handle.close()
        try:
            len(handle)
        except ValueError:
            pass
        else:
            raise AssertionError(f"{name}: len() of a closed handle did not raise ValueError")
        give_metric = data.draw(st.booleans(), label="give the metric")
        ef_search = data.draw(st.sampled_from([None, 3, 64]), label="ef_search")
        self.handles[name] = self.open_handle(self.model.metric if give_metric else None,
                                              ef_search)
        self.adopt(name, give_metric, ef_search)

    @invariant()
    def agrees_with_the_model(self) -> None:
        if self.model is None:
            return
        FIGURES["steps"] += 1
        held = reference.held_locks(self.dir)
        assert not held, f"{held} held after the step ended"
        for name in sorted(self.handles):
            self.check(name)

    def teardown(self) -> None:
        for handle in self.handles.values():
            handle.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class CollectionMachine(ModelMachine):
    """One Collection: adds a second handle in this process, a second process (the worker), its
    writes interrupted by SIGINT, and writes with an injected file-system fault. The flags turn
    the last three off (see `variant`): the outcome of an interrupt depends on timing, so a
    sequence that holds one may not fail the same way when Hypothesis replays it, and a failure
    is best shrunk by the variant that leaves out the rules it does not need."""

    worker: Worker | None = None  # shared by the sequences of this process
    second_process = interrupts = faults = True

    def __init__(self) -> None:
        super().__init__()
        self.worker_open = False

    def create_handle(self, dim, metric, M, ef_construction, ef_search):
        return Collection(self.path, dim, metric, M=M, ef_construction=ef_construction,
                          ef_search=ef_search, storage=self.build["storage"])

    def open_handle(self, metric, ef_search):
        # A handle given the metric is given the creator's build parameters too: written through
        # before anything is recorded, it records them (one given others would be refused).
        kwargs = {} if metric is None else {"metric": metric, **self.build}
        if ef_search is not None:
            kwargs["ef_search"] = ef_search
        return Collection(self.path, **kwargs)

    @precondition(lambda self: "second" not in self.handles)
    @rule(give_metric=st.booleans())
    def open_second_handle(self, give_metric: bool) -> None:
        self.handles["second"] = self.open_handle(self.model.metric if give_metric else None, None)
        self.adopt("second", give_metric, None)

    @precondition(lambda self: "second" in self.handles)
    @rule()
    def close_second_handle(self) -> None:
        self.handles.pop("second").close()

    def the_worker(self) -> Worker:
        cls = type(self)
        if cls.worker is None or not cls.worker.alive():
            cls.worker = Worker()
            self.worker_open = False
        if not self.worker_open:
            # Before anything is recorded the worker is given the metric (see adopt()).
            given = not self.recorded() or len(self.model.rows) % 2
            metric = self.model.metric if given else None
            params = self.build if given else {}
            assert cls.worker.call({"cmd": "open", "path": self.path, "metric": metric,
                                    "params": params})["ok"]
            self.worker_open = True
        return cls.worker

    @precondition(lambda self: self.second_process)
    @rule(data=st.data(), interrupt=st.booleans(), delay=st.floats(0, 0.03))
    def write_in_another_process(self, data: st.DataObject, interrupt: bool,
                                 delay: float) -> None:
        interrupt = interrupt and self.interrupts
        worker = self.the_worker()
        op, ids, vectors, metadata = self.draw_write(data)
        expected, after = self.model.expect(op, ids, vectors, self.shards, metadata)
        reply = worker.write(op, ids, vectors, metadata, delay if interrupt else None)
        what = f"worker {op}({ids}){' interrupted' if interrupt else ''}"
        if reply["ok"]:
            assert expected is None, f"{what} succeeded; expected {expected.__name__}"
            self.model = after
            FIGURES["worker writes completed"] += 1
        elif reply["type"] == "KeyboardInterrupt" and interrupt:
            if any("completed" in note for note in reply["notes"]):
                assert expected is None, f"{what} completed; expected {expected.__name__}"
                self.model = after
                FIGURES["interrupts: completed, reported"] += 1
            else:
                FIGURES["interrupts: undone"] += 1
                # Whether an interrupt lands before or after the write completes is a matter of
                # timing, and the rules a sequence may take next depend on the state (a first write
                # records the dim). Once the undone state is checked below, the write is made
                # again, whole, so that the sequence goes on from one state whichever way the
                # interrupt landed, and Hypothesis replays it alike.
                self.check_worker_view(what)
                redo = worker.write(op, ids, vectors, metadata, None)
                what += ", made again"
                if expected is None:
                    assert redo["ok"], f"{what} raised {redo['type']}: {redo['message']}"
                    self.model = after
                else:
                    assert not redo["ok"] and redo["type"] == expected.__name__, \
                        f"{what}: {redo}; expected {expected.__name__}"
        else:
            assert expected is not None and reply["type"] == expected.__name__, \
                (f"{what} raised {reply['type']}: {reply['message']}; expected "
                 f"{expected.__name__ if expected else 'success'}")
        self.check_worker_view(what)

    def check_worker_view(self, what: str) -> None:
        """The worker's reads agree with the model: rows, len, stats and needs_compaction."""
        worker = self.the_worker()
        view = worker.call({"cmd": "observe", "pool": POOL})
        assert view["ok"], f"the worker's reads after {what} raised {view}"
        alive = sorted(view["rows"])
        seen = reference.seen_rows(alive, [view["rows"][i] for i in alive],
                                   [view["metadata"][i] for i in alive])
        assert seen == reference.model_bytes(self.model), \
            f"after {what}, the worker's rows differ: {reference.describe_difference(seen, self.model)}"
        assert view["len"] == len(self.model.rows), f"after {what}: worker len {view['len']}"
        reference.check_stats(view["stats"], len(self.model.rows), "worker")
        want = reference.needs_compaction(view["stats"])
        assert view["needs_compaction"] == want, \
            f"after {what}: worker needs_compaction {view['needs_compaction']}, stats {view['stats']}"

    @precondition(lambda self: self.second_process and self.writers())
    @rule(data=st.data())
    def compact_in_another_process_while_writing(self, data: st.DataObject) -> None:
        """The worker compacts while a handle of this process writes: the write ends as the
        model says, whenever it lands in the compaction, and the compaction changes no row."""
        worker = self.the_worker()
        name = self.pick(data, self.writers(), "handle")
        op, ids, vectors, metadata = self.draw_write(data)
        expected, after = self.model.expect(op, ids, vectors, self.shards, metadata)
        worker.send({"cmd": "write", "op": "compact", "ids": [], "vectors": None, "dim": None,
                     "metadata": None})
        assert worker.answer() == {"started": True}
        raised = None
        try:
            self.call_write(self.handles[name], op, ids, vectors, metadata)
        except Exception as e:  # noqa: BLE001 - judged below
            raised = e
        reply = worker.answer()
        what = f"{name}.{op}({ids}) beside the worker's compact()"
        assert reply["ok"], f"{what}: the compaction raised {reply}"
        self.settle(what, expected, after, raised)
        FIGURES["compactions beside a write"] += 1

    def settle(self, what: str, expected: type[Exception] | None, after: Model,
               raised: Exception | None) -> None:
        """Judges a write the model expected to raise `expected` (None: to succeed, leaving
        `after`, which the model then takes)."""
        if raised is None:
            assert expected is None, f"{what} succeeded; expected {expected.__name__}"
            self.model = after
        else:
            assert expected is not None and isinstance(raised, expected), \
                f"{what} raised {type(raised).__name__}: {raised}"

    @precondition(lambda self: self.faults and self.writers())
    @rule(data=st.data(), n=st.integers(1, 80), kind=st.sampled_from(FAULT_KINDS))
    def write_with_a_fault(self, data: st.DataObject, n: int, kind: str) -> None:
        name = self.pick(data, self.writers(), "handle")
        op, ids, vectors, metadata = self.draw_write(data)
        expected, after = self.model.expect(op, ids, vectors, self.shards, metadata)
        raised = None
        _quorvane._arm_fault(n, kind)
        try:
            self.call_write(self.handles[name], op, ids, vectors, metadata)
        except Exception as e:  # noqa: BLE001 - judged below
            raised = e
        finally:
            report = _quorvane._disarm_fault()
        what = f"{name}.{op}({ids}) with {kind} at call {n}"
        if not report["fired"]:
            self.settle(f"{what} (not fired)", expected, after, raised)
            return
        FIGURES["faults fired"] += 1
        self.judge_fault(name, f"{what} ({report['call']} {report['path']})", raised, expected,
                         after)

    @precondition(lambda self: self.faults and self.writers())
    @rule(data=st.data(), statement=st.sampled_from(["INSERT", "UPDATE", "DELETE"]),
          table=st.sampled_from(["meta_rows", "meta_kv", "meta_write", "meta_deleting",
                                 "meta_changes"]))
    def write_with_a_database_fault(self, data: st.DataObject, statement: str,
                                    table: str) -> None:
        """A write whose metadata store refuses every `statement` on `table` (SQLite's own
        failure, through its authorizer): it raises (an OSError naming the database) and leaves
        the state before or after, or needs no such statement and succeeds."""
        name = self.pick(data, self.writers(), "handle")
        op, ids, vectors, metadata = self.draw_write(data)
        expected, after = self.model.expect(op, ids, vectors, self.shards, metadata)
        handle = self.handles[name]
        if not os.path.exists(os.path.join(self.path, "metadata.sqlite")) and metadata is None:
            return  # no database yet and none to make: nothing SQLite could refuse
        code = getattr(sqlite3, f"SQLITE_{statement}")

        def authorize(action: int, target: str | None, *_: Any) -> int:
            refused = action == code and target == table
            return sqlite3.SQLITE_DENY if refused else sqlite3.SQLITE_OK

        raised = None
        try:
            handle._store._writing().set_authorizer(authorize)
            self.call_write(handle, op, ids, vectors, metadata)
        except Exception as e:  # noqa: BLE001 - judged below
            raised = e
        finally:
            handle._store._writing().set_authorizer(None)
        what = f"{name}.{op}({ids}) with {statement} on {table} refused"
        if raised is not None and not isinstance(raised, OSError):
            assert expected is not None and isinstance(raised, expected), \
                f"{what} raised {type(raised).__name__}: {raised}"
            return
        if raised is not None:
            assert "metadata store" in str(raised), f"{what} raised {raised!r}"
            FIGURES["database faults fired"] += 1
        self.judge_fault(name, what, raised, expected, after)

    def judge_fault(self, name: str, failed: str, raised: BaseException | None,
                    expected: type[BaseException] | None, after: Model) -> None:
        """A write that met a fault: it succeeded and left the state after it, or raised and
        left the state before or after it (the model then takes that one)."""
        seen = reference.observe(self.handles[name], POOL)
        if raised is None:
            FIGURES["faults absorbed"] += 1
            assert expected is None, f"{failed} succeeded; expected {expected.__name__}"
            assert seen == reference.model_bytes(after), \
                f"{failed} succeeded, rows differ: {reference.describe_difference(seen, after)}"
            self.model = after
        elif seen == reference.model_bytes(self.model):
            FIGURES["faults: state before"] += 1
        else:
            assert seen == reference.model_bytes(after), \
                (f"{failed} raised {type(raised).__name__}: {raised}; the rows are neither "
                 f"before nor after: {reference.describe_difference(seen, self.model)}")
            FIGURES["faults: state after"] += 1
            self.model = after

    def teardown(self) -> None:
        if self.worker_open and self.worker is not None and self.worker.alive():
            self.worker.call({"cmd": "close"})
        super().teardown()


class ShardedMachine(ModelMachine):
    """A ShardedCollection of two shards on the Ray that the caller started. The handle that
    creates it reads through Ray's actors; every handle opened later reads the shards in this
    process (readers="local"), so that the steps check each against the other."""

    shards = 2

    def create_handle(self, dim, metric, M, ef_construction, ef_search):
        from quorvane.distributed import ShardedCollection

        return ShardedCollection(self.path, self.shards, dim, metric, M=M,
                                 ef_construction=ef_construction, ef_search=ef_search,
                                 storage=self.build["storage"])

    def open_handle(self, metric, ef_search):
        from quorvane.distributed import ShardedCollection

        kwargs = {} if metric is None else {"metric": metric}
        if ef_search is not None:
            kwargs["ef_search"] = ef_search
        return ShardedCollection(self.path, readers="local", **kwargs)


def variant(name: str, **flags: bool) -> type[CollectionMachine]:
    """CollectionMachine with some of its rules turned off, e.g. variant("X", faults=False)."""
    return type(name, (CollectionMachine,), flags)


VARIANTS = {
    "in-process": variant("InProcess", second_process=False, interrupts=False, faults=False),
    "second-process": variant("SecondProcess", interrupts=False, faults=False),
    "faults": variant("Faults", second_process=False, interrupts=False),
    "interrupts": variant("Interrupts", faults=False),
    "all": CollectionMachine,
}


def run(machine: type[ModelMachine], root: str, examples: int, steps: int) -> None:
    machine.root = root
    run_state_machine_as_test(machine, settings=machine_settings(examples, steps))


def failure_names(error: BaseException) -> list[str]:
    """The kinds of the failures in `error` (Hypothesis groups distinct ones), for counting: each
    one's exception and the first line of its message with the numbers left out."""
    if isinstance(error, BaseExceptionGroup):
        return [name for e in error.exceptions for name in failure_names(e)]
    first = (str(error).splitlines() or [""])[0]
    return [f"{type(error).__name__}: "
            + re.sub(r"\[[^]]*\]|\{.*\}|-?[0-9][0-9.e+-]*", "#", first)[:160]]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", required=True, help="working directory (one per sequence, removed)")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--steps", type=int, default=50, help="steps per sequence at most")
    ap.add_argument("--sharded", action="store_true",
                    help="also drive a ShardedCollection on a local Ray, every tenth round")
    ap.add_argument("--shrink-seconds", type=int, default=60,
                    help="how long Hypothesis may shrink one failure")
    args = ap.parse_args()
    from hypothesis.internal.conjecture import engine as hypothesis_engine

    hypothesis_engine.MAX_SHRINKING_SECONDS = args.shrink_seconds
    os.makedirs(args.dir, exist_ok=True)
    began = time.monotonic()
    rounds = 0
    failures: collections.Counter = collections.Counter()
    if args.sharded:
        import ray

        ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="ERROR",
                 log_to_driver=False)
    # Round r runs the variants in turn, and the sharded machine every tenth round. A failed
    # round is printed (with the shrunk sequence, by Hypothesis) and counted; the run goes on.
    names = list(VARIANTS)
    try:
        while time.monotonic() - began < args.seconds:
            sharded = args.sharded and rounds % 10 == 9
            machine = ShardedMachine if sharded else VARIANTS[names[rounds % len(names)]]
            try:
                run(machine, args.dir, 5 if sharded else 20,
                    args.steps // 2 if sharded else args.steps)
            except Exception as e:  # noqa: BLE001 - counted, and the run goes on
                failures.update(f"{machine.__name__}: {name}" for name in failure_names(e))
                # The shrunk sequences are in the notes of each failure of the group.
                print(f"round {rounds} ({machine.__name__}) FAILED:\n"
                      + "".join(traceback.format_exception(e)), file=sys.stderr, flush=True)
            rounds += 1
    finally:
        if CollectionMachine.worker is not None:
            CollectionMachine.worker.close()
    print(json.dumps({"seconds": round(time.monotonic() - began), "rounds": rounds,
                      **dict(sorted(FIGURES.items())), "failures found": sum(failures.values()),
                      "failures": dict(failures)}))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

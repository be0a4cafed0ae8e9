"""What a write costs: Collection.add of b rows into a collection whose delta holds d rows.

    python write_cost.py [--dataset sentences-100k|clustered-100k] [--repeats N] [--quick]
                         [--out PATH]

Run by `make bench-writes` (in .venv; no peers). A collection's main segment is built once, by
add() into an empty collection, with just enough rows that none of the adds below passes the
engine's delta_ratio and rebuilds the main instead of the delta; every add is then checked to
have grown the delta by its rows. Three scenarios, each on a copy of that collection:

a. Delta sweep: the delta grows by batches of 500 rows, each add timed, with a split of its
   time (before the build, the build until linking starts, linking, saving and installing).
b. b rows into a delta of d: the delta is grown to d rows in one add, and then add() of b new
   rows is timed, best of --repeats (the b taking turns; each add grows the delta a little). At
   d = 0 each repeat runs on a fresh copy of the collection. Then one add of each b on a copy
   whose files lost their build record (a plain copy drops extended attributes): the whole delta
   is rebuilt, as every add did before deltas were continued.
c. The reference, building b rows alone: b's figures at d = 0.
d. The main segment's build path: compact() of the main and a delta of compact_delta rows, which
   continues the main's graph, and the same on a copy without build records (every row linked).

Timings are on the wall clock and in CPU time, with default arguments (n_jobs 1), the collection's
writer opened beforehand. Writes bench/results/write_cost.md, or --out.
"""

import argparse
import math
import os
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np

import _quorvane as qv
import quorvane
from datasets import DATASETS, WORK
from exact_knn import machine_line, markdown_table
from package_bench import EF_CONSTRUCTION, M, RESULTS

DELTA_RATIO = 0.1  # the engine's default, which Collection keeps
SEED = 1
ABSENT_ID = "write_cost: no such row"


@dataclass
class Plan:
    delta_sizes: list[int]  # d of scenario b
    add_sizes: list[int]  # b of scenarios b and c
    batch: int  # rows per add in the sweep
    batches: int
    repeats: int
    compact_delta: int  # delta rows of scenario d

    @property
    def largest_delta(self):
        """Rows the delta holds at most, after any add of the plan: the repeats of scenario b
        and its whole-rebuild adds each add every b."""
        grown = max(self.delta_sizes) + (self.repeats + 1) * sum(self.add_sizes)
        return max(grown, self.batch * self.batches)


PLANS = {
    "full": Plan([0, 1_000, 5_000, 9_000], [1, 100], batch=500, batches=20, repeats=5,
                 compact_delta=5_000),
    "quick": Plan([0, 200, 500], [1, 20], batch=100, batches=4, repeats=1, compact_delta=100),
}


def main_rows_needed(delta_rows):
    """The fewest main rows next to which a delta of `delta_rows` rows is not too large: the
    engine's threshold is delta_ratio times the main's alive rows in single precision,
    truncated."""
    n = math.ceil(delta_rows / DELTA_RATIO)
    while int(np.float32(n) * np.float32(DELTA_RATIO)) < delta_rows:
        n += 1
    return n


# --------------------------------------------------------------------------- timing an add


POLL_SECONDS = 0.1  # how often a build with progress reports its counters
SPLIT_SECONDS = 1.0  # builds shorter than this are not split


@dataclass
class BuildStamps:
    """When the last build started and ended, and between which two polls of its progress
    counters (POLL_SECONDS apart) they first said that linking had begun and that it had ended:
    (the poll before, the poll that saw it)."""

    start: float
    linking: tuple[float, float] | None = None
    linked: tuple[float, float] | None = None
    end: float | None = None


class StampedEngine(qv.VectorEngine):
    """The package's engine, noting the stamps of each build it runs."""

    last: BuildStamps | None = None

    def run_with_progress(self, op, callback, *args, **kwargs):
        stamps = BuildStamps(time.perf_counter())
        previous_poll = stamps.start

        def watch(done, total):
            nonlocal previous_poll
            now = time.perf_counter()
            if total > 0 and stamps.linking is None:
                stamps.linking = (previous_poll, now)
            if total > 0 and done >= total and stamps.linked is None:
                stamps.linked = (previous_poll, now)
            previous_poll = now
            if callback is not None:
                callback(done, total)

        try:
            return super().run_with_progress(op, watch, *args, **kwargs)
        finally:
            stamps.end = time.perf_counter()
            StampedEngine.last = stamps


@dataclass
class AddTiming:
    start: float
    end: float
    cpu_seconds: float  # of all the process's threads: what waiting for a core leaves out
    build: BuildStamps

    @property
    def seconds(self):
        return self.end - self.start

    @property
    def build_seconds(self):
        return self.build.end - self.build.start

    def phases(self):
        """Seconds before the build, in the build until linking starts (export and copy of the
        rows), linking, saving and installing, and after the build. The three inside the build
        are (least, most) as the polls allow, None when the build is too short to split."""
        b = self.build
        inside = [None] * 3
        if self.build_seconds >= SPLIT_SECONDS and b.linking is not None and b.linked is not None:
            moments = [(b.start, b.start), b.linking, b.linked, (b.end, b.end)]
            inside = [(max(0.0, later[0] - earlier[1]), later[1] - earlier[0])
                      for earlier, later in zip(moments, moments[1:])]
        return [b.start - self.start, *inside, self.end - b.end]


def timed_add(col, ids, rows, main_rows, delta_rows):
    """add() of `ids` and `rows`, timed; raises unless it left the main with `main_rows` alive
    rows and grew the delta to `delta_rows`."""
    start, cpu_start = time.perf_counter(), time.process_time()
    col.add(ids, rows)
    end, cpu_end = time.perf_counter(), time.process_time()
    timing = AddTiming(start, end, cpu_end - cpu_start, StampedEngine.last)
    counts = col.stats()
    found = (counts["main"]["alive"], counts["delta"]["alive"])
    if found != (main_rows, delta_rows):
        raise RuntimeError(
            f"write_cost: after an add of {len(ids)} rows the main holds {found[0]} and the delta "
            f"{found[1]} alive rows, not {main_rows} and {delta_rows}: the add rebuilt the main "
            "segment, so the figure would not be the cost of a delta write")
    return timing


def open_for_writing(path):
    """A handle on the collection at `path` whose writer is open, so that timings leave out the
    opening: deleting an absent id opens it and changes nothing."""
    col = quorvane.Collection(path)
    try:
        col.delete([ABSENT_ID])
    except KeyError:
        pass
    return col


def copy_collection(src, dst, keep_records=True):
    """A copy of the collection at `src`, on disk before it is used: an add syncs its files, and
    must not wait for the copy's pages to be written out. Without keep_records the files lose
    their extended attributes, where a segment's build record lives: every later build then
    links all the rows, as builds did before segments were continued."""
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst, copy_function=shutil.copy2 if keep_records else shutil.copyfile)
    os.sync()
    return dst


# --------------------------------------------------------------------------- the scenarios


class Bench:
    def __init__(self, pool, n_main, plan, workdir):
        self.pool = pool
        self.n_main = n_main
        self.plan = plan
        self.workdir = workdir
        self.template = workdir / "main"
        self.probe_start = max(plan.delta_sizes)  # the b rows follow every delta's rows

    def build_main(self):
        """Builds the template's main segment; the handle that built it stays open for
        compaction()."""
        params = {"dim": self.pool.shape[1], "M": M, "ef_construction": EF_CONSTRUCTION,
                  "seed": SEED}
        self.builder = quorvane.Collection(self.template, **params)
        start = time.perf_counter()
        self.builder.add(ids("m", 0, self.n_main), self.rows(0, self.n_main))
        seconds = time.perf_counter() - start
        start = time.perf_counter()
        open_for_writing(self.template).close()
        return seconds, time.perf_counter() - start

    def rows(self, start, stop):
        return np.ascontiguousarray(self.pool[start:stop])

    def sweep(self):
        """Scenario a: (delta rows before, timing) of each batch."""
        col = open_for_writing(copy_collection(self.template, self.workdir / "sweep"))
        out = []
        with col:
            for i in range(self.plan.batches):
                first, last = i * self.plan.batch, (i + 1) * self.plan.batch
                timing = timed_add(col, ids("d", first, last), self.rows(first, last),
                                   self.n_main, last)
                out.append((first, timing))
        return out

    def into_delta(self, d):
        """Scenario b at one d: the timing of growing the delta to d rows in one add (None for
        d = 0), the timings of each b of the plan, and of one add of each b on a copy without
        build records (a whole rebuild of the delta). The b take turns, so that a busy spell of the
        machine falls on all of them."""
        level = copy_collection(self.template, self.workdir / "level")
        grow = None
        runs = {b: [] for b in self.plan.add_sizes}
        first = self.probe_start
        with open_for_writing(level) as col:
            if d > 0:
                grow = timed_add(col, ids("d", 0, d), self.rows(0, d), self.n_main, d)
            delta = d
            for _ in range(self.plan.repeats):
                for b, timings in runs.items():
                    if d == 0:  # b rows alone: each time into an empty delta
                        with open_for_writing(copy_collection(level, self.workdir / "run")) as run:
                            timings.append(timed_add(run, ids("p", first, first + b),
                                                     self.rows(first, first + b), self.n_main, b))
                    else:
                        timings.append(timed_add(col, ids("p", first, first + b),
                                                 self.rows(first, first + b), self.n_main,
                                                 delta + b))
                        delta += b
                    first += b
        fresh = {}
        for b in self.plan.add_sizes:
            with open_for_writing(copy_collection(level, self.workdir / "run", False)) as run:
                fresh[b] = timed_add(run, ids("q", first, first + b), self.rows(first, first + b),
                                     self.n_main, delta + b)
        return grow, runs, fresh

    def compaction(self, delta_rows):
        """Scenario d: compact() of the template's main and a delta of `delta_rows` rows, and of
        a copy made before whose files lost their build records."""
        col = self.builder
        col.add(ids("c", 0, delta_rows), self.rows(0, delta_rows))
        copy = copy_collection(self.template, self.workdir / "compact", False)
        timings = {}
        for who, handle in [("the main continued", col),
                            ("every row linked (a copy without records)",
                             open_for_writing(copy))]:
            with handle:
                start, cpu_start = time.perf_counter(), time.process_time()
                handle.compact()
                timings[who] = (time.perf_counter() - start, time.process_time() - cpu_start,
                                StampedEngine.last.end - StampedEngine.last.start)
                if handle.stats()["main"]["alive"] != self.n_main + delta_rows:
                    raise RuntimeError("write_cost: compact() lost rows")
        return timings


def ids(prefix, start, stop):
    return [f"{prefix}{i}" for i in range(start, stop)]


# --------------------------------------------------------------------------- the report


def seconds_text(seconds):
    return f"{seconds:.3f}" if seconds < 10 else f"{seconds:.1f}"


def phase_text(phase):
    if phase is None:
        return "-"
    if isinstance(phase, tuple):
        return f"{phase[0]:.2f}-{phase[1]:.2f}"
    return seconds_text(phase)


def sweep_table(sweep):
    first = sweep[0][1]
    rows = []
    for i, (before, timing) in enumerate(sweep):
        rows.append([i + 1, f"{before:,}", seconds_text(timing.seconds),
                     f"{timing.seconds / first.seconds:.2f}", seconds_text(timing.cpu_seconds),
                     f"{timing.cpu_seconds / first.cpu_seconds:.2f}",
                     *(phase_text(p) for p in timing.phases())])
    return markdown_table(
        ["batch", "delta rows before", "add s", "/ batch 1", "CPU s", "/ batch 1",
         "before the build s", "build until linking s", "linking s", "save and install s",
         "after the build s"],
        rows)


def fastest(timings):
    return min(timings, key=lambda t: t.seconds)


def least_cpu(timings):
    return min(t.cpu_seconds for t in timings)


def delta_table(levels, plan):
    header = ["delta rows d", "growing the delta to d (one add) s"]
    for b in plan.add_sizes:
        header += [f"add of {b} s", "/ at d = 0", "CPU s", "/ at d = 0",
                   f"add of {b}, whole rebuild s"]
    rows = []
    reference = levels[0][2]
    for d, grow, runs, fresh in levels:
        row = [f"{d:,}", "-" if grow is None else seconds_text(grow.seconds)]
        for b, timings in runs.items():
            wall, cpu = fastest(timings).seconds, least_cpu(timings)
            row += [seconds_text(wall), f"{wall / fastest(reference[b]).seconds:.2f}",
                    seconds_text(cpu), f"{cpu / least_cpu(reference[b]):.2f}",
                    seconds_text(fresh[b].seconds)]
        rows.append(row)
    return markdown_table(header, rows)


def compaction_table(timings):
    return markdown_table(["compact()", "s", "CPU s", "of which the build s"],
                          [[who, *(seconds_text(x) for x in t)] for who, t in timings.items()])


def reference_table(runs):
    rows = []
    for b, timings in runs.items():
        t = fastest(timings)
        rows.append([b, seconds_text(t.seconds), seconds_text(t.build_seconds),
                     seconds_text(t.seconds - t.build_seconds), seconds_text(least_cpu(timings))])
    return markdown_table(
        ["rows b", "add s", "of which the build s", "outside the build s", "CPU s"], rows)


def report(ds, machine, plan, n_main, main_seconds, open_seconds, sweep, levels, compacted):
    lines = [
        f"# Write cost: Collection.add into a delta of d rows ({ds.name}, {ds.dim}-d)", "",
        f"Command: `.venv/bin/python bench/write_cost.py {' '.join(sys.argv[1:])}`"
        " (`make bench-writes`).",
        f"Machine: {machine}.",
        "",
        f"Data: {ds.about}",
        "",
        f"The main segment holds the set's first {n_main:,} rows (base rows, then queries), built by one add() into an empty collection in {main_seconds:.1f} s: the "
        f"fewest main rows next to which a delta of {plan.largest_delta:,} rows stays within the "
        f"delta ratio of {DELTA_RATIO}, so that no add below rebuilds the main (each add is "
        "checked). The rows added to the delta are taken again from the start of the base, under "
        "their own ids (the delta's graph is built from the delta's rows alone).",
        f"Every collection: M {M}, ef_construction {EF_CONSTRUCTION}, seed {SEED}, metric l2; "
        "add() with default arguments (n_jobs 1). Timings are on the wall clock, and as the CPU "
        "time of the process (all its threads), which leaves out the time spent waiting for a "
        "core; the collection's writer is opened beforehand (what opening costs: below c).",
        "",
        f"## a. The delta grown by batches of {plan.batch:,} rows", "",
        "One run. The split of each add: before the build (checks of the ids, writing the rows "
        "to the ingest file), the build until linking starts (export and copy of the delta's "
        "rows, opening the builder), linking, saving and installing the new delta, after the "
        f"build. The build's three steps are read off its progress counters, polled every "
        f"{POLL_SECONDS} s: each is given as the least and the most it can have taken (\"-\": "
        f"a build shorter than {SPLIT_SECONDS:.0f} s, not split).",
        "",
        sweep_table(sweep),
        f"## b. b rows into a delta of d rows (best of {plan.repeats})", "",
        "The delta is grown to d rows by one add (its time in the second column), then add() of "
        "b rows the collection does not hold is timed through the same handle, the b taking "
        "turns (so the delta grows by the b's as the repeats go on); the ratios are to the same "
        "add at d = 0, where each repeat runs on a fresh copy with an empty delta. s: the best "
        "wall time; CPU s: the least CPU time. \"whole rebuild\": one add of b on a copy whose "
        "files lost their build records, which rebuilds the whole delta as every add did before "
        "deltas were continued.",
        "",
        delta_table(levels, plan),
        f"## c. The reference: b rows into an empty delta (best of {plan.repeats})", "",
        reference_table(levels[0][2]),
        f"## d. compact() of the main and a delta of {plan.compact_delta:,} rows", "",
        "The main built on one job is continued (only the delta's rows are linked); on a copy "
        "made before, whose files lost their build records, every row is linked.",
        "",
        compaction_table(compacted),
        f"For comparison: opening the collection's writer, which loads the main segment, took "
        f"{open_seconds * 1000:.0f} ms.", "",
        f"Load average at the end of the run: "
        f"{', '.join(f'{x:.2f}' for x in os.getloadavg())}.", "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dataset", choices=["sentences-100k", "clustered-100k"],
                        default="sentences-100k")
    parser.add_argument("--repeats", type=int, help="best of this many (default 5; 1 --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: small deltas, a small main segment")
    parser.add_argument("--out", type=Path, default=RESULTS / "write_cost.md")
    args = parser.parse_args()
    out = args.out.resolve()  # before the run moves to its working directory
    plan = PLANS["quick" if args.quick else "full"]
    if args.repeats is not None:
        plan.repeats = args.repeats
    ds = DATASETS[args.dataset]
    if not ds.meta_path.exists():
        sys.exit(f"write_cost: {ds.dir} holds no data set; "
                 f"`make bench BENCH_SETS={ds.name}` makes it")
    ds.prepare()
    n_main = main_rows_needed(plan.largest_delta)
    pool = np.concatenate([ds.base(), ds.queries()])
    if max(n_main, plan.largest_delta) > len(pool):
        sys.exit(f"write_cost: {ds.name} has {len(pool):,} rows; the plan needs a main segment "
                 f"of {n_main:,} rows")
    machine = machine_line()
    WORK.mkdir(parents=True, exist_ok=True)
    package_engine = quorvane.collection._quorvane
    quorvane.collection._quorvane = SimpleNamespace(VectorEngine=StampedEngine)
    try:
        with tempfile.TemporaryDirectory(prefix="write_cost.", dir=WORK) as tmp:
            workdir = Path(tmp)
            os.chdir(workdir)  # builds put their scratch files in the working directory
            bench = Bench(pool, n_main, plan, workdir)
            main_seconds, open_seconds = bench.build_main()
            sweep = bench.sweep()
            levels = [(d, *bench.into_delta(d)) for d in plan.delta_sizes]
            compacted = bench.compaction(plan.compact_delta)
    finally:
        quorvane.collection._quorvane = package_engine
    text = report(ds, machine, plan, n_main, main_seconds, open_seconds, sweep, levels, compacted)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()

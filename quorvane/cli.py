"""The command line: `quorvane COMMAND PATH ...` (also `python -m quorvane`).

    info PATH             what a collection holds and how its next writes will build
    verify PATH           load every segment and check every structural invariant, and the
                          metadata's tie to the rows (it waits for a running write, holding
                          the writer locks while it checks)
    compact PATH          rebuild the graph from the alive rows
    export PATH OUT.npz   the alive ids and their vectors ("ids", "vectors")
    backup PATH DEST      a consistent copy, taken while writers run
    search PATH QUERY.npy the nearest rows to each query of a .npy file

Exit status: 0 on success, 1 when a command fails (verify: the collection is damaged), 2 for a
usage error. Errors go to stderr as "quorvane: error: ...".
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

import _quorvane
from quorvane._backup import backup, writer_locks
from quorvane.collection import Collection

_BUILD_RECORD = "user.quorvane.build"


def _open(path: str, **kwargs: Any) -> Collection:
    """An existing collection; a path that is none is an error here, not a new collection."""
    if not os.path.isfile(os.path.join(path, "quorvane.json")):
        raise FileNotFoundError(2, "not a quorvane collection (no quorvane.json)", path)
    return Collection(path, **kwargs)


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")


def _build_record(path: str) -> str | None:
    try:
        return os.getxattr(path, _BUILD_RECORD).decode("utf-8", "replace")
    except OSError:
        return None


def _info(col: Collection) -> dict[str, Any]:
    stats = col.stats()
    with open(os.path.join(col.path, "quorvane.json"), encoding="utf-8") as f:
        recorded = json.load(f)
    params = {name: recorded[name] for name in ("M", "ef_construction", "ef_search", "seed")}
    settings = f"M={params['M']} ef_construction={params['ef_construction']} seed={params['seed']}"
    continued_graphs = (f"one-job {settings}", f"jobs {settings}")
    segments = {}
    for name in ("main", "delta"):
        file = os.path.join(col.path, f"vectors.{name}")
        present = os.path.exists(file)
        record = _build_record(file) if present else None
        # The engine continues a graph built with these settings (on one job or several) while
        # the main holds every row alive, and the delta at least half of its rows.
        alive, deleted = stats[name]["alive"], stats[name]["deleted"]
        kept = deleted == 0 if name == "main" else alive >= deleted
        continues = present and record in continued_graphs and kept
        segments[name] = {
            **stats[name],
            "present": present,
            "build_record": record,
            "next_build_continues": continues,
        }
    return {
        "path": col.path,
        "dim": col.dim,
        "metric": col.metric,
        "storage": col.storage,
        "parameters": params,
        "alive": stats["alive"],
        "deleted": stats["deleted"],
        "bytes": stats["bytes"],
        "segments": segments,
    }


def _print_info(info: dict[str, Any]) -> None:
    params = " ".join(f"{k}={v}" for k, v in info["parameters"].items())
    print(f"collection   {info['path']}")
    print(f"dim          {info['dim']}")
    print(f"metric       {info['metric']}")
    print(f"storage      {info['storage']}")
    print(f"parameters   {params}")
    print(f"rows         {info['alive']} alive, {info['deleted']} deleted, {_size(info['bytes'])}")
    for name, segment in info["segments"].items():
        if not segment["present"]:
            print(f"{name:<12} none")
            continue
        if segment["next_build_continues"]:
            plan = "the next build continues its graph"
        elif segment["build_record"] is None:
            plan = "no build record: the next build links every row"
        elif segment["deleted"]:
            plan = "too many rows deleted: the next build links every row"
        else:
            plan = f"built otherwise ({segment['build_record']}): the next build links every row"
        print(
            f"{name:<12} {segment['alive']} alive, {segment['deleted']} deleted, "
            f"{_size(segment['bytes'])}; {plan}"
        )


def _verify(path: str) -> list[str]:
    """The problems found, empty when the collection is sound."""
    col = _open(path)
    try:
        if col.dim is None:
            return []
        engine = _quorvane.VectorEngine(os.path.join(col.path, "vectors"), dim=col.dim,
                                        metric="ip" if col.metric == "ip" else "l2",
                                        storage=col.storage)
        try:
            # Under the writer locks: a delete sets its flags before it counts them in the
            # header, and a check between the two would call a sound file damaged.
            with writer_locks(col.path):
                problems: list[str] = engine.verify()
                counts = engine.counts()
                problems += col._store.problems(engine)
        finally:
            engine.close()
        for name in ("main", "delta"):
            file = os.path.join(col.path, f"vectors.{name}")
            if os.path.exists(file) and counts[name]["alive"] + counts[name]["deleted"] == 0:
                problems.append(f"{file}: present but not served")
        return problems
    finally:
        col.close()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="quorvane", description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    info = commands.add_parser("info", help="what a collection holds")
    info.add_argument("path")
    info.add_argument("--json", action="store_true", help="print the figures as JSON")
    verify = commands.add_parser("verify", help="check every structural invariant")
    verify.add_argument("path")
    compact = commands.add_parser("compact", help="rebuild the graph from the alive rows")
    compact.add_argument("path")
    compact.add_argument("--jobs", type=int, default=1, help="build threads (default 1)")
    compact.add_argument("--progress", action="store_true", help="show a progress bar")
    export = commands.add_parser("export", help="alive ids and vectors to a .npz file")
    export.add_argument("path")
    export.add_argument("out")
    copy = commands.add_parser("backup", help="a consistent copy, while writers run")
    copy.add_argument("path")
    copy.add_argument("dest")
    search = commands.add_parser("search", help="the nearest rows to queries from a .npy file")
    search.add_argument("path")
    search.add_argument("queries", help=".npy file of shape (dim,) or (n, dim)")
    search.add_argument("-k", type=int, default=10, help="results per query (default 10)")
    search.add_argument("--ef", type=int, default=None, help="beam width (default: ef_search)")
    args = parser.parse_args(argv)

    try:
        if args.command == "info":
            with _open(args.path) as col:
                figures = _info(col)
            if args.json:
                print(json.dumps(figures, indent=1))
            else:
                _print_info(figures)
        elif args.command == "verify":
            problems = _verify(args.path)
            for line in problems:
                print(line)
            if problems:
                print(f"quorvane: {args.path}: {len(problems)} problems found", file=sys.stderr)
                return 1
            print(f"{args.path}: ok")
        elif args.command == "compact":
            with _open(args.path) as col:
                col.compact(progress=args.progress, n_jobs=args.jobs)
                print(f"{args.path}: {len(col)} rows, compacted")
        elif args.command == "export":
            with _open(args.path) as col:
                ids, vectors = col.export()
            np.savez(args.out, ids=np.array(ids, dtype=str), vectors=vectors)
            print(f"{args.out}: {len(ids)} rows")
        elif args.command == "backup":
            report = backup(args.path, args.dest)
            print(
                f"{args.dest}: {report.files} files, {_size(report.bytes_copied)} copied; "
                f"writers waited {report.seconds_under_lock * 1000:.1f} ms while "
                f"{_size(report.bytes_under_lock)} were copied again"
            )
        elif args.command == "search":
            queries = np.load(args.queries, allow_pickle=False)
            with _open(args.path) as col:
                result = col.search(queries, k=args.k, ef=args.ef)
            found = np.atleast_2d(result.ids)
            distances = np.atleast_2d(result.distances)
            for q in range(len(found)):
                pairs = [
                    f"{i}:{d:.6g}" for i, d in zip(found[q], distances[q]) if i is not None
                ]
                print(f"{q}\t" + " ".join(pairs))
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        print(f"quorvane: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

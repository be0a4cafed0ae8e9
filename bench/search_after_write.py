"""What a reader pays on its first search after another handle's write.

    python search_after_write.py [--delta 2000 10000] [--writes 20] [--dim 384]

For each delta size: a collection of 10,000 random rows compacted into the main, then a delta of
that many rows; a reader handle opened and warmed; then, `--writes` times, a 10-row add through a
second handle followed by two searches through the reader (one query, k 10, ef 64). The first
search after each add notices the new delta file, loads it and releases the old one; the second
is an ordinary search. Prints and writes bench/results/search_after_write.md: the median and the
largest of each, in milliseconds.
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import quorvane
from exact_knn import machine_line, markdown_table

RESULTS = Path(__file__).resolve().parent / "results"
MAIN_ROWS = 10_000


def measure(delta, writes, dim):
    rng = np.random.default_rng(0)
    rows = rng.standard_normal((MAIN_ROWS + delta, dim)).astype(np.float32)
    with tempfile.TemporaryDirectory(dir=Path(__file__).parent) as tmp:
        writer = quorvane.Collection(Path(tmp) / "c", dim)
        writer.add([f"m{i}" for i in range(MAIN_ROWS)], rows[:MAIN_ROWS], n_jobs=2)
        writer.compact(n_jobs=2)
        writer.add([f"d{i}" for i in range(delta)], rows[MAIN_ROWS:], n_jobs=2)
        reader = quorvane.Collection(Path(tmp) / "c")
        reader.search(rows[0], 10, ef=64)
        first, second = [], []
        for w in range(writes):
            writer.add([f"w{w}-{j}" for j in range(10)], rows[:10])
            for times in (first, second):
                start = time.perf_counter()
                reader.search(rows[w + 1], 10, ef=64)
                times.append(1e3 * (time.perf_counter() - start))
        reader.close()
        writer.close()
    return first, second


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delta", type=int, nargs="+", default=[2000, 10000])
    parser.add_argument("--writes", type=int, default=20)
    parser.add_argument("--dim", type=int, default=384)
    args = parser.parse_args()
    start_line = machine_line()
    table = []
    for delta in args.delta:
        first, second = measure(delta, args.writes, args.dim)
        table.append([f"{delta:,}", f"{np.median(first):.2f}", f"{max(first):.2f}",
                      f"{np.median(second):.2f}", f"{max(second):.2f}"])
    text = (f"# The first search after another handle's write\n\n"
            f"Command: `cd bench && python search_after_write.py --delta "
            f"{' '.join(map(str, args.delta))} --writes {args.writes} --dim {args.dim}`, "
            f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.\n\n{start_line}\n\n"
            f"A main of {MAIN_ROWS:,} random rows and a delta of the given size, dim {args.dim}, "
            f"l2; {args.writes} times a 10-row add through one handle, then two searches through "
            f"another (one query, k 10, ef 64). Milliseconds.\n\n"
            + markdown_table(["delta rows", "first search after the add: median", "largest",
                              "the search after it: median", "largest"], table))
    (RESULTS / "search_after_write.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()

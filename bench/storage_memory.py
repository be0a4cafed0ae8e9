"""Resident memory of a search-only process: an int8 collection against a float32 one.

    python storage_memory.py [--rows N] [--storages float32 int8] [--jobs 2]

On 1,000,000 x 384 clustered rows (datasets.make_clustered at dim 384, kept under
bench/.work/memory-data), with 1,000 queries that have exact neighbours and 10,000 more drawn from
the same clusters:
1. one collection per storage form, built through the package (`Collection.add`, n_jobs 2 to save
   time; M 16, ef_construction 128), kept under bench/.work/memory-collections and reused;
2. for each form the smallest ef whose recall@10 over the 1,000 queries is at least 0.95 (a sweep,
   then a bisection between the two ef values that bracket 0.95);
3. for each form: its files are written back and dropped from the page cache (fsync, then
   posix_fadvise DONTNEED: dropping the whole cache needs a privilege containers lack), and
   mincore says how many of their pages are still cached; then a fresh process opens the
   collection, runs the 10,000 queries at that ef in one call on 2 threads, and reads its PSS and
   RSS (/proc/self/smaps_rollup, file pages included), its segment mapping's own share
   (/proc/self/smaps), and which pages of the re-rank rows it has mapped (/proc/self/pagemap).
   Once it has ended, mincore counts the re-rank pages the page cache holds (those it read and
   those the kernel read ahead around them).
   The fresh process runs twice per form: once as the engine maps its files (it advises
   MADV_RANDOM for a compact form's re-ranking rows only), once after this benchmark has set
   MADV_RANDOM on the segment's whole mapping (no read-around on a fault), which shows what
   read-ahead adds to the hot part.

Writes bench/results/storage-memory.md.
"""

import argparse
import ctypes
import functools
import json
import mmap
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from adapters import EF_CONSTRUCTION, K, M
from datasets import WORK, Dataset, make_clustered
from exact_knn import machine_line, markdown_table, recall

RESULTS = Path(__file__).resolve().parent / "results"
DATA_ROOT = WORK / "memory-data"
COLLECTIONS = WORK / "memory-collections"
DIM = 384
ROWS = 1_000_000
MEMORY_QUERIES = 10_000
TARGET = 0.95
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024]
SEARCH_JOBS = 2
PAGE = mmap.PAGESIZE
SEGMENTS = ("vectors.main", "vectors.delta")
MADV_RANDOM = 1

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long)
libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte))
libc.madvise.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)


def dataset(rows):
    make = functools.partial(make_clustered, dim=DIM, extra_queries=MEMORY_QUERIES)
    size = f"{rows // 1_000_000}m" if rows % 1_000_000 == 0 else f"{rows // 1000}k"
    return Dataset(f"clustered-{size}-{DIM}", rows, make, root=DATA_ROOT)


# --------------------------------------------------------------------------- segment layout


def segment_ranges(path):
    """{"hot": (start, end), "rerank": (start, end) or None} in bytes of a segment file: the
    re-rank rows are n x dim float32 at `rerank_off` (a version-2 header's field at byte 192);
    everything before them is what a search walks."""
    with open(path, "rb") as f:
        header = f.read(216)
    version, dim, n = struct.unpack_from("<IIQ", header, 8)
    size = os.path.getsize(path)
    rerank_off = struct.unpack_from("<Q", header, 192)[0] if version == 2 else 0
    if not rerank_off:
        return {"hot": (0, size), "rerank": None}
    return {"hot": (0, rerank_off), "rerank": (rerank_off, rerank_off + 4 * dim * n)}


def pages_in(start, end):
    """The pages that hold any byte of [start, end)."""
    return (end + PAGE - 1) // PAGE - start // PAGE


# --------------------------------------------------------------------------- the page cache


def cached_pages(path, start=0, end=None):
    """How many pages of [start, end) of the file the page cache holds (mincore over a mapping
    of our own, which touches nothing)."""
    size = os.path.getsize(path)
    end = size if end is None else end
    if size == 0 or end <= start:
        return 0
    fd = os.open(path, os.O_RDONLY)
    try:
        addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), f"mmap {path}")
        try:
            first = start // PAGE
            count = pages_in(start, end)
            vec = (ctypes.c_ubyte * count)()
            if libc.mincore(addr + first * PAGE, count * PAGE, vec) != 0:
                raise OSError(ctypes.get_errno(), f"mincore {path}")
            return int((np.frombuffer(vec, dtype=np.uint8) & 1).sum())
        finally:
            libc.munmap(addr, size)
    finally:
        os.close(fd)


def drop_from_cache(directory):
    """Writes back and drops every file of the directory from the page cache; returns the
    pages still cached after it (pages some process maps stay)."""
    left = 0
    for path in sorted(Path(directory).iterdir()):
        if not path.is_file():
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        left += cached_pages(path)
    return left


def read_ahead_kb(path):
    """The read-ahead window of the block device under the file, in KiB (None if unknown)."""
    dev = os.stat(path).st_dev
    queue = Path(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}")
    for candidate in (queue / "queue" / "read_ahead_kb", queue / ".." / "queue" / "read_ahead_kb"):
        if candidate.exists():
            return int(candidate.read_text())
    return None


# --------------------------------------------------------------------------- the search process


def smaps_fields(text):
    """{field: bytes} of the "Name:  N kB" lines of a smaps block."""
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            out[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return out


def rollup():
    with open("/proc/self/smaps_rollup") as f:
        return smaps_fields(f.read())


def segment_mappings(directory):
    """{file name: (address of the file's first byte, smaps fields summed)} of this process's
    mappings of the collection's segment files. One mapping can show as several areas (the
    engine advises its re-ranking rows apart from the rest, which splits the area in two); each
    area names its file offset, so all of them give the same base address."""
    found = {}
    directory = os.path.realpath(directory)  # the kernel names a mapped file by its real path
    with open("/proc/self/smaps") as f:
        blocks = f.read().split("\n")
    areas = []
    for line in blocks:
        head = line.split()
        if head and "-" in head[0] and len(head) >= 5 and ":" in head[3]:
            areas.append(None)
            if len(head) >= 6 and os.path.dirname(head[5]) == directory \
                    and os.path.basename(head[5]) in SEGMENTS:
                start = int(head[0].split("-")[0], 16)
                areas[-1] = [os.path.basename(head[5]), start - int(head[2], 16), ""]
        elif areas and areas[-1] is not None:
            areas[-1][2] += line + "\n"
    for area in filter(None, areas):
        name, base, text = area
        fields = smaps_fields(text)
        if name in found:
            assert found[name][0] == base, "one mapping per segment"
            for key, value in fields.items():
                found[name][1][key] = found[name][1].get(key, 0) + value
        else:
            found[name] = (base, fields)
    return found


def present_pages(address, start, end):
    """How many pages of file bytes [start, end), mapped at `address`, this process has mapped
    in its page table (bit 63 of /proc/self/pagemap)."""
    first = (address + start) // PAGE
    count = pages_in(address + start, address + end)
    with open("/proc/self/pagemap", "rb") as f:
        entries = np.frombuffer(os.pread(f.fileno(), 8 * count, 8 * first), dtype=np.uint64)
    return int((entries >> np.uint64(63)).sum())


def child_search(path, ef, queries_path, count, random_access):
    """Runs in a fresh process: opens the collection, searches the first `count` queries,
    reports its memory as JSON."""
    import quorvane

    queries = np.load(queries_path)[:count]
    before = rollup()
    col = quorvane.Collection(path)
    col.stats()  # opens the engine, which maps the segments
    maps = segment_mappings(path)
    if random_access:
        for name, (start, _) in maps.items():
            end = start + os.path.getsize(os.path.join(path, name))
            if libc.madvise(start, pages_in(start, end) * PAGE, MADV_RANDOM) != 0:
                raise OSError(ctypes.get_errno(), "madvise")
    start_time = time.perf_counter()
    col.search(queries, k=K, ef=ef, n_jobs=SEARCH_JOBS)
    seconds = time.perf_counter() - start_time
    after = rollup()
    segments = {}
    for name, (start, fields) in segment_mappings(path).items():
        ranges = segment_ranges(os.path.join(path, name))
        segments[name] = {
            "rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0),
            "hot_present": present_pages(start, *ranges["hot"]),
            "hot_pages": pages_in(*ranges["hot"]),
            "rerank_present": present_pages(start, *ranges["rerank"]) if ranges["rerank"] else 0,
            "rerank_pages": pages_in(*ranges["rerank"]) if ranges["rerank"] else 0,
        }
    print(json.dumps({"before": before, "after": after, "seconds": seconds,
                      "queries": len(queries), "segments": segments}))


def measure(path, ef, queries_path, count, random_access):
    """Drops the collection from the page cache, runs child_search in a fresh interpreter, and
    adds what the page cache holds of the segments once it has ended."""
    left = drop_from_cache(path)
    command = [sys.executable, __file__, "--child", str(path), str(ef), str(queries_path),
               str(count)]
    if random_access:
        command.append("--random")
    out = subprocess.run(command, check=True, capture_output=True, text=True,
                         cwd=Path(__file__).parent)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["cached_before"] = left
    for name, seg in result["segments"].items():
        ranges = segment_ranges(path / name)
        seg["hot_cached_after"] = cached_pages(path / name, *ranges["hot"])
        seg["rerank_cached_after"] = (cached_pages(path / name, *ranges["rerank"])
                                      if ranges["rerank"] else 0)
    return result


# --------------------------------------------------------------------------- build and tuning


def build(ds, storage, jobs):
    """The collection of the data set in this storage form, built once and reused: a directory
    without its record (a build that did not finish) is built again."""
    import quorvane

    path = COLLECTIONS / f"{ds.name}-{storage}"
    record = path.with_suffix(".json")
    if record.exists():
        return path, json.loads(record.read_text())
    shutil.rmtree(path, ignore_errors=True)
    path.parent.mkdir(parents=True, exist_ok=True)
    base = np.array(ds.base())
    ids = [str(i) for i in range(len(base))]
    start = time.perf_counter()
    with quorvane.Collection(path, dim=ds.dim, metric="l2", M=M, ef_construction=EF_CONSTRUCTION,
                             storage=storage) as col:
        col.add(ids, base, n_jobs=jobs)
        seconds = time.perf_counter() - start
        stats = col.stats()
    info = {"seconds": seconds, "jobs": jobs, "stats": stats,
            "load_after": os.getloadavg()}
    record.write_text(json.dumps(info))
    return path, info


def recall_at(col, queries, truth, ef):
    ids = col.search(queries, k=K, ef=ef, n_jobs=SEARCH_JOBS).ids
    return recall(ids.astype(np.int64), truth)


def smallest_ef(path, queries, truth):
    """(ef, recall, [(ef, recall) tried]): the smallest ef reaching TARGET, by a sweep and then
    a bisection between the bracketing values (recall is taken as rising with ef)."""
    import quorvane

    tried = {}
    with quorvane.Collection(path) as col:
        def at(ef):
            if ef not in tried:
                tried[ef] = recall_at(col, queries, truth, ef)
            return tried[ef]

        low = 0  # the largest ef known to miss the target
        for ef in EF_SWEEP:
            if at(ef) >= TARGET:
                high = ef
                break
            low = ef
        else:
            raise RuntimeError(f"recall@10 {TARGET} not reached at ef {EF_SWEEP[-1]}")
        while high - low > 1:
            mid = (low + high) // 2
            if at(mid) >= TARGET:
                high = mid
            else:
                low = mid
    return high, tried[high], sorted(tried.items())


# --------------------------------------------------------------------------- report


def mb(x):
    return f"{x / 1e6:,.1f}"


def share(part, whole):
    return f"{part:,} / {whole:,} ({100 * part / whole:.1f}%)" if whole else "-"


def report(ds, args, machine, load_start, builds, tuned, runs, ra_kb):
    lines = [f"# Resident memory of a search process: int8 against float32, {ds.name} "
             f"({ds.rows:,} x {ds.dim})\n",
             f"Command: `make bench-storage-memory` (`.venv/bin/python bench/storage_memory.py"
             f"{' ' + ' '.join(sys.argv[1:]) if sys.argv[1:] else ''}`), "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.\n",
             f"{machine}\n",
             f"Data: `datasets.make_clustered` at dim {DIM} ({ds.rows // 100:,} Gaussian "
             f"clusters); "
             f"{len(np.load(ds.queries_path)):,} queries with exact neighbours "
             f"(brute_knn_batch) for choosing ef, {MEMORY_QUERIES:,} more from the same clusters "
             f"for the memory runs (each run searches the first \"queries\" of them). Builds "
             f"through `Collection.add` with n_jobs {args.jobs} "
             f"(to save time; one job gives another graph), M {M}, ef_construction "
             f"{EF_CONSTRUCTION}, metric l2.\n",
             "## Builds and the ef chosen\n"]
    rows = []
    for storage in args.storages:
        info, (ef, rec, _) = builds[storage], tuned[storage]
        st = info["stats"]
        rows.append([storage, f"{info['seconds']:.0f}", mb(st["bytes"]),
                     f"{st['hot_bytes_per_row']:,.0f}", f"{st['rerank_bytes_per_row']:,.0f}",
                     ef, f"{rec:.4f}"])
    lines.append(markdown_table(["storage", f"build, {args.jobs} jobs (s)", "files (MB)",
                                 "hot bytes/row", "re-rank bytes/row",
                                 f"smallest ef for recall@10 >= {TARGET}", "recall@10 there"],
                                rows))
    for storage in args.storages:
        lines.append(f"- {storage}, ef tried (recall@10): " + ", ".join(
            f"{ef} ({r:.4f})" for ef, r in tuned[storage][2]))
    lines.append("\n## One fresh search process per form\n")
    lines.append(
        f"Before each run the collection's files were written back and dropped from the page "
        f"cache (`sync; echo 3 > /proc/sys/vm/drop_caches` is refused in this container: fsync "
        f"and posix_fadvise DONTNEED on every file, then mincore: the pages left are in the "
        f"table). The process imports numpy and quorvane, loads its queries "
        f"(\"PSS before\"), opens the collection, runs them in one `search` call "
        f"(k {K}, n_jobs {SEARCH_JOBS}) at the form's ef, and reads /proc/self/smaps_rollup. "
        f"\"madvise\" is how the segment's mapping was left: as the engine maps it (MADV_RANDOM on "
        f"a compact form's re-ranking rows only), or MADV_RANDOM on the whole mapping, set by this benchmark after the collection opened. Read-ahead "
        f"of the device under the files: {ra_kb} KiB.\n")
    table = []
    for run in runs:
        after, before = run["after"], run["before"]
        seg = run["segments"].get("vectors.main", {})
        table.append([run["storage"], f"{run['queries']:,}", run["madvise"], run["ef"],
                      run["cached_before"],
                      mb(after["Pss"]), mb(after.get("Pss_File", 0)), mb(after.get("Pss_Anon", 0)),
                      mb(after["Rss"]), mb(before["Pss"]), mb(seg.get("pss", 0)),
                      share(seg.get("hot_present", 0), seg.get("hot_pages", 0)),
                      share(seg.get("rerank_present", 0), seg.get("rerank_pages", 0)),
                      share(seg.get("rerank_cached_after", 0), seg.get("rerank_pages", 0)),
                      f"{run['queries'] / run['seconds']:,.0f}"])
    lines.append(markdown_table(
        ["storage", "queries", "madvise", "ef", "pages cached before", "PSS (MB)",
         "PSS file (MB)",
         "PSS anon (MB)", "RSS (MB)", "PSS before (MB)", "segment PSS (MB)",
         "hot pages mapped", "re-rank pages mapped", "re-rank pages cached after",
         "q/s (cold)"], table))
    by = {(r["storage"], r["queries"], r["madvise"]): r for r in runs}
    lines.append("")
    for count in args.memory_queries:
        for mode in ("none", "MADV_RANDOM"):
            a, b = by.get(("int8", count, mode)), by.get(("float32", count, mode))
            if a and b:
                seg_a = a["segments"]["vectors.main"]["pss"]
                seg_b = b["segments"]["vectors.main"]["pss"]
                lines.append(f"- {count:,} queries, madvise {mode}: int8 PSS / float32 PSS = "
                             f"{a['after']['Pss'] / b['after']['Pss']:.3f} (process), "
                             f"{seg_a / seg_b:.3f} (segment mapping alone); goal <= 0.4.")
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    lines.append(f"\nLoad average at the start: {load_start}; at the end: {load}.\n")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--storages", nargs="+", default=["float32", "int8"],
                        choices=["float32", "float16", "int8"])
    parser.add_argument("--jobs", type=int, default=2, help="build threads")
    parser.add_argument("--memory-queries", type=int, nargs="+", default=[MEMORY_QUERIES],
                        help="queries of each fresh search process (one run per count)")
    parser.add_argument("--out", default=str(RESULTS / "storage-memory.md"))
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--random", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        path, ef, queries_path, count = args.child
        child_search(path, int(ef), queries_path, int(count), args.random)
        return

    load_start = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    machine = machine_line()
    ds = dataset(args.rows).prepare()
    queries, truth = ds.queries(), ds.truth()
    builds, tuned, paths = {}, {}, {}
    for storage in args.storages:
        paths[storage], builds[storage] = build(ds, storage, args.jobs)
        print(f"{storage}: built in {builds[storage]['seconds']:.0f} s", flush=True)
        tuned[storage] = smallest_ef(paths[storage], queries, truth)
        print(f"{storage}: ef {tuned[storage][0]}, recall@10 {tuned[storage][1]:.4f}", flush=True)
    runs = []
    for count in args.memory_queries:
        for random_access in (False, True):
            for storage in args.storages:
                run = measure(paths[storage], tuned[storage][0], ds.extra_queries_path, count,
                              random_access)
                run.update(storage=storage, ef=tuned[storage][0],
                           madvise="MADV_RANDOM" if random_access else "none")
                print(f"{storage}, {count} queries, madvise {run['madvise']}: "
                      f"PSS {mb(run['after']['Pss'])} MB", flush=True)
                runs.append(run)
    ra_kb = read_ahead_kb(paths[args.storages[0]] / "vectors.main")
    text = report(ds, args, machine, load_start, builds, tuned, runs, ra_kb)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    (COLLECTIONS / f"{ds.name}-runs.json").write_text(json.dumps(runs))
    print(text)


if __name__ == "__main__":
    main()

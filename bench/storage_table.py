"""storage-<data set>.md and .png: what quorvane's compact storage forms cost and gain against
its float32 form and against the peers' compact forms, from the indexes and sweeps of one
peers_bench.py run, and whether the forms reach the goals set for them.

Bytes per row: quorvane's from Collection.stats(), split into the hot part (graph, stored rows
or codes, ids: what a search walks) and the re-rank part (the float32 rows a compact form keeps
to return exact distances); a peer's is its index file's size over the rows, all of it hot.
"""

from itertools import product

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from adapters import ADAPTERS, BATCH_THREADS, EF_CONSTRUCTION, K, M
from curves import RATES, TARGET_RECALLS, format_qps, format_ratio, plot_curves, qps_at_recall
from exact_knn import markdown_table

REFERENCE = "quorvane"  # the float32 form every other index is measured against
INT8, FLOAT16, FAISS_SQ8 = "quorvane-int8", "quorvane-float16", "faiss-sq8"
# The plot's recall@10 axis starts here: a form that never gets close would squeeze the
# curves that matter into a sliver (the tables give its best recall).
PLOT_RECALL_FROM = 0.9
RATE_LEVELS = [(rate, target) for rate in RATES for target in TARGET_RECALLS]
SWEEPS = {"search": "one query per call, one thread",
          "batch": f"all queries in one call, {BATCH_THREADS} threads"}


def has_compact_forms(results):
    """Whether a storage table can be made: quorvane's float32 form and a compact form."""
    return REFERENCE in results and any(ADAPTERS[lib].storage != "float32" for lib in results)


def row_bytes(result, rows):
    """(hot, re-rank) bytes per row: as the library reported them after opening its index, else
    the index file's size over the rows, all hot (re-rank None)."""
    search = result["search"]
    if "hot_bytes_per_row" in search:
        return search["hot_bytes_per_row"], search["rerank_bytes_per_row"]
    return result["build"]["size_bytes"] / rows, None


def rate_ratio(results, library, other, sweep, rate, target):
    """library's rate over other's at one recall level of one sweep, as
    (ratio or None, library's rate, other's rate), the rates as qps_at_recall gives them."""
    ours = qps_at_recall(results[library][sweep]["curve"], rate, target)
    theirs = qps_at_recall(results[other][sweep]["curve"], rate, target)
    ratio = None if ours[0] is None or theirs[0] is None else ours[0] / theirs[0]
    return ratio, ours, theirs


def best_recall(result, sweep):
    return max(point["recall"] for point in result[sweep]["curve"])


# The build's wall-clock and CPU seconds: the CPU time leaves out the waits for a core, which
# on a shared machine can outweigh the build itself.
BUILD_TIMES = {"build_seconds": "build s", "build_cpu_seconds": "build CPU s"}


def build_ratio(results, library, time):
    """(library's build time over quorvane float32's, library's build time)."""
    seconds = results[library]["build"][time]
    return seconds / results[REFERENCE]["build"][time], seconds


def table_rows(results, sweep, rows):
    """One row per index: storage, bytes per row, q/s relative to quorvane float32 at each level
    (with the rate itself), best recall@10 reached and build time relative to float32."""
    out = []
    for library, r in results.items():
        hot, rerank = row_bytes(r, rows)
        rates = []
        for rate, target in RATE_LEVELS:
            ratio, ours, _ = rate_ratio(results, library, REFERENCE, sweep, rate, target)
            rates.append("-" if ratio is None else f"{ratio:.2f} ({format_qps(ours)})")
        out.append([library, ADAPTERS[library].storage, f"{hot:,.0f}",
                    "-" if rerank is None else f"{rerank:,.0f}", *rates,
                    f"{best_recall(r, sweep):.4f}",
                    *(f"{ratio:.2f} ({seconds:.1f})" for ratio, seconds in
                      (build_ratio(results, library, time) for time in BUILD_TIMES))])
    return out


def verdict(measured, target, at_least):
    """"met", or by how much the measured value falls short of the target."""
    if measured is None:
        return "not measured (level never reached)"
    if (measured >= target) if at_least else (measured <= target):
        return "met"
    short = abs(measured - target)
    return f"missed by {short:.3f}" if short >= 0.001 else f"missed by {short:.1e}"


def goal_rows(results, rows):
    """Each goal with the measured value, its target and the verdict; a goal naming an index
    that is not in the run is left out."""
    goals = []

    def ratio_goal(text, measured, target, at_least=True, shown=None):
        if shown is None:
            shown = "-" if measured is None else f"{measured:.3f}"
        bound = ">=" if at_least else "<="
        goals.append([text, shown, f"{bound} {target}", verdict(measured, target, at_least)])

    reference_hot = row_bytes(results[REFERENCE], rows)[0]
    for form, limit in ((INT8, 0.35), (FLOAT16, 0.55)):
        if form in results:
            ratio_goal(f"{form} hot bytes per row / float32's", row_bytes(results[form], rows)[0]
                       / reference_hot, limit, at_least=False)
    rate_goals = [(INT8, REFERENCE, 0.95, 1.5), (INT8, FAISS_SQ8, 0.95, 1.3),
                  (INT8, REFERENCE, 0.99, 1.3), (FLOAT16, REFERENCE, 0.95, 1.0),
                  (FLOAT16, REFERENCE, 0.99, 1.0)]
    for sweep, what in SWEEPS.items():
        swept = {lib: r for lib, r in results.items() if sweep in r}
        for (form, other, target, minimum), (rate, unit) in product(rate_goals, RATES.items()):
            if form in swept and other in swept:
                ratio, ours, theirs = rate_ratio(swept, form, other, sweep, rate, target)
                ratio_goal(f"{form} {unit} / {other}'s at recall@10 {target}, {what}", ratio,
                           minimum, shown=format_ratio(ours, theirs, ratio))
        if INT8 in swept:
            ratio_goal(f"{INT8} best recall@10 - float32's, {what}",
                       best_recall(swept[INT8], sweep) - best_recall(swept[REFERENCE], sweep),
                       -0.002)
    if INT8 in results:
        for time, what in BUILD_TIMES.items():
            ratio_goal(f"{INT8} {what} / float32's", build_ratio(results, INT8, time)[0], 1.1,
                       at_least=False)
    return goals


def write_plot(ds, results, path):
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8))
    for ax, (sweep, what) in zip(axes, SWEEPS.items()):
        plot_curves(ax, {lib: r[sweep]["curve"] for lib, r in results.items() if sweep in r},
                    "qps")
        ax.set_xlim(PLOT_RECALL_FROM, 1.0005)
        ax.set_ylabel("q/s (wall clock)")
        ax.set_title(what)
    fig.suptitle(f"{ds.name}, storage forms: {ds.rows:,} rows x {ds.dim}, M {M}, "
                 f"ef_construction {EF_CONSTRUCTION}")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write_storage_report(ds, results, machine, end_load, results_dir, interpolation):
    """Writes storage-<data set>.md and .png; returns the goals' rows."""
    name = f"storage-{ds.name}"
    header = ["index", "storage", "hot bytes per row", "re-rank bytes per row",
              *(f"{RATES[rate]} at recall@10 {t} / quorvane's ({RATES[rate]})"
                for rate, t in RATE_LEVELS),
              "best recall@10", *(f"{what} / quorvane's ({what})" for what in BUILD_TIMES.values())]
    tables = []
    for sweep, what in SWEEPS.items():
        swept = {lib: r for lib, r in results.items() if sweep in r}
        if REFERENCE in swept:
            loads = sorted({r[sweep]["load"] for r in swept.values() if "load" in r[sweep]})
            after = f"\nAfter the sweep: {'; '.join(loads)}.\n" if loads else ""
            tables.append(f"## {what.capitalize()}\n\n"
                          f"{markdown_table(header, table_rows(swept, sweep, ds.rows))}{after}")
    goals = goal_rows(results, ds.rows)
    tables_text = "\n".join(tables)
    text = f"""# {ds.name}: storage forms

{ds.rows:,} base rows of dimension {ds.dim}, {len(ds.queries()):,} queries, k = {K}; the indexes
and sweeps of `{ds.name}.md` (one query per call) and `batch-{ds.name}.md` (all queries in one
call on {BATCH_THREADS} threads), from the same run: M {M}, ef_construction {EF_CONSTRUCTION},
built on one thread.
Command: `make bench BENCH_SETS="{ds.name}"` (bench/peers_bench.py), with compact forms among
its libraries.
Machine: {machine}. At the end of the run: {end_load}.

quorvane holds rows as float32 ("quorvane"), float16 or int8 (per-dimension scale): a compact
form walks the graph on its codes and keeps the float32 rows apart, read only to re-rank the
candidates, so that it returns exact distances. Its hot bytes per row (graph, rows or codes,
ids) and re-rank bytes per row come from `Collection.stats()`. faiss-sq8 and faiss-fp16 are
faiss's HNSW over its scalar quantiser (8 bits per value, trained on the base rows, or half
precision), usearch-i8 and usearch-f16 usearch's int8 and half-precision forms: these return
the codes' distances and keep no float32 rows; their bytes per row are the index file's size
over the rows. Timed: quorvane's build is its engine's `build_from_file` of the main segment
plus saving, a peer's its own build and save, all on one thread, on the wall clock and in CPU
seconds of the build process (which leave out its waits for a core); quorvane is searched through
the package, `Collection.search(q, k={K}, ef=ef)` per query and
`Collection.search(Q, k={K}, ef=ef, n_jobs={BATCH_THREADS})` for a batch. Every rate is taken
at a recall@10 level and divided by quorvane float32's at the same level, the rate itself in
brackets: q/s on the wall clock, q/CPU-s on the CPU time of the search process (it leaves out
the waits for a core, so it is the steadier of the two on a loaded machine). A ">=" rate of
quorvane float32's, in the first row, makes the ratios of its column uncertain. Best recall@10
is the highest the index reached for ef up to the sweep's last. usearch-i8 is given the
float32 rows, as every library is, and makes its codes itself.
{interpolation}

{tables_text}
![recall@10 against queries/s, storage forms]({name}.png)

The plot shows recall@10 from {PLOT_RECALL_FROM}; an index whose best recall is lower is off it.

## Goals

{markdown_table(["goal", "measured", "target", "verdict"], goals)}
A ratio marked "(bound)" involves a rate that the smallest ef already exceeded, so the true
ratio may differ; "missed by" is the distance from the target in the goal's own unit.
"""
    (results_dir / f"{name}.md").write_text(text)
    write_plot(ds, results, results_dir / f"{name}.png")
    return goals

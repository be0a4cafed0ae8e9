"""Searches filtered by metadata against chroma and lancedb, one query per call, on real rows.

    python metadata_peers.py [--rows N] [--queries Q] [--repeats R] [--libs quorvane chroma lancedb]

The sentences-100k set (unit rows, 384-d; the first N base rows), each row given seeded metadata
{"cat": int in 0..9, "n": float uniform in [0, 1), "tags": two of five str}. Four where-clauses
(CLAUSES) allow about 0.1%, 1%, 10% and 50% of the rows; each is written once as a dict and
turned here into a numpy mask (the exact allowed rows) and an SQL string for lancedb, so every
library filters the same rows. Per library and clause: the mean time per query of one search
call per query (k 10, best of R passes after a few warm-up queries) and recall@10 against the
exact cosine neighbours among the allowed rows (brute_knn_batch over the allowed unit rows).
Also the time to ingest all rows with their metadata and the bytes on disk afterwards.

- quorvane: Collection(metric="cosine", M 16, ef_construction 128, default ef_search 64), add
  with metadata on 2 threads; searches with a clause prepared once by col.where(clause). Also
  the unfiltered search, the same rows as a prepared id Filter (col.filter) and as an id list,
  and the first search after a 10-row add with metadata (median of 5 adds, after everything
  else has been measured, so that those rows change no other figure).
- chroma: PersistentClient, configuration hnsw space cosine, max_neighbors 16, ef_construction
  128, ef_search 64; query(where=clause).
- lancedb: a table with the vector and metadata columns; search(...).where(sql, prefilter=True)
  with cosine distance as an exact scan, then the same after an IVF_HNSW_SQ index (m 16,
  ef_construction 128, its default partitions) is built, timed apart, searched with ef 64 and
  its default nprobes.

A library that cannot be imported or fails is reported as such and the others are measured.
Writes bench/results/metadata-<set>.md and .png (rows below 100,000: metadata-<set>-<N>.md);
the figures are kept in bench/.work/metadata_peers/, and --report-only writes both files again
from them.
"""

import argparse
import json
import os
import shutil
import sys
import time
import traceback
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _quorvane as qv  # noqa: E402
from adapters import EF_CONSTRUCTION, K, M  # noqa: E402
from datasets import DATASETS, WORK  # noqa: E402
from exact_knn import machine_line, markdown_table  # noqa: E402

SET = "sentences-100k"
BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results"
HERE = WORK / "metadata_peers"
EF_SEARCH = 64
CATEGORIES = 10
TAGS = ["red", "green", "blue", "small", "large"]
WARM_UP = 5
ADDS_AFTER = 5
CLAUSES = [
    ("0.1%", {"$and": [{"cat": 3}, {"n": {"$lt": 0.01}}]}),
    ("1%", {"$and": [{"cat": 3}, {"n": {"$lt": 0.1}}]}),
    ("10%", {"$and": [{"cat": {"$in": [3, 4]}}, {"n": {"$lt": 0.5}}]}),
    ("50%", {"$and": [{"cat": {"$ne": 3}}, {"n": {"$lt": 0.5556}}]}),
]
SQL_OPS = {"$eq": ("=", np.equal), "$ne": ("!=", np.not_equal), "$lt": ("<", np.less),
           "$lte": ("<=", np.less_equal), "$gt": (">", np.greater),
           "$gte": (">=", np.greater_equal)}


def metadata(rows, seed=22):
    """Columns {"cat", "n", "tags"} and the same as one dict per row."""
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, CATEGORIES, rows)
    n = rng.random(rows)
    tags = [[TAGS[j] for j in rng.choice(len(TAGS), 2, replace=False)] for _ in range(rows)]
    docs = [{"cat": int(c), "n": float(x), "tags": t} for c, x, t in zip(cat, n, tags)]
    return {"cat": cat, "n": n}, docs


def translate(clause, columns):
    """(mask over the rows, SQL) of a clause made of $and, plain values, $in and SQL_OPS."""
    if "$and" in clause:
        parts = [translate(c, columns) for c in clause["$and"]]
        return (np.logical_and.reduce([mask for mask, _ in parts]),
                " AND ".join(f"({sql})" for _, sql in parts))
    (field, condition), = clause.items()
    if not isinstance(condition, dict):
        condition = {"$eq": condition}
    (op, value), = condition.items()
    if op == "$in":
        return (np.isin(columns[field], value),
                f"{field} IN ({', '.join(repr(v) for v in value)})")
    sql_op, compare = SQL_OPS[op]
    return compare(columns[field], value), f"{field} {sql_op} {value!r}"


def disk_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def timed(search, Q, repeats):
    """(best mean ms per query over `repeats` passes, the row numbers found in the last)."""
    for q in Q[:WARM_UP]:
        search(q)
    best, found = float("inf"), None
    for _ in range(repeats):
        results = []
        start = time.perf_counter()
        for q in Q:
            results.append(search(q))
        best = min(best, 1000 * (time.perf_counter() - start) / len(Q))
        found = results
    return best, found


class Run:
    """The figures of one run, kept as JSON in bench/.work as they come in."""

    def __init__(self, rows, Q, repeats, truth):
        self.Q, self.repeats, self.truth = Q, repeats, truth
        self.data = {"rows": rows, "queries": len(Q), "repeats": repeats, "search": {},
                     "ingest": {}, "disk": {}, "notes": [], "load": {}}
        self.json = HERE / f"figures-{rows}.json"

    def measure(self, way, label, search, to_rows):
        ms, found = timed(search, self.Q, self.repeats)
        r = recall([to_rows(f) for f in found], self.truth[label]) if label else None
        self.data["search"].setdefault(way, {})[label or "none"] = {"ms": ms, "recall": r}
        print(f"{way:40s} {label or 'none':6s} {ms:8.3f} ms  recall {r}", flush=True)

    def note(self, text):
        self.data["notes"].append(text)
        print(text, flush=True)

    def save(self):
        self.json.write_text(json.dumps(self.data, indent=1))


def run_quorvane(run, X, docs, clauses, allowed):
    import quorvane

    path = HERE / "quorvane"
    shutil.rmtree(path, ignore_errors=True)
    col = quorvane.Collection(path, dim=X.shape[1], metric="cosine", M=M,
                              ef_construction=EF_CONSTRUCTION, ef_search=EF_SEARCH)
    ids = [str(i) for i in range(len(X))]
    start = time.perf_counter()
    col.add(ids, X, n_jobs=2, metadata=docs)
    run.data["ingest"]["quorvane (add, n_jobs 2)"] = time.perf_counter() - start
    run.data["disk"]["quorvane"] = disk_bytes(path)

    def as_rows(result):
        return [int(i) for i in result.ids if i is not None]

    run.measure("quorvane, no filter", None, lambda q: col.search(q, K), as_rows)
    id_array = np.array(ids, dtype=object)
    for label, clause in clauses:
        prepared = col.where(clause)
        run.measure("quorvane, where (prepared)", label,
                    lambda q, w=prepared: col.search(q, K, where=w), as_rows)
        by_ids = col.filter(id_array[allowed[label]].tolist())
        run.measure("quorvane, same rows as id Filter", label,
                    lambda q, f=by_ids: col.search(q, K, filter=f), as_rows)
        listed = id_array[allowed[label]].tolist()
        run.measure("quorvane, same rows as id list", label,
                    lambda q, f=listed: col.search(q, K, filter=f), as_rows)
    rng = np.random.default_rng(7)
    after = run.data["after_add"] = {}
    for label, clause in clauses:
        prepared = col.where(clause)
        col.search(run.Q[0], K, where=prepared)
        times = []
        for b in range(ADDS_AFTER):
            new = [f"{label}-{b}-{j}" for j in range(10)]
            rows = X[rng.integers(0, len(X), 10)]
            _, new_docs = metadata(10, seed=1000 + b)
            col.add(new, rows, metadata=new_docs)
            start = time.perf_counter()
            col.search(run.Q[b], K, where=prepared)
            times.append(1000 * (time.perf_counter() - start))
        after[label] = float(np.median(times))
        print(f"quorvane first search after a 10-row add {label}: {after[label]:.2f} ms")
    col.close()


def run_chroma(run, X, docs, clauses, allowed):
    import chromadb

    run.data.setdefault("versions", {})["chromadb"] = chromadb.__version__
    path = HERE / "chroma"
    shutil.rmtree(path, ignore_errors=True)
    client = chromadb.PersistentClient(path=str(path))
    col = client.create_collection("rows", configuration={"hnsw": {
        "space": "cosine", "max_neighbors": M, "ef_construction": EF_CONSTRUCTION,
        "ef_search": EF_SEARCH}})
    ids = [str(i) for i in range(len(X))]
    batch = client.get_max_batch_size()
    start = time.perf_counter()
    for s in range(0, len(X), batch):
        col.add(ids=ids[s:s + batch], embeddings=X[s:s + batch], metadatas=docs[s:s + batch])
    run.data["ingest"]["chroma (add, batches of %d)" % batch] = time.perf_counter() - start
    run.data["disk"]["chroma"] = disk_bytes(path)

    def as_rows(result):
        return [int(i) for i in result["ids"][0]]

    run.measure("chroma, no filter", None,
                lambda q: col.query(query_embeddings=[q], n_results=K, include=["distances"]),
                as_rows)
    for label, clause in clauses:
        run.measure("chroma, where", label,
                    lambda q, w=clause: col.query(query_embeddings=[q], n_results=K, where=w,
                                                  include=["distances"]), as_rows)


def import_lancedb():
    """lancedb looks for Hugging Face's `datasets` package at import, which this directory's
    datasets.py would stand in for: import it with this directory off the path."""
    ours = sys.modules.pop("datasets", None)
    path = sys.path[:]
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != BENCH]
    try:
        import lancedb
    finally:
        sys.path[:] = path
        if ours is not None:
            sys.modules["datasets"] = ours
    return lancedb


def run_lancedb(run, X, columns, tags, clauses, allowed):
    import pyarrow as pa

    lancedb = import_lancedb()

    run.data.setdefault("versions", {})["lancedb"] = lancedb.__version__
    path = HERE / "lancedb"
    shutil.rmtree(path, ignore_errors=True)
    db = lancedb.connect(str(path))
    vectors = pa.FixedSizeListArray.from_arrays(pa.array(X.reshape(-1), pa.float32()), X.shape[1])
    table = pa.table({"id": pa.array(np.arange(len(X), dtype=np.int64)), "vector": vectors,
                      "cat": pa.array(columns["cat"].astype(np.int64)),
                      "n": pa.array(columns["n"]), "tags": pa.array(tags, pa.list_(pa.string()))})
    start = time.perf_counter()
    tbl = db.create_table("rows", data=table)
    run.data["ingest"]["lancedb (create_table)"] = time.perf_counter() - start
    run.data["disk"]["lancedb"] = disk_bytes(path)

    def as_rows(result):
        return result["id"].to_pylist()

    def search(q, sql, exact):
        query = tbl.search(q).distance_type("cosine").limit(K).select(["id", "_distance"])
        if sql:
            query = query.where(sql, prefilter=True)
        if exact:
            query = query.bypass_vector_index()
        else:
            query = query.ef(EF_SEARCH)
        return query.to_arrow()

    run.measure("lancedb, exact scan, no filter", None, lambda q: search(q, None, True), as_rows)
    sqls = {label: translate(clause, columns)[1] for label, clause in clauses}
    for label, _ in clauses:
        run.measure("lancedb, prefilter, exact scan", label,
                    lambda q, s=sqls[label]: search(q, s, True), as_rows)
    start = time.perf_counter()
    tbl.create_index(metric="cosine", vector_column_name="vector", index_type="IVF_HNSW_SQ",
                     m=M, ef_construction=EF_CONSTRUCTION)
    run.data["ingest"]["lancedb IVF_HNSW_SQ index (after the table)"] = (
        time.perf_counter() - start)
    run.data["disk"]["lancedb with IVF_HNSW_SQ"] = disk_bytes(path)
    run.measure("lancedb, IVF_HNSW_SQ, no filter", None, lambda q: search(q, None, False),
                as_rows)
    for label, _ in clauses:
        run.measure("lancedb, prefilter, IVF_HNSW_SQ", label,
                    lambda q, s=sqls[label]: search(q, s, False), as_rows)


def report(run, out, command, clauses, allowed, columns):
    d = run.data
    labels = [label for label, _ in clauses]
    lines = ["# Filtered search against chroma and lancedb", "",
             f"`{command}`; {d['machine']}; load average at the end "
             f"{d['load_end']}.", "",
             f"{SET}: the first {d['rows']:,} rows (384-d, unit length), {d['queries']} queries, "
             f"one search call per query, k {K}, best of {d['repeats']} passes; recall@10 "
             "against the exact cosine neighbours among the rows the clause allows. Versions: "
             + ", ".join(f"{k} {v}" for k, v in d.get("versions", {}).items()) + ".", "",
             "Clauses (the same rows for every library):", ""]
    for label, clause in clauses:
        mask, sql = translate(clause, columns)
        lines.append(f"- {label}: `{json.dumps(clause)}` (lancedb: `{sql}`), "
                     f"{int(mask.sum()):,} rows")
    header = ["library, way"] + [f"{label} ms" for label in labels] + \
             [f"{label} recall" for label in labels] + ["no filter ms"]
    table = []
    for way, figures in d["search"].items():
        if way.endswith("no filter"):
            continue
        plain = next((f["none"]["ms"] for w, f in d["search"].items()
                      if w.endswith("no filter") and w.split(",")[0] == way.split(",")[0]
                      and (("IVF" in w) == ("IVF" in way))), None)
        table.append([way] + [f"{figures[l]['ms']:.3f}" if l in figures else "-" for l in labels]
                     + [f"{figures[l]['recall']:.3f}" if l in figures else "-" for l in labels]
                     + [f"{plain:.3f}" if plain is not None else "-"])
    lines += ["", markdown_table(header, table)]
    if "after_add" in d:
        lines += ["quorvane, first search with the prepared clause right after a 10-row add "
                  f"with metadata (median of {ADDS_AFTER} adds, ms): "
                  + ", ".join(f"{label} {ms:.2f}" for label, ms in d["after_add"].items()), ""]
    lines += ["Ingest of all rows with their metadata, and bytes on disk afterwards:", "",
              markdown_table(["what", "seconds"], [[w, f"{s:.1f}"] for w, s in d["ingest"].items()]),
              markdown_table(["store", "bytes on disk"],
                             [[w, f"{b:,}"] for w, b in d["disk"].items()])]
    if d["notes"]:
        lines += ["Notes:", ""] + [f"- {n}" for n in d["notes"]] + [""]
    out.with_suffix(".md").write_text("\n".join(lines))

    fig, ax = plt.subplots(figsize=(7, 4.5))
    shares = [allowed[label].mean() for label in labels]
    for way, figures in d["search"].items():
        if way.endswith("no filter") or "id list" in way:
            continue
        xs = [s for s, label in zip(shares, labels) if label in figures]
        ax.plot(xs, [figures[label]["ms"] for label in labels if label in figures], "o-",
                label=way)
    if "after_add" in d:
        ax.plot(shares, [d["after_add"][label] for label in labels], "o--", color="tab:blue",
                alpha=0.5, label="quorvane, first search after a 10-row add")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("share of rows the clause allows")
    ax.set_ylabel("ms per query (one query per call)")
    ax.set_title(f"Filtered search, {SET} ({d['rows']:,} rows), k {K}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out.with_suffix(".png"), dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--libs", nargs="+", default=["quorvane", "chroma", "lancedb"])
    parser.add_argument("--report-only", action="store_true",
                        help="write the table and plot again from the last run's figures")
    args = parser.parse_args()
    command = "python bench/metadata_peers.py " + " ".join(
        [f"--rows {args.rows}", f"--queries {args.queries}", f"--repeats {args.repeats}",
         "--libs " + " ".join(args.libs)])
    ds = DATASETS[SET].prepare()
    columns, docs = metadata(args.rows)
    allowed = {label: translate(clause, columns)[0] for label, clause in CLAUSES}
    name = f"metadata-{SET}" + ("" if args.rows == ds.rows else f"-{args.rows}")
    if args.report_only:
        run = Run(args.rows, [], args.repeats, {})
        run.data = json.loads(run.json.read_text())
        report(run, RESULTS / name, run.data["command"], CLAUSES, allowed, columns)
        return
    X = np.ascontiguousarray(ds.base()[: args.rows])
    X = (X / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)
    Q = ds.queries()[: args.queries].astype(np.float32)
    Q = (Q / np.linalg.norm(Q.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)
    truth = {}
    for label, mask in allowed.items():
        rows = np.flatnonzero(mask)
        index, _ = qv.brute_knn_batch(X[rows], Q, K)
        truth[label] = [rows[i].tolist() for i in index]
    HERE.mkdir(parents=True, exist_ok=True)
    run = Run(args.rows, Q, args.repeats, truth)
    run.data["machine"] = machine_line()
    run.data["command"] = command
    steps = {"quorvane": lambda: run_quorvane(run, X, docs, CLAUSES, allowed),
             "chroma": lambda: run_chroma(run, X, docs, CLAUSES, allowed),
             "lancedb": lambda: run_lancedb(run, X, columns, [d["tags"] for d in docs],
                                            CLAUSES, allowed)}
    for lib in args.libs:
        start = time.perf_counter()
        try:
            steps[lib]()
        except Exception as exc:  # a peer that fails leaves the others measured
            traceback.print_exc()
            run.note(f"{lib} failed: {type(exc).__name__}: {str(exc).splitlines()[0][:200]}")
        load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
        run.data["load"][lib] = load
        print(f"{lib}: {time.perf_counter() - start:.0f} s, load average {load}", flush=True)
        run.save()
    run.data["load_end"] = run.data["load"][args.libs[-1]]
    run.save()
    report(run, RESULTS / name, command, CLAUSES, allowed, columns)
    print(f"wrote {RESULTS / name}.md and .png")


if __name__ == "__main__":
    main()

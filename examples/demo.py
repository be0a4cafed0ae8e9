"""A tour of quorvane on 10,000 MNIST digits, run by `make demo`.

The last 1,000 digits are the queries and the first 9,000 the data. Each step is a function; the
script prints one "step: time" line per step, followed by what the step found.
"""

import time
from pathlib import Path

import numpy as np

import _quorvane as qv

REPO = Path(__file__).resolve().parent.parent
MNIST_PATH = REPO / "data" / "mnist10k.npz"
BASE_ROWS = 9_000
K = 10
QUERIES_SHOWN = 3


def step(name, fn, *args):
    """Runs fn(*args), prints "name: seconds" and returns what fn returned."""
    start = time.perf_counter()
    result = fn(*args)
    print(f"{name}: {time.perf_counter() - start:.3f} s")
    return result


def load_mnist():
    with np.load(MNIST_PATH) as data:
        return data["X"], data["y"]


def exact_neighbours(base, queries):
    """Exact k nearest rows of base for every query, on all cores (OpenMP's default)."""
    return qv.brute_knn_batch(base, queries, K)


def shown_queries(query_labels):
    """The first query of each digit: data/mnist10k.npz is sorted by digit, so the queries are
    not a random sample and the first few alone would all show one digit."""
    _, first = np.unique(query_labels, return_index=True)
    return first[:QUERIES_SHOWN]


def print_neighbours(idx, dist, base_labels, query_labels):
    for q in shown_queries(query_labels):
        print(f"  query {BASE_ROWS + q} (digit {query_labels[q]}):")
        for rank, (row, d) in enumerate(zip(idx[q], dist[q]), start=1):
            label = base_labels[row]
            mark = "same digit" if label == query_labels[q] else "other digit"
            print(f"    {rank:2d}. row {row:4d}  distance {d:8.3f}  digit {label}  {mark}")


def digit_counts(labels):
    digits, counts = np.unique(labels, return_counts=True)
    return ", ".join(f"{d}: {c}" for d, c in zip(digits, counts))


def print_label_agreement(idx, base_labels, query_labels):
    print(f"  queries by digit: {digit_counts(query_labels)}")
    print(f"  data rows by digit: {digit_counts(base_labels)}")
    nearest = base_labels[idx[:, 0]]
    known = np.isin(query_labels, base_labels)
    if known.any():
        agree = (nearest[known] == query_labels[known]).mean()
        print(f"  nearest neighbour has the query's digit: {agree:.1%} of the {known.sum()} "
              "queries whose digit occurs among the data rows")
        same = base_labels[idx[known]] == query_labels[known][:, None]
        print(f"  of all {K} neighbours of those queries, {same.mean():.1%} share the digit")
    for digit in np.unique(query_labels[~known]):
        print(f"  digit {digit} has no data row; the nearest neighbours of its "
              f"{(query_labels == digit).sum()} queries are digits "
              f"{digit_counts(nearest[query_labels == digit])}")


def main():
    X, y = step("load data/mnist10k.npz", load_mnist)
    base, queries = X[:BASE_ROWS], X[BASE_ROWS:]
    base_labels, query_labels = y[:BASE_ROWS], y[BASE_ROWS:]
    print(f"  {len(base)} data rows and {len(queries)} queries of dimension {X.shape[1]}")

    start = time.perf_counter()
    idx, dist = step("exact neighbours (brute_knn_batch)", exact_neighbours, base, queries)
    seconds = time.perf_counter() - start
    print(f"  {K} neighbours of each query, {len(queries) / seconds:,.0f} queries/s")
    print_neighbours(idx, dist, base_labels, query_labels)
    print_label_agreement(idx, base_labels, query_labels)


if __name__ == "__main__":
    main()

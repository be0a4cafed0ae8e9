"""examples/semantic_search.py end to end on the data shipped with it (no model needed): what it
prints for each query is the exact cosine top 3 of the shipped embeddings, also when filtered."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "semantic_search.py"
DATA = EXAMPLE.parent / "data" / "wordnet"
HIT = re.compile(r"^  (\d)\. (\d\.\d{3})  (n\d{8})  (.*)$")


def printed_answers(stdout):
    """[(query, [(id, distance, text), ...]), ...] in the order printed."""
    answers = []
    for line in stdout.splitlines():
        if line.startswith('"') and line.endswith('"'):
            answers.append((line[1:-1], []))
        elif hit := HIT.match(line):
            answers[-1][1].append((hit[3], float(hit[2]), hit[4]))
    return answers


def exact_top(rows, query, k, allowed):
    """The ids and cosine distances (1 - cos) of the k rows nearest to `query` among `allowed`."""
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    distances = 1 - unit @ (query / np.linalg.norm(query))
    distances[~allowed] = np.inf
    nearest = np.argsort(distances, kind="stable")[:k]
    return nearest, distances[nearest]


def test_prints_the_exact_neighbours_of_every_query(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--dir", str(tmp_path / "col")],
                          capture_output=True, text=True, check=True)
    with open(DATA / "glosses.tsv", encoding="utf-8") as f:
        ids, kinds, texts = map(np.array, zip(*(line.rstrip("\n").split("\t") for line in f)))
    rows = np.load(DATA / "embeddings.npy").astype(np.float64)
    queries = (DATA / "queries.txt").read_text(encoding="utf-8").splitlines()
    query_rows = np.load(DATA / "query_embeddings.npy").astype(np.float64)
    assert len(ids) == len(rows) > 3000 and len(queries) == len(query_rows)

    answers = printed_answers(done.stdout)
    everything = np.ones(len(ids), dtype=bool)
    # Every query, then the last one again among the plants only.
    expected = [*zip(queries, query_rows, [everything] * len(queries)),
                (queries[-1], query_rows[-1], kinds == "plant")]
    assert [query for query, _ in answers] == [query for query, _, _ in expected]
    for (_, hits), (_, query, allowed) in zip(answers, expected):
        nearest, distances = exact_top(rows, query, 3, allowed)
        assert [hit[0] for hit in hits] == ids[nearest].tolist()
        assert [hit[2] for hit in hits] == texts[nearest].tolist()
        np.testing.assert_allclose([hit[1] for hit in hits], distances, atol=1.5e-3)

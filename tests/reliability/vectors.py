"""Deterministic test vectors: every (external id, version) names one float32 vector.

Harness processes never pass vectors to each other; each recomputes the vector of an id from its
name, so a check can ask for the exact bytes a row must hold. Gaussian coordinates make two
different names give different vectors (a collision would need equal 64-bit seeds).
"""

import hashlib

import numpy as np


def vector_of(external_id, version, dim):
    seed = hashlib.blake2b(f"{external_id}#{version}".encode(), digest_size=8).digest()
    rng = np.random.default_rng(int.from_bytes(seed, "little"))
    return rng.standard_normal(dim).astype(np.float32)


def row_of(external_id, version, dim):
    """The (id bytes, vector bytes) pair an index file holds for this id and version."""
    return (external_id.encode(), vector_of(external_id, version, dim).tobytes())


def write_vectors_file(path, names_versions, dim):
    """A headerless float32 vectors file with one row per (id, version), in order."""
    with open(path, "wb") as f:
        for name, version in names_versions:
            f.write(vector_of(name, version, dim).tobytes())

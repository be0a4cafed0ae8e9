"""Model-based: random sequences of writes, reads, reopens, a second handle, a second process,
interrupts and injected faults, checked after every step against a dict of rows and brute-force
distances (tests/reliability/model.py, model_machine.py). Bounded here; `make model` runs long.

Each variant of the machine leaves out the rules the others add, so that a failure is shrunk
among the fewest rules that show it (and the timing of interrupts cannot make it flaky)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reliability"))
import model_machine  # noqa: E402
from hypothesis.internal.conjecture import engine as hypothesis_engine  # noqa: E402

pytestmark = pytest.mark.model


@pytest.fixture(autouse=True)
def bounded_shrinking(monkeypatch):
    # A failure is still shrunk, for a minute at most rather than Hypothesis's five.
    monkeypatch.setattr(hypothesis_engine, "MAX_SHRINKING_SECONDS", 60, raising=False)


@pytest.fixture(scope="module", autouse=True)
def worker_process():
    yield
    if model_machine.CollectionMachine.worker is not None:
        model_machine.CollectionMachine.worker.close()
        model_machine.CollectionMachine.worker = None


# (variant, sequences, steps at most, figures the run must have made grow)
VARIANTS = [
    ("in-process", 60, 30, ["searches answered", "searches refused"]),
    ("second-process", 25, 25, ["worker writes completed", "compactions beside a write"]),
    ("faults", 40, 30, ["faults fired", "database faults fired"]),
    ("interrupts", 25, 25, ["interrupts sent"]),
]


@pytest.mark.parametrize("variant, examples, steps, reached", VARIANTS,
                         ids=[v[0] for v in VARIANTS])
def test_collection_agrees_with_the_model(tmp_path, variant, examples, steps, reached):
    before = dict(model_machine.FIGURES)
    model_machine.run(model_machine.VARIANTS[variant], str(tmp_path), examples, steps)
    grown = {name: model_machine.FIGURES[name] - before.get(name, 0) for name in reached}
    assert all(grown.values()), grown


@pytest.mark.ray
def test_sharded_collection_agrees_with_the_model(local_ray, tmp_path):
    model_machine.run(model_machine.ShardedMachine, str(tmp_path), examples=3, steps=8)

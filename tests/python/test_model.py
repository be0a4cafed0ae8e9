"""Model-based: random sequences of writes, reads, reopens, a second handle, a second process,
interrupts and injected faults, checked after every step against a dict of rows and brute-force
distances (tests/reliability/model.py, model_machine.py). Bounded here; `make model` runs long."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reliability"))
import model_machine  # noqa: E402

pytestmark = pytest.mark.model


@pytest.fixture(scope="module", autouse=True)
def worker_process():
    yield
    if model_machine.CollectionMachine.worker is not None:
        model_machine.CollectionMachine.worker.close()
        model_machine.CollectionMachine.worker = None


def test_collection_agrees_with_the_model(tmp_path):
    model_machine.run(model_machine.CollectionMachine, str(tmp_path), examples=30, steps=30)
    figures = model_machine.FIGURES
    # The run did reach the rules that need luck: faults that fired and interrupts.
    assert figures["faults fired"] > 0 and figures["interrupts sent"] > 0, dict(figures)


@pytest.fixture(scope="module")
def local_ray():
    ray = pytest.importorskip("ray")
    ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="ERROR",
             log_to_driver=False)
    yield
    ray.shutdown()


@pytest.mark.ray
def test_sharded_collection_agrees_with_the_model(local_ray, tmp_path):
    model_machine.run(model_machine.ShardedMachine, str(tmp_path), examples=4, steps=10)

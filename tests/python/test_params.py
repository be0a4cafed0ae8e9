import pytest

import _quorvane as qv


def test_defaults():
    p = qv.HNSWParams()
    assert (p.M, p.ef_construction, p.ef_search, p.rng_seed) == (16, 128, 64, 124)


@pytest.mark.parametrize(
    "field, value",
    [("M", -5), ("M", 2**31 - 1), ("ef_construction", 0), ("ef_search", -1), ("rng_seed", 2**64 - 1)],
)
def test_fields_store_any_value_of_their_kind(field, value):
    p = qv.HNSWParams()
    setattr(p, field, value)
    assert getattr(p, field) == value


@pytest.mark.parametrize(
    "field, value",
    [("M", 2**31), ("M", 1.0), ("M", "16"), ("ef_search", -(2**31) - 1), ("rng_seed", -1),
     ("rng_seed", 2**64)],
)
def test_out_of_kind_values_are_refused(field, value):
    p = qv.HNSWParams()
    with pytest.raises(TypeError):
        setattr(p, field, value)
    assert (p.M, p.ef_search, p.rng_seed) == (16, 64, 124)


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        qv.HNSWParams(M=32)


def test_properties_cannot_be_deleted():
    p = qv.HNSWParams()
    with pytest.raises(AttributeError):
        del p.M


def test_hidden_fields_are_not_reachable():
    p = qv.HNSWParams()
    assert not hasattr(p, "extra_param")
    assert not hasattr(p, "index_file")

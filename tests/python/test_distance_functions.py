"""l2_sqr and dot: float32 conversion of any array-like input, shape checks, single-precision results."""

import numpy as np
import pytest

from _quorvane import dot, l2_sqr


@pytest.mark.parametrize(
    "fn, a, b, expected",
    [
        (l2_sqr, [1, 2, 3], [1, 2, 3], 0.0),
        (dot, [1, 2, 3], [4, 5, 6], 32.0),
        (l2_sqr, [], [], 0.0),
        (dot, np.array([], np.float32), np.array([], np.float32), 0.0),
        # inputs rounded to float32 and single-precision arithmetic
        (l2_sqr, [0.1], [0.0], 0.010000000707805157),
        # the fixed summation order, not a left-to-right sum (144554432) or the exact value
        (l2_sqr, [1, 3000, 4096, 3, 1000, 1000, 10000, 4096, 0], [0] * 9, 144554448.0),
        (dot, [-1e8, -16777215, 1e8, 3, 3, 33554436, 16777216, 5, -1e8], [1] * 9, -66445560.0),
        (l2_sqr, (np.arange(5, dtype=np.int64)), np.zeros(5, np.float64), 30.0),
    ],
)
def test_values(fn, a, b, expected):
    result = fn(a, b)
    assert type(result) is float
    assert result == expected


def test_strided_and_non_float32_inputs_give_the_same_bits_as_contiguous_float32():
    rng = np.random.default_rng(3)
    base = rng.standard_normal((40, 2))
    a, b = base[:, 0], base[:, 1]  # strided float64 views
    a32, b32 = np.ascontiguousarray(a, np.float32), np.ascontiguousarray(b, np.float32)
    assert l2_sqr(a, b) == l2_sqr(a32, b32)
    assert dot(a, b) == dot(a32, b32)
    assert dot(a, b) == dot(b, a)


@pytest.mark.parametrize("fn", [l2_sqr, dot])
@pytest.mark.parametrize(
    "a, b, exc, message",
    [
        (1.0, 2.0, RuntimeError, "a and b must be 1-D float32 arrays"),
        ([[1, 2]], [[1, 2]], RuntimeError, "a and b must be 1-D float32 arrays"),
        ([1, 2, 3], [1, 2, 3, 4], RuntimeError, "a and b must have the same length"),
        (["x", "y"], [1, 2], TypeError, "incompatible function arguments"),
    ],
)
def test_errors(fn, a, b, exc, message):
    with pytest.raises(exc, match=message):
        fn(a, b)

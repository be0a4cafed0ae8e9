"""The reference a where-clause is checked against: Python's own evaluation of a clause on a
row's metadata dict, written from the documented rules and nothing else, and Hypothesis
strategies for metadata and clauses drawn from small universes, so that equal values, missing
fields and values of other kinds are common.

The rules: a clause holds when every entry holds; `{"f": v}` is `{"f": {"$eq": v}}`; a field
condition holds when every operator does; a condition on a field the row lacks, or whose value
is of another kind than the operand (kinds: number = int or float, bool, str, list of str), does
not hold ($ne and $nin included); $eq/$ne on a list compare the whole list; $contains holds for a
list holding the str; $in/$nin with an empty list: $in never, $nin for any row with the field.
"""

from __future__ import annotations

import math
from typing import Any

from hypothesis import strategies as st

KEYS = ("a", "b", "tags")
STRS = ("", "x", "y", "é", "\U0001f600")
NUMBERS = (-3, -1, 0, 1, 2, 2**62, -0.0, 0.5, 1.0, 2.0000000001, math.inf, -math.inf, 2.0**62)


def kind(value: Any) -> str:
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "str"
    return "list"


def holds(doc: dict[str, Any] | None, clause: dict[str, Any]) -> bool:
    for key, condition in clause.items():
        if key == "$and":
            ok = all(holds(doc, sub) for sub in condition)
        elif key == "$or":
            ok = any(holds(doc, sub) for sub in condition)
        else:
            ops = condition if isinstance(condition, dict) else {"$eq": condition}
            ok = all(_field_holds(doc, key, op, operand) for op, operand in ops.items())
        if not ok:
            return False
    return True


def _field_holds(doc: dict[str, Any] | None, key: str, op: str, operand: Any) -> bool:
    if doc is None or key not in doc:
        return False
    value = doc[key]
    if isinstance(value, tuple):
        value = list(value)
    if op == "$contains":
        return kind(value) == "list" and operand in value
    if op in ("$in", "$nin"):
        if not operand:
            return op == "$nin"
        if kind(operand[0]) != kind(value):
            return False
        return (value in operand) == (op == "$in")
    if isinstance(operand, tuple):
        operand = list(operand)
    if kind(value) != kind(operand):
        return False
    if op == "$eq":
        return value == operand
    if op == "$ne":
        return value != operand
    return {"$gt": value > operand, "$gte": value >= operand, "$lt": value < operand,
            "$lte": value <= operand}[op]


scalars = st.one_of(st.sampled_from(NUMBERS), st.booleans(), st.sampled_from(STRS))
tag_lists = st.lists(st.sampled_from(STRS[1:4]), max_size=3)
values = st.one_of(scalars, tag_lists)


# One row's metadata: None, or a dict over a few keys.
document = st.one_of(st.none(), st.dictionaries(st.sampled_from(KEYS), values, max_size=3))


def documents(min_rows: int = 1, max_rows: int = 30) -> st.SearchStrategy[list[Any]]:
    """A list of metadata, one per row."""
    return st.lists(document, min_size=min_rows, max_size=max_rows)


def _one_kind_list() -> st.SearchStrategy[list[Any]]:
    return st.one_of(st.lists(st.sampled_from(NUMBERS), max_size=3),
                     st.lists(st.booleans(), max_size=2),
                     st.lists(st.sampled_from(STRS), max_size=3))


def _condition() -> st.SearchStrategy[Any]:
    op = st.one_of(
        st.tuples(st.sampled_from(("$eq", "$ne")), values),
        st.tuples(st.sampled_from(("$gt", "$gte", "$lt", "$lte")), scalars),
        st.tuples(st.sampled_from(("$in", "$nin")), _one_kind_list()),
        st.tuples(st.just("$contains"), st.sampled_from(STRS)),
    )
    return st.one_of(values, st.lists(op, min_size=1, max_size=2).map(dict))


def clauses() -> st.SearchStrategy[dict[str, Any]]:
    leaf = st.dictionaries(st.sampled_from(KEYS), _condition(), min_size=1, max_size=2)
    return st.recursive(leaf, lambda inner: st.one_of(
        st.builds(lambda k, subs: {k: subs}, st.sampled_from(("$and", "$or")),
                  st.lists(inner, min_size=1, max_size=3)),
        st.builds(lambda a, b: {**a, **b}, leaf, inner)), max_leaves=6)

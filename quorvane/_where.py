"""Metadata values and where-clauses: what a field may hold, how it is kept in the metadata
store's key/value table, and a where-clause checked and compiled to SQL over that table.

A field's value is kept as (kind, value) rows of `meta_kv` (see docs/format.md): a number (int or
float, compared as numbers), a bool, a str, or a list of str, kept whole (for $eq and $ne) and
once per distinct item as a tag (for $contains). A condition holds only for a row that has the
field with a value of the operand's kind; every other row fails it, $ne and $nin included.

compile_where(clause) checks a clause whole before anything runs and returns an SQL condition
on `r.rid` (the row of `meta_rows` a version of an id's metadata has) with its parameters, bound
by the caller, never put into the text. Every wrong part is a ValueError naming where it is. Its
form for a few rows (`per_row`) tests each row's own fields, where the other selects every row
of each field test at once (which costs what the clause selects, however few rows are asked).
"""

from __future__ import annotations

import json
import math
from typing import Any

import numpy as np

# The kinds of value a field's rows have in meta_kv.
NUMBER, BOOL, STR, LIST, TAG = 0, 1, 2, 3, 4
_INT64 = (-(2**63), 2**63 - 1)
_COMPARISONS = {"$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
_FIELD_OPERATORS = ("$eq", "$ne", *_COMPARISONS, "$in", "$nin", "$contains")
# One condition: the version rows with a field row that passes `test` (on key, t and value),
# as a set of rows, or row by row through the index on rid.
_HAS = "r.rid IN (SELECT rid FROM meta_kv WHERE {test})"
_HAS_PER_ROW = "EXISTS (SELECT 1 FROM meta_kv INDEXED BY meta_kv_rid WHERE rid = r.rid AND {test})"
# The test of a field `key` with a value of kind `t` that passes `test`.
_FIELD = "key = ? AND t = ? AND value {test}"


def scalar(value: Any) -> tuple[int, Any] | None:
    """(kind, the value as SQLite keeps it) for a str, bool, int or float; None for anything
    else. Raises ValueError for a value no kind holds exactly (NaN, an int beyond 64 bits, a str
    that is not valid Unicode)."""
    if isinstance(value, (bool, np.bool_)):
        return BOOL, int(value)
    if isinstance(value, (int, np.integer)):
        number = int(value)
        if not _INT64[0] <= number <= _INT64[1]:
            raise ValueError(f"the int {number} does not fit in 64 bits")
        return NUMBER, number
    if isinstance(value, (float, np.floating)):
        real = float(value)
        if math.isnan(real):
            raise ValueError("NaN compares with nothing")
        return NUMBER, real
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"the str {value!r} is not valid Unicode") from None
        return STR, value
    return None


def str_list(value: Any) -> list[str] | None:
    """The items of a list (or tuple) of str, None for any other value; ValueError for a str
    that is not valid Unicode."""
    if not isinstance(value, (list, tuple)) or not all(isinstance(v, str) for v in value):
        return None
    for item in value:
        scalar(item)
    return list(value)


def list_text(items: list[str]) -> str:
    """A list of str as the one text its $eq compares."""
    return json.dumps(items, ensure_ascii=False, separators=(",", ":"))


def field_rows(
    doc: dict[str, Any], where: str
) -> tuple[dict[str, Any], list[tuple[str, int, Any]]]:
    """A row's metadata checked: (the dict as stored and returned, its (key, kind, value) rows).
    A value of another type is a TypeError, a key that is empty or starts with "$" or a value
    no kind holds exactly a ValueError, each naming the key."""
    stored: dict[str, Any] = {}
    rows: list[tuple[str, int, Any]] = []
    for key, value in doc.items():
        if not isinstance(key, str):
            raise TypeError(f"{where}: keys must be str, not {type(key).__name__}")
        if not key or key.startswith("$"):
            raise ValueError(f"{where}: the key {key!r} is empty or starts with '$'")
        try:
            kept = scalar(value)
            items = None if kept is not None else str_list(value)
        except ValueError as error:
            raise ValueError(f"{where}[{key!r}]: {error}") from None
        if kept is not None:
            stored[key] = bool(kept[1]) if kept[0] == BOOL else kept[1]
            rows.append((key, *kept))
        elif items is not None:
            stored[key] = items
            rows.append((key, LIST, list_text(items)))
            rows.extend((key, TAG, tag) for tag in dict.fromkeys(items))
        else:
            raise TypeError(f"{where}[{key!r}]: a value must be a str, int, float, bool or a "
                            f"list of str, not {type(value).__name__}")
    return stored, rows


def compile_where(clause: Any, per_row: bool = False) -> tuple[str, list[Any]]:
    """The SQL condition of a where-clause on `r.rid`, with its parameters in order; `per_row`:
    the form for a few rows (see the module comment), with the same parameters."""
    params: list[Any] = []
    return _clause(clause, "where", params, _HAS_PER_ROW if per_row else _HAS), params


def _clause(clause: Any, path: str, params: list[Any], has: str) -> str:
    if not isinstance(clause, dict):
        raise ValueError(f"{path} must be a dict of fields and operators, not "
                         f"{type(clause).__name__}")
    if not clause:
        raise ValueError(f"{path} is empty: give at least one field or $and/$or")
    parts = []
    for key, condition in clause.items():
        if not isinstance(key, str):
            raise ValueError(f"{path}: the key {key!r} is not a str")
        inner = f"{path}[{key!r}]"
        if key in ("$and", "$or"):
            if not isinstance(condition, (list, tuple)) or not condition:
                raise ValueError(f"{inner} must be a non-empty list of clauses")
            joint = " AND " if key == "$and" else " OR "
            parts.append("(" + joint.join(
                _clause(sub, f"{inner}[{i}]", params, has) for i, sub in enumerate(condition))
                + ")")
        elif key.startswith("$"):
            raise ValueError(f"{path}: unknown operator {key!r} (a field name cannot start "
                             f"with '$')")
        elif not key:
            raise ValueError(f"{path}: a field name cannot be empty")
        elif isinstance(condition, dict):
            if not condition:
                raise ValueError(f"{inner} is empty: give at least one operator")
            for op, operand in condition.items():
                if op not in _FIELD_OPERATORS:
                    raise ValueError(f"{inner}: unknown operator {op!r}; the operators are "
                                     f"{', '.join(_FIELD_OPERATORS)}")
                parts.append(_condition(key, op, operand, f"{inner}[{op!r}]", params, has))
        else:
            parts.append(_condition(key, "$eq", condition, inner, params, has))
    return parts[0] if len(parts) == 1 else "(" + " AND ".join(parts) + ")"


def _condition(key: str, op: str, operand: Any, path: str, params: list[Any], has: str) -> str:
    if op in ("$in", "$nin"):
        return _membership(key, op, operand, path, params, has)
    kept = _operand(operand, path)
    if op == "$contains":
        if kept is None or kept[0] != STR:
            raise ValueError(f"{path}: $contains takes a str (a tag), not "
                             f"{type(operand).__name__}")
        params.extend((key, TAG, kept[1]))
        return has.format(test=_FIELD.format(test="= ?"))
    if kept is None:  # a list of str: $eq and $ne compare the whole list
        if op not in ("$eq", "$ne"):
            raise ValueError(f"{path}: {op} takes a str, int, float or bool, not a list")
        kept = (LIST, list_text(str_list(operand) or []))
    params.extend((key, *kept))
    test = {"$eq": "= ?", "$ne": "<> ?"}.get(op) or f"{_COMPARISONS[op]} ?"
    return has.format(test=_FIELD.format(test=test))


def _membership(key: str, op: str, operand: Any, path: str, params: list[Any],
                has: str) -> str:
    if not isinstance(operand, (list, tuple)):
        raise ValueError(f"{path}: {op} takes a list of values, not {type(operand).__name__}")
    kinds = set()
    values = []
    for i, item in enumerate(operand):
        kept = _operand(item, f"{path}[{i}]")
        if kept is None:
            raise ValueError(f"{path}[{i}]: {op} takes str, int, float or bool items, not a list")
        kinds.add(kept[0])
        values.append(kept[1])
    if len(kinds) > 1:
        raise ValueError(f"{path}: {op} takes items of one kind (numbers, bools or str), not a mix")
    if not values:
        if op == "$in":
            return "0"  # in nothing
        params.append(key)  # not in nothing: every row with the field
        return has.format(test=f"key = ? AND t <> {TAG}")
    params.extend((key, kinds.pop(), *values))
    marks = ", ".join("?" * len(values))
    return has.format(test=_FIELD.format(test=f"{'IN' if op == '$in' else 'NOT IN'} ({marks})"))


def _operand(value: Any, path: str) -> tuple[int, Any] | None:
    """(kind, value) of a scalar operand, None for a list of str; ValueError for anything else."""
    try:
        kept = scalar(value)
        if kept is None and str_list(value) is None:
            raise ValueError(f"an operand must be a str, int, float, bool or a list of str, "
                             f"not {type(value).__name__}")
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    return kept

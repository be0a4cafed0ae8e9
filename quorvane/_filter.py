"""Filter: a set of ids, or a where-clause on the rows' metadata, prepared once, to which the
searches of one collection may be limited."""

from __future__ import annotations

from typing import Any

import _quorvane
from quorvane._metadata import Mark, MetadataStore, View
from quorvane._where import compile_where


class Filter:
    """A set of ids (`Collection.filter(ids)`) or a where-clause on the rows' metadata
    (`Collection.where(clause)`), prepared once, to which searches of that collection may be
    limited: `col.search(queries, k, filter=f)`.

    A search with a Filter of ids answers as a search with the same ids passed as a list does,
    without checking and looking up the ids again on every call: each segment file of the
    collection has them looked up once, at the first search that meets it. A Filter of a
    where-clause answers as the clause passed as `where=` does; the clause is checked once, and
    when the metadata changed since the last search, only the rows the writes since changed are
    tested again (or, after a replace_all or very many changes, the clause is selected again). A
    Filter may be used by any number of searches, from any number of threads, and stays valid
    across writes: a row added later under one of its ids (or with metadata the clause selects)
    is found, a deleted one is not returned. It belongs to the collection (the directory) that
    made it; a search of another collection with it is a ValueError.
    """

    __slots__ = ("_allowed", "_cached", "_ids", "_path", "_per_row", "_where")

    def __init__(self, allowed: _quorvane.AllowedIds | None, path: str,
                 ids: list[str] | None = None, clause: Any = None) -> None:
        self._allowed = allowed
        self._path = path
        self._ids = ids
        # The clause compiled to select every row it holds for, and to test a few rows.
        self._where = None if clause is None else compile_where(clause)
        self._per_row = None if clause is None else compile_where(clause, per_row=True)
        # ((the store, the state of its metadata), the store's mark of that state, the engine's
        # set of the ids the clause selects in it)
        self._cached: tuple[tuple[MetadataStore, Any], Mark | None, _quorvane.AllowedIds] | None
        self._cached = None

    @classmethod
    def of_clause(cls, clause: Any, path: str) -> Filter:
        """A where-clause checked and compiled (a ValueError names the wrong part)."""
        return cls(None, path, clause=clause)

    def __repr__(self) -> str:
        kind = "where-clause" if self._where is not None else "Filter"
        return f"<quorvane.Filter ({kind}) of the collection at {self._path!r}>"

    @property
    def _is_clause(self) -> bool:
        return self._where is not None

    def _check_path(self, path: str, op: str) -> None:
        if path != self._path:
            raise ValueError(
                f"{op}: this filter was made by the collection at {self._path}, "
                f"not by this one at {path}"
            )

    def _for_search(self, path: str, op: str) -> _quorvane.AllowedIds:
        """The engine's set of a Filter of ids, for a search of the collection at `path`
        (ValueError for another)."""
        self._check_path(path, op)
        assert self._allowed is not None
        return self._allowed

    def _ids_in(self, store: MetadataStore, view: View) -> list[str]:
        """The ids this Filter allows in the metadata state `view` (a Filter of ids: its ids)."""
        if self._where is None:
            assert self._ids is not None
            return self._ids
        return store.ids_where(view, *self._where)

    def _allowed_in(self, store: MetadataStore, view: View) -> _quorvane.AllowedIds:
        """The engine's set of the ids this Filter allows in `view`. When the metadata changed
        since the last one, only the ids changed since are tested, and the set is changed by
        those whose answer differs: a set the engine has met keeps the lookups of its ids in
        each segment file, which a new one would make again."""
        if self._where is None:
            assert self._allowed is not None
            return self._allowed
        key = (store, view.token)
        cached = self._cached
        if cached is not None and cached[0] == key:
            return cached[2]
        assert self._per_row is not None
        found = None
        mark: Mark | None
        if cached is not None and cached[0][0] is store:
            found = store.changes(view, cached[1], *self._per_row)
        if found is not None:
            assert cached is not None
            mark, selected, dropped = found
            allowed = cached[2].changed(selected, dropped) or cached[2]
        else:
            mark, ids = store.select(view, *self._where)
            allowed = _quorvane.AllowedIds(ids)
        self._cached = (key, mark, allowed)
        return allowed


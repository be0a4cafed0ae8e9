"""Filter: a set of ids, or a where-clause on the rows' metadata, prepared once, to which the
searches of one collection may be limited."""

from __future__ import annotations

from typing import Any

import _quorvane
from quorvane._metadata import MetadataStore, View
from quorvane._where import compile_where


class Filter:
    """A set of ids (`Collection.filter(ids)`) or a where-clause on the rows' metadata
    (`Collection.where(clause)`), prepared once, to which searches of that collection may be
    limited: `col.search(queries, k, filter=f)`.

    A search with a Filter of ids answers as a search with the same ids passed as a list does,
    without checking and looking up the ids again on every call: each segment file of the
    collection has them looked up once, at the first search that meets it. A Filter of a
    where-clause answers as the clause passed as `where=` does; the clause is checked once, and
    the ids it selects are found again only when the metadata changed since the last search. A
    Filter may be used by any number of searches, from any number of threads, and stays valid
    across writes: a row added later under one of its ids (or with metadata the clause selects)
    is found, a deleted one is not returned. It belongs to the collection (the directory) that
    made it; a search of another collection with it is a ValueError.
    """

    __slots__ = ("_allowed", "_cached", "_ids", "_path", "_where")

    def __init__(self, allowed: _quorvane.AllowedIds | None, path: str,
                 ids: list[str] | None = None, where: tuple[str, list[Any]] | None = None) -> None:
        self._allowed = allowed
        self._path = path
        self._ids = ids
        self._where = where
        # (the store and the state of its metadata, the ids selected in it, the engine's set)
        self._cached: tuple[tuple[MetadataStore, Any], list[str], _quorvane.AllowedIds] | None
        self._cached = None

    @classmethod
    def of_clause(cls, clause: Any, path: str) -> Filter:
        """A where-clause checked and compiled (a ValueError names the wrong part)."""
        return cls(None, path, where=compile_where(clause))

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
        """The engine's set of the ids this Filter allows in `view`, selected again only when the
        metadata changed since, and made again only when the ids differ: a set the engine has
        met keeps the lookups of its ids in each segment file, which a new one makes again."""
        if self._where is None:
            assert self._allowed is not None
            return self._allowed
        key = (store, view.token)
        cached = self._cached
        if cached is not None and cached[0] == key:
            return cached[2]
        ids = self._ids_in(store, view)
        if cached is not None and cached[1] == ids:
            allowed = cached[2]
        else:
            allowed = _quorvane.AllowedIds(ids)
        self._cached = (key, ids, allowed)
        return allowed


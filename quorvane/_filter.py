"""Filter: a set of ids prepared once, to which the searches of one collection may be limited."""

from __future__ import annotations

import _quorvane


class Filter:
    """A set of ids, prepared once by `Collection.filter(ids)`, to which searches of that
    collection may be limited: `col.search(queries, k, filter=f)`.

    A search with a Filter answers as a search with the same ids passed as a list does, without
    checking and looking up the ids again on every call: each segment file of the collection
    has them looked up once, at the first search that meets it. A Filter may be used by any
    number of searches, from any number of threads, and stays valid across writes: a row added
    later under one of its ids is found, a deleted one is not returned. It belongs to the
    collection (the directory) that made it; a search of another collection with it is a
    ValueError.
    """

    __slots__ = ("_allowed", "_path")

    def __init__(self, allowed: _quorvane.AllowedIds, path: str) -> None:
        self._allowed = allowed
        self._path = path

    def __repr__(self) -> str:
        return f"<quorvane.Filter of the collection at {self._path!r}>"

    def _for_search(self, path: str, op: str) -> _quorvane.AllowedIds:
        """The engine's set, for a search of the collection at `path` (ValueError for another)."""
        if path != self._path:
            raise ValueError(
                f"{op}: this filter was made by the collection at {self._path}, "
                f"not by this one at {path}"
            )
        return self._allowed

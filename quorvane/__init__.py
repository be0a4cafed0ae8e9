"""quorvane: an embedded vector index for Python.

A Collection keeps float32 vectors with string ids in a directory and finds the nearest ones to a
query (squared Euclidean distance or cosine distance), from many threads and processes at once:

    import numpy as np
    import quorvane

    with quorvane.Collection("my-collection", dim=384, metric="cosine") as col:
        col.add(["doc-1", "doc-2"], np.random.rand(2, 384))
        res = col.search(np.random.rand(384), k=2)
        res.ids, res.distances

See help(quorvane.Collection) for every method.
"""

from quorvane._filter import Filter
from quorvane.collection import Collection, GetResult, SearchResults

__version__ = "0.1.0"

__all__ = ["Collection", "Filter", "GetResult", "SearchResults", "__version__"]

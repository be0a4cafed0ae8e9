"""A collection sharded over several quorvane collections and searched through Ray actors.

Needs Ray: `pip install 'quorvane[ray]'`. `import quorvane` works without it.
"""

import sys

try:
    import ray
except ImportError as e:
    raise ImportError(
        "quorvane.distributed needs Ray, which is not installed: pip install 'quorvane[ray]'"
    ) from e
# Without Ray installed, a folder named ray on the path (Ray's own scratch folder in the working
# directory, say) imports as an empty namespace package.
if not hasattr(ray, "remote"):
    where = ", ".join(getattr(ray, "__path__", [])) or "?"
    del sys.modules["ray"]
    raise ImportError(
        f"quorvane.distributed needs Ray, but 'ray' names the folder {where}, not the package: "
        "pip install 'quorvane[ray]', or run from another directory"
    )

from ._layout import shard_of
from ._sharded import ShardedCollection, merge_top_k

__all__ = ["ShardedCollection", "merge_top_k", "shard_of"]

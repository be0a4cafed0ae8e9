"""A collection sharded over several quorvane collections and searched through Ray actors.

Needs Ray: `pip install 'quorvane[ray]'`. `import quorvane` works without it.
"""

try:
    import ray  # noqa: F401
except ImportError as e:
    raise ImportError(
        "quorvane.distributed needs Ray, which is not installed: pip install 'quorvane[ray]'"
    ) from e

from ._layout import shard_of
from ._sharded import ShardedCollection, merge_top_k

__all__ = ["ShardedCollection", "merge_top_k", "shard_of"]

"""kelvora: a content-addressed, versioned store for multimodal ML datasets."""

# The native module may live in another directory of the same package on the
# path (a build tree); look there too.
from pkgutil import extend_path as _extend_path

__path__ = _extend_path(__path__, __name__)

from kelvora import _native  # noqa: E402
from kelvora._native import (  # noqa: E402,F401
    ConvertResult,
    Dataset,
    GeometryReader,
    Schema,
    SqlSession,
    convert_mcap,
    gc,
    publish_rabitq_compressor,
    rotation_cache_stats,
    set_rotation_cache_capacity,
    train_and_publish_imi_centroids,
    train_and_publish_ivf_centroids,
    train_and_publish_pq_compressor,
    train_and_publish_vamana_graph,
)

del _extend_path

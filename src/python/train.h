// The index-training module functions: IVF and IMI centroids, PQ codebooks,
// RaBitQ compressors and Vamana graphs, each trained from Python rows and
// published to a backend outside any dataset; the result is the 33-byte
// address of the published object.
#pragma once

#include "python/entry.h"

namespace kelvora::py_train {

PyResult<PyRef> ivf_centroids(PyObject* self, const BoundArgs& args);
PyResult<PyRef> imi_centroids(PyObject* self, const BoundArgs& args);
PyResult<PyRef> pq_compressor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> rabitq_compressor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> vamana_graph(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_train

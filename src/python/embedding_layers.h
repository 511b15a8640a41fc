// Dataset writers of derived embedding layers: a compressed embedding field
// created over a parent field from a published SpatialIndex and
// VectorCompressor, and grown later by (anchor, embedding) appends; and
// graph fields built over such samples.
#pragma once

#include "python/entry.h"

namespace kelvora::py_embedding_layers {

PyResult<PyRef> add_embedding_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> append_embedding_layer(PyObject* self, const BoundArgs& args);
// As append_embedding_layer; a dict {"modality", "manifest", "cells"}.
PyResult<PyRef> append_embedding_layer_with_report(PyObject* self, const BoundArgs& args);
// A Vamana graph field over (anchor, embedding) samples as a layer of a
// parent field; None.
PyResult<PyRef> build_graph_index(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_embedding_layers

// Ingest checkpoints of a Dataset: the lineage usage report, the two plan
// methods (the plan travels as bytes) and applying a stored plan.
#pragma once

#include "python/entry.h"

namespace kelvora::py_checkpoints {

// (container bytes, limit) of the handle's current lineage container.
PyResult<PyRef> ingest_lineage_usage(PyObject* self, const BoundArgs& args);
// The frozen plan of a base-form or indexed-form checkpoint, as bytes.
PyResult<PyRef> plan_ingest_checkpoint(PyObject* self, const BoundArgs& args);
PyResult<PyRef> plan_indexed_ingest_checkpoint(PyObject* self, const BoundArgs& args);
// Decodes a stored plan and applies it; the base32 address the Ref names.
PyResult<PyRef> apply_ingest_checkpoint(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_checkpoints

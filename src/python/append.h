// Dataset.append_many: converts a batch of sample dicts and its embedding
// identities, then runs the cold append with the interpreter lock released.
#pragma once

#include "python/entry.h"

namespace kelvora::py_append {

PyResult<PyRef> append_many(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_append

// The definition of the kelvora._native module (multi-phase initialisation).
#pragma once

#include "python/pyref.h"

namespace kelvora {

// The module definition, registered for multi-phase initialisation.
PyObject* native_module_def();

}  // namespace kelvora

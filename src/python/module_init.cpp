// The entry point the interpreter looks up when it imports kelvora._native.
#include "python/module.h"

PyMODINIT_FUNC PyInit__native(void) { return kelvora::native_module_def(); }

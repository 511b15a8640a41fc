// The converted arguments of Dataset.add_array_constant_bytes and the write
// behind it.
#pragma once

#include "python/entry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::py_dataset {

// The declaration texts and value of one array Constant, converted.
struct ArrayConstantArgs {
  std::string field_name;
  std::string family;
  std::string dtype;
  std::vector<uint64_t> shape;
  std::string endianness;
  std::string layout;
  std::string codec;
  std::string semantic_type;
  std::string units;
  std::string frame;
  std::string axis_order;
  std::vector<uint8_t> value;
};

// Parses the declaration with the constant/constant storage pair (its
// refusal as ValueError, nothing written) and writes the field with its value
// on the object's runtime, the interpreter lock released. The caller holds
// the exclusive borrow.
PyResult<void> add_array_constant_bytes_impl(PyObject* self, ArrayConstantArgs args);

}  // namespace kelvora::py_dataset

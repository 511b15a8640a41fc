// The text of a dataset error as tests compare it: the bare text of a
// Protocol, Config or Connector error, else the error's display.
#pragma once

#include <string>

#include "dataset/error.h"

namespace kelvora::test {

inline std::string error_text(const DatasetError& e) {
  if (const auto* p = e.get<DatasetError::Protocol>()) return p->text();
  if (const auto* c = e.get<DatasetError::Config>()) return c->text();
  if (const auto* c = e.get<DatasetError::Connector>()) return c->text();
  return e.display();
}

}  // namespace kelvora::test

// Installing a Dataset handle's view: for writers only. Readers pin the
// installed view with Dataset::view() and never install.
#pragma once

#include <functional>
#include <memory>

namespace kelvora {

class Dataset;
struct DatasetView;

class ViewInstaller {
 public:
  // Installs `next` by swapping one pointer; readers holding the previous
  // view keep it.
  static void install(Dataset& dataset, std::shared_ptr<const DatasetView> next);
  // Installs a copy of the current view with `edit` applied.
  static void edit(Dataset& dataset, const std::function<void(DatasetView&)>& edit);
};

}  // namespace kelvora

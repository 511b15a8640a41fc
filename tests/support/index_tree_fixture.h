// Paged Track indexes stored page by page, for tests of the walks and
// merges that read them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <cstdint>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "protocol/lineage/manifest.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "support/dataset_fixture.h"

namespace kelvora::test {

// Stores `page` under the index-page key of `timeline` and `modality`;
// returns its summary as a parent holds it.
inline IndexChild put_index_page(Connector& raw, const Multihash& timeline, const ModalityTag& modality,
                                 const IndexPage& page) {
  const std::vector<uint8_t> bytes = page.encode().value();
  const Multihash address = Multihash::hash_bytes(bytes);
  put_raw(raw, ObjectKey::track_index_page(timeline, modality, address).to_path(), bytes);
  return page.child_summary(address).value();
}

// The tree over the stored pages `children`: the page itself when there is
// one, else a root over them. Its declared counts are exact; fanout 256.
inline PagedReference put_two_level_tree(Connector& raw, const Multihash& timeline, const ModalityTag& modality,
                                         const std::vector<IndexChild>& children) {
  uint64_t items = 0;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (const IndexChild& c : children) {
    items += c.item_count;
    lo = std::min(lo, c.t_start);
    hi = std::max(hi, c.t_end);
  }
  if (children.size() == 1) return PagedReference{children[0].child_address, 1, items, 1, 256};
  const IndexChild root =
      put_index_page(raw, timeline, modality, IndexPage{children, std::string(modality.text()), lo, hi});
  return PagedReference{root.child_address, children.size() + 1, items, 2, 256};
}

// Stores `index` and binds scalar modality `modality` to it in `manifest`'s
// registry, as a scalar layer's registry entry does.
inline void bind_scalar_index(Connector& raw, Manifest& manifest, const std::string& modality,
                              const ScalarIndex& index) {
  const std::vector<uint8_t> bytes = index.to_canonical_cbor().value();
  const Multihash address = put_object(raw, ObjectKey::scalar_index(Multihash::hash_bytes(ByteView(bytes))), bytes);
  CborValue::Map binding;
  binding.emplace_back(CborValue::text("kind"), CborValue::text("scalar"));
  binding.emplace_back(CborValue::text("scalar_index_hash"), CborValue::bytes(address.as_bytes()));
  manifest.registry.emplace_back(modality, CborValue::map(std::move(binding)));
}

}  // namespace kelvora::test

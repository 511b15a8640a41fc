// Small fixtures shared by the lineage builder and sealing tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/multihash.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/builder.h"

namespace kelvora::test {

inline Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

inline CborValue text(std::string s) { return CborValue::text(std::move(s)); }

inline CborValue map_of(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// A binding without role, as writers hand it to the builder: Track `track`
// of field `field` on Timeline `timeline`.
inline TrackEntry fresh(std::string field, std::string_view track, std::string modality = "video.h264",
                        std::string_view timeline = "timeline", std::string kind = "continuous") {
  TrackEntry e = TrackEntry::create(hash_of(timeline), std::move(field), std::move(modality), hash_of(track)).value();
  return std::move(e).with_kind(std::move(kind), 0, 100).value();
}

inline TrackEntry with_role(TrackEntry e, std::string role) {
  e.role = std::move(role);
  return e;
}

inline std::string layer_of(std::string_view track) { return "layer-of:" + hash_of(track).to_base32(); }

inline std::string identity(const TrackEntry& e) { return lineage::identity_text(e); }

// A parent Manifest verified against its own address.
inline VerifiedParent verified(Manifest m) {
  auto shared = std::make_shared<const Manifest>(std::move(m));
  const Multihash address = Multihash::hash_bytes(shared->encode().value());
  return Manifest::verify_address(shared, address).value();
}

// A sealed Manifest that still reads back as itself.
inline void expect_round_trip(const Manifest& m) {
  auto bytes = m.encode();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto read = Manifest::decode(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, m);
}

// A root builder over the given entries, all active, no derivations.
inline LineageBuilder root(std::vector<TrackEntry> entries, ManifestFields registry = {},
                           std::vector<Multihash> timelines = {hash_of("timeline")}) {
  std::vector<size_t> active;
  for (size_t i = 0; i < entries.size(); ++i) active.push_back(i);
  auto seed = LineageSeed::create(std::move(timelines), std::move(registry), {}, std::nullopt, std::move(entries),
                                  std::move(active), {});
  return LineageBuilder::from_seed(std::move(seed).value(), "kelvora/test create", 7).value();
}

// Seals a root builder and wraps the child as the parent of the next test
// step.
inline VerifiedParent sealed_parent(LineageBuilder b) { return verified(std::move(b).finish().value()); }

}  // namespace kelvora::test

/*
 * Checks how a lineage container and its records are written, ordered and measured. The tests fill
 * typed values through `binding`, turn them into CBOR and read the map keys back with `keys_of`,
 * so what they compare is the encoded form rather than the structs. Others pin the byte layout of
 * the ordering key, the checks made while a track entry is built in steps, and the size limit at
 * its exact edge.
 */
#include "protocol/lineage/container.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace container_test {

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// Both results are dereferenced without a check, so `modality` must be well-formed; the kind and
// the coverage [0, 100) are fixed to valid values. The role is set by hand because neither call
// takes one.
TrackEntry binding(std::string field, std::string modality = "video.h264", std::string_view track = "t") {
  TrackEntry e = *TrackEntry::create(hash_of("timeline"), std::move(field), std::move(modality), hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = "base";
  return e;
}

// Keys of a map in encoded order.
std::vector<std::string> keys_of(const CborValue& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : *map.as_map()) keys.push_back(*k.as_text());
  return keys;
}

TEST(LineageContainer, ContainerKeysFollowTheForm) {
  // Canonical order puts shorter keys first, so `form` (4 letters) comes before `edges` (5) and
  // `active` (6) once the value is canonicalized. Lists left empty, such as `edges` here, still
  // get their key.
  const std::vector<std::pair<LineageForm, std::vector<std::string>>> cases = {
      {LineageForm::V1, {"form", "edges", "active", "lineage"}},
      {LineageForm::V2, {"form", "edges", "active", "lineage", "backfill_claims"}},
      {LineageForm::V4, {"form", "edges", "active", "lineage", "backfill_claims"}},
      {LineageForm::V5, {"form", "edges", "active", "lineage", "origins"}},
  };
  for (const auto& [form, keys] : cases) {
    LineageContainer c;
    c.form = form;
    // Claims of a list the form does not carry are not written.
    c.origins = {OriginClaim{binding("a").ref(), binding("b").ref()}};
    c.backfill_claims = {BackfillClaim{binding("a").ref(), binding("b").ref(), BackfillState::Partial, hash_of("d")}};
    auto value = *cbor::canonicalize(c.to_value());
    EXPECT_EQ(keys_of(value), keys) << form_text(form);
    EXPECT_EQ(*value.find("form")->as_text(), form_text(form));
  }
}

TEST(LineageContainer, RecordMapsCarryEveryKey) {
  LineageContainer c;
  c.form = LineageForm::V2;
  TrackEntry empty_field = binding("");
  c.active = {empty_field};
  c.edges = {LayerEdge{binding("x").ref(), binding("y").ref()}};
  c.backfill_claims = {BackfillClaim{binding("a").ref(), binding("b").ref(), BackfillState::NotStarted, hash_of("d")}};
  auto value = *cbor::canonicalize(c.to_value());
  const CborValue& entry = (*value.find("active")->as_array())[0];
  EXPECT_EQ(keys_of(entry),
            (std::vector<std::string>{"kind", "role", "field", "address", "coverage", "modality", "timeline"}));
  // An empty field is written as empty text; the key is not dropped.
  EXPECT_EQ(*entry.find("field")->as_text(), "");
  EXPECT_EQ(*entry.find("coverage"), CborValue::array({CborValue::integer(0), CborValue::integer(100)}));
  EXPECT_EQ(entry.find("timeline")->as_bytes()->size(), 33u);
  const CborValue& edge = (*value.find("edges")->as_array())[0];
  EXPECT_EQ(keys_of(edge), (std::vector<std::string>{"child", "exact_parent"}));
  EXPECT_EQ(keys_of(*edge.find("child")), (std::vector<std::string>{"field", "address", "modality", "timeline"}));
  const CborValue& claim = (*value.find("backfill_claims")->as_array())[0];
  EXPECT_EQ(keys_of(claim), (std::vector<std::string>{"basis", "state", "target", "decided_ref"}));
  EXPECT_EQ(*claim.find("state")->as_text(), "not-started");
}

TEST(LineageContainer, BindingOrderKeyLayout) {
  const Multihash tl = hash_of("tl");
  const Multihash addr = hash_of("addr");
  auto key = BindingOrderKey::of(BindingRef{"", tl, "", addr});
  // With both texts empty the key is 33 timeline bytes, three zero bytes and 33 address bytes, 69
  // in all. Texts add their own length: `ab` and `video.h264` below give 2 + 10 + 69 = 81.
  ASSERT_EQ(key.size(), 69u);
  EXPECT_TRUE(std::equal(tl.raw().begin(), tl.raw().end(), key.begin()));
  EXPECT_EQ(key[33], 0);
  EXPECT_EQ(key[34], 0);
  EXPECT_EQ(key[35], 0);
  EXPECT_TRUE(std::equal(addr.raw().begin(), addr.raw().end(), key.begin() + 36));

  const TrackEntry e = binding("ab", "video.h264");
  auto full = BindingOrderKey::of(e);
  EXPECT_EQ(full, BindingOrderKey::of(e.ref()));
  EXPECT_EQ(full.size(), 2 + 10 + 69u);
  // A proper prefix orders first: field "a" before "ab".
  EXPECT_LT(BindingOrderKey::of(binding("a")), full);
}

TEST(LineageContainer, NewBindingChecksModalityKindAndCoverage) {
  auto bad = TrackEntry::create(hash_of("t"), "f", "Video", hash_of("a"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().kind(), LineageError::Kind::Modality);
  const auto* modality = bad.error().get<LineageError::Modality>();
  ASSERT_NE(modality, nullptr);
  EXPECT_EQ(modality->tag, "Video");
  EXPECT_TRUE(modality->detail.starts_with("modality `Video`: "));
  EXPECT_TRUE(bad.error().display().starts_with("modality `Video` is not well-formed: modality `Video`: "));

  auto fresh = TrackEntry::create(hash_of("t"), "f", "video.h264", hash_of("a"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->modality, "video.h264");
  // The first two rows pair a bad kind with good coverage and the last two do the reverse, so each
  // text has a single cause. `fresh` is used again after every refusal, so a failed `with_kind`
  // must leave it intact.
  const std::vector<std::tuple<std::string, uint64_t, uint64_t, std::string>> cases = {
      {"discrete", 0, 1, "`discrete` is not a TrackKind wire string"},
      {"Event", 0, 1, "`Event` is not a TrackKind wire string"},
      {"event", 5, 5, "coverage [5, 5) is not half-open with t_min < t_max"},
      {"constant", 6, 5, "coverage [6, 5) is not half-open with t_min < t_max"},
  };
  for (const auto& [kind, t_min, t_max, text] : cases) {
    auto r = fresh->with_kind(kind, t_min, t_max);
    ASSERT_FALSE(r.has_value()) << kind;
    EXPECT_EQ(r.error().display(), text);
  }
  auto done = fresh->with_kind("event", 5, 6);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, "event");
  EXPECT_EQ(done->coverage, (std::pair<uint64_t, uint64_t>{5, 6}));
}

TEST(LineageContainer, ContainerSizeLimit) {
  // Pad one binding's field so the container is exactly 1 MiB, then one byte over.
  LineageContainer c;
  c.active = {binding(std::string(100000, 'f'))};
  const uint64_t base = *c.encoded_len();
  // The field is already longer than 65535 bytes, so its CBOR length prefix keeps the same width
  // when it grows. Each added letter therefore adds exactly one byte, and adding the missing
  // `limit - base` letters lands on the limit.
  c.active[0].field.resize(100000 + (lineage::kContainerLimitBytes - base), 'f');
  ASSERT_EQ(*c.encoded_len(), lineage::kContainerLimitBytes);
  EXPECT_TRUE(LineageContainer::check_size(*c.encoded_len()).has_value());
  Manifest m;
  m.tracks = c;
  // The length returned is that of the container alone, and a container of exactly the limit is
  // accepted.
  EXPECT_EQ(*LineageContainer::encode(m), lineage::kContainerLimitBytes);

  c.active[0].field.push_back('f');
  auto over = LineageContainer::check_size(*c.encoded_len());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), LineageError::container_too_large(1048577, 1048576));
  EXPECT_EQ(over.error().display(), "lineage container is 1048577 bytes, over the 1048576 limit");
}

}  // namespace container_test
}  // namespace kelvora

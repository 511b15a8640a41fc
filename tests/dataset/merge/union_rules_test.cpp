// The union-merge's checks on the two registries (the tombstone entry rules
// and the index lineage of embedding modalities) and the fold of two
// tombstone heads.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/merge/tombstones.h"
#include "dataset/merge/union_publish.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/set.h"
#include "dataset/tombstone/index_update.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/registry/registry_entry.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace union_rules_test {

using test::error_text;
using test::hash_of;

constexpr std::string_view kKey = "kelvora.tombstones";

// Builds a registry entry. `note` stands for the fields besides `head`, so tests can make two
// entries differ there while their heads agree; without a `head` argument the key is left out
// entirely.
CborValue entry(std::optional<CborValue> head, std::string note = "n") {
  CborValue::Map map;
  map.emplace_back(CborValue::text("note"), CborValue::text(std::move(note)));
  if (head) map.emplace_back(CborValue::text("head"), std::move(*head));
  return CborValue::map(std::move(map));
}
CborValue head_of(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// Turns a result into one string, so a single table can hold both accepted and refused cases.
template <class T>
std::string outcome(const Result<T, DatasetError>& r) {
  return r.has_value() ? std::string("<ok>") : error_text(r.error());
}

TEST(UnionMergeTombstoneRules, EntryHeadRefusals) {
  const Multihash h = hash_of("head");
  struct Case {
    std::string name;
    RegistryEntries registry;
    std::string expected;
  };
  // A registry without the key is accepted, but an entry that is present must be readable in full.
  // The doubled entries are identical and still refused, so the rule is about their number and not
  // about whether they disagree.
  const std::vector<Case> cases = {
      {"none", {}, "<ok>"},
      {"pre-rename key", {{"tessal.tombstones", entry(head_of(h))}},
       "union-merge: trunk carries the pre-rename `tessal.tombstones`. A merge publishes a new Manifest, and "
       "re-emitting that spelling keeps it alive indefinitely. Readers still accept it; rewrite it to "
       "`kelvora.tombstones` before merging"},
      {"twice", {{std::string(kKey), entry(head_of(h))}, {std::string(kKey), entry(head_of(h))}},
       "union-merge: trunk carries `kelvora.tombstones` 2 times. It is structural state, so which entry governs "
       "cannot be decided by position; de-duplicate it before merging"},
      {"not a map", {{std::string(kKey), CborValue::text("x")}},
       "union-merge: trunk's `kelvora.tombstones` entry is not a map, so its tombstone head cannot be read. Merging "
       "would treat it as no tombstones at all and resurrect every record that side deleted"},
      {"no head", {{std::string(kKey), entry(std::nullopt)}},
       "union-merge: trunk's `kelvora.tombstones` entry has no `head`"},
      {"head not bytes", {{std::string(kKey), entry(CborValue::text("h"))}},
       "union-merge: trunk's `kelvora.tombstones` head is not a byte string"},
      {"head of 32 bytes", {{std::string(kKey), entry(CborValue::bytes(std::vector<uint8_t>(32, 0x1e)))}},
       "union-merge: trunk's `kelvora.tombstones` head is not a valid multihash: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(merge::tombstone_entry_head(c.registry, "trunk"));
    // Only the expected prefix is compared, because the message for the 32-byte head goes on with
    // the decoder's own detail after the colon. A shorter result still fails, since substr stops
    // at the end of the string.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
  // The wanted entry stands second here, so the lookup must go by key and not by position.
  const RegistryEntries held = {{"kelvora.other", CborValue::text("o")}, {std::string(kKey), entry(head_of(h))}};
  // The value returned is the whole entry, with `note`, and not just the head hash.
  // merge_tombstone_heads needs the other fields to decide whether two heads may be combined.
  EXPECT_EQ(merge::tombstone_entry_head(held, "branch").value(), entry(head_of(h)));
}

TEST(UnionMergeTombstoneRules, HeadsCombineOnlyWhenTheRestAgrees) {
  const Multihash a = hash_of("a"), b = hash_of("b");
  using Kind = merge::TombstoneResolution::Kind;
  struct Case {
    std::string name;
    std::optional<CborValue> trunk, branch;
    std::string expected;
  };
  // Two absent or two identical entries are errors here, not a quiet success: the function expects
  // to be called only for a key already found to differ. Heads a and b with notes x and y are
  // refused because a union could keep only one of the notes.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt,
       "union-merge: `kelvora.tombstones` was reported as disputed but neither side carries it"},
      {"identical", entry(head_of(a)), entry(head_of(a)),
       "union-merge: `kelvora.tombstones` was reported as disputed but the two entries are identical"},
      {"same head, other fields differ", entry(head_of(a), "x"), entry(head_of(a), "y"),
       "union-merge: trunk and branch agree on the tombstone head but their `kelvora.tombstones` entries differ in "
       "other fields. A union-merge knows how to combine heads and nothing else; reconcile the rest before merging"},
      {"both differ", entry(head_of(a), "x"), entry(head_of(b), "y"),
       "union-merge: trunk and branch differ in both the tombstone head and other fields of `kelvora.tombstones`. "
       "Unioning the heads would publish one side's remaining fields over the other's"},
      {"only side's head unreadable", std::nullopt, entry(CborValue::text("h")),
       "union-merge: branch's `kelvora.tombstones` head is not a byte string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(merge::merge_tombstone_heads(c.trunk, c.branch)), c.expected);
  }
  // With one side absent there is nothing to combine, so the other entry is taken whole. Its head
  // is still checked, as the case with the text head above shows.
  const auto taken = merge::merge_tombstone_heads(std::nullopt, entry(head_of(b))).value();
  EXPECT_EQ(taken.kind, Kind::TakeEntry);
  EXPECT_EQ(taken.entry, entry(head_of(b)));
  // The notes agree and only the heads differ, the one situation that asks for a fold. The pair
  // keeps the trunk first, which matters later because the fold prefers the trunk's record.
  const auto unioned = merge::merge_tombstone_heads(entry(head_of(a)), entry(head_of(b))).value();
  EXPECT_EQ(unioned.kind, Kind::UnionHeads);
  EXPECT_EQ(unioned.heads, std::pair(a, b));

  // Setting the head replaces an existing one, adds it where it was missing and keeps `note`. A
  // value that is not a map has no place for a head and comes back unchanged.
  EXPECT_EQ(merge::tombstone_entry_with_head(entry(head_of(a)), b), entry(head_of(b)));
  EXPECT_EQ(merge::tombstone_entry_with_head(entry(std::nullopt), b), entry(head_of(b)));
  EXPECT_EQ(merge::tombstone_entry_with_head(CborValue::text("t"), b), CborValue::text("t"));
}

TEST(UnionMergeIndexLineage, RefusesDivergentEmbeddingLineage) {
  const Multihash si = hash_of("si"), other_si = hash_of("si2"), pq = hash_of("pq");
  const std::string key = "embedding.f32.dim=4.bucketed";
  // A registry with a single embedding binding under `key`. The three arguments are the parts of
  // the lineage that the cases vary.
  const auto binding = [&](std::string algorithm, const Multihash& index, std::optional<Multihash> compressor) {
    return RegistryEntries{{key, RegistryEntry::embedding_value(std::move(algorithm), std::vector{index},
                                                                compressor, {})}};
  };
  // Both refusals share this opening up to the trunk's algorithm; each case then spells out the
  // two lineages, trunk first.
  const std::string refusal_head = "config: refusing union-merge: embedding modality `" + key +
                                   "` is bound to divergent index lineage on the two branches (trunk: algorithm=";
  struct Case {
    std::string name;
    RegistryEntries trunk, branch;
    std::string expected;
  };
  // Lineage is compared only when both sides bind the modality as an embedding, so a missing
  // binding or a plain text value passes. The two algorithm spellings count as one name. A
  // compressor on one side only is a difference, just like another SpatialIndex.
  const std::vector<Case> cases = {
      {"same lineage under both spellings", binding("kelvora.lsh-cosine", si, std::nullopt),
       binding("tessal.lsh-cosine", si, std::nullopt), "<ok>"},
      {"one side empty", {}, binding("kelvora.lsh-cosine", si, std::nullopt), "<ok>"},
      {"not an embedding binding", {{key, CborValue::text("x")}}, binding("kelvora.lsh-cosine", si, std::nullopt),
       "<ok>"},
      {"other SpatialIndex", binding("kelvora.lsh-cosine", si, std::nullopt),
       binding("kelvora.lsh-cosine", other_si, std::nullopt),
       refusal_head + "kelvora.lsh-cosine spatial_index=[Multihash(" + si.to_base32() +
           ")] compressor=None; branch: algorithm=kelvora.lsh-cosine spatial_index=[Multihash(" +
           other_si.to_base32() +
           ")] compressor=None). Merging would mix vectors indexed/quantized under incompatible SpatialIndexes or "
           "codebooks, silently corrupting query results (spec/0008 \u00a76.5 MUST-REFUSE). Reindex one branch onto "
           "the other's lineage before merging."},
      {"compressor on one side", binding("kelvora.lsh-cosine", si, pq), binding("kelvora.lsh-cosine", si, std::nullopt),
       refusal_head + "kelvora.lsh-cosine spatial_index=[Multihash(" + si.to_base32() + ")] compressor=Some(Multihash(" +
           pq.to_base32() + ")); branch: algorithm=kelvora.lsh-cosine spatial_index=[Multihash(" + si.to_base32() +
           ")] compressor=None). Merging would mix vectors indexed/quantized under incompatible SpatialIndexes or "
           "codebooks, silently corrupting query results (spec/0008 \u00a76.5 MUST-REFUSE). Reindex one branch onto "
           "the other's lineage before merging."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = merge::check_index_lineage(c.trunk, c.branch);
    EXPECT_EQ(got.has_value() ? std::string("<ok>") : got.error().display(), c.expected);
  }
}

}  // namespace union_rules_test
}  // namespace kelvora

namespace kelvora {
namespace union_rules_test {

// Two heads grown from one index on the same Timeline fold into one index:
// every anchor either side holds, the trunk's record where both hold one, and
// as parents only the objects that serve other Timelines.
TEST(UnionMergeTombstoneFold, KeepsEveryEntryAndOnlyForeignParents) {
  auto store = MemoryConnector::create();
  const Multihash timeline = hash_of("timeline"), elsewhere = hash_of("elsewhere");
  // An update hands back its new objects without storing them. They must be put under their hashes
  // before the head is used, because later updates and the final reads look them up in the store.
  const auto stored = [&](tombstone_index::PagedUpdate update) {
    for (auto& [hash, bytes] : update.objects) test::put_raw(*store, ObjectKey::tombstones(hash).to_path(), bytes.view());
    return update.head;
  };
  const auto record = [](uint64_t anchor, std::string reason) { return TombstoneEntry{anchor, 1, std::move(reason)}; };
  // Anchor 1000 is recorded on the other Timeline, so it can reach the folded index only through a
  // parent link and not as an entry of this Timeline.
  const Multihash foreign =
      stored(tombstone_index::update_paged({record(1000, "x")}, *store, elsewhere, std::nullopt, 1).value());
  // The base: another Timeline's head, then this Timeline's first entries.
  const Multihash base =
      stored(tombstone_index::update_paged({record(1, "base")}, *store, timeline, foreign, 2).value());
  // Both sides hold anchor 5 with different reasons, which is the overlap the last check looks at.
  // Anchor 2 is only on the trunk.
  std::vector<TombstoneEntry> ours = {record(2, "trunk"), record(5, "trunk")};
  std::vector<TombstoneEntry> theirs = {record(5, "branch")};
  // Adds anchors 10 to 399, which makes 390 entries found on the branch alone.
  for (uint64_t a = 10; a < 400; ++a) theirs.push_back(record(a, "branch"));
  // Both sides grow from the same base, so anchor 1 and the foreign parent reach the fold twice
  // and must each appear once in the result.
  const Multihash trunk = stored(tombstone_index::update_paged(ours, *store, timeline, base, 3).value());
  const Multihash branch = stored(tombstone_index::update_paged(theirs, *store, timeline, base, 3).value());

  const merge::FoldedTombstones folded =
      merge::encode_union_tombstone_index(*store, timeline, trunk, branch, 4).value();
  // The fold too only returns its objects, and the reads below go through the store.
  for (const auto& [hash, bytes] : folded.objects) {
    test::put_raw(*store, ObjectKey::tombstones(hash).to_path(), bytes.view());
  }
  const TombstoneIndex index =
      TombstoneIndex::decode(tombstone_index::load_object(*store, folded.head).value().view()).value();
  // The base, trunk and branch heads belong to this Timeline, and their entries are now in the
  // folded index, so they are not linked as parents. The other Timeline's head is kept, because
  // its entries were not copied.
  EXPECT_EQ(index.parents(), std::vector<Multihash>{foreign});
  EXPECT_EQ(index.issued_at(), 4u);
  // Anchor 1 comes from the base, 2 and 5 from the trunk. Anchor 1000 is not expected, although
  // the foreign parent is still linked, because the read asks for this Timeline.
  std::vector<uint64_t> expected = {1, 2, 5};
  for (uint64_t a = 10; a < 400; ++a) expected.push_back(a);
  EXPECT_EQ(tombstone_index::read_all(*store, nullptr, folded.head, timeline, AnchorFilter::all()).value().anchors(),
            expected);

  // Anchor 5: the trunk's record.
  std::function<std::optional<TombstoneEntry>(const TombstoneSummary&)> find = [&](const TombstoneSummary& s) {
    // Walks down from a page summary to the entry for anchor 5. It is held in a std::function
    // because it calls itself for child pages.
    const auto page = tombstone_index::read_page(*store, s).value().page;
    // A page holds either entries or children. A non-null entries() marks a leaf, and a leaf
    // without anchor 5 ends the search with an empty result.
    if (const auto* entries = page->body().entries()) {
      for (const TombstoneEntry& e : *entries) {
        if (e.anchor == 5) return std::optional(e);
      }
      return std::optional<TombstoneEntry>();
    }
    // `min` and `max` are both inclusive. Returning from the first child whose range holds 5
    // relies on the children's ranges not overlapping.
    for (const TombstoneSummary& child : *page->body().children()) {
      if (child.min <= 5 && 5 <= child.max) return find(child);
    }
    return std::optional<TombstoneEntry>();
  };
  // An empty search result would make value() throw, so a lost anchor fails the test as surely as
  // a record taken from the branch.
  EXPECT_EQ(find(*index.root()).value().reason, "trunk");
}

}  // namespace union_rules_test
}  // namespace kelvora

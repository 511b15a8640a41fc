/*
 * Reads the tombstone entry out of each side's registry, decides how two disputed entries combine,
 * and folds two heads into one index. tombstone_entry_head gives merge_tombstone_heads its inputs;
 * when that answers UnionHeads, encode_union_tombstone_index folds the two heads, and
 * tombstone_entry_with_head puts the resulting address into the kept entry. New pages and the
 * index itself gather in an in-memory map and are returned to the caller, so the connector is used
 * here for loading. Input that cannot be read is refused rather than taken as having no
 * tombstones, since that would bring deleted records back.
 */
#include "dataset/merge/tombstones.h"

#include <algorithm>
#include <set>
#include <string>

#include "dataset/text_cat.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/set.h"
#include "dataset/tombstone/index_update.h"
#include "protocol/object_graph.h"
#include "protocol/scalar/tombstone_index.h"

namespace kelvora::merge {
namespace {

// Looked up only to refuse a merge; a registry holding this key is turned away even when it holds
// kKey too.
constexpr std::string_view kLegacyKey = "tessal.tombstones";
constexpr std::string_view kKey = tombstone::kRegistryKey;
// The encoded trunk pages a fold keeps between its held check and its
// insertion; past it, pages are read again.
constexpr uint64_t kFoldCacheBytes = 256ull << 20;

std::unexpected<DatasetError> refused(std::string text) {
  return std::unexpected(DatasetError::protocol(std::move(text)));
}

// The value of text key `key` in `map`, or null.
const CborValue* find_key(const CborValue::Map& map, std::string_view key) {
  // Keys that are not text are passed over, and the first match wins. The returned pointer aims
  // into `map`, so it must not outlive it.
  for (const auto& [k, v] : map) {
    if (const std::string* t = k.as_text(); t != nullptr && *t == key) return &v;
  }
  return nullptr;
}

// What one head contributes to a fold: the tree it holds for the Timeline
// and the objects it defers to that the Timeline's index does not absorb.
struct HeadPart {
  std::optional<TombstoneSummary> root;
  std::vector<Multihash> parents;
};

// An index of this Timeline hands over its tree and its own parents but not its own address: its
// entries travel through the root, so naming it as a parent as well would lengthen the chain with
// each merge.
Result<HeadPart, DatasetError> head_part(Connector& connector, const Multihash& timeline, const Multihash& head) {
  const Bytes bytes = KV_TRY(tombstone_index::load_object(connector, head));
  auto decoded = tombstone::decode_head(bytes.view());
  if (!decoded) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode tombstone head ", head.to_base32(), ": "), decoded.error()));
  }
  if (const auto* index = std::get_if<TombstoneIndex>(&*decoded); index != nullptr && index->timeline() == timeline) {
    return HeadPart{index->root(), index->parents()};
  }
  // A list, or another Timeline's index, is kept whole as a parent.
  return HeadPart{std::nullopt, {head}};
}

// Every entry of the tree under `summary`, ascending. Each page sits one
// level below its parent, so the recursion is at most 256 deep.
Result<void, DatasetError> collect(Connector& connector, const TombstoneSummary& summary,
                                   std::vector<TombstoneEntry>& out) {
  // A page holds either entries or children. A leaf ends the recursion by appending its entries;
  // for an inner page, child.entry is the position in `children` of the summary to descend into.
  const tombstone_index::LoadedPage loaded = KV_TRY(tombstone_index::read_page(connector, summary));
  if (const auto* entries = loaded.page->body().entries()) {
    out.insert(out.end(), entries->begin(), entries->end());
    return {};
  }
  const std::vector<TombstoneSummary>& children = *loaded.page->body().children();
  for (const object_graph::Edge& child : object_graph::named(*loaded.page)) {
    KV_TRY(collect(connector, children[child.entry], out));
  }
  return {};
}

}  // namespace

Result<std::optional<CborValue>, DatasetError> tombstone_entry_head(RegistryView registry, std::string_view side) {
  if (std::ranges::any_of(registry, [](const RegistryItem& e) { return e.first == kLegacyKey; })) {
    return refused(text::cat("union-merge: ", side, " carries the pre-rename `", kLegacyKey,
                             "`. A merge publishes a new Manifest, and re-emitting that spelling keeps it alive "
                             "indefinitely. Readers still accept it; rewrite it to `",
                             kKey, "` before merging"));
  }
  const auto first = std::ranges::find_if(registry, [](const RegistryItem& e) { return e.first == kKey; });
  // An absent entry is a normal answer, kept apart from the refusals: merge_tombstone_heads treats
  // a side without one as having nothing to add.
  if (first == registry.end()) return std::nullopt;
  const auto n = std::ranges::count_if(registry, [](const RegistryItem& e) { return e.first == kKey; });
  if (n > 1) {
    return refused(text::cat("union-merge: ", side, " carries `", kKey, "` ", n,
                             " times. It is structural state, so which entry governs cannot be decided by position; "
                             "de-duplicate it before merging"));
  }
  // The parsed head is dropped here; the call makes sure that an entry handed back has a head that
  // reads.
  KV_TRY(read_tombstone_head(first->second, side));
  return first->second;
}

// Each way the head can fail to read, from a value that is no map to bytes that are no multihash,
// gets its own refusal naming the side, so none passes for an empty tombstone set.
Result<Multihash, DatasetError> read_tombstone_head(const CborValue& value, std::string_view side) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) {
    return refused(text::cat("union-merge: ", side, "'s `", kKey,
                             "` entry is not a map, so its tombstone head cannot be read. Merging would treat it as "
                             "no tombstones at all and resurrect every record that side deleted"));
  }
  const CborValue* head = find_key(*map, "head");
  if (head == nullptr) return refused(text::cat("union-merge: ", side, "'s `", kKey, "` entry has no `head`"));
  const std::vector<uint8_t>* bytes = head->as_bytes();
  if (bytes == nullptr) return refused(text::cat("union-merge: ", side, "'s `", kKey, "` head is not a byte string"));
  auto parsed = Multihash::from_bytes(ByteView(*bytes));
  if (!parsed) {
    return std::unexpected(DatasetError::protocol(
        text::cat("union-merge: ", side, "'s `", kKey, "` head is not a valid multihash: "), parsed.error()));
  }
  return *parsed;
}

// Lets two entries be compared on everything but the head: {head: A, x: 1} and {head: B, x: 1}
// both give the encoding of {x: 1}.
Result<std::vector<uint8_t>, DatasetError> tombstone_entry_without_head(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return refused("union-merge: tombstone entry is not a map");
  CborValue::Map rest;
  for (const auto& [k, v] : *map) {
    if (const std::string* t = k.as_text(); t != nullptr && *t == "head") continue;
    rest.emplace_back(k, v);
  }
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(rest)));
  if (!bytes) return std::unexpected(DatasetError::protocol("union-merge: encode tombstone entry: ", bytes.error()));
  return std::move(*bytes);
}

// `value` is the function's own copy, edited in place through `map` and returned. `bytes` is moved
// from once, either into the existing "head" or into the appended pair.
CborValue tombstone_entry_with_head(CborValue value, const Multihash& head) {
  CborValue::Map* map = value.as_map();
  if (map == nullptr) return value;
  CborValue bytes = CborValue::bytes(head.as_bytes());
  for (auto& [k, v] : *map) {
    if (const std::string* t = k.as_text(); t != nullptr && *t == "head") {
      v = std::move(bytes);
      return value;
    }
  }
  map->emplace_back(CborValue::text("head"), std::move(bytes));
  return value;
}

// The outcome depends on which sides hold an entry, then on head and remaining fields. Heads A and
// B with equal remaining fields give UnionHeads; equal heads with different fields, or a
// difference in both, are refused; a lone entry is taken as it is.
Result<TombstoneResolution, DatasetError> merge_tombstone_heads(const std::optional<CborValue>& trunk,
                                                                const std::optional<CborValue>& branch) {
  // The caller asks only about a disputed key, so two missing entries contradict the dispute and
  // are reported instead of resolved to nothing.
  if (!trunk && !branch) {
    return refused(text::cat("union-merge: `", kKey, "` was reported as disputed but neither side carries it"));
  }
  if (!trunk || !branch) {
    const CborValue& only = trunk ? *trunk : *branch;
    KV_TRY(read_tombstone_head(only, trunk ? "trunk" : "branch"));
    return TombstoneResolution{TombstoneResolution::Kind::TakeEntry, only, std::nullopt};
  }
  const Multihash trunk_head = KV_TRY(read_tombstone_head(*trunk, "trunk"));
  const Multihash branch_head = KV_TRY(read_tombstone_head(*branch, "branch"));
  const bool rest_equal =
      KV_TRY(tombstone_entry_without_head(*trunk)) == KV_TRY(tombstone_entry_without_head(*branch));
  if (trunk_head == branch_head) {
    if (rest_equal) {
      return refused(text::cat("union-merge: `", kKey, "` was reported as disputed but the two entries are identical"));
    }
    return refused(text::cat("union-merge: trunk and branch agree on the tombstone head but their `", kKey,
                             "` entries differ in other fields. A union-merge knows how to combine heads and nothing "
                             "else; reconcile the rest before merging"));
  }
  if (!rest_equal) {
    return refused(text::cat("union-merge: trunk and branch differ in both the tombstone head and other fields of `",
                             kKey, "`. Unioning the heads would publish one side's remaining fields over the other's"));
  }
  // The remaining fields are equal at this point, so the trunk's entry stands for both sides. Its
  // head is still the trunk's and has to be replaced with the folded address.
  return TombstoneResolution{TombstoneResolution::Kind::UnionHeads, *trunk, std::pair{trunk_head, branch_head}};
}

Result<FoldedTombstones, DatasetError> encode_union_tombstone_index(Connector& connector, const Multihash& timeline,
                                                                    const Multihash& trunk_head,
                                                                    const Multihash& branch_head,
                                                                    uint64_t issued_at_ms) {
  const HeadPart trunk = KV_TRY(head_part(connector, timeline, trunk_head));
  const HeadPart branch = KV_TRY(head_part(connector, timeline, branch_head));

  tombstone_index::ObjectMap objects;
  // With a tree on one side only, that root is reused as it stands and no page is rewritten. With
  // none on either side the root stays empty and the index carries just its parents.
  std::optional<TombstoneSummary> root = trunk.root;
  if (!root) {
    root = branch.root;
  } else if (branch.root) {
    std::vector<TombstoneEntry> theirs;
    // Loads the branch tree's entries into memory in full, so the cost of a fold grows with the
    // branch's tombstones.
    KV_TRY(collect(connector, *branch.root, theirs));
    std::vector<uint64_t> anchors;
    anchors.reserve(theirs.size());
    for (const TombstoneEntry& e : theirs) anchors.push_back(e.anchor);
    // The trunk pages the held check reads are the ones the insertion
    // rewrites: read them once.
    ObjectCache pages(kFoldCacheBytes);
    TombstoneSetBuilder held_builder;
    // The filter holds just the branch's anchors, so the walk looks for those and not for the
    // trunk's whole set.
    KV_TRY(tombstone_index::walk_page(AnchorFilter::anchors(anchors), *trunk.root, connector, &pages, held_builder));
    const TombstoneSet held = std::move(held_builder).finish();
    // The trunk's entry wins where both sides hold an anchor.
    std::erase_if(theirs, [&](const TombstoneEntry& e) { return held.contains(e.anchor); });
    // When the trunk already holds each of the branch's anchors, its root is kept and the fold
    // adds no pages.
    if (!theirs.empty()) {
      // The insertion can leave several summaries at the top; build_tree joins them under a single
      // root. Both put the pages they create into `objects`.
      std::vector<TombstoneSummary> top =
          KV_TRY(tombstone_index::insert_subtree(theirs, *root, connector, &pages, objects));
      root = KV_TRY(tombstone_index::build_tree(std::move(top), objects));
    }
  }
  // The set removes duplicates and fixes the order: a trunk deferring to L and a branch deferring
  // to L and M give L, M, whichever side is called trunk.
  std::set<Multihash> parents(trunk.parents.begin(), trunk.parents.end());
  parents.insert(branch.parents.begin(), branch.parents.end());

  auto index =
      TombstoneIndex::create(timeline, root, std::vector<Multihash>(parents.begin(), parents.end()), issued_at_ms);
  if (!index) return std::unexpected(DatasetError::protocol("build merged tombstone index: ", index.error()));
  auto bytes = index->to_canonical_cbor();
  if (!bytes) return std::unexpected(DatasetError::protocol("encode merged tombstone index: ", bytes.error()));
  // The address is taken before the next line moves the bytes away.
  FoldedTombstones out{{}, Multihash::hash_bytes(*bytes)};
  objects.insert_or_assign(out.head, Bytes(std::move(*bytes)));
  for (auto& [hash, object] : objects) out.objects.emplace_back(hash, std::move(object));
  return out;
}

}  // namespace kelvora::merge

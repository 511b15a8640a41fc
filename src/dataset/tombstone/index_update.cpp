/*
 * Folds new tombstone entries into the page tree of a Timeline and wraps the result in a new
 * TombstoneIndex. update_paged orders the entries, decides from the old head what to build on and
 * what to link as parents, then gets one level of summaries from insert_subtree or, without a tree
 * to extend, from encode_leaves. build_tree stacks pages over that level until a single root is
 * left. Page bytes go through encode_page into one shared ObjectMap, while the functions hand each
 * other only summaries, so a parent is encoded after its children.
 */
#include "dataset/tombstone/index_update.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "dataset/text_cat.h"
#include "dataset/tombstone/read.h"

namespace kelvora::tombstone_index {

namespace {

// One limit for both page shapes. The chunking below never forms a larger group, so the size
// checks in page_fault hold for pages built here.
constexpr size_t kMaxItems = TombstonePage::kMaxFanout;

std::unexpected<DatasetError> page_error(std::string_view text) {
  return std::unexpected(DatasetError::protocol(text::cat("tombstone index: ", text)));
}
std::unexpected<DatasetError> page_error(ErrorValue cause) {
  return std::unexpected(DatasetError::protocol("tombstone index: ", std::move(cause)));
}

// The page rules, in the order their first failure is reported; the texts
// name the rule itself rather than the decoder's view of it.
std::optional<std::string_view> page_fault(uint8_t level, const TombstonePageBody& body) {
  // entries() is null for an internal page, so this pointer decides which set of rules applies.
  if (const auto* entries = body.entries()) {
    if (entries->empty() || entries->size() > kMaxItems) return "leaf entry count outside 1..=128";
    for (const TombstoneEntry& e : *entries) {
      if (e.reason && e.reason->size() > TombstonePage::kMaxReasonLen) {
        return "tombstone reason exceeds 256 UTF-8 bytes";
      }
    }
    for (size_t i = 1; i < entries->size(); ++i) {
      if ((*entries)[i - 1].anchor >= (*entries)[i].anchor) {
        return "tombstone leaf entries must be strictly anchor-sorted";
      }
    }
    return std::nullopt;
  }
  const auto& children = *body.children();
  // Tested before the children: level - 1 is computed as int, so at level 0 it is -1, no child
  // could equal it, and the fault would be reported as a child level mismatch.
  if (level == 0) return "internal page has level zero";
  if (children.size() < 2 || children.size() > kMaxItems) return "internal child count outside 2..=128";
  for (const TombstoneSummary& c : children) {
    if (c.count == 0 || c.max < c.min) return "tombstone page child summary is empty or inverted";
    if (c.level != level - 1) return "tombstone page child level does not match its parent";
  }
  // Each child is already known to have min <= max, so comparing neighbours orders the whole list.
  // Equal bounds are refused too: with 10..50 followed by 50..90, anchor 50 could sit in either
  // subtree.
  for (size_t i = 1; i < children.size(); ++i) {
    if (children[i - 1].max >= children[i].min) return "tombstone page child summaries overlap or are out of order";
  }
  // Counts of children that were not read come from stored summaries.
  uint64_t total = 0;
  for (const TombstoneSummary& c : children) {
    if (__builtin_add_overflow(total, c.count, &total)) return "tombstone page child counts overflow u64";
  }
  return std::nullopt;
}

Result<std::vector<TombstoneSummary>, DatasetError> encode_leaves(std::span<const TombstoneEntry> entries,
                                                                  ObjectMap& objects) {
  std::vector<TombstoneSummary> out;
  // An empty input gives no groups and thus no summaries, which build_tree later reports as a tree
  // without a root.
  for (const auto group : chunk_balanced(entries)) {
    out.push_back(KV_TRY(encode_page(0, std::vector<TombstoneEntry>(group.begin(), group.end()), objects)));
  }
  return out;
}

Result<std::vector<TombstoneSummary>, DatasetError> encode_internal(uint8_t level,
                                                                    std::span<const TombstoneSummary> children,
                                                                    ObjectMap& objects) {
  std::vector<TombstoneSummary> out;
  // Two or more children never leave a group of one, which page_fault would refuse: 129 children
  // split into 65 and 64, not 128 and 1.
  for (const auto group : chunk_balanced(children)) {
    out.push_back(KV_TRY(encode_page(level, std::vector<TombstoneSummary>(group.begin(), group.end()), objects)));
  }
  return out;
}

// Both inputs strictly ascending; on an anchor held by both the new entry
// wins.
std::vector<TombstoneEntry> merge_entries(const std::vector<TombstoneEntry>& held,
                                          std::span<const TombstoneEntry> added) {
  std::vector<TombstoneEntry> out;
  out.reserve(held.size() + added.size());
  size_t i = 0;
  size_t j = 0;
  while (i < held.size() || j < added.size()) {
    // Takes the held entry while it is strictly smaller or nothing is left to add. Held 10, 20, 30
    // with added 20, 25 gives 10, the new 20, 25, 30.
    if (j == added.size() || (i < held.size() && held[i].anchor < added[j].anchor)) {
      out.push_back(held[i++]);
    } else {
      // Steps over the held entry for the same anchor, so the output stays strictly ascending as a
      // leaf requires.
      if (i < held.size() && held[i].anchor == added[j].anchor) ++i;
      out.push_back(added[j++]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> chunk_bounds(size_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  if (n == 0) return out;
  // Rounds up without adding to n first. The early return for zero matters here, since n - 1 would
  // wrap around.
  const size_t groups = (n - 1) / kMaxItems + 1;
  const size_t base = n / groups;
  // For n = 257 there are 3 groups with base 85 and 2 left over, so the sizes are 86, 86 and 85.
  const size_t larger = n % groups;
  out.reserve(groups);
  size_t begin = 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t end = begin + base + (g < larger ? 1 : 0);
    out.emplace_back(begin, end);
    begin = end;
  }
  return out;
}

Result<TombstoneSummary, DatasetError> encode_page(uint8_t level, TombstonePageBody body, ObjectMap& objects) {
  // Runs ahead of validate so that a broken page rule is reported with the text from page_fault.
  if (const auto fault = page_fault(level, body)) return page_error(*fault);
  auto page = TombstonePage::validate(level, std::move(body));
  if (!page) return page_error(page.error());
  auto bytes = page->to_canonical_cbor();
  if (!bytes) return page_error(bytes.error());
  // The address is taken from the encoded bytes before they are moved into the map. Encoding an
  // identical page again lands on the same key.
  const Multihash hash = Multihash::hash_bytes(*bytes);
  // page_fault has ruled out a count overflow.
  const TombstoneSummary summary = *page->summary(hash);
  objects.insert_or_assign(hash, Bytes(std::move(*bytes)));
  return summary;
}

Result<std::vector<TombstoneSummary>, DatasetError> insert_subtree(std::span<const TombstoneEntry> entries,
                                                                   const TombstoneSummary& summary,
                                                                   Connector& connector, ObjectCache* cache,
                                                                   ObjectMap& objects) {
  // The page has been checked against summary, so its level and range are the ones the parent
  // recorded.
  const std::shared_ptr<const TombstonePage> loaded = KV_TRY(read_page_cached(connector, cache, summary));
  const TombstonePage& page = *loaded;
  // The merged leaf may exceed one page. It then comes back as several level 0 summaries, and the
  // level above takes them in place of the old one.
  if (const auto* held = page.body().entries()) return encode_leaves(merge_entries(*held, entries), objects);

  // The page matches the level its parent recorded and each child sits
  // exactly one level below it, so the recursion is at most 256 deep.
  const auto& children = *page.body().children();
  std::vector<TombstoneSummary> replaced;
  replaced.reserve(children.size());
  // Start of the entries not yet handed out. With child maxima 100, 200 and 300, entries 50, 150
  // and 400 go to the first, second and last child. Anchor 120, in a gap between 1..100 and
  // 150..200, goes to the second child, whose min drops to 120 and still lies above 100.
  size_t next = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    // An entry goes to the first child whose max reaches it, else the last.
    size_t end = next;
    // The last child takes everything left; entries above the highest max in the tree would
    // otherwise be lost.
    if (i + 1 == children.size()) {
      end = entries.size();
    } else {
      while (end < entries.size() && entries[end].anchor <= children[i].max) ++end;
    }
    // The old summary is reused as it stands, so the new parent points at the page already stored.
    if (end == next) {
      replaced.push_back(children[i]);
      continue;
    }
    const auto sub = KV_TRY(insert_subtree(entries.subspan(next, end - next), children[i], connector, cache, objects));
    // One child can turn into several. They share its level and stay in anchor order, so splicing
    // them in at its position keeps the list sorted.
    replaced.insert(replaced.end(), sub.begin(), sub.end());
    next = end;
  }
  // If splits pushed the list past one page, this returns several summaries at the same level, and
  // build_tree adds a level on top when that happens at the root.
  return encode_internal(page.level(), replaced, objects);
}

Result<TombstoneSummary, DatasetError> build_tree(std::vector<TombstoneSummary> summaries, ObjectMap& objects) {
  if (summaries.empty()) return std::unexpected(DatasetError::protocol("tombstone tree produced no root"));
  // Each round shrinks the list, so the loop ends: 20000 entries make 157 leaves, then 2 internal
  // pages, then 1 root. A single summary is returned without another page above it.
  while (summaries.size() > 1) {
    // The summaries all belong to one level, so the first speaks for the rest.
    const uint8_t level = summaries.front().level;
    // Without this stop the cast below would wrap level 256 to 0.
    if (level == 255) return std::unexpected(DatasetError::protocol("tombstone tree level overflow"));
    summaries = KV_TRY(encode_internal(static_cast<uint8_t>(level + 1), summaries, objects));
  }
  return summaries.front();
}

Result<PagedUpdate, DatasetError> update_paged(std::vector<TombstoneEntry> entries, Connector& connector,
                                               const Multihash& timeline, const std::optional<Multihash>& head,
                                               uint64_t issued_at) {
  const auto by_anchor = [](const TombstoneEntry& a, const TombstoneEntry& b) { return a.anchor < b.anchor; };
  // Anchors usually come in order; a stable sort of sorted entries would
  // only move them through its buffer.
  if (!std::is_sorted(entries.begin(), entries.end(), by_anchor)) {
    // Stability is needed because the unique step below keeps the first of equal anchors, which
    // must be the first one given.
    std::stable_sort(entries.begin(), entries.end(), by_anchor);
  }
  // From here the anchors are strictly ascending, as merge_entries and insert_subtree require.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TombstoneEntry& a, const TombstoneEntry& b) { return a.anchor == b.anchor; }),
                entries.end());

  std::vector<Multihash> parents;
  std::optional<TombstoneSummary> base_root;
  if (head) {
    const Bytes bytes = KV_TRY(load_object(connector, *head));
    auto kind = tombstone::read_kind(bytes.view());
    if (!kind) return std::unexpected(DatasetError::protocol("decode tombstone head: ", kind.error()));
    switch (tombstone::object_kind(*kind)) {
      case TombstoneObjectKind::List: {
        auto list = TombstoneList::decode(bytes.view());
        if (!list) {
          return std::unexpected(
              DatasetError::protocol(text::cat("decode tombstone list ", head->to_base32(), ": "), list.error()));
        }
        // A list has no page tree to extend. The new tree holds only the new entries, and the old
        // ones stay reachable through this parent link.
        parents = {*head};
        break;
      }
      case TombstoneObjectKind::Index: {
        auto index = TombstoneIndex::decode(bytes.view());
        if (!index) {
          return std::unexpected(
              DatasetError::protocol(text::cat("decode tombstone index ", head->to_base32(), ": "), index.error()));
        }
        // The new root will contain what this index held, so the new index replaces it and
        // inherits its parents instead of linking to it. Repeated updates on one Timeline
        // therefore do not lengthen the chain.
        if (index->timeline() == timeline) {
          parents = index->parents();
          base_root = index->root();
        } else {
          // Another Timeline's anchors must not be mixed into this tree, so its index is linked as
          // a parent and readers of that Timeline still reach it.
          parents = {*head};
        }
        break;
      }
      case TombstoneObjectKind::Page:
      case TombstoneObjectKind::Unknown:
        return std::unexpected(DatasetError::protocol(text::cat("unknown tombstone head kind `", *kind, "`")));
    }
  }

  ObjectMap objects;
  std::vector<TombstoneSummary> top;
  if (base_root) {
    top = KV_TRY(insert_subtree(entries, *base_root, connector, nullptr, objects));
  } else {
    // Only a fresh tree needs an entry. With a base root an empty list goes through and the tree
    // keeps the anchors it had.
    if (entries.empty()) {
      return std::unexpected(DatasetError::config("paged tombstone update requires at least one entry"));
    }
    top = KV_TRY(encode_leaves(entries, objects));
  }
  const TombstoneSummary root = KV_TRY(build_tree(std::move(top), objects));

  auto index = TombstoneIndex::create(timeline, root, std::move(parents), issued_at);
  if (!index) return std::unexpected(DatasetError::protocol("build tombstone index: ", index.error()));
  auto bytes = index->to_canonical_cbor();
  if (!bytes) {
    return std::unexpected(DatasetError::protocol("encode tombstone index: ", bytes.error()));
  }
  // The head address is computed here because the next statement moves the bytes away.
  PagedUpdate out{{}, Multihash::hash_bytes(*bytes)};
  objects.insert_or_assign(out.head, Bytes(std::move(*bytes)));
  out.objects.reserve(objects.size());
  // Map keys are const, so the hash is copied while the encoded bytes are moved. Iterating the map
  // gives the ascending address order.
  for (auto& [hash, object] : objects) out.objects.emplace_back(hash, std::move(object));
  return out;
}

}  // namespace kelvora::tombstone_index

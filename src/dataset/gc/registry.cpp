#include "dataset/gc/registry.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/gc/leaf.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "protocol/object_graph.h"
#include "protocol/registry/index_binding.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/track/rendition_playlist.h"
#include "protocol/vector/graph_index.h"

namespace kelvora::gc {

namespace {

// The GraphIndex at `address`, read and checked, or the detail of the gap.
Result<GraphIndex, std::string> read_graph(const Walk& walk, const Multihash& address, std::string_view mismatch) {
  auto got = walk.read(ObjectKey::graph_index(address).to_path(), address);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) return std::unexpected(e->display());
    return std::unexpected(std::string(mismatch));
  }
  auto graph = GraphIndex::decode(got->view());
  if (!graph) return std::unexpected(graph.error().display());
  return std::move(*graph);
}

// Layout codes of a plain graph the walk supports.
constexpr uint32_t kFirstUnsupportedLayout = 5;

Result<void, std::string> walk_graph(const Walk& walk, const Multihash& address) {
  const GraphIndex graph = KV_TRY(read_graph(walk, address, "content hash mismatch"));
  if (const VamanaParams* plain = graph.params.vamana(); plain != nullptr && plain->version < kFirstUnsupportedLayout) {
    return {};
  }
  if (graph.params.fresh() == nullptr) return std::unexpected(std::string("unsupported Dataset graph profile"));
  // The graph a Fresh graph continues.
  for (const object_graph::Edge& root : object_graph::named(graph)) {
    walk.mark(root.address);
    const GraphIndex base = KV_TRY(read_graph(walk, root.address, "lineage root content hash mismatch"));
    if (auto continues = graph.check_fresh_base(base); !continues) return std::unexpected(continues.error().display());
  }
  return {};
}

// A RenditionPlaylist binding: {v: 1, timeline, modality, playlist}.
struct PlaylistBinding {
  Multihash timeline;
  std::string modality;
  Multihash playlist;
};

Result<PlaylistBinding, std::string> read_playlist_binding(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(std::string("the value is not a map"));
  const CborValue* v = nullptr;
  const CborValue* timeline = nullptr;
  const CborValue* modality = nullptr;
  const CborValue* playlist = nullptr;
  for (const auto& [k, field] : *map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return std::unexpected(std::string("a key is not text"));
    const CborValue** slot = *key == "v"          ? &v
                             : *key == "timeline" ? &timeline
                             : *key == "modality" ? &modality
                             : *key == "playlist" ? &playlist
                                                  : nullptr;
    if (slot == nullptr) return std::unexpected(text::cat("unknown field `", *key, "`"));
    if (*slot != nullptr) return std::unexpected(text::cat("repeated field `", *key, "`"));
    *slot = &field;
  }
  for (const auto& [name, slot] : {std::pair{"v", v}, std::pair{"timeline", timeline},
                                   std::pair{"modality", modality}, std::pair{"playlist", playlist}}) {
    if (slot == nullptr) return std::unexpected(text::cat("missing field ", echo_quoted(name), ""));
  }
  if (!v->is_integer()) return std::unexpected(std::string("field `v` is not an integer"));
  if (v->as_u64() != std::optional<uint64_t>(1)) return std::unexpected(std::string("field `v` is not 1"));
  const std::string* modality_text = modality->as_text();
  if (modality_text == nullptr) return std::unexpected(std::string("field `modality` is not a text string"));
  const auto address = [](std::string_view name, const CborValue& field) -> Result<Multihash, std::string> {
    auto decoded = multihash::decode_cbor(field, false);
    if (!decoded) return std::unexpected(text::cat("field ", echo_quoted(name), ": ", decoded.error().display()));
    if (decoded->empty()) return std::unexpected(text::cat("field ", echo_quoted(name), ": expected a byte string, got null"));
    return decoded->front();
  };
  PlaylistBinding out{KV_TRY(address("timeline", *timeline)), *modality_text, KV_TRY(address("playlist", *playlist))};
  if (auto tag = rendition_playlist::modality_tag(out.modality); !tag) return std::unexpected(tag.error().display());
  return out;
}

GcResult mark_playlist(const Walk& walk, const Manifest& manifest, const std::string& key, const CborValue& value) {
  auto binding = read_playlist_binding(value);
  if (!binding) {
    walk.gap(text::cat("registry `", key, "` is not a valid RenditionPlaylist binding (", binding.error(), ")"));
    return {};
  }
  const std::string address = binding->playlist.to_base32();
  walk.mark(binding->playlist);
  auto tag = ModalityTag::parse(binding->modality);
  if (!tag) return std::unexpected(GcError::from(tag.error()));
  auto got = walk.read(ObjectKey::playlist(binding->timeline, *tag, binding->playlist).to_path(), binding->playlist);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) {
      walk.gap(text::cat("RenditionPlaylist ", address, " is unreadable (", e->display(),
                         "); its VideoItem closure could not be marked"));
    } else {
      walk.gap(text::cat("RenditionPlaylist ", address, " contains bytes hashing to ",
                         got.error().mismatch()->actual.to_base32(), "; its VideoItem closure could not be trusted"));
    }
    return {};
  }
  auto playlist = RenditionPlaylist::decode(got->view());
  if (!playlist) {
    walk.gap(text::cat("RenditionPlaylist ", address, " cannot be decoded (", playlist.error().display(),
                       "); its VideoItem closure could not be marked"));
    return {};
  }
  auto canonical = rendition_playlist::modality_text(playlist->renditions.size());
  if (!canonical || canonical->text() != binding->modality) {
    walk.gap(text::cat("RenditionPlaylist ", address,
                       " is stored under a non-canonical modality; its VideoItem closure could not be trusted"));
    return {};
  }
  WalkedVideoItems walked;
  for (const Rendition& rendition : playlist->renditions) {
    auto rendition_tag = ModalityTag::parse(rendition.modality);
    if (!rendition_tag) return std::unexpected(GcError::from(rendition_tag.error()));
    auto kinds = TrackTypeRegistry::resolve_kinds(manifest.registry, rendition.modality);
    if (!kinds) return std::unexpected(GcError::from(kinds.error()));
    // The rendition's item is read as an entry of a VideoItem Track on the
    // binding's Timeline would be.
    const ResolvedTrackEntry entry{rendition.modality,
                                   std::nullopt,
                                   {playlist->t_start, playlist->t_start + playlist->duration},
                                   rendition.item,
                                   binding->timeline,
                                   kinds->track_kind,
                                   kinds->object_kind};
    KV_TRY(mark_video_item(walk, TrackContext{entry, *rendition_tag}, rendition.item, playlist->duration, walked));
  }
  return {};
}

// The head a tombstones registry value names, or the text of the gap.
Result<Multihash, std::string> read_tombstone_head(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(std::string("registry `kelvora.tombstones` is present but is not a map"));
  const CborValue* head = nullptr;
  for (const auto& [k, v] : *map) {
    if (const std::string* key = k.as_text(); key != nullptr && *key == "head") {
      head = &v;
      break;
    }
  }
  if (head == nullptr) return std::unexpected(std::string("registry `kelvora.tombstones` has no `head` key"));
  const std::vector<uint8_t>* bytes = head->as_bytes();
  if (bytes == nullptr) return std::unexpected(std::string("registry `kelvora.tombstones.head` is not a byte string"));
  if (bytes->size() != Multihash::kLength) {
    return std::unexpected(
        text::cat("registry `kelvora.tombstones.head` is ", bytes->size(), " bytes, expected ", Multihash::kLength));
  }
  auto address = Multihash::from_bytes(ByteView(*bytes));
  if (!address) {
    return std::unexpected(
        text::cat("registry `kelvora.tombstones.head` is not a valid Multihash: ", address.error().display()));
  }
  return *address;
}

bool is_tombstone_head_key(std::string_view key) {
  const size_t dot = key.find('.');
  return dot != std::string_view::npos && key.substr(dot) == ".tombstones";
}

// Tombstone pages read, hashed and decoded at once, and the most taken from
// the queue between two marking passes.
constexpr size_t kTombstonePagesInFlight = 16;
constexpr size_t kTombstonePageWindow = 1024;

// What the walk needs of one tombstone page as read: unreadable (the
// store's error), bytes that do not hash to its address, or the summary its
// parent must record and its children. The page itself is dropped on the
// thread that read it.
struct FetchedTombstonePage {
  std::optional<std::string> unreadable;
  bool mismatch = false;
  std::optional<TombstoneIndexError> undecodable;
  std::optional<TombstoneSummary> own;
  std::vector<TombstoneSummary> children;
};

// Tombstone pages as the collector reads them: only a decoded page names
// children.
struct FetchedTombstoneForm {
  using Page = FetchedTombstonePage;
  using Child = TombstoneSummary;
  static const std::vector<Child>* children(const Page& page) { return &page.children; }
  static const Multihash& address(const Child& child) { return child.hash; }
};

std::shared_ptr<const FetchedTombstonePage> fetch_tombstone_page(const Walk& walk, const Multihash& hash) {
  auto out = std::make_shared<FetchedTombstonePage>();
  auto got = walk.read(ObjectKey::tombstones(hash).to_path(), hash);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) {
      out->unreadable = e->display();
    } else {
      out->mismatch = true;
    }
    return out;
  }
  auto page = fetch::TombstonePageForm::decode(got->view());
  if (!page) {
    out->undecodable = std::move(page.error());
    return out;
  }
  out->own = page->summary(hash);
  if (const auto* children = page->body().children()) {
    for (const object_graph::Edge& child : object_graph::named(*page)) out->children.push_back((*children)[child.entry]);
  }
  return out;
}

// The pages of one tombstone index, from its root summary, breadth first,
// each page once. Pages are read and decoded concurrently a window at a
// time; marking, gaps and checks then follow the queue's order, as a
// page-by-page walk would.
GcResult walk_tombstone_pages(const Walk& walk, const TombstoneSummary& root) {
  using Cursor = fetch::TreeCursor<FetchedTombstoneForm, GcError>;
  Cursor cursor(
      root.hash, root,
      Cursor::Descent{
          .order = fetch::TreeOrder::BreadthFirst,
          .budget = kMaxTombstonePages,
          .over_budget = [] { return GcError::abort("tombstone index exceeds 1000000 pages; aborting before delete"); },
          .revisit = fetch::Revisit::Skip,
          .held = [&](const Multihash& address) { return walk.reachable.contains(address); },
          .window = kTombstonePageWindow,
          .in_flight = kTombstonePagesInFlight},
      [&](const Multihash& address, uint32_t, const std::optional<TombstoneSummary>&)
          -> Result<std::shared_ptr<const FetchedTombstonePage>, GcError> { return fetch_tombstone_page(walk, address); });
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    const TombstoneSummary& summary = *visit->descriptor;
    const FetchedTombstonePage& got = *visit->page;
    walk.mark(summary.hash);
    if (got.unreadable) {
      walk.gap(text::cat("tombstone page ", summary.hash.to_base32(), " is unreadable (", *got.unreadable,
                         "); its descendants could not be marked"));
      continue;
    }
    if (got.mismatch) {
      return std::unexpected(
          GcError::abort(text::cat("tombstone page ", summary.hash.to_base32(), ": content hash mismatch")));
    }
    if (got.undecodable) return std::unexpected(GcError::from(*got.undecodable));
    const std::optional<TombstoneSummary>& own = got.own;
    if (!own || own->min != summary.min || own->max != summary.max || own->count != summary.count ||
        own->level != summary.level) {
      return std::unexpected(
          GcError::abort(text::cat("tombstone page ", summary.hash.to_base32(), " does not match its parent summary")));
    }
  }
  return {};
}

}  // namespace

void mark_graph_index(const Walk& walk, const Multihash& address) {
  walk.mark(address);
  if (auto walked = walk_graph(walk, address); !walked) {
    walk.gap(text::cat("GraphIndex ", address.to_base32(), ": ", walked.error()));
  }
}

GcResult mark_registry_references(const Walk& walk, const Manifest& manifest) {
  for (const auto& [entry_key, value] : manifest.registry) {
    const CborValue::Map* map = value.as_map();
    if (map == nullptr) continue;
    for (const auto& [k, field_value] : *map) {
      const std::string* field_key = k.as_text();
      const std::optional<object_graph::RegistryReference> field =
          field_key != nullptr ? object_graph::registry_reference(*field_key) : std::nullopt;
      if (!field) continue;
      auto addresses = multihash::decode_cbor(field_value, field->list);
      if (!addresses) {
        walk.gap(text::cat("registry `", entry_key, ".", *field_key, "` is a known reference field but could not be parsed (",
                           addresses.error().display(), "); the Objects it names could not be marked"));
        continue;
      }
      if (field->kind == object_graph::Named::GraphIndex) {
        for (const Multihash& graph : *addresses) mark_graph_index(walk, graph);
      }
      for (const Multihash& address : *addresses) walk.mark(address);
    }
  }
  return {};
}

GcResult mark_rendition_playlists(const Walk& walk, const Manifest& manifest) {
  for (const auto& [key, value] : manifest.registry) {
    if (key.starts_with("kelvora.rendition_playlist.")) KV_TRY(mark_playlist(walk, manifest, key, value));
  }
  return {};
}

GcResult mark_index_bindings(const Walk& walk, const Manifest& manifest) {
  const LineageContainer* container = manifest.tracks.as_lineage();
  if (container == nullptr) return {};
  auto bindings = index_binding::read_bindings(manifest.registry);
  if (!bindings) {
    walk.gap(text::cat("a Lineage-v1 index binding could not be read (", bindings.error().display(),
                       "); no index root or PostingPage could be marked from the registry"));
    return {};
  }
  for (const IndexBinding& binding : *bindings) {
    walk.mark(binding.text_index);
    auto tag = ModalityTag::parse(binding.key);
    if (!tag) {
      walk.gap(text::cat("index binding `", binding.key, "` has an unparseable modality (", tag.error().display(),
                         "); its PostingPages could not be enumerated"));
      continue;
    }
    const TrackEntry* active = nullptr;
    for (const TrackEntry& entry : container->active) {
      if (entry.field == binding.field) {
        active = &entry;
        break;
      }
    }
    if (active == nullptr) {
      walk.gap(text::cat("index binding `", binding.key, "` is over field `", binding.field,
                         "`, which has no active binding in this Manifest; its PostingPages could not be enumerated"));
      continue;
    }
    // A SPLADE index is no TextIndex: read as one it would always be a gap.
    auto algorithm = IndexBindingAlgorithm::parse(binding.key, *tag);
    if (algorithm && algorithm->family() == TextIndexFamily::Splade) {
      mark_splade_index(walk, active->timeline, *tag, binding.text_index);
    } else {
      mark_text_index(walk, active->timeline, *tag, binding.text_index);
    }
  }
  return {};
}

GcResult mark_tombstone_chain(const Walk& walk, const Manifest& manifest) {
  const CborValue* value = nullptr;
  for (const auto& [key, v] : manifest.registry) {
    if (is_tombstone_head_key(key)) {
      value = &v;
      break;
    }
  }
  if (value == nullptr) return {};
  auto head = read_tombstone_head(*value);
  if (!head) {
    walk.gap(text::cat(head.error(), "; the tombstone chain could not be walked and its Objects could not be marked"));
    return {};
  }
  std::deque<Multihash> queue{*head};
  uint64_t taken = 0;
  while (!queue.empty()) {
    const Multihash address = queue.front();
    queue.pop_front();
    if (walk.reachable.contains(address)) continue;
    if (taken == kMaxTombstoneObjects) {
      return std::unexpected(GcError::abort(text::cat("[gc] tombstone DAG exceeded ", kMaxTombstoneObjects,
                                                      " nodes from head ", head->to_base32(),
                                                      "; aborting before delete")));
    }
    ++taken;
    auto got = walk.read(ObjectKey::tombstones(address).to_path(), address);
    walk.mark(address);
    if (!got) {
      if (const ConnectorError* e = got.error().connector()) {
        walk.gap(text::cat("tombstone list ", address.to_base32(), " is unreadable (", e->display(),
                           "); the rest of its chain could not be walked"));
        continue;
      }
      return std::unexpected(
          GcError::abort(text::cat("tombstone ", address.to_base32(), ": content hash mismatch")));
    }
    auto kind = tombstone::read_kind(got->view());
    if (!kind) return std::unexpected(GcError::from(kind.error()));
    switch (tombstone::object_kind(*kind)) {
      case TombstoneObjectKind::List: {
        auto list = TombstoneList::decode(got->view());
        if (!list) return std::unexpected(GcError::from(list.error()));
        if (list->timeline) walk.mark(*list->timeline);
        for (const Multihash& parent : list->parents) queue.push_back(parent);
        break;
      }
      case TombstoneObjectKind::Index: {
        auto index = TombstoneIndex::decode(got->view());
        if (!index) return std::unexpected(GcError::from(index.error()));
        walk.mark(index->timeline());
        if (index->root()) KV_TRY(walk_tombstone_pages(walk, *index->root()));
        for (const Multihash& parent : index->parents()) queue.push_back(parent);
        break;
      }
      default:
        return std::unexpected(GcError::abort(
            text::cat("unknown tombstone object kind `", *kind, "` at ", address.to_base32())));
    }
  }
  return {};
}

GcResult mark_registry(const Walk& walk, const Manifest& manifest) {
  KV_TRY(mark_registry_references(walk, manifest));
  KV_TRY(mark_rendition_playlists(walk, manifest));
  KV_TRY(mark_index_bindings(walk, manifest));
  return mark_tombstone_chain(walk, manifest);
}

}  // namespace kelvora::gc

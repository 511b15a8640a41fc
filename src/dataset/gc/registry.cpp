/*
 * Marks the objects a Manifest's registry names, in four passes: known reference fields,
 * RenditionPlaylist bindings, text index bindings and the tombstone DAG. A registry value is first
 * parsed, and a parse failure becomes the detail of a gap, after which the passes go on. Object
 * failures differ by pass: a GraphIndex or playlist with the wrong hash is a gap, while a
 * tombstone object with the wrong hash ends the run. The tombstone pass uses walk.reachable as its
 * visited set, so there the moment of marking decides what is still walked.
 */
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
#include "core/error_fields.h"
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

// Why a GraphIndex and the graphs it continues could not be walked: the
// detail of the gap.
struct GraphWalkErrorSpec {
  // Mismatch is for the graph asked for and RootMismatch for the one its lineage names. These two
  // and UnsupportedProfile carry no data, so Fields has no entry for them.
  KELVORA_ERROR_KINDS(Unreadable, Mismatch, RootMismatch, Undecodable, UnsupportedProfile, FreshBase);
  // The store's refusal.
  KELVORA_ERROR_KIND_TUPLE(Unreadable, (ConnectorError, error));
  // Used for the graph itself and for its lineage root alike, as is Unreadable; the gap's text
  // names the address the walk started from in both cases.
  KELVORA_ERROR_KIND_TUPLE(Undecodable, (GraphIndexError, error));
  // The Fresh graph does not continue the graph its lineage root names.
  KELVORA_ERROR_KIND_TUPLE(FreshBase, (GraphIndexError, error));
  using Fields = std::variant<std::monostate, Unreadable, Undecodable, FreshBase>;
};

class GraphWalkError : public ErrorFamily<GraphWalkError, GraphWalkErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const {
    switch (kind()) {
      case Kind::Unreadable: return get<Unreadable>()->error.display();
      case Kind::Mismatch: return "content hash mismatch";
      case Kind::RootMismatch: return "lineage root content hash mismatch";
      case Kind::Undecodable: return get<Undecodable>()->error.display();
      case Kind::UnsupportedProfile: return "unsupported Dataset graph profile";
      case Kind::FreshBase: return get<FreshBase>()->error.display();
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enum switches can point out a kind added without its text.
    return {};
  }
};

// Why a registry value is not a RenditionPlaylist binding.
struct PlaylistBindingErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, KeyNotText, UnknownField, RepeatedField, MissingField, VNotInteger, VNotOne,
                      ModalityNotText, Address, NullAddress, Modality);
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(RepeatedField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, name));
  // An address field that is not one Multihash.
  KELVORA_ERROR_KIND_STRUCT(Address, (std::string, name), (AddressValueError, error));
  KELVORA_ERROR_KIND_TUPLE(NullAddress, (std::string, name));
  // The modality is not a RenditionPlaylist's.
  KELVORA_ERROR_KIND_TUPLE(Modality, (RenditionPlaylistError, error));
  using Fields =
      std::variant<std::monostate, UnknownField, RepeatedField, MissingField, Address, NullAddress, Modality>;
};

class PlaylistBindingError : public ErrorFamily<PlaylistBindingError, PlaylistBindingErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // mark_playlist puts this text in brackets after the registry key, so each case is a short
  // clause without a closing stop.
  std::string display() const {
    switch (kind()) {
      case Kind::NotAMap: return "the value is not a map";
      case Kind::KeyNotText: return "a key is not text";
      case Kind::UnknownField: return text::cat("unknown field `", get<UnknownField>()->key, "`");
      case Kind::RepeatedField: return text::cat("repeated field `", get<RepeatedField>()->key, "`");
      case Kind::MissingField: return text::cat("missing field ", echo_quoted(get<MissingField>()->name));
      case Kind::VNotInteger: return "field `v` is not an integer";
      case Kind::VNotOne: return "field `v` is not 1";
      case Kind::ModalityNotText: return "field `modality` is not a text string";
      case Kind::Address: {
        const auto* e = get<Address>();
        return text::cat("field ", echo_quoted(e->name), ": ", e->error.display());
      }
      case Kind::NullAddress:
        return text::cat("field ", echo_quoted(get<NullAddress>()->name), ": expected a byte string, got null");
      case Kind::Modality: return get<Modality>()->error.display();
    }
    return {};
  }
};

// Why a tombstones registry value names no head.
struct TombstoneRegistryErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, NoHead, NotBytes, Length, Invalid);
  KELVORA_ERROR_KIND_TUPLE(Length, (uint64_t, len));
  KELVORA_ERROR_KIND_TUPLE(Invalid, (MultihashError, error));
  using Fields = std::variant<std::monostate, Length, Invalid>;
};

class TombstoneRegistryError : public ErrorFamily<TombstoneRegistryError, TombstoneRegistryErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // This text opens the gap's message, and mark_tombstone_chain appends the consequence after a
  // semicolon.
  std::string display() const {
    switch (kind()) {
      case Kind::NotAMap: return "registry `kelvora.tombstones` is present but is not a map";
      case Kind::NoHead: return "registry `kelvora.tombstones` has no `head` key";
      case Kind::NotBytes: return "registry `kelvora.tombstones.head` is not a byte string";
      case Kind::Length:
        return text::cat("registry `kelvora.tombstones.head` is ", get<Length>()->len, " bytes, expected ",
                         Multihash::kLength);
      case Kind::Invalid:
        return text::cat("registry `kelvora.tombstones.head` is not a valid Multihash: ",
                         get<Invalid>()->error.display());
    }
    return {};
  }
};

namespace {

// The GraphIndex at `address`, read and checked; `mismatch` is the kind of
// bytes that do not hash to it.
Result<GraphIndex, GraphWalkError> read_graph(const Walk& walk, const Multihash& address,
                                              GraphWalkError::Kind mismatch) {
  // A failed read is either the store's refusal or bytes with another hash. When connector() gives
  // null it is the second, and the caller's `mismatch` tells which graph of the pair was wrong.
  auto got = walk.read(ObjectKey::graph_index(address).to_path(), address);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) {
      return std::unexpected(GraphWalkError(GraphWalkError::Unreadable{*e}));
    }
    return std::unexpected(GraphWalkError(mismatch));
  }
  auto graph = GraphIndex::decode(got->view());
  if (!graph) return std::unexpected(GraphWalkError(GraphWalkError::Undecodable{std::move(graph.error())}));
  return std::move(*graph);
}

// Layout codes of a plain graph the walk supports.
constexpr uint32_t kFirstUnsupportedLayout = 5;

// Two profiles pass: a plain graph below layout 5, which needs no further walk, and a Fresh graph,
// whose root is checked too. Layout 4 returns at once; layout 5 goes on to the Fresh test and is
// an UnsupportedProfile unless it has Fresh parameters.
Result<void, GraphWalkError> walk_graph(const Walk& walk, const Multihash& address) {
  const GraphIndex graph = KV_TRY(read_graph(walk, address, GraphWalkError::Kind::Mismatch));
  if (const VamanaParams* plain = graph.params.vamana(); plain != nullptr && plain->version < kFirstUnsupportedLayout) {
    return {};
  }
  if (graph.params.fresh() == nullptr) return std::unexpected(GraphWalkError(GraphWalkError::Kind::UnsupportedProfile));
  // The graph a Fresh graph continues.
  for (const object_graph::Edge& root : object_graph::named(graph)) {
    // Marked before the read, so the root stays reachable even if reading or checking it fails and
    // the whole graph becomes a gap.
    walk.mark(root.address);
    const GraphIndex base = KV_TRY(read_graph(walk, root.address, GraphWalkError::Kind::RootMismatch));
    if (auto continues = graph.check_fresh_base(base); !continues) {
      return std::unexpected(GraphWalkError(GraphWalkError::FreshBase{std::move(continues.error())}));
    }
  }
  return {};
}

// A RenditionPlaylist binding: {v: 1, timeline, modality, playlist}.
struct PlaylistBinding {
  Multihash timeline;
  std::string modality;
  Multihash playlist;
};

// Strict by design of its checks: the map must hold exactly the four known keys, once each and in
// any order. Keys are sorted into slots first and the values checked afterwards, so an unknown or
// repeated key is reported ahead of a bad value.
Result<PlaylistBinding, PlaylistBindingError> read_playlist_binding(const CborValue& value) {
  using E = PlaylistBindingError;
  // Takes either a bare Kind or one of the structs with fields, and wraps both as the unexpected
  // result.
  const auto refuse = []<class K>(K kind) { return std::unexpected(E(std::move(kind))); };
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return refuse(E::Kind::NotAMap);
  const CborValue* v = nullptr;
  const CborValue* timeline = nullptr;
  const CborValue* modality = nullptr;
  const CborValue* playlist = nullptr;
  for (const auto& [k, field] : *map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return refuse(E::Kind::KeyNotText);
    // `slot` points at the local pointer this key fills, which lets one test catch repeats: on a
    // second `modality` that local is no longer null, and the result is RepeatedField.
    const CborValue** slot = *key == "v"          ? &v
                             : *key == "timeline" ? &timeline
                             : *key == "modality" ? &modality
                             : *key == "playlist" ? &playlist
                                                  : nullptr;
    if (slot == nullptr) return refuse(E::UnknownField{*key});
    if (*slot != nullptr) return refuse(E::RepeatedField{*key});
    *slot = &field;
  }
  // Missing names are reported in this order, so a map with only `v` and `playlist` reports
  // `timeline`. Past this loop the four pointers are not null and can be dereferenced.
  for (const auto& [name, slot] : {std::pair{"v", v}, std::pair{"timeline", timeline},
                                   std::pair{"modality", modality}, std::pair{"playlist", playlist}}) {
    if (slot == nullptr) return refuse(E::MissingField{name});
  }
  // The type is asked before the value, so the text "1" gives VNotInteger and the integer 2 gives
  // VNotOne.
  if (!v->is_integer()) return refuse(E::Kind::VNotInteger);
  if (v->as_u64() != std::optional<uint64_t>(1)) return refuse(E::Kind::VNotOne);
  const std::string* modality_text = modality->as_text();
  if (modality_text == nullptr) return refuse(E::Kind::ModalityNotText);
  const auto address = [&refuse](const char* name, const CborValue& field) -> Result<Multihash, E> {
    // The `false` asks for one address rather than a list. Null decodes without error to no
    // addresses, so emptiness has to be refused before front() is called.
    auto decoded = multihash::decode_cbor(field, false);
    if (!decoded) return refuse(E::Address{name, std::move(decoded.error())});
    if (decoded->empty()) return refuse(E::NullAddress{name});
    return decoded->front();
  };
  // Braced initialisers are evaluated left to right, so a bad `timeline` is reported before a bad
  // `playlist`.
  PlaylistBinding out{KV_TRY(address("timeline", *timeline)), *modality_text, KV_TRY(address("playlist", *playlist))};
  // Only the verdict is used here; the tag is dropped, and mark_playlist parses one of its own to
  // build the path.
  if (auto tag = rendition_playlist::modality_tag(out.modality); !tag) {
    return refuse(E::Modality{std::move(tag.error())});
  }
  return out;
}

// An invalid binding, or a playlist that cannot be read, decoded or matched to its modality, costs
// one gap and returns success, so the next registry key is still walked. A modality tag that does
// not parse and errors from a rendition are returned and end the run.
GcResult mark_playlist(const Walk& walk, const Manifest& manifest, const std::string& key, const CborValue& value) {
  auto binding = read_playlist_binding(value);
  if (!binding) {
    walk.gap(
        text::cat("registry `", key, "` is not a valid RenditionPlaylist binding (", binding.error().display(), ")"));
    return {};
  }
  const std::string address = binding->playlist.to_base32();
  // Comes before the read, so the playlist object is kept in each of the gap cases below.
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
  // The expected modality is derived from the number of renditions and must equal the bound text.
  // A playlist of three renditions bound under the text for two is a gap, and so is a count for
  // which no modality text exists; its items are not walked then.
  auto canonical = rendition_playlist::modality_text(playlist->renditions.size());
  if (!canonical || canonical->text() != binding->modality) {
    walk.gap(text::cat("RenditionPlaylist ", address,
                       " is stored under a non-canonical modality; its VideoItem closure could not be trusted"));
    return {};
  }
  // Lives for one playlist: renditions that name the same item share its record here, and the next
  // playlist starts with an empty one.
  WalkedVideoItems walked;
  for (const Rendition& rendition : playlist->renditions) {
    auto rendition_tag = ModalityTag::parse(rendition.modality);
    if (!rendition_tag) return std::unexpected(GcError::from(rendition_tag.error()));
    auto kinds = TrackTypeRegistry::resolve_kinds(manifest.registry, rendition.modality);
    if (!kinds) return std::unexpected(GcError::from(kinds.error()));
    // The rendition's item is read as an entry of a VideoItem Track on the
    // binding's Timeline would be.
    const ResolvedTrackEntry entry{rendition.modality,
                                   *rendition_tag,
                                   std::nullopt,
                                   {playlist->t_start, playlist->t_start + playlist->duration},
                                   rendition.item,
                                   binding->timeline,
                                   kinds->track_kind,
                                   kinds->object_kind};
    // Each item is walked with the playlist's own duration as the one it was referenced with. With
    // t_start 100 and duration 40, the entry covers 100 to 140 and the duration passed is 40.
    KV_TRY(mark_video_item(walk, TrackContext{entry, *rendition_tag}, rendition.item, playlist->duration, walked));
  }
  return {};
}

// The head a tombstones registry value names, or the detail of the gap.
Result<Multihash, TombstoneRegistryError> read_tombstone_head(const CborValue& value) {
  using E = TombstoneRegistryError;
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(E(E::Kind::NotAMap));
  const CborValue* head = nullptr;
  for (const auto& [k, v] : *map) {
    // Looser than the playlist binding: other keys, even ones that are not text, are passed over,
    // and the search stops at the first `head`.
    if (const std::string* key = k.as_text(); key != nullptr && *key == "head") {
      head = &v;
      break;
    }
  }
  if (head == nullptr) return std::unexpected(E(E::Kind::NoHead));
  const std::vector<uint8_t>* bytes = head->as_bytes();
  if (bytes == nullptr) return std::unexpected(E(E::Kind::NotBytes));
  // Tested ahead of from_bytes so that a wrong size is reported with its count; an empty byte
  // string gives "is 0 bytes". Invalid is then left for values of the right size.
  if (bytes->size() != Multihash::kLength) return std::unexpected(E(E::Length{bytes->size()}));
  auto address = Multihash::from_bytes(ByteView(*bytes));
  if (!address) return std::unexpected(E(E::Invalid{std::move(address.error())}));
  return *address;
}

// Everything from the first dot on must be exactly ".tombstones". So "kelvora.tombstones" matches,
// while "a.b.tombstones", "kelvora.tombstones.head" and a key without a dot do not.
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
  // At most one of `unreadable`, `mismatch` and `undecodable` is set, and `own` and `children` are
  // then empty.
  std::optional<std::string> unreadable;
  bool mismatch = false;
  std::optional<TombstoneIndexError> undecodable;
  // Still optional for a decoded page; the walk treats a missing summary as one that does not
  // match the parent's.
  std::optional<TombstoneSummary> own;
  std::vector<TombstoneSummary> children;
};

// Tombstone pages as the collector reads them: only a decoded page names
// children.
struct FetchedTombstoneForm {
  using Page = FetchedTombstonePage;
  using Child = TombstoneSummary;
  // Not null even for a page that failed: its list is empty, so the cursor finds nothing below it
  // and the walk can go on past an unreadable page.
  static const std::vector<Child>* children(const Page& page) { return &page.children; }
  static const Multihash& address(const Child& child) { return child.hash; }
};

// Runs for several pages at once, so it neither marks nor records gaps. It puts the outcome into
// its result, and the loop in walk_tombstone_pages acts on it in queue order.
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
    // The edge's `entry` is the child's position in the page's own list. The summaries are copied
    // because the decoded page goes away when this function returns.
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
  // The fetch callback always succeeds, since a failed read is described inside the page it
  // returns; the loop below can then choose between a gap and an abort. `held` answers from
  // walk.reachable, so pages marked by an index walked earlier count as held.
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
    // Ahead of the checks, so an unreadable page is itself kept although its descendants become a
    // gap.
    walk.mark(summary.hash);
    if (got.unreadable) {
      walk.gap(text::cat("tombstone page ", summary.hash.to_base32(), " is unreadable (", *got.unreadable,
                         "); its descendants could not be marked"));
      continue;
    }
    // Unlike a refusal by the store, wrong bytes are not stepped over: the run ends before
    // anything below this page is considered.
    if (got.mismatch) {
      return std::unexpected(
          GcError::abort(text::cat("tombstone page ", summary.hash.to_base32(), ": content hash mismatch")));
    }
    if (got.undecodable) return std::unexpected(GcError::from(*got.undecodable));
    const std::optional<TombstoneSummary>& own = got.own;
    // The page's own figures must agree with what its parent recorded, or the index's root summary
    // for the first page. A parent that says 10 entries over a page that counts 9 ends the run.
    if (!own || own->min != summary.min || own->max != summary.max || own->count != summary.count ||
        own->level != summary.level) {
      return std::unexpected(
          GcError::abort(text::cat("tombstone page ", summary.hash.to_base32(), " does not match its parent summary")));
    }
  }
  return {};
}

}  // namespace

// Returns nothing because no graph failure ends the run: walk_graph's error becomes a gap, and the
// address is marked before the walk is tried.
void mark_graph_index(const Walk& walk, const Multihash& address) {
  walk.mark(address);
  if (auto walked = walk_graph(walk, address); !walked) {
    walk.gap(text::cat("GraphIndex ", address.to_base32(), ": ", walked.error().display()));
  }
}

// Values that are not maps, keys that are not text and unknown field names are passed over without
// a gap. A gap is left only by a known field whose value does not parse, and no error is returned.
GcResult mark_registry_references(const Walk& walk, const Manifest& manifest) {
  for (const auto& [entry_key, value] : manifest.registry) {
    const CborValue::Map* map = value.as_map();
    if (map == nullptr) continue;
    for (const auto& [k, field_value] : *map) {
      const std::string* field_key = k.as_text();
      const std::optional<object_graph::RegistryReference> field =
          field_key != nullptr ? object_graph::registry_reference(*field_key) : std::nullopt;
      if (!field) continue;
      // The field's definition says whether one address or a list is expected. A null in a
      // single-address field decodes to no addresses, so it marks nothing and is no gap.
      auto addresses = multihash::decode_cbor(field_value, field->list);
      if (!addresses) {
        walk.gap(text::cat("registry `", entry_key, ".", *field_key, "` is a known reference field but could not be parsed (",
                           addresses.error().display(), "); the Objects it names could not be marked"));
        continue;
      }
      // Graphs get their extra walk first, as they can name a base graph; the loop after this
      // marks the addresses whatever their kind.
      if (field->kind == object_graph::Named::GraphIndex) {
        for (const Multihash& graph : *addresses) mark_graph_index(walk, graph);
      }
      for (const Multihash& address : *addresses) walk.mark(address);
    }
  }
  return {};
}

// The prefix alone selects a key. What follows it serves only in gap messages, and the bound
// objects come from the value.
GcResult mark_rendition_playlists(const Walk& walk, const Manifest& manifest) {
  for (const auto& [key, value] : manifest.registry) {
    if (key.starts_with("kelvora.rendition_playlist.")) KV_TRY(mark_playlist(walk, manifest, key, value));
  }
  return {};
}

// Only a Lineage container has the active entries this pass needs, so any other form returns at
// once. Bindings are read all or nothing: one failure gives a single gap and no index is marked
// from here.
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
    // mark_text_index leaves the index object to its caller, so it is marked here, before the
    // parse and the lookup that can skip the rest of this binding.
    walk.mark(binding.text_index);
    auto tag = ModalityTag::parse(binding.key);
    if (!tag) {
      walk.gap(text::cat("index binding `", binding.key, "` has an unparseable modality (", tag.error().display(),
                         "); its PostingPages could not be enumerated"));
      continue;
    }
    // The binding gives a field but no Timeline. The first active entry with that field supplies
    // it, and without one the index's pages cannot be looked for.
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
    // A key whose algorithm does not parse takes the text branch as well, where bytes that do not
    // decode as a text index become a gap.
    if (algorithm && algorithm->family() == TextIndexFamily::Splade) {
      mark_splade_index(walk, active->timeline, *tag, binding.text_index);
    } else {
      mark_text_index(walk, active->timeline, *tag, binding.text_index);
    }
  }
  return {};
}

// Follows the tombstone objects breadth first from the head through their parents; lists and
// indexes may be mixed in one DAG. Only the first registry key that matches is used, and without
// one there is nothing to walk.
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
    walk.gap(text::cat(head.error().display(),
                       "; the tombstone chain could not be walked and its Objects could not be marked"));
    return {};
  }
  std::deque<Multihash> queue{*head};
  uint64_t taken = 0;
  while (!queue.empty()) {
    const Multihash address = queue.front();
    queue.pop_front();
    // Parents are queued without a check, so one shared by two lists is queued twice and dropped
    // here the second time. An object already marked is skipped together with its parents, so
    // marking a tombstone address without queueing its parents would cut the chain short.
    if (walk.reachable.contains(address)) continue;
    // Tested before the count goes up: exactly kMaxTombstoneObjects objects are read and the next
    // new one ends the run. Skipped repeats do not count, nor do index pages, which have a budget
    // of their own.
    if (taken == kMaxTombstoneObjects) {
      return std::unexpected(GcError::abort(text::cat("[gc] tombstone DAG exceeded ", kMaxTombstoneObjects,
                                                      " nodes from head ", head->to_base32(),
                                                      "; aborting before delete")));
    }
    ++taken;
    auto got = walk.read(ObjectKey::tombstones(address).to_path(), address);
    // Has to follow the reachable test above, or each object would be skipped as already seen. It
    // precedes the outcome of the read, so an unreadable object is still kept.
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
    // The kind is read on its own first, since it decides which decoder the same bytes are given
    // to.
    auto kind = tombstone::read_kind(got->view());
    if (!kind) return std::unexpected(GcError::from(kind.error()));
    switch (tombstone::object_kind(*kind)) {
      case TombstoneObjectKind::List: {
        auto list = TombstoneList::decode(got->view());
        if (!list) return std::unexpected(GcError::from(list.error()));
        // A list may have no Timeline, and then there is none to mark; an index has one in each
        // case.
        if (list->timeline) walk.mark(*list->timeline);
        for (const Multihash& parent : list->parents) queue.push_back(parent);
        break;
      }
      case TombstoneObjectKind::Index: {
        auto index = TombstoneIndex::decode(got->view());
        if (!index) return std::unexpected(GcError::from(index.error()));
        walk.mark(index->timeline());
        // An index without a root has no pages, but its parents are still queued.
        if (index->root()) KV_TRY(walk_tombstone_pages(walk, *index->root()));
        for (const Multihash& parent : index->parents()) queue.push_back(parent);
        break;
      }
      // An object of unknown kind may name others that cannot be found from here, so the run ends
      // instead of going on with a gap.
      default:
        return std::unexpected(GcError::abort(
            text::cat("unknown tombstone object kind `", *kind, "` at ", address.to_base32())));
    }
  }
  return {};
}

// A gap in one pass does not hold up the next, but an error does: the remaining passes are then
// not run.
GcResult mark_registry(const Walk& walk, const Manifest& manifest) {
  KV_TRY(mark_registry_references(walk, manifest));
  KV_TRY(mark_rendition_playlists(walk, manifest));
  KV_TRY(mark_index_bindings(walk, manifest));
  return mark_tombstone_chain(walk, manifest);
}

}  // namespace kelvora::gc

/*
 * Writes a Manifest as canonical CBOR, checks its address and walks its Track entries. There are
 * two writing routes: to_value builds a value tree, which to_canonical_bytes orders and sizes,
 * while encode writes bytes straight from a sorted item list once check_open_values has passed.
 * Both take only the Lineage form and answer the other two with the read_only error.
 * verify_address hashes what encode returns. visible_entries and retained_entries pick a mode for
 * TrackEntryIter, which numbers the entries by position and shares ownership of the Manifest.
 */
#include "protocol/lineage/manifest.h"

#include <functional>

#include <algorithm>
#include <iterator>
#include <set>

#include "core/panic.h"
#include "core/utf8.h"
#include "protocol/cbor_util.h"
#include "protocol/lineage/manifest_bytes.h"

namespace kelvora {

void ManifestTracks::fmt_debug(Formatter& f) const {
  if (auto* l = as_legacy()) {
    f.debug_tuple("Legacy").field(*l).finish();
  } else if (auto* p = as_paged()) {
    f.debug_tuple("Paged").field(*p).finish();
  } else {
    f.debug_tuple("Lineage").field(*as_lineage()).finish();
  }
}

// ---------------------------------------------------------------------------
// Manifest writer

namespace {

// The keys to_value gives to the Manifest's own fields. Extensions are written in the same map, so
// one with such a name would put that key there twice; open_fields refuses it.
constexpr std::string_view kManifestKeys[] = {"parents", "ts",     "timelines",   "registry",
                                              "tracks",  "writer", "space_config"};

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }
CborValue hash(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

bool is_manifest_key(std::string_view key) {
  return std::find(std::begin(kManifestKeys), std::end(kManifestKeys), key) != std::end(kManifestKeys);
}

// Call this only when as_lineage() is null: any kind but Legacy is worded as Paged.
LineageEncodeError read_only(const ManifestTracks& tracks) {
  return LineageEncodeError::cbor(std::string(tracks.kind() == ManifestTracks::Kind::Legacy ? "a Legacy" : "a Paged") +
                                  " Manifest is read only and cannot be encoded");
}

}  // namespace

Result<CborValue, LineageEncodeError> Manifest::to_value() const {
  const LineageContainer* container = tracks.as_lineage();
  if (container == nullptr) return std::unexpected(read_only(tracks));
  CborValue::Map map;
  // Seven covers the six fixed keys and the optional space_config.
  map.reserve(7 + extensions.size());
  auto hashes = [](const std::vector<Multihash>& list) {
    CborValue::Array out;
    out.reserve(list.size());
    for (const Multihash& h : list) out.push_back(hash(h));
    return CborValue::array(std::move(out));
  };
  // The pairs go in by a fixed sequence, not in canonical key order; to_canonical_bytes gets the
  // ordered map from canonical_len.
  map.emplace_back(text("parents"), hashes(parents));
  map.emplace_back(text("timelines"), hashes(timelines));
  map.emplace_back(text("tracks"), container->to_value());
  map.emplace_back(text("ts"), CborValue::integer(ts));
  map.emplace_back(text("writer"), text(writer));
  CborValue::Map reg;
  reg.reserve(registry.size());
  for (const auto& [k, v] : registry) reg.emplace_back(text(k), v);
  map.emplace_back(text("registry"), CborValue::map(std::move(reg)));
  // An unset space_config leaves its key out; no null is written for it.
  if (space_config) map.emplace_back(text("space_config"), *space_config);
  for (const auto& [k, v] : extensions) map.emplace_back(text(k), v);
  return CborValue::map(std::move(map));
}

namespace {

using cbor::append_head;
using cbor::append_text;

// CBOR major types for append_head. An unsigned integer is carried entirely by its head; a map's
// head carries the number of pairs.
constexpr uint8_t kUint = 0;
constexpr uint8_t kMap = 5;

using manifest_bytes::append_hashes;
using manifest_bytes::append_value;
using manifest_bytes::key_less;

}  // namespace

Result<std::pair<CborValue, uint64_t>, std::string> Manifest::to_canonical_bytes(const Manifest& manifest) {
  auto value = manifest.to_value();
  // The publisher wraps the text in its own "canonical CBOR encoding failed".
  if (!value) return std::unexpected(value.error().detail());
  // The value and the length both come from this result, so the caller's buffer size matches the
  // tree it writes.
  auto sized = cbor::canonical_len(*value);
  if (!sized) return std::unexpected(sized.error().display());
  return std::pair<CborValue, uint64_t>(std::move(sized->value), sized->len);
}

Result<void, LineageEncodeError> Manifest::check_open_values() const {
  // The open values are refused in the order to_value holds them.
  auto check = [](const CborValue& v, size_t enclosing,
                  const std::function<std::string()>& where) -> Result<void, LineageEncodeError> {
    // `enclosing` counts the maps around the value: 2 for a registry value (the Manifest and the
    // registry), 1 for space_config and extensions. Nesting is thus judged where the value will
    // sit.
    auto ok = cbor::check_value_tree(v, enclosing);
    if (ok) return {};
    // Only this kind of error is prefixed with the value's name. `where` is a callable so that the
    // name is built only on failure.
    const bool too_deep = ok.error().kind() == CanonicalCborError::Kind::EncodeError;
    return std::unexpected(
        LineageEncodeError::cbor(too_deep ? where() + ": " + ok.error().display() : ok.error().display()));
  };
  for (const auto& [k, v] : registry) KV_TRY(check(v, 2, [&k] { return "registry value `" + k + "`"; }));
  if (space_config) KV_TRY(check(*space_config, 1, [] { return std::string("space_config"); }));
  for (const auto& [k, v] : extensions) KV_TRY(check(v, 1, [&k] { return "extension `" + k + "`"; }));
  return {};
}

Result<std::vector<uint8_t>, LineageEncodeError> Manifest::encode() const {
  const LineageContainer* container = tracks.as_lineage();
  if (container == nullptr) return std::unexpected(read_only(tracks));
  // This runs before anything is written, so an unacceptable open value is reported by name here
  // and not halfway through the output.
  KV_TRY(check_open_values());

  enum class Slot { Parents, Timelines, Tracks, Ts, Writer, Registry, SpaceConfig, Extension };
  // Keys and value pointers borrow from this Manifest and from literals. `value` is set only for
  // space_config and extensions; the other slots read their members directly.
  struct Item {
    std::string_view key;
    Slot slot;
    const CborValue* value;
  };
  std::vector<Item> items = {{"parents", Slot::Parents, nullptr}, {"timelines", Slot::Timelines, nullptr},
                             {"tracks", Slot::Tracks, nullptr},   {"ts", Slot::Ts, nullptr},
                             {"writer", Slot::Writer, nullptr},   {"registry", Slot::Registry, nullptr}};
  if (space_config) items.push_back({"space_config", Slot::SpaceConfig, &*space_config});
  for (const auto& [k, v] : extensions) items.push_back({k, Slot::Extension, &v});
  // Sorting here places extensions among the fixed keys: an extension "note" lands after "ts" and
  // before "tracks". Equal keys keep their list order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return key_less(a.key, b.key); });

  std::vector<uint8_t> out;
  // An estimate, not a limit: 3 active and 2 retained entries reserve 256 + 224 * 5 = 1376 bytes,
  // and a longer Manifest makes the vector grow.
  out.reserve(256 + 224 * (container->active.size() + container->lineage.size()));
  // The head promises this many pairs, so each item below must write exactly one key and one
  // value.
  append_head(out, kMap, items.size());
  for (const Item& item : items) {
    append_text(out, item.key);
    switch (item.slot) {
      case Slot::Parents:
      case Slot::Timelines: append_hashes(out, item.slot == Slot::Parents ? parents : timelines); break;
      case Slot::Tracks: lineage::append_container(out, *container); break;
      case Slot::Ts: append_head(out, kUint, ts); break;
      case Slot::Writer: append_text(out, writer); break;
      case Slot::Registry: KV_TRY(manifest_bytes::append_registry(out, registry)); break;
      case Slot::SpaceConfig:
      case Slot::Extension: KV_TRY(append_value(out, *item.value)); break;
    }
  }
  return out;
}

Result<VerifiedParent, LineageError> Manifest::verify_address(std::shared_ptr<const Manifest> manifest,
                                                              const Multihash& expected) {
  // A null pointer is a caller's error and panics; a Legacy or Paged Manifest comes back as an
  // ordinary encode error.
  if (!manifest) panic("verify_address: no Manifest");
  auto bytes = manifest->encode();
  if (!bytes) return std::unexpected(LineageError::encode(std::move(bytes).error()));
  Multihash actual = Multihash::hash_bytes(*bytes);
  if (actual != expected) {
    return std::unexpected(LineageError::parent_hash_mismatch(expected.to_base32(), actual.to_base32()));
  }
  return VerifiedParent{std::move(manifest), expected};
}

Result<ManifestFields, LineageError> Manifest::open_fields(ManifestFields fields) {
  // The views point into `fields`, which must not change while the loop runs.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : fields) {
    // Tested before repeats, so "ts" given twice is reported as a known key.
    if (is_manifest_key(key)) return std::unexpected(LineageError::known_key_as_extension(key));
    if (!seen.insert(key).second) return std::unexpected(LineageError::duplicate_key(key, "manifest open fields"));
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Track-entry iteration

std::string_view binding_origin_word(BindingOrigin origin) {
  switch (origin) {
    case BindingOrigin::Legacy: return "Legacy";
    case BindingOrigin::Active: return "active";
    case BindingOrigin::Lineage: return "retained (lineage-only)";
  }
  // Reached only by a value outside the enumerators; the word is then empty.
  return {};
}

namespace lineage {

// Kind "discrete", role "text-of:body" and modality "text.utf8.bm25" give "body". The result is a
// slice of `role` and lives no longer than the text behind it.
std::optional<std::string_view> is_derived_text_modality(std::string_view kind, std::string_view modality,
                                                         std::string_view role) {
  if (kind != "discrete") return std::nullopt;
  constexpr std::string_view kTextOf = "text-of:";
  constexpr std::string_view kSpladeOf = "splade-of:";
  if (role.starts_with(kTextOf)) {
    std::string_view source = utf8::trim(role.substr(kTextOf.size()));
    // An empty source falls through to the end and gives none, since a role with this prefix
    // cannot also start with "splade-of:".
    if (!source.empty()) {
      if (modality == "text.utf8.bm25" || modality == "text.utf8.bm25_plus") return source;
      return std::nullopt;
    }
  }
  if (role.starts_with(kSpladeOf)) {
    std::string_view source = utf8::trim(role.substr(kSpladeOf.size()));
    if (!source.empty() && modality == "text.utf8.splade") return source;
  }
  return std::nullopt;
}

}  // namespace lineage

// Leaves pos_ on the first entry to deliver or on end_. next and advance_by restore this after
// each step, so next can read at pos_ without testing it. For a Paged form end_ stays 0 and
// nothing is delivered.
TrackEntryIter::TrackEntryIter(std::shared_ptr<const Manifest> owner, Mode mode, bool with_lineage)
    : owner_(std::move(owner)), mode_(mode) {
  if (const auto* legacy = owner_->tracks.as_legacy()) {
    end_ = legacy->size();
  } else if (const auto* c = owner_->tracks.as_lineage()) {
    // Positions run through the active list, then the lineage list: with 3 active and 2 lineage
    // entries end_ is 5, or 3 without the lineage list.
    end_ = c->active.size() + (with_lineage ? c->lineage.size() : 0);
  }
  while (pos_ < end_ && skipped(pos_)) ++pos_;
}

bool TrackEntryIter::skipped(size_t pos) const {
  // Past this test the form must be Legacy, because the list is dereferenced unchecked;
  // visible_entries pairs the mode with that form.
  if (mode_ != Mode::LegacyVisible) return false;
  const LegacyTrackEntry& e = (*owner_->tracks.as_legacy())[pos];
  return lineage::is_derived_text_modality(e.kind, e.modality, e.role).has_value();
}

// Needs pos < end_. The item's texts and addresses point into the Manifest, and the copy of owner_
// keeps them valid after the iterator is gone.
TrackEntryIter::Item TrackEntryIter::view_at(size_t pos) const {
  if (const auto* legacy = owner_->tracks.as_legacy()) {
    const LegacyTrackEntry& e = (*legacy)[pos];
    std::optional<std::string_view> field;
    if (e.field) field = *e.field;
    return Item{TrackEntryView{owner_, &e.address, e.modality, &e.timeline, e.kind, e.role, field, e.coverage},
                BindingOrigin::Legacy};
  }
  const LineageContainer& c = *owner_->tracks.as_lineage();
  bool active = pos < c.active.size();
  // With 3 active entries, position 4 reads lineage[1].
  const TrackEntry& e = active ? c.active[pos] : c.lineage[pos - c.active.size()];
  return Item{TrackEntryView{owner_, &e.address, e.modality, &e.timeline, e.kind, e.role, std::string_view(e.field),
                             e.coverage},
              active ? BindingOrigin::Active : BindingOrigin::Lineage};
}

std::optional<TrackEntryIter::Item> TrackEntryIter::next() {
  if (pos_ >= end_) return std::nullopt;
  Item item = view_at(pos_);
  ++pos_;
  while (pos_ < end_ && skipped(pos_)) ++pos_;
  return item;
}

TrackEntryIter::SizeHint TrackEntryIter::size_hint() const {
  size_t left = end_ - pos_;
  // Any later place may prove hidden, so only the upper bound counts them.
  if (mode_ == Mode::LegacyVisible) return {0, left};
  return {left, left};
}

size_t TrackEntryIter::advance_by(size_t n) {
  if (mode_ != Mode::LegacyVisible) {
    // Nothing is hidden in these modes, so one jump does: with 2 entries left and n = 5, pos_
    // moves by 2 and 3 is returned.
    size_t step = std::min(n, end_ - pos_);
    pos_ += step;
    return n - step;
  }
  // Hidden entries do not count towards n: each round passes one visible entry and the hidden ones
  // behind it.
  while (n > 0 && pos_ < end_) {
    ++pos_;
    while (pos_ < end_ && skipped(pos_)) ++pos_;
    --n;
  }
  return n;
}

std::optional<TrackEntryIter::Item> TrackEntryIter::nth(size_t n) {
  // Too few entries leave the iterator at its end. With exactly n left this passes, and next
  // returns none.
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

std::optional<TrackEntryIter> Manifest::visible_entries(std::shared_ptr<const Manifest> manifest) {
  if (!manifest) panic("visible_entries: no Manifest");
  switch (manifest->tracks.kind()) {
    // None means the entries are not held here; an empty list gives an iterator that ends at once.
    case ManifestTracks::Kind::Paged: return std::nullopt;
    case ManifestTracks::Kind::Legacy:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::LegacyVisible, false);
    case ManifestTracks::Kind::Lineage:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::Lineage, false);
  }
  return std::nullopt;
}

std::optional<TrackEntryIter> Manifest::retained_entries(std::shared_ptr<const Manifest> manifest) {
  if (!manifest) panic("retained_entries: no Manifest");
  switch (manifest->tracks.kind()) {
    case ManifestTracks::Kind::Paged: return std::nullopt;
    case ManifestTracks::Kind::Legacy:
      // LegacyAll also delivers the derived text-index entries that visible_entries hides.
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::LegacyAll, false);
    case ManifestTracks::Kind::Lineage: return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::Lineage, true);
  }
  return std::nullopt;
}

// Returns the length of the container's encoding, not its bytes.
Result<uint64_t, CheckpointError> LineageContainer::encode(const Manifest& manifest) {
  const LineageContainer* container = manifest.tracks.as_lineage();
  // to_value fails on this same condition, so its error() can be read below.
  if (container == nullptr) {
    // to_value refuses Legacy and Paged Manifests with the read-only text.
    return std::unexpected(
        CheckpointError::encoding("canonical CBOR encoding failed: " + manifest.to_value().error().detail()));
  }
  return container->encoded_len();
}

}  // namespace kelvora

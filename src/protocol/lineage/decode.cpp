#include "protocol/lineage/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/modality.h"
#include "protocol/cbor_record.h"
#include "protocol/lineage/manifest_bytes.h"
#include "protocol/lineage/validate.h"
#include "protocol/registry/registry.h"

namespace kelvora::lineage {

namespace {

using Entries = std::vector<std::pair<std::string, CborValue>>;

std::unexpected<DecodeError> refuse(std::string detail) {
  return std::unexpected(DecodeError::at_stage(ValidationStage::WireOrType, std::move(detail)));
}

std::string ticked(std::string_view key) {
  std::string out = "`";
  out.append(key).append("`");
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  escape_debug_text(text, out);
  out.push_back('"');
  return out;
}

constexpr std::string_view kRepeatTail = "; a repeated key is rejected rather than resolved by first- or last-wins";

// The first key met for the second time in stored order, among text keys.
std::optional<std::string_view> first_repeat(const CborValue::Map& map) {
  if (map.size() <= 12) {
    for (size_t i = 1; i < map.size(); ++i) {
      const std::string* k = map[i].first.as_text();
      for (size_t j = 0; j < i; ++j) {
        if (*map[j].first.as_text() == *k) return std::string_view(*k);
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, size_t>> keys;
  keys.reserve(map.size());
  for (size_t i = 0; i < map.size(); ++i) keys.emplace_back(*map[i].first.as_text(), i);
  std::sort(keys.begin(), keys.end());
  std::optional<size_t> best;
  for (size_t i = 1; i < keys.size(); ++i) {
    // Within a run of equal keys the second element is the first repeat.
    if (keys[i].first == keys[i - 1].first && (i < 2 || keys[i - 2].first != keys[i].first)) {
      if (!best || keys[i].second < *best) best = keys[i].second;
    }
  }
  if (!best) return std::nullopt;
  return std::string_view(*map[*best].first.as_text());
}

// A map with text keys that do not repeat, under `label`.
Result<const CborValue::Map*, DecodeError> closed_map(const CborValue& value, std::string_view label) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return refuse(std::string(label) + " must be a map");
  for (const auto& [k, v] : *map) {
    if (!k.is_text()) return refuse(std::string(label) + " has a non-string key");
  }
  if (auto key = first_repeat(*map)) {
    return refuse(std::string(label) + " repeats key " + ticked(*key) + std::string(kRepeatTail));
  }
  return map;
}

Result<uint64_t, DecodeError> read_u64(const CborValue& value, std::string_view label) {
  std::optional<__int128> v = value.as_integer();
  if (!v) return refuse(std::string(label) + " must be an integer");
  if (*v < 0 || *v > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return refuse(std::string(label) + " is not a u64");
  }
  return static_cast<uint64_t>(*v);
}

Result<uint32_t, DecodeError> read_u32(const CborValue& value, std::string_view label) {
  uint64_t v = KV_TRY(read_u64(value, label));
  if (v > std::numeric_limits<uint32_t>::max()) return refuse(std::string(label) + " does not fit in u32");
  return static_cast<uint32_t>(v);
}

Result<Multihash, DecodeError> read_multihash(const CborValue& value, std::string_view label) {
  const std::vector<uint8_t>* bytes = value.as_bytes();
  if (bytes == nullptr) return refuse(std::string(label) + " must be a byte string");
  auto mh = Multihash::from_bytes(ByteView(bytes->data(), bytes->size()));
  if (!mh) return refuse(std::string(label) + ": " + mh.error().display());
  return *mh;
}

Result<std::string, DecodeError> read_text(const CborValue& value, std::string_view message) {
  const std::string* text = value.as_text();
  if (text == nullptr) return refuse(std::string(message));
  return *text;
}

Result<std::pair<uint64_t, uint64_t>, DecodeError> read_coverage(const CborValue& value, bool half_open) {
  const CborValue::Array* items = value.as_array();
  if (items == nullptr) return refuse("coverage must be a two-element array");
  if (items->size() != 2) {
    return refuse("coverage has " + std::to_string(items->size()) + " elements, expected 2");
  }
  uint64_t t_min = KV_TRY(read_u64((*items)[0], "coverage[0]"));
  uint64_t t_max = KV_TRY(read_u64((*items)[1], "coverage[1]"));
  if (half_open && !(t_min < t_max)) {
    return refuse("coverage [" + std::to_string(t_min) + ", " + std::to_string(t_max) +
                  ") is not half-open with t_min < t_max");
  }
  return std::pair{t_min, t_max};
}

Result<std::string, DecodeError> read_modality(const CborValue& value) {
  const std::string* text = value.as_text();
  if (text == nullptr) return refuse("modality must be a text string");
  auto tag = ModalityTag::parse(*text);
  if (!tag) return refuse("modality " + ticked(*text) + ": " + tag.error().display());
  return *text;
}

std::string closed_text(std::string_view label, std::string_view key) {
  return std::string(label) + " is CLOSED and carries no key " + ticked(key);
}

// Length of the canonical encoding of `value`, as cbor::canonical_len
// measures it, without building the sorted copy: sorting map keys does not
// change the length. Walks with an explicit stack.
Result<uint64_t, CanonicalCborError> canonical_size(const CborValue& value) {
  using cbor::head_len;
  cbor::LengthCounter total;
  std::vector<const CborValue*> stack{&value};
  while (!stack.empty()) {
    const CborValue* v = stack.back();
    stack.pop_back();
    uint64_t n = 0;
    switch (v->type()) {
      case CborValue::Type::Integer: {
        __int128 i = *v->as_integer();
        n = head_len(static_cast<uint64_t>(i < 0 ? -1 - i : i));
        break;
      }
      case CborValue::Type::Bytes: n = head_len(v->as_bytes()->size()) + v->as_bytes()->size(); break;
      case CborValue::Type::Text: n = head_len(v->as_text()->size()) + v->as_text()->size(); break;
      case CborValue::Type::Float: return std::unexpected(CanonicalCborError::float_forbidden());
      case CborValue::Type::Bool:
      case CborValue::Type::Null: n = 1; break;
      case CborValue::Type::Tag:
        n = head_len(v->as_tag()->number);
        stack.push_back(&*v->as_tag()->value);
        break;
      case CborValue::Type::Array:
        n = head_len(v->as_array()->size());
        for (const CborValue& item : *v->as_array()) stack.push_back(&item);
        break;
      case CborValue::Type::Map:
        n = head_len(v->as_map()->size());
        for (const auto& [k, item] : *v->as_map()) {
          if (!k.is_text()) return std::unexpected(CanonicalCborError::non_string_map_key());
          n += head_len(k.as_text()->size()) + k.as_text()->size();
          stack.push_back(&item);
        }
        break;
    }
    if (auto added = total.add(n); !added) return std::unexpected(CanonicalCborError::encode_error(added.error()));
  }
  return total.count();
}

// ---------------------------------------------------------------------------
// Lineage container records

// A text of at most eight bytes as one word, first byte lowest, zero-padded.
constexpr uint64_t pack8(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < s.size(); ++i) w |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
  return w;
}

// Position of a binding key in the fixed order address, timeline, modality,
// coverage, kind, role, field; kUnknownBindingKey for any other key. Every
// binding key fits one word, so a key is compared as its length and word.
constexpr size_t kUnknownBindingKey = 7;
inline size_t binding_key_index(std::string_view key) {
  if (key.size() > 8) return kUnknownBindingKey;
  uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, key.data(), key.size());
  } else {
    w = pack8(key);
  }
  switch (key.size()) {
    case 4: return w == pack8("kind") ? 4 : w == pack8("role") ? 5 : kUnknownBindingKey;
    case 5: return w == pack8("field") ? 6 : kUnknownBindingKey;
    case 7: return w == pack8("address") ? 0 : kUnknownBindingKey;
    case 8:
      return w == pack8("timeline")   ? 1
             : w == pack8("modality") ? 2
             : w == pack8("coverage") ? 3
                                      : kUnknownBindingKey;
    default: return kUnknownBindingKey;
  }
}

// The last modality text that parsed, shared by the bindings of one list:
// most bindings repeat a few modalities.
struct ModalityMemo {
  std::string_view parsed;
};

// `label()` gives the binding's label; it is built only for a refusal.
template <class Label>
Result<TrackEntry, DecodeError> decode_binding(const CborValue& value, const Label& label, ModalityMemo& memo) {
  const CborValue::Map* map = value.as_map();
  // Text keys, each a binding key met once, need none of closed_map's checks.
  bool plain = map != nullptr;
  if (plain) {
    uint32_t seen = 0;
    for (const auto& [k, v] : *map) {
      const std::string* key = k.as_text();
      const size_t index = key == nullptr ? kUnknownBindingKey : binding_key_index(*key);
      if (index == kUnknownBindingKey || (seen >> index & 1) != 0) {
        plain = false;
        break;
      }
      seen |= uint32_t{1} << index;
    }
  }
  if (!plain) map = KV_TRY(closed_map(value, label()));
  std::optional<Multihash> address, timeline;
  std::string modality, kind, role, field;
  std::pair<uint64_t, uint64_t> coverage;
  bool present[kUnknownBindingKey] = {};
  for (const auto& [k, v] : *map) {
    const std::string& key = *k.as_text();
    const size_t index = binding_key_index(key);
    switch (index) {
      case 0: address = KV_TRY(read_multihash(v, "address")); break;
      case 1: timeline = KV_TRY(read_multihash(v, "timeline")); break;
      case 2: {
        const std::string* text = v.as_text();
        if (text != nullptr && !memo.parsed.empty() && *text == memo.parsed) {
          modality = *text;
        } else {
          modality = KV_TRY(read_modality(v));
          memo.parsed = *text;
        }
        break;
      }
      case 3: coverage = KV_TRY(read_coverage(v, /*half_open=*/true)); break;
      case 4: {
        const std::string* word = v.as_text();
        if (word == nullptr) return refuse("kind must be a text string");
        const std::string_view w = *word;
        if (w != "event" && w != "constant" && w != "continuous") {
          return refuse("kind " + ticked(*word) + " is not a TrackKind wire value");
        }
        kind = *word;
        break;
      }
      case 5: role = KV_TRY(read_text(v, "role must be a text string")); break;
      case 6: field = KV_TRY(read_text(v, "field must be a text string")); break;
      default: return refuse(closed_text(label(), key));
    }
    present[index] = true;
  }
  // Missing keys in the order timeline, field, modality, address, kind,
  // coverage, role.
  static constexpr size_t kMissingOrder[] = {1, 6, 2, 0, 4, 3, 5};
  static constexpr std::string_view kNames[] = {"address", "timeline", "modality", "coverage",
                                                "kind",    "role",     "field"};
  for (const size_t index : kMissingOrder) {
    if (!present[index]) return refuse(label() + " is missing " + ticked(kNames[index]));
  }
  return TrackEntry{std::move(field), *timeline,       std::move(modality), *address,
                    std::move(kind),  std::move(role), coverage};
}

template <class Record, class DecodeFn>
Result<std::vector<Record>, DecodeError> decode_list(const CborValue& value, std::string_view key,
                                                     DecodeFn decode) {
  const CborValue::Array* items = value.as_array();
  if (items == nullptr) return refuse(ticked(key) + " must be an array");
  std::vector<Record> out;
  // The array is already in memory, so its length is a true count.
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) out.push_back(KV_TRY(decode((*items)[i], i)));
  return out;
}

// Claim maps, once closed_map has passed them: a key the claim does not
// know is refused, and so is a missing one.
template <const char* kLabel>
constexpr cbor::RecordRules<DecodeError> kClaimRecord{
    .unknown = [](const std::string& key) { return DecodeError(refuse(closed_text(kLabel, key)).error()); },
    .missing =
        [](const std::string& key) {
          return DecodeError(refuse(std::string(kLabel) + " is missing " + ticked(key)).error());
        },
};

// A binding reference field, named `label` in refusals.
auto binding_ref(std::string_view name, std::string_view label, std::optional<BindingRef>& slot) {
  return cbor::field(name, slot, [label](const CborValue& v) { return decode_binding_ref(v, label); }).required();
}

constexpr char kLayerEdge[] = "LayerEdge";
constexpr char kBackfillClaim[] = "BackfillClaim";

Result<LayerEdge, DecodeError> decode_edge(const CborValue& value) {
  const CborValue::Map* map = KV_TRY(closed_map(value, kLayerEdge));
  std::optional<BindingRef> child, parent;
  auto rec = cbor::record(kClaimRecord<kLayerEdge>, binding_ref("child", "LayerEdge.child", child),
                          binding_ref("exact_parent", "LayerEdge.exact_parent", parent));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  return LayerEdge{std::move(*child), std::move(*parent)};
}

Result<BackfillClaim, DecodeError> decode_backfill_claim(const CborValue& value) {
  const CborValue::Map* map = KV_TRY(closed_map(value, kBackfillClaim));
  std::optional<BindingRef> target, basis;
  std::optional<BackfillState> state;
  std::optional<Multihash> decided;
  const auto take_state = [](const CborValue& v) -> Result<BackfillState, DecodeError> {
    const std::string* word = v.as_text();
    if (word == nullptr) return refuse("BackfillClaim.state must be text");
    const auto state = backfill_state_from_text(*word);
    if (!state) return refuse("BackfillClaim.state " + ticked(*word) + " is not recognised");
    return *state;
  };
  const auto take_decided = [](const CborValue& v) { return read_multihash(v, "BackfillClaim.decided_ref"); };
  auto rec = cbor::record(kClaimRecord<kBackfillClaim>, binding_ref("target", "BackfillClaim.target", target),
                          binding_ref("basis", "BackfillClaim.basis", basis), cbor::field("state", state, take_state).required(),
                          cbor::field("decided_ref", decided, take_decided).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  return BackfillClaim{std::move(*target), std::move(*basis), *state, *decided};
}

Result<OriginClaim, DecodeError> decode_origin(const CborValue& value) {
  const CborValue::Map* map = KV_TRY(closed_map(value, "OriginClaim"));
  std::optional<BindingRef> child, ancestor;
  static constexpr cbor::RecordRules<DecodeError> kOriginRecord{
      .unknown = [](const std::string&) { return DecodeError(refuse("OriginClaim is CLOSED").error()); },
      .missing = [](const std::string& key) { return DecodeError(refuse("origin missing " + key).error()); },
  };
  auto rec = cbor::record(kOriginRecord, binding_ref("child", "origin child", child),
                          binding_ref("ancestor", "origin ancestor", ancestor));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  return OriginClaim{std::move(*child), std::move(*ancestor)};
}

// ---------------------------------------------------------------------------
// Legacy entries

constexpr std::array<std::string_view, 7> kLegacyKeys = {"address", "timeline", "modality", "kind",
                                                         "role",    "coverage", "field"};

// The entry's unknown keys go to `other`, its sidecar list.
Result<LegacyTrackEntry, DecodeError> decode_legacy_entry(CborValue& value, size_t i, ManifestFields& other) {
  const std::string at = "tracks[" + std::to_string(i) + "]";
  CborValue::Map* map = value.as_map();
  if (map == nullptr) return refuse(at + " must be a map");
  std::array<const CborValue*, kLegacyKeys.size()> known{};
  for (auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return refuse(at + " has a non-string key");
    auto it = std::find(kLegacyKeys.begin(), kLegacyKeys.end(), *key);
    if (it == kLegacyKeys.end()) {
      other.emplace_back(*key, std::move(v));
      continue;
    }
    const CborValue*& slot = known[static_cast<size_t>(it - kLegacyKeys.begin())];
    if (slot != nullptr) return refuse(at + " repeats known key " + ticked(*key));
    slot = &v;
  }
  // Key by key in the fixed order: presence, then type.
  auto required = [&](size_t n) -> Result<const CborValue*, DecodeError> {
    if (known[n] == nullptr) return refuse(at + " is missing " + ticked(kLegacyKeys[n]));
    return known[n];
  };
  Multihash address = KV_TRY(read_multihash(*KV_TRY(required(0)), "address"));
  Multihash timeline = KV_TRY(read_multihash(*KV_TRY(required(1)), "timeline"));
  std::string modality = KV_TRY(read_text(*KV_TRY(required(2)), "modality must be text"));
  std::string kind = KV_TRY(read_text(*KV_TRY(required(3)), "kind must be text"));
  std::string role = KV_TRY(read_text(*KV_TRY(required(4)), "role must be text"));
  std::pair<uint64_t, uint64_t> coverage = KV_TRY(read_coverage(*KV_TRY(required(5)), /*half_open=*/false));
  std::optional<std::string> field;
  if (known[6] != nullptr) field = KV_TRY(read_text(*known[6], "field must be text"));
  return LegacyTrackEntry{address, timeline, std::move(modality), std::move(kind), std::move(role), coverage,
                          std::move(field), {}};
}

Result<std::vector<Multihash>, DecodeError> read_hash_list(const CborValue& value, std::string_view label) {
  const CborValue::Array* items = value.as_array();
  if (items == nullptr) return refuse(std::string(label) + " must be an array");
  std::vector<Multihash> out;
  out.reserve(items->size());
  for (const CborValue& item : *items) out.push_back(KV_TRY(read_multihash(item, label)));
  return out;
}

std::optional<std::span<const std::string_view>> known_keys_of(std::string_view form) {
  static constexpr std::string_view v1[] = {"form", "active", "lineage", "edges"};
  static constexpr std::string_view v2[] = {"form", "active", "lineage", "edges", "backfill_claims"};
  static constexpr std::string_view v5[] = {"form", "active", "lineage", "edges", "origins"};
  static constexpr std::string_view paged[] = {"form", "root", "page_count", "total_items", "tree_height", "fanout"};
  if (form == "lineage-v1") return std::span<const std::string_view>(v1);
  if (form == "lineage-v2" || form == "lineage-v4") return std::span<const std::string_view>(v2);
  if (form == "lineage-v5") return std::span<const std::string_view>(v5);
  if (form == "paged") return std::span<const std::string_view>(paged);
  return std::nullopt;
}

Result<WireManifest, DecodeError> decode_tracks_map(DecodedHead head, CborValue tracks) {
  CborValue::Map& map = *tracks.as_map();
  size_t form_count = 0;
  std::string form;
  for (const auto& [k, v] : map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return refuse("`tracks` has a non-string key");
    if (*key != "form") continue;
    const std::string* text = v.as_text();
    if (text == nullptr) return refuse("`form` must be text");
    if (form_count++ == 0) form = *text;
  }
  if (form_count > 1) return refuse("`tracks` repeats `form`; the discriminant must appear exactly once");
  if (form_count == 0) return refuse("a map-shaped `tracks` must carry a `form` discriminant");

  auto known = known_keys_of(form);
  if (known) {
    std::vector<char> seen(known->size(), 0);
    for (const auto& [k, v] : map) {
      auto it = std::find(known->begin(), known->end(), *k.as_text());
      if (it == known->end()) continue;
      char& slot = seen[static_cast<size_t>(it - known->begin())];
      if (slot != 0) return refuse("`tracks` repeats known key " + ticked(*it));
      slot = 1;
    }
  }

  if (form == "paged") {
    Entries entries;
    entries.reserve(map.size());
    for (auto& [k, v] : map) entries.emplace_back(*k.as_text(), std::move(v));
    PagedTracksRoot root = KV_TRY(Manifest::decode_paged_root(std::move(entries)));
    KV_TRY(check_registry_declarations(head.registry));
    return WireManifest{
        KV_TRY(Manifest::assemble(std::move(head), ManifestTracks::paged(std::move(root)), std::nullopt)), false};
  }
  std::optional<LineageForm> lineage_form = form_from_text(form);
  if (!lineage_form) {
    return refuse("unrecognised `tracks` form " + quoted_debug(form) +
                  "; an unrecognised form is malformed and MUST NOT be read as empty, as a default, or as a "
                  "known form");
  }
  // Bound the container before reading any binding out of it.
  auto measured = canonical_size(tracks);
  if (!measured) {
    return refuse("re-encoding container: canonical CBOR encoding failed: " + measured.error().display());
  }
  const uint64_t size = *measured;
  if (size > kContainerLimitBytes) {
    DecodeError e = DecodeError::at_stage(
        ValidationStage::WireOrType,
        form + " container is " + std::to_string(size) + " bytes, over the " +
            std::to_string(kContainerLimitBytes) +
            " limit; there is no paged lineage form, so this is refused rather than paged or truncated");
    e.kind = ContainerTooLarge{size, kContainerLimitBytes, form};
    return std::unexpected(std::move(e));
  }
  Entries entries;
  entries.reserve(map.size());
  for (auto& [k, v] : map) entries.emplace_back(*k.as_text(), std::move(v));
  LineageContainer container = KV_TRY(Manifest::decode_lineage(*lineage_form, entries));
  return WireManifest{KV_TRY(Manifest::assemble(std::move(head), ManifestTracks(std::move(container)), std::nullopt)),
                      true};
}

}  // namespace

Result<BindingRef, DecodeError> decode_binding_ref(const CborValue& value, std::string_view label) {
  const CborValue::Map* map = KV_TRY(closed_map(value, label));
  std::optional<std::string> field, modality;
  std::optional<Multihash> address, timeline;
  for (const auto& [k, v] : *map) {
    const std::string& key = *k.as_text();
    if (key == "field") {
      field = KV_TRY(read_text(v, "field must be a text string"));
    } else if (key == "address") {
      address = KV_TRY(read_multihash(v, "address"));
    } else if (key == "timeline") {
      timeline = KV_TRY(read_multihash(v, "timeline"));
    } else if (key == "modality") {
      modality = KV_TRY(read_modality(v));
    } else {
      return refuse(closed_text(label, key));
    }
  }
  if (!timeline) return refuse(std::string(label) + " is missing `timeline`");
  if (!field) return refuse(std::string(label) + " is missing `field`");
  if (!modality) return refuse(std::string(label) + " is missing `modality`");
  if (!address) return refuse(std::string(label) + " is missing `address`");
  return BindingRef{std::move(*field), *timeline, std::move(*modality), *address};
}

}  // namespace kelvora::lineage

namespace kelvora {

Result<LineageContainer, lineage::DecodeError> Manifest::decode_lineage(
    LineageForm form, std::span<std::pair<std::string, CborValue>> entries) {
  using namespace lineage;
  LineageContainer c;
  c.form = form;
  bool has_active = false, has_lineage = false, has_edges = false, has_claims = false, has_origins = false;
  auto once = [](bool& seen, std::string_view key) -> Result<void, DecodeError> {
    if (seen) return refuse("`tracks` repeats known key " + ticked(key));
    seen = true;
    return {};
  };
  for (auto& [key, value] : entries) {
    if (key == "form") continue;
    if (key == "active" || key == "lineage") {
      KV_TRY(once(key == "active" ? has_active : has_lineage, key));
      std::string_view list = key;
      ModalityMemo memo;
      auto bindings = KV_TRY(decode_list<TrackEntry>(value, key, [list, &memo](const CborValue& v, size_t i) {
        return decode_binding(v, [list, i] { return std::string(list) + "[" + std::to_string(i) + "]"; }, memo);
      }));
      (key == "active" ? c.active : c.lineage) = std::move(bindings);
    } else if (key == "edges") {
      KV_TRY(once(has_edges, key));
      c.edges = KV_TRY(decode_list<LayerEdge>(value, key, [](const CborValue& v, size_t) { return decode_edge(v); }));
    } else if (key == "backfill_claims" && form_has_backfill_claims(form)) {
      KV_TRY(once(has_claims, key));
      c.backfill_claims = KV_TRY(
          decode_list<BackfillClaim>(value, key, [](const CborValue& v, size_t) { return decode_backfill_claim(v); }));
    } else if (key == "origins" && form_has_origins(form)) {
      KV_TRY(once(has_origins, key));
      c.origins =
          KV_TRY(decode_list<OriginClaim>(value, key, [](const CborValue& v, size_t) { return decode_origin(v); }));
    } else {
      return refuse("the " + std::string(form_text(form)) + " container is CLOSED and carries no key " + ticked(key));
    }
  }
  if (!has_active) return refuse("container is missing `active`");
  if (!has_lineage) return refuse("container is missing `lineage`");
  if (!has_edges) return refuse("container is missing `edges`");
  if (form_has_backfill_claims(form) && !has_claims) return refuse("container is missing `backfill_claims`");
  if (form_has_origins(form) && !has_origins) return refuse("container is missing `origins`");
  return c;
}

Result<PagedTracksRoot, lineage::DecodeError> Manifest::decode_paged_root(ManifestFields entries) {
  using namespace lineage;
  static constexpr std::array<std::string_view, 6> kKeys = {"form",        "root",        "page_count",
                                                            "total_items", "tree_height", "fanout"};
  std::vector<std::pair<std::string, CborValue>> other;
  std::array<std::optional<CborValue>, kKeys.size()> known;
  for (auto& [key, value] : entries) {
    auto it = std::find(kKeys.begin(), kKeys.end(), key);
    if (it == kKeys.end()) {
      other.emplace_back(std::move(key), std::move(value));
      continue;
    }
    auto& slot = known[static_cast<size_t>(it - kKeys.begin())];
    if (slot) return refuse("`tracks` repeats known key " + ticked(key));
    slot = std::move(value);
  }
  // Key by key in the fixed order: presence, then type.
  auto required = [&](size_t n) -> Result<const CborValue*, DecodeError> {
    if (!known[n]) return refuse("paged tracks is missing " + ticked(kKeys[n]));
    return &*known[n];
  };
  Multihash root = KV_TRY(read_multihash(*KV_TRY(required(1)), "paged root"));
  uint64_t page_count = KV_TRY(read_u64(*KV_TRY(required(2)), kKeys[2]));
  uint64_t total_items = KV_TRY(read_u64(*KV_TRY(required(3)), kKeys[3]));
  uint32_t tree_height = KV_TRY(read_u32(*KV_TRY(required(4)), kKeys[4]));
  uint32_t fanout = KV_TRY(read_u32(*KV_TRY(required(5)), kKeys[5]));
  return PagedTracksRoot{root, page_count, total_items, tree_height, fanout, std::move(other)};
}

}  // namespace kelvora

namespace kelvora::lineage {

Result<WireManifest, DecodeError> wire_from_value(CborValue value) {
  KV_TRY(closed_map(value, "manifest"));
  CborValue::Map& map = *value.as_map();

  DecodedHead head;
  bool has_parents = false, has_timelines = false, has_ts = false, has_writer = false, has_registry = false;
  std::optional<CborValue> tracks;
  for (auto& [k, v] : map) {
    const std::string& key = *k.as_text();
    if (key == "ts") {
      head.ts = KV_TRY(read_u64(v, "ts"));
      has_ts = true;
    } else if (key == "tracks") {
      tracks = std::move(v);
    } else if (key == "writer") {
      head.writer = KV_TRY(read_text(v, "writer must be text"));
      has_writer = true;
    } else if (key == "parents") {
      head.parents = KV_TRY(read_hash_list(v, "parents"));
      has_parents = true;
    } else if (key == "timelines") {
      head.timelines = KV_TRY(read_hash_list(v, "timelines"));
      has_timelines = true;
    } else if (key == "registry") {
      CborValue::Map* reg = v.as_map();
      if (reg == nullptr) return refuse("registry must be a map");
      for (auto& [rk, rv] : *reg) {
        if (!rk.is_text()) return refuse("registry has a non-string key");
      }
      head.registry.reserve(reg->size());
      for (auto& [rk, rv] : *reg) head.registry.emplace_back(*rk.as_text(), std::move(rv));
      has_registry = true;
    } else if (key == "space_config") {
      if (!v.is_map()) return refuse("space_config must be a map");
      head.space_config = std::move(v);
    } else {
      head.extensions.emplace_back(key, std::move(v));
    }
  }
  if (!has_parents) return refuse("manifest is missing `parents`");
  if (!has_timelines) return refuse("manifest is missing `timelines`");
  if (!has_ts) return refuse("manifest is missing `ts`");
  if (!has_writer) return refuse("manifest is missing `writer`");
  if (!has_registry) return refuse("manifest is missing `registry`");
  if (!tracks) return refuse("manifest is missing `tracks`");

  if (CborValue::Array* items = tracks->as_array()) {
    ManifestTracks::Legacy entries;
    LegacySidecar sidecar;
    entries.reserve(items->size());
    sidecar.reserve(items->size());
    for (size_t i = 0; i < items->size(); ++i) {
      entries.push_back(KV_TRY(decode_legacy_entry((*items)[i], i, sidecar.emplace_back())));
    }
    KV_TRY(check_registry_declarations(head.registry));
    return WireManifest{
        KV_TRY(Manifest::assemble(std::move(head), ManifestTracks::legacy(std::move(entries)), std::move(sidecar))),
        false};
  }
  if (tracks->is_map()) return decode_tracks_map(std::move(head), std::move(*tracks));
  return refuse("`tracks` must be an array or a form-discriminated map");
}

Result<WireManifest, DecodeError> wire_decode(ByteView bytes) {
  if (auto plain = plain_wire_decode(bytes)) return std::move(*plain);
  auto value = cbor::from_canonical_slice(bytes);
  if (!value) return refuse("manifest CBOR: " + value.error().display());
  return wire_from_value(std::move(*value));
}

}  // namespace kelvora::lineage

namespace kelvora {

namespace {

// The lineage checks a wire-decoded Manifest still needs.
Result<Manifest, lineage::DecodeError> validated(lineage::WireManifest wire) {
  if (!wire.needs_lineage_validation) return std::move(wire.manifest);
  Manifest& m = wire.manifest;
  LineageContainer* c = m.tracks.as_lineage();
  KV_TRY(lineage::check_form_rules(*c, m.timelines, m.registry));
  *c = KV_TRY(lineage::validate_container(std::move(*c), m.registry));
  return std::move(m);
}

// True when every map in `value` has text keys in canonical order, so
// cbor::canonicalize would return it unchanged. Walks with an explicit stack.
bool in_key_order(const CborValue& value) {
  std::vector<const CborValue*> stack = {&value};
  while (!stack.empty()) {
    const CborValue* v = stack.back();
    stack.pop_back();
    if (const auto* tagged = v->as_tag()) {
      stack.push_back(tagged->value.get());
    } else if (const auto* items = v->as_array()) {
      for (const CborValue& item : *items) stack.push_back(&item);
    } else if (const auto* map = v->as_map()) {
      for (size_t i = 0; i < map->size(); ++i) {
        const std::string* key = (*map)[i].first.as_text();
        if (key == nullptr) return false;
        if (i > 0 && manifest_bytes::key_less(*key, *(*map)[i - 1].first.as_text())) return false;
        stack.push_back(&(*map)[i].second);
      }
    }
  }
  return true;
}

// An open value with its maps' keys in the order encode() writes them. A
// value too deep to sort stays as read; encode() refuses it.
void put_in_key_order(CborValue& value) {
  if (in_key_order(value)) return;
  if (auto sorted = cbor::canonicalize(value)) value = std::move(*sorted);
}

// A registry or open-field list as encode() writes it: entries by key, equal
// keys in stored order, each value in key order.
void put_in_key_order(ManifestFields& fields) {
  auto less = [](const auto& a, const auto& b) { return manifest_bytes::key_less(a.first, b.first); };
  if (!std::is_sorted(fields.begin(), fields.end(), less)) std::stable_sort(fields.begin(), fields.end(), less);
  for (auto& [key, value] : fields) put_in_key_order(value);
}

}  // namespace

Result<Manifest, lineage::DecodeError> Manifest::from_value(CborValue value) {
  return validated(KV_TRY(lineage::wire_from_value(std::move(value))));
}

Result<Manifest, lineage::DecodeError> Manifest::decode(ByteView bytes) {
  return validated(KV_TRY(lineage::wire_decode(bytes)));
}

Result<Manifest, lineage::DecodeError> Manifest::assemble(lineage::DecodedHead head, ManifestTracks tracks,
                                                          std::optional<LegacySidecar> sidecar) {
  const ManifestTracks::Legacy* legacy = tracks.as_legacy();
  if ((legacy != nullptr) != sidecar.has_value()) {
    return lineage::refuse("legacy sidecar variant does not match the tracks form");
  }
  Manifest m;
  m.parents = std::move(head.parents);
  m.ts = head.ts;
  m.timelines = std::move(head.timelines);
  m.registry = std::move(head.registry);
  if (legacy != nullptr) {
    if (sidecar->size() != legacy->size()) {
      return lineage::refuse("legacy sidecar length " + std::to_string(sidecar->size()) + " does not match " +
                             std::to_string(legacy->size()) +
                             " track entries; the alignment is what re-attaches each entry's unknown keys");
    }
    ManifestTracks::Legacy entries = std::move(*tracks.as_legacy_mut());
    for (size_t i = 0; i < entries.size(); ++i) {
      ManifestFields& extra = (*sidecar)[i];
      if (entries[i].other.empty()) {
        entries[i].other = std::move(extra);
      } else {
        std::move(extra.begin(), extra.end(), std::back_inserter(entries[i].other));
      }
    }
    m.tracks = ManifestTracks::legacy(std::move(entries));
  } else {
    m.tracks = std::move(tracks);
  }
  m.space_config = std::move(head.space_config);
  m.writer = std::move(head.writer);
  m.extensions = std::move(head.extensions);
  // Stored bytes may hold keys out of canonical order; the decoded Manifest
  // holds its open values as encode() writes them, so it equals the Manifest
  // read back from its own encoding.
  put_in_key_order(m.registry);
  if (m.space_config) put_in_key_order(*m.space_config);
  put_in_key_order(m.extensions);
  return m;
}

}  // namespace kelvora

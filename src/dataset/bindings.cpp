/*
 * Checks a Schema field's binding against registry entries, embedding specs and a Manifest's
 * active Tracks, and builds and reads the modality texts those bindings carry. The functions keep
 * no state of their own: they work on the values passed in and report refusals as DatasetError
 * values. The append check compares a handle's cached Track with staged work first and, where none
 * is staged, with the single binding that schema::find_active_binding returns, then yields a
 * record for the field. The modality helpers are separate from that path: table_count reads a
 * count from a tag, and entry_table_index tests an entry's table_id against such a count.
 */
#include "dataset/bindings.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "core/echo.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "dataset/scalar_tag.h"
#include "dataset/text_cat.h"
#include "dataset/writer_util.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Debug texts

void FieldIndexEntry::fmt_debug(Formatter& f) const {
  if (get<None>() != nullptr) {
    f.write("None");
  } else if (const One* one = get<One>()) {
    f.debug_tuple("One").field(one->index).finish();
  } else {
    // std::get throws std::bad_variant_access if the variant holds something else, so a new
    // alternative of Variant needs its own branch above this one.
    const Ambiguous& a = std::get<Ambiguous>(v_);
    f.debug_struct("Ambiguous").field("distinct", a.distinct).field("modality", a.modality).finish();
  }
}

// The parse reads the member text_, not the moved-from parameter, which works because the class
// declares text_ before parsed_. Swapping the two declarations would parse a string that is not
// yet constructed.
BindingModality::BindingModality(std::string text) : text_(std::move(text)), parsed_(ModalityTag::parse(text_)) {}
BindingModality::BindingModality(std::string_view text) : BindingModality(std::string(text)) {}
BindingModality::BindingModality(const char* text) : BindingModality(std::string(text)) {}
// Also relies on text_ being initialised first: the tag is rendered to text before it is moved
// into parsed_.
BindingModality::BindingModality(ModalityTag tag) : text_(tag.to_string()), parsed_(std::move(tag)) {}

void FieldTrack::fmt_debug(Formatter& f) const {
  // The modality is printed as its stored text rather than its parsed tag, so a binding whose
  // modality does not parse still shows what it holds.
  f.debug_struct("FieldTrack").field("track", track).field("modality", modality.text()).field("index", index).finish();
}

void ProductKeyMatch::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Absent: f.write("Absent"); break;
    case Kind::Canonical: f.write("Canonical"); break;
    // Only Legacy prints a key, since the factories leave key_ empty for the other two kinds.
    case Kind::Legacy: f.debug_tuple("Legacy").field(key_).finish(); break;
  }
}

// ---------------------------------------------------------------------------
// Modality tags

namespace {

// Why a parameter's text is not an unsigned 32-bit decimal.
struct IntegerTextErrorSpec {
  KELVORA_ERROR_KINDS(Empty, InvalidDigit, TooLarge);
  using Fields = std::variant<std::monostate>;
};

class IntegerTextError : public ErrorFamily<IntegerTextError, IntegerTextErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const {
    switch (kind()) {
      case Kind::Empty: return "cannot parse integer from empty string";
      case Kind::InvalidDigit: return "invalid digit found in string";
      case Kind::TooLarge: return "number too large to fit in target type";
    }
    // Reached only if kind() is none of the three cases above.
    return {};
  }
};

// An unsigned 32-bit decimal with an optional leading '+', or why not.
Result<uint32_t, IntegerTextError> parse_u32(std::string_view text) {
  using Kind = IntegerTextError::Kind;
  if (text.empty()) return std::unexpected(IntegerTextError(Kind::Empty));
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" is InvalidDigit, while a text that was empty from the start is Empty. Only one sign
  // is removed, so "++1" fails in the digit loop.
  if (text.empty()) return std::unexpected(IntegerTextError(Kind::InvalidDigit));
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerTextError(Kind::InvalidDigit));
    // Clamping to 2^32 keeps the next value * 10 + 9 far below the uint64_t limit however long the
    // text is. For "9999999999" the tenth digit gives 9999999999, which is cut to 4294967296 and
    // sets overflow.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 32);
    overflow = overflow || value > std::numeric_limits<uint32_t>::max();
  }
  // Overflow is reported only after the whole text is scanned, so a bad character wins over size:
  // "4294967296x" is InvalidDigit, "4294967296" is TooLarge and "4294967295" is accepted.
  if (overflow) return std::unexpected(IntegerTextError(Kind::TooLarge));
  return static_cast<uint32_t>(value);
}

}  // namespace

namespace modality {

// The order of the parts is fixed, and modalities are compared as text elsewhere here, so
// reordering them would stop equal settings from matching. Dim 128, algorithm "kelvora.lsh-l2", a
// bucket limit of 4096 and neither spec nor version give
// "embedding.f32.dim=128.metric=l2.bucketed.bucket_max_bytes=4096". An algorithm other than that
// one leaves no trace in the tag.
std::string embedding_tag(uint32_t dim, std::optional<uint32_t> version, std::optional<uint64_t> bucket_max_bytes,
                          std::string_view algorithm, const std::optional<Multihash>& spec) {
  std::string out = "embedding.f32.dim=" + std::to_string(dim);
  if (algorithm == "kelvora.lsh-l2") out += ".metric=l2";
  if (spec) {
    out += ".spec=";
    out += spec->to_base32();
  }
  out += ".bucketed";
  if (bucket_max_bytes) out += ".bucket_max_bytes=" + std::to_string(*bucket_max_bytes);
  if (version) out += ".version=" + std::to_string(*version);
  return out;
}

Result<uint32_t, DatasetError> table_count(const ModalityTag& modality) {
  // The first parameter named "tables" decides and later ones are not looked at. A bare parameter
  // carries its name in value() and has no key to compare, hence the two ways of testing the name.
  for (const ModalityParam& p : modality.parameters()) {
    const bool named = p.is_bare() ? p.value() == "tables" : *p.key() == "tables";
    if (!named) continue;
    // A bare "tables" or an empty value counts as one table, the same as leaving the parameter
    // out; only a written number can be refused.
    if (p.is_bare() || p.value().empty()) return uint32_t{1};
    auto parsed = parse_u32(p.value());
    if (!parsed) {
      return std::unexpected(
          DatasetError::protocol(text::cat("modality parameter tables=", p.value(), ": "), std::move(parsed.error())));
    }
    if (*parsed == 0) {
      return std::unexpected(DatasetError::protocol("modality parameter tables=0 declares no tables; L is at least 1"));
    }
    return *parsed;
  }
  return uint32_t{1};
}

Result<std::optional<uint32_t>, DatasetError> entry_table_index(std::optional<uint32_t> table_id,
                                                                uint32_t table_count) {
  // With one table an explicit table_id of 0 is the same as none, and both come back as nullopt,
  // so callers see a single form. A count of 0 is treated like 1.
  if (table_count < 2) {
    if (!table_id || *table_id == 0) return std::optional<uint32_t>();
    return std::unexpected(
        DatasetError::protocol(text::cat("entry declares table_id=", *table_id, " in a single-table modality")));
  }
  if (!table_id) {
    return std::unexpected(DatasetError::protocol(
        text::cat("entry has no table_id in a multi-table modality (tables=", table_count, ")")));
  }
  // Ids are zero-based: with tables=4, ids 0 to 3 pass and 4 is refused.
  if (*table_id >= table_count) {
    return std::unexpected(DatasetError::protocol(
        text::cat("entry declares table_id=", *table_id, " outside the declared tables=", table_count)));
  }
  return std::optional<uint32_t>(*table_id);
}

}  // namespace modality

namespace {

// Keys that are not text are passed over, and among duplicate keys the first wins. The returned
// pointer refers into `map` and lasts no longer than it does.
const CborValue* first_value(const CborValue::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (const auto* text = k.as_text(); text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

}  // namespace

namespace schema {

CompatibilityLists compatibility_lists(RegistryView entries, const FieldTrackMap& bindings) {
  // Indexed by key: a later entry under a key replaces an earlier one.
  std::unordered_map<std::string_view, const CborValue*> by_key;
  by_key.reserve(entries.size());
  for (const auto& [key, value] : entries) by_key[key] = &value;

  CompatibilityLists out;
  for (const auto& [field, binding] : bindings) {
    // The lookup uses the modality's exact text, so a modality that does not parse as a tag can
    // still find its registry entry.
    auto it = by_key.find(binding.modality);
    if (it == by_key.end()) continue;
    const auto* map = it->second->as_map();
    if (map == nullptr) continue;
    const CborValue* list = first_value(*map, "compatible_with");
    if (list == nullptr || !list->is_array()) continue;
    auto records = RegistryEntry::decode_supersedes(*list->as_array());
    // Leaving out empty results means a field found in the returned map has at least one record.
    // Two fields bound to the same modality each get their own list.
    if (!records.empty()) out.emplace(field, std::move(records));
  }
  return out;
}

Result<Multihash, DatasetError> field_index_entry(const FieldIndexEntry& entry, std::string_view field) {
  if (const auto* one = entry.get<FieldIndexEntry::One>()) return one->index;
  if (const auto* a = entry.get<FieldIndexEntry::Ambiguous>()) {
    return std::unexpected(DatasetError::ambiguous_index_binding(std::string(field), a->modality, a->distinct));
  }
  // Neither One nor Ambiguous matched, which leaves None.
  return std::unexpected(DatasetError::schema("field " + echo_quoted(field) + " has no index"));
}

// `operation` only names the caller in the errors. The result points into the storage behind
// `active`, so it must not be used after that storage goes away.
Result<const TrackEntry*, DatasetError> find_active_binding(std::span<const TrackEntry> active, std::string_view field,
                                                            std::string_view operation) {
  const TrackEntry* first = nullptr;
  uint64_t count = 0;
  for (const TrackEntry& e : active) {
    if (e.field != field) continue;
    // The scan goes on after the first match because the error for several bindings reports their
    // full number.
    if (count++ == 0) first = &e;
  }
  if (count == 0) {
    return std::unexpected(DatasetError::source_field_has_no_active_track(std::string(operation), std::string(field)));
  }
  if (count > 1) {
    return std::unexpected(DatasetError::parent_binding_not_unique(std::string(operation), std::string(field), count));
  }
  return first;
}

}  // namespace schema

namespace scalar {

Result<void, DatasetError> check_field_modality(ScalarValueType type, std::string_view name) {
  // The tag is built only for the checks made on the way; its value is dropped and an error goes
  // straight to the caller.
  KV_TRY(checked_field_tag(type, name));
  return {};
}

}  // namespace scalar

namespace registry {

Result<void, DatasetError> match_bound_hash(const EmbedSpecMap& specs, std::string_view field,
                                            const std::optional<Multihash>& supplied, std::string_view operation) {
  auto it = specs.find(field);
  if (it != specs.end()) {
    const Multihash& bound = it->second.spec_id();
    // A missing identity is told apart from a wrong one before *supplied is read, which would be
    // undefined on an empty optional.
    if (!supplied) {
      return std::unexpected(
          DatasetError::embedding_identity_required(std::string(operation), std::string(field), bound));
    }
    if (*supplied != bound) {
      return std::unexpected(
          DatasetError::embedding_identity_mismatch(std::string(operation), std::string(field), bound, *supplied));
    }
    return {};
  }
  if (supplied) {
    return std::unexpected(
        DatasetError::unexpected_embedding_identity(std::string(operation), std::string(field), *supplied));
  }
  return {};
}

}  // namespace registry

namespace product_key {

namespace {

// Whether `key` is `canonical` under either product spelling (the relation
// registry::other_spelling describes), without building the other text.
bool spells(std::string_view key, std::string_view canonical) {
  // Settles keys with the same spelling, including ones under neither prefix. What remains can
  // match only across the two prefixes, with equal text after them.
  if (key == canonical) return true;
  auto rest = [](std::string_view k, std::string_view prefix) -> std::optional<std::string_view> {
    if (!k.starts_with(prefix)) return std::nullopt;
    return k.substr(prefix.size());
  };
  if (auto a = rest(key, registry::kLegacyPrefix)) {
    auto b = rest(canonical, registry::kCanonicalPrefix);
    return b && *a == *b;
  }
  if (auto a = rest(key, registry::kCanonicalPrefix)) {
    auto b = rest(canonical, registry::kLegacyPrefix);
    return b && *a == *b;
  }
  return false;
}

}  // namespace

Result<ProductKeyMatch, DatasetError> find_entry(RegistryView entries, std::string_view canonical) {
  std::vector<std::string_view> matches;
  for (const auto& [key, value] : entries) {
    // Matches are counted per entry, not per distinct spelling, so an entry under each prefix, or
    // the same key listed twice, ends in the ambiguity error below.
    if (spells(key, canonical)) matches.push_back(key);
  }
  if (matches.empty()) return ProductKeyMatch::absent();
  if (matches.size() == 1) {
    if (matches[0] == canonical) return ProductKeyMatch::canonical();
    // The key is copied because `matches` holds only views, while the returned match owns its
    // text.
    return ProductKeyMatch::legacy(std::string(matches[0]));
  }
  std::string joined;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += matches[i];
  }
  return std::unexpected(
      DatasetError::ambiguous_product_key(std::string(canonical), std::move(joined), matches.size()));
}

}  // namespace product_key

namespace append {

// Fields are checked in name order and the first failure ends the call, so no partial list is
// returned. An empty list is a success: the batch named no fields, or each one already has
// matching staged work.
Result<std::vector<ContinuityRecord>, DatasetError> check_track_continuity(const ContinuityState& state,
                                                                           std::span<const TrackEntry> active,
                                                                           const Multihash& lineage_head,
                                                                           const BatchFields& batch) {
  std::vector<ContinuityRecord> out;
  // BatchFields is ordered by the bytes of the names.
  for (const std::string& name : batch) {
    auto cached = state.field_tracks.find(name);
    if (cached == state.field_tracks.end()) {
      return std::unexpected(DatasetError::protocol(
          "append: field `" + name +
          "` has no bound Track in this handle, so there is nothing to append to. Add the field first \u2014 an "
          "append does not create a binding"));
    }
    const Multihash& cached_track = cached->second.track;
    if (auto staged = state.staged.find(name); staged != state.staged.end()) {
      // The lineage head is compared before the Track, so staged work built on another head is a
      // publish conflict even when its Track differs too.
      if (staged->second.lineage_head != lineage_head) {
        return std::unexpected(DatasetError::publish_conflict(std::string(state.ref_name)));
      }
      // Matching staged work means the field continues from that chain, so it gets no record and
      // the Manifest's active bindings are not consulted for it.
      if (staged->second.track == cached_track) continue;
      return std::unexpected(DatasetError::protocol(
          "append: field " + echo_quoted(name) + " has staged work at Track " + staged->second.track.to_base32() +
          " but this handle's cache names " + cached_track.to_base32() +
          "; something moved the field between stages, and the chain no longer grows what it started from"));
    }
    const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, name, "append"));
    if (bound->address != cached_track) {
      return std::unexpected(DatasetError::protocol(
          "append: field " + echo_quoted(name) + " is bound to Track " + bound->address.to_base32() +
          " but this handle's cache names " + cached_track.to_base32() +
          "; appending would grow the cached version and then replace the bound one with it, discarding whatever "
          "the bound version holds (stale handle? reopen and retry)"));
    }
    // The record gets an entry of its own, rebuilt from four values of the bound one, so it does
    // not depend on `active` staying alive.
    auto entry = TrackEntry::create(bound->timeline, bound->field, bound->modality, bound->address);
    if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
    out.push_back(ContinuityRecord{name, std::move(*entry), lineage_head, cached_track});
  }
  return out;
}

}  // namespace append

}  // namespace kelvora

/*
 * Decides which track and object kinds a modality has, using built-in tag classes or the Manifest
 * registry, and checks registries and track entries against that. Entries are sorted into
 * declaration classes, and check_registry applies the registry-wide rules that the strict builders
 * and the readers share, with different flags. Readers then look up the one value of a key and
 * turn it into a pair of kinds or an error. RegistryView callers pay for the check on each read,
 * while ResolvedRegistry runs it once, keeps the outcome and searches a sorted index.
 * ResolvedTrackEntry carries the resolved kinds onward to binding and to comparison with a Track.
 */
#include "protocol/registry/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ranges>
#include <unordered_map>
#include <unordered_set>

#include "protocol/cbor_util.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Error texts

std::string RegistrationError::display() const {
  // Each case dereferences the payload that belongs to its kind, so a case must name the struct
  // that its factory stored. There is no default branch; the empty string after the switch covers
  // a kind value outside the list.
  switch (kind()) {
    case Kind::MalformedTag: {
      const auto& e = *get<MalformedTag>();
      return "malformed modality tag " + e.tag + ": " + e.message;
    }
    // The nested registry error is passed through without a prefix, so the reader sees the
    // declaration rule that failed and not the modality being looked up.
    case Kind::AmbiguousRegistration: return get<AmbiguousRegistration>()->error.display();
    case Kind::Unregistered:
      return "user-defined modality " + get<Unregistered>()->tag +
             " has no TrackTypeRegistry entry (spec/0002 §5.4: readers MUST reject such a Manifest)";
    case Kind::UnknownBuiltin: return "unknown built-in modality class in " + get<UnknownBuiltin>()->tag;
    case Kind::MissingField: {
      const auto& e = *get<MissingField>();
      return "TrackTypeRegistry entry for " + e.tag + " missing field: " + e.field;
    }
    case Kind::BadKind: {
      const auto& e = *get<BadKind>();
      return "TrackTypeRegistry entry for " + e.tag + ": field " + e.field + " has unrecognized value " + e.value;
    }
  }
  return {};
}

namespace {

// "(a, b)". Built with append: operator+ on a literal trips a false
// -Wrestrict in GCC 12.
std::string pair_text(std::pair<uint64_t, uint64_t> p) {
  // For example, the pair 0 and 1500 gives "(0, 1500)".
  std::string out = "(";
  out.append(std::to_string(p.first)).append(", ").append(std::to_string(p.second)).append(")");
  return out;
}

}  // namespace

// In each text the registry entry's side comes first and the Track's or the modality's side
// second, the same order in which the factories take their arguments.
std::string TrackTypeError::display() const {
  switch (kind()) {
    case Kind::Modality: {
      const auto& e = *get<Modality>();
      return "entry declares modality `" + e.entry + "` but the Track says `" + e.object + "`";
    }
    case Kind::Timeline: {
      const auto& e = *get<Timeline>();
      return "entry places the Track on timeline " + e.entry + " but it says " + e.object;
    }
    case Kind::Kind: {
      // The payload struct for Kind::Kind is KindMismatch, so the enumerator and the struct differ
      // in name here.
      const auto& e = *get<KindMismatch>();
      return "entry declares kind `" + e.entry + "` but the modality resolves to `" + e.resolved + "`";
    }
    case Kind::Coverage: {
      const auto& e = *get<Coverage>();
      return "entry advertises coverage " + pair_text(e.entry) + " but the Track says " + pair_text(e.object);
    }
  }
  return {};
}

// Tests the payloads in turn, relying on get returning null for a kind that is not held. The last
// one is dereferenced without a test, which holds only while MalformedModality is the sole kind
// left; a further kind needs its own test above that line.
std::string BindingResolutionError::display() const {
  if (const auto* e = get<Registration>()) return "cannot resolve a Track type: " + e->error.display();
  if (const auto* e = get<KindConflict>()) return "track entry contradicts its registration: " + e->message;
  const auto& m = *get<MalformedModality>();
  return "modality `" + m.modality + "` is malformed: " + m.message;
}

void fmt_debug(Formatter& f, DeclarationClass c) {
  switch (c) {
    case DeclarationClass::NotADeclaration: f.write("NotADeclaration"); break;
    case DeclarationClass::Declaration: f.write("Declaration"); break;
    case DeclarationClass::IndexRegistration: f.write("IndexRegistration"); break;
    case DeclarationClass::Malformed: f.write("Malformed"); break;
  }
}

// ---------------------------------------------------------------------------
// Classifying entries

namespace {

// Field names shared by the classifier, the registry checks and the readers, so that they all look
// at the same fields.
constexpr std::string_view kKind = "kind";
constexpr std::string_view kObjectKind = "object_kind";
constexpr std::string_view kTextIndex = "text_index";
constexpr std::string_view kGraphIndex = "graph_index";

// Accepts null, so the result of a map lookup can be passed directly; an absent field and a field
// that is not text both count as unequal.
bool text_equals(const CborValue* v, std::string_view text) {
  const std::string* s = v != nullptr ? v->as_text() : nullptr;
  return s != nullptr && *s == text;
}

// Tests the form only: a byte string of the exact multihash length that starts with the BLAKE3
// tag. The length is compared before the first byte is read, so an empty byte string is never
// indexed.
bool is_multihash_bytes(const CborValue* v) {
  const std::vector<uint8_t>* b = v != nullptr ? v->as_bytes() : nullptr;
  return b != nullptr && b->size() == Multihash::kLength && (*b)[0] == Multihash::kBlake3Tag;
}

// One of the two built-in index registration shapes.
struct IndexShape {
  // The exact texts required in the two kind fields, the field that must hold the index address,
  // and the field of the opposite shape, which must not be present.
  std::string_view kind;
  std::string_view object_kind;
  std::string_view index_field;
  std::string_view other_field;
};

// All conditions must hold together. The algorithm can be any text, since its name is not compared
// with the key. An entry with both text_index and graph_index fits neither shape, because each
// shape refuses the other's field.
bool matches_shape(const CborValue& value, const IndexShape& shape) {
  const CborValue* algorithm = value.find("algorithm");
  return text_equals(value.find(kKind), shape.kind) && text_equals(value.find(kObjectKind), shape.object_kind) &&
         algorithm != nullptr && algorithm->is_text() && is_multihash_bytes(value.find(shape.index_field)) &&
         value.find(shape.other_field) == nullptr;
}

// Whole-key comparison: "text.utf8.bm25" matches, but a key with parameters such as
// "text.utf8.bm25.field=caption" does not.
bool is_text_index_key(std::string_view key) {
  return key == "text.utf8.bm25" || key == "text.utf8.splade" || key == "text.utf8.bm25_plus";
}

// The value after "r=" is not examined. The dot that ends the prefix may also be the one that
// starts the second part, so "embedding.graph.r=8" matches as well as "embedding.x.graph.r=8".
bool is_graph_index_key(std::string_view key) {
  return key.starts_with("embedding.") && key.find(".graph.r=") != std::string_view::npos;
}

}  // namespace

// An entry takes part in type declaration as soon as it is a map with either kind field; values
// that are not maps, empty maps and maps with neither field are plain registry data. From then on
// it must be a known index shape or a valid pair of kinds, or it is Malformed. Nothing is reported
// here: the callers decide whether Malformed is an error.
DeclarationClass TrackTypeRegistry::classify_entry(std::string_view key, const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr || map->empty()) return DeclarationClass::NotADeclaration;
  const CborValue* kind = value.find(kKind);
  const CborValue* object_kind = value.find(kObjectKind);
  if (kind == nullptr && object_kind == nullptr) return DeclarationClass::NotADeclaration;

  // Each shape counts only under its own sort of key. An entry shaped like a text index under
  // another key falls through and is judged by its kind names alone. The shapes are tried first
  // because IndexRegistration is treated more leniently than Declaration when a key repeats.
  static constexpr IndexShape kTextShape{"discrete", "time-batch", kTextIndex, kGraphIndex};
  static constexpr IndexShape kGraphShape{"continuous", "graph-page", kGraphIndex, kTextIndex};
  if (is_text_index_key(key) && matches_shape(value, kTextShape)) return DeclarationClass::IndexRegistration;
  if (is_graph_index_key(key) && matches_shape(value, kGraphShape)) return DeclarationClass::IndexRegistration;

  const std::string* kind_text = kind != nullptr ? kind->as_text() : nullptr;
  const std::string* object_text = object_kind != nullptr ? object_kind->as_text() : nullptr;
  // Both names must be recognized. One valid name beside an unknown one, or beside a value that is
  // not text, makes the entry Malformed.
  if (kind_text != nullptr && object_text != nullptr && TrackKind::from_name(*kind_text) &&
      ObjectKind::from_name(*object_text)) {
    return DeclarationClass::Declaration;
  }
  return DeclarationClass::Malformed;
}

// Looks only at the presence of both fields, so it is weaker than classify_entry: an index
// registration, or an entry whose kinds are not recognized, also gives true.
bool TrackTypeRegistry::has_declaration(const CborValue& value) {
  return value.is_map() && value.find(kKind) != nullptr && value.find(kObjectKind) != nullptr;
}

// ---------------------------------------------------------------------------
// Validating a registry

namespace {

// What the entries seen so far under one key have in common. The flags start at the neutral values
// for "or" and "and", so the first entry sets them and later ones can only turn declaring on and
// all_index_registrations off.
struct KeyTally {
  uint64_t count = 0;
  bool declaring = false;
  bool all_index_registrations = true;
};

// The checks of TrackTypeRegistry::build. When `declarations` is given it
// receives every Declaration entry (the checks guarantee their keys are
// unique on success).
Result<void, TypeDeclarationError> check_registry(RegistryView entries, bool declaration_checks, bool alias_check,
                                                  std::vector<std::pair<std::string, TrackTypes>>* declarations) {
  // This pass comes first, so an alias pair is reported ahead of any fault inside an entry's
  // value.
  if (alias_check) {
    // Only keys under one of the two product prefixes can pair up.
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : entries) {
      const std::string_view k = key;
      if (k.starts_with(registry::kCanonicalPrefix) || k.starts_with(registry::kLegacyPrefix)) keys.push_back(k);
    }
    // Sorting and removing repeats leaves each spelling once, so a key that merely occurs twice is
    // not handed on twice; repeated keys are judged by the tallies below.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto pairs = registry::merge_legacy_spellings(std::span<const std::string_view>(keys));
    // Only the first pair is reported, and its keys are copied because the error outlives the
    // views into the entries.
    if (auto pair = pairs.next()) {
      return std::unexpected(
          TypeDeclarationError::product_key_alias(std::string(pair->first), std::string(pair->second)));
    }
  }

  // The map's keys are views into the entries, which must stay in place until this function
  // returns.
  std::unordered_map<std::string_view, KeyTally> tallies;
  tallies.reserve(entries.size());
  bool any_repeated_declaring = false;
  for (const auto& [key, value] : entries) {
    if (const CborValue::Map* map = value.as_map()) {
      // Runs whatever the flags are, so readers refuse it too: the later steps look fields up by
      // name, and a repeated name would leave the answer open.
      if (const std::string* dup = cbor::first_repeated_text_key(*map)) {
        return std::unexpected(TypeDeclarationError::duplicate_field(key, *dup));
      }
      if (declaration_checks) {
        const bool has_kind = value.find(kKind) != nullptr;
        const bool has_object_kind = value.find(kObjectKind) != nullptr;
        // Exactly one of the two fields is present. classify_entry would call such an entry
        // Malformed, so this must come earlier to give the more precise error. The error names the
        // field that is there: an entry with only kind reports "kind".
        if (has_kind != has_object_kind) {
          return std::unexpected(
              TypeDeclarationError::half_declaration(key, std::string(has_kind ? kKind : kObjectKind)));
        }
      }
    }
    const DeclarationClass cls = TrackTypeRegistry::classify_entry(key, value);
    if (declaration_checks && cls == DeclarationClass::Malformed) {
      return std::unexpected(TypeDeclarationError::malformed_declaration(key));
    }
    KeyTally& tally = tallies[key];
    ++tally.count;
    // One declaring entry is enough to mark the key, whichever place it has. For a key that holds
    // a number and then a declaration, the second entry gives count 2 and declaring true, and the
    // key is flagged as repeated.
    tally.declaring = tally.declaring || cls != DeclarationClass::NotADeclaration;
    tally.all_index_registrations = tally.all_index_registrations && cls == DeclarationClass::IndexRegistration;
    any_repeated_declaring = any_repeated_declaring || (tally.count > 1 && tally.declaring);
  }

  // The flag avoids a second walk over the tallies in the usual case where no declaring key
  // repeats.
  if (any_repeated_declaring) {
    std::vector<std::string_view> repeated;
    for (const auto& [key, tally] : tallies) {
      // A key repeated purely with index registrations is tolerated unless alias_check is set.
      // With any other mixture that includes a declaring entry, the repeat is refused under every
      // combination of flags.
      if (tally.count > 1 && tally.declaring && (!tally.all_index_registrations || alias_check)) {
        repeated.push_back(key);
      }
    }
    if (!repeated.empty()) {
      // The hash map has no fixed iteration order, so the smallest key is chosen to make the same
      // registry give the same error each time.
      const std::string_view first = *std::min_element(repeated.begin(), repeated.end());
      return std::unexpected(TypeDeclarationError::duplicate_type_declaration(std::string(first)));
    }
  }

  if (declarations != nullptr) {
    for (const auto& [key, value] : entries) {
      if (TrackTypeRegistry::classify_entry(key, value) != DeclarationClass::Declaration) continue;
      // The dereferences rely on the class just tested: Declaration means that both fields exist,
      // are text and have recognized names.
      const auto kind = TrackKind::from_name(*value.find(kKind)->as_text());
      const auto object_kind = ObjectKind::from_name(*value.find(kObjectKind)->as_text());
      declarations->emplace_back(key, TrackTypes{*kind, *object_kind});
    }
    // TrackTypeRegistry::declaration uses binary search over this list, so it must be ordered by
    // key.
    std::sort(declarations->begin(), declarations->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return {};
}

}  // namespace

// The collected list is the whole result. With declaration_checks off, malformed entries are left
// out without an error; index registrations are left out in either case, since only Declaration
// entries are collected.
Result<TrackTypeRegistry, TypeDeclarationError> TrackTypeRegistry::build(RegistryView entries,
                                                                         bool declaration_checks, bool alias_check) {
  TrackTypeRegistry out;
  KV_TRY(check_registry(entries, declaration_checks, alias_check, &out.declarations_));
  return out;
}

// lower_bound gives the first key not less than the one asked for, which may be a different key,
// hence the equality test before the types are returned.
std::optional<TrackTypes> TrackTypeRegistry::declaration(std::string_view key) const {
  auto it = std::lower_bound(declarations_.begin(), declarations_.end(), key,
                             [](const auto& d, std::string_view k) { return d.first < k; });
  if (it == declarations_.end() || it->first != key) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

// Steps 2 to 6 of reading a declaration, given the lookup of the modality in
// a registry that passed the reader's validation.
Result<std::optional<TrackTypes>, RegistrationError> declaration_of(const RegistryMatch& match,
                                                                    std::string_view modality) {
  // Absent and ambiguous matches both read as "no declaration", not as errors; for a user-defined
  // modality resolve_tag then turns that into Unregistered.
  if (!match.is_one()) return std::nullopt;
  const CborValue::Map* map = match.value().as_map();
  if (map == nullptr || map->empty()) return std::nullopt;

  const CborValue* kind = match.value().find(kKind);
  const CborValue* object_kind = match.value().find(kObjectKind);
  const std::string tag(modality);
  // Neither field means plain data under this key. One field alone is an error: a value with only
  // kind reports object_kind as the missing field. The readers' registry check lets such entries
  // pass, so they are caught here for the key being read.
  if (kind == nullptr && object_kind == nullptr) return std::nullopt;
  if (kind == nullptr) return std::unexpected(RegistrationError::missing_field(tag, std::string(kKind)));
  if (object_kind == nullptr) return std::unexpected(RegistrationError::missing_field(tag, std::string(kObjectKind)));

  const std::string* kind_text = kind->as_text();
  if (kind_text == nullptr) {
    // When the field is not text there is no name to quote, so the error carries the CBOR type
    // name; further down, an unrecognized text is quoted itself.
    return std::unexpected(RegistrationError::bad_kind(tag, std::string(kKind), std::string(cbor::kind_name(*kind))));
  }
  const std::string* object_text = object_kind->as_text();
  if (object_text == nullptr) {
    return std::unexpected(
        RegistrationError::bad_kind(tag, std::string(kObjectKind), std::string(cbor::kind_name(*object_kind))));
  }
  const auto track_kind = TrackKind::from_name(*kind_text);
  if (!track_kind) return std::unexpected(RegistrationError::bad_kind(tag, std::string(kKind), *kind_text));
  const auto object = ObjectKind::from_name(*object_text);
  if (!object) return std::unexpected(RegistrationError::bad_kind(tag, std::string(kObjectKind), *object_text));
  return TrackTypes{*track_kind, *object};
}

// Resolution of a modality: built-in tags from their class, user-defined ones
// through `read` (the registry's declaration, if any).
template <class Read>
Result<TrackTypes, RegistrationError> resolve_tag(const ModalityTag& tag, Read&& read) {
  // Built-in tags never call read, so neither a registry entry under a built-in tag nor a registry
  // that fails its check affects their resolution.
  if (!tag.is_user_defined()) {
    const auto track_kind = tag.track_kind();
    const auto object_kind = tag.object_kind();
    if (!track_kind || !object_kind) return std::unexpected(RegistrationError::unknown_builtin(std::string(tag.text())));
    return TrackTypes{*track_kind, *object_kind};
  }
  const std::optional<TrackTypes> declared = KV_TRY(read());
  if (!declared) return std::unexpected(RegistrationError::unregistered(std::string(tag.text())));
  return *declared;
}

// Keeps the original text beside the parser's message, since no tag exists to take it from when
// parsing fails.
Result<ModalityTag, RegistrationError> parse_modality(std::string_view modality) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(RegistrationError::malformed_tag(std::string(modality), tag.error().display()));
  return std::move(*tag);
}

// Parsing comes first, so a malformed modality is reported even when the registry would fail its
// own check.
template <class Read>
Result<TrackTypes, RegistrationError> resolve_modality(std::string_view modality, Read&& read) {
  return resolve_tag(KV_TRY(parse_modality(modality)), std::forward<Read>(read));
}

}  // namespace

// The lenient reading: half and malformed declarations elsewhere in the registry do not block this
// modality, but a repeated field or a repeated declaring key anywhere does. The whole registry is
// checked on every call, so repeated reads are cheaper through ResolvedRegistry.
Result<std::optional<TrackTypes>, RegistrationError> TrackTypeRegistry::read_entries(RegistryView entries,
                                                                                     std::string_view modality) {
  if (auto checked = check_registry(entries, false, false, nullptr); !checked) {
    return std::unexpected(RegistrationError::ambiguous_registration(std::move(checked.error())));
  }
  return declaration_of(Registry::find(entries, modality), modality);
}

Result<TrackTypes, RegistrationError> TrackTypeRegistry::resolve(RegistryView entries, std::string_view modality) {
  return resolve_modality(modality, [&] { return read_entries(entries, modality); });
}

Result<ResolvedKinds, RegistrationError> TrackTypeRegistry::resolve_kinds(RegistryView entries,
                                                                          std::string_view modality) {
  const TrackTypes kinds = KV_TRY(resolve(entries, modality));
  return ResolvedKinds{std::string(modality), kinds.first, kinds.second};
}

// ---------------------------------------------------------------------------
// Registry lookups

namespace {

// The result depends on the order of the calls, so the same parts mixed in another order generally
// hash differently.
inline size_t mix(size_t h, size_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 29); }

// A hash consistent with CborValue equality (equal trees hash equally).
size_t value_hash(const CborValue& v) {
  // The type seeds the hash, so values of different types with the same content, such as the
  // integer 1 and true, start from different states.
  size_t h = static_cast<size_t>(v.type()) * 0x9e3779b97f4a7c15ULL;
  switch (v.type()) {
    case CborValue::Type::Integer: {
      // Integers are handled as 128 bits wide and mixed in two halves, so two values that differ
      // only above the low 64 bits still feed different input to the hash.
      const auto n = static_cast<unsigned __int128>(*v.as_integer());
      return mix(mix(h, static_cast<size_t>(n)), static_cast<size_t>(n >> 64));
    }
    case CborValue::Type::Bytes: {
      const auto& b = *v.as_bytes();
      return mix(h, std::hash<std::string_view>()(
                        std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case CborValue::Type::Float: {
      double d = *v.as_float();
      if (d == 0) d = 0;  // -0.0 equals 0.0
      return mix(h, std::bit_cast<uint64_t>(d));
    }
    case CborValue::Type::Text: return mix(h, std::hash<std::string>()(*v.as_text()));
    case CborValue::Type::Bool: return mix(h, *v.as_bool() ? 1 : 0);
    case CborValue::Type::Null: return h;
    case CborValue::Type::Tag: return mix(mix(h, v.as_tag()->number), value_hash(*v.as_tag()->value));
    case CborValue::Type::Array:
      for (const auto& e : *v.as_array()) h = mix(h, value_hash(e));
      return h;
    case CborValue::Type::Map:
      for (const auto& [k, val] : *v.as_map()) h = mix(mix(h, value_hash(k)), value_hash(val));
      return h;
  }
  return h;
}

// The match over the positions, in entry order, of the entries that carry
// one key.
template <class Positions>
RegistryMatch match_positions(RegistryView entries, Positions&& positions) {
  uint64_t count = 0;
  bool all_equal = true;
  const CborValue* first = nullptr;
  for (const size_t i : positions) {
    if (count++ == 0) {
      // The first entry in Manifest order supplies the value, and later ones are compared with it.
      // Once one differs, comparing stops but counting goes on.
      first = &entries[i].second;
    } else if (all_equal && !(entries[i].second == *first)) {
      all_equal = false;
    }
  }
  if (count == 0) return RegistryMatch::absent();
  // Equal repeats collapse into one match that still carries how many entries there were. The
  // match is built from the stored value, so the entries should outlive it.
  if (all_equal) return RegistryMatch::one(*first, count);

  // Distinct values, bucketed by a structural hash so many repeats of one
  // key cost linear time.
  std::unordered_multimap<size_t, const CborValue*> distinct;
  for (const size_t i : positions) {
    const CborValue& value = entries[i].second;
    const size_t h = value_hash(value);
    auto [lo, hi] = distinct.equal_range(h);
    bool seen = false;
    // Equal hashes do not prove equal values, so each candidate in the bucket is compared in full.
    // For values A, B, A the third finds the first A, and the result is ambiguous with 2 distinct
    // values.
    for (auto it = lo; it != hi && !seen; ++it) seen = *it->second == value;
    if (!seen) distinct.emplace(h, &value);
  }
  return RegistryMatch::ambiguous(distinct.size());
}

}  // namespace

// A linear scan that needs no index. The filter keeps entry order, as match_positions requires,
// and gives the same answer as ResolvedRegistry::find.
RegistryMatch Registry::find(RegistryView entries, std::string_view key) {
  auto positions = std::views::iota(size_t{0}, entries.size()) |
                   std::views::filter([&](size_t i) { return entries[i].first == key; });
  return match_positions(entries, positions);
}

// Stricter than find: a second entry with the same key is refused even when its value is equal.
// The error is the first key met again in entry order.
Result<RegistryEntries, std::string> Registry::expect_unique_keys(RegistryEntries entries) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (!seen.insert(key).second) return std::unexpected(key);
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Indexed registry

ResolvedRegistry ResolvedRegistry::build(RegistryEntries entries) {
  // The entries move in first, so the check and the index both work on the stored copy. A failed
  // check is kept instead of returned, which leaves find and the built-in modalities usable;
  // read_entries reports it later.
  ResolvedRegistry out(std::move(entries));
  if (auto checked = check_registry(out.entries_, false, false, nullptr); !checked) {
    out.reader_error_.emplace(std::move(checked.error()));
  }
  out.by_key_.resize(out.entries_.size());
  // The index holds positions, not pointers. Keys "b", "a", "b" give the order 1, 0, 2: ties are
  // broken by position, so equal keys keep Manifest order and match_positions sees the earliest
  // entry first.
  for (size_t i = 0; i < out.by_key_.size(); ++i) out.by_key_[i] = i;
  const RegistryEntries& e = out.entries_;
  std::sort(out.by_key_.begin(), out.by_key_.end(), [&](size_t a, size_t b) {
    const int c = e[a].first.compare(e[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  return out;
}

RegistryMatch ResolvedRegistry::find(std::string_view key) const {
  const auto lo = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                                   [this](size_t i, std::string_view k) { return entries_[i].first < k; });
  // The run of equal keys is walked rather than searched: keys rarely repeat,
  // and the run is walked again to match its values.
  auto hi = lo;
  while (hi != by_key_.end() && entries_[*hi].first == key) ++hi;
  return match_positions(entries_, std::span<const size_t>(lo, hi));
}

// The stored error is copied, not moved, because every later read must report it again.
Result<std::optional<TrackTypes>, RegistrationError> ResolvedRegistry::read_entries(std::string_view modality) const {
  if (reader_error_) return std::unexpected(RegistrationError::ambiguous_registration(*reader_error_));
  return declaration_of(find(modality), modality);
}

Result<TrackTypes, RegistrationError> ResolvedRegistry::resolve(std::string_view modality) const {
  return resolve_modality(modality, [&] { return read_entries(modality); });
}

// For a tag that is already parsed: it skips parsing and cannot give a malformed tag error.
Result<TrackTypes, RegistrationError> ResolvedRegistry::resolve(const ModalityTag& tag) const {
  return resolve_tag(tag, [&] { return read_entries(tag.text()); });
}

Result<ResolvedKinds, RegistrationError> ResolvedRegistry::resolve_kinds(std::string_view modality) const {
  const TrackTypes kinds = KV_TRY(resolve(modality));
  return ResolvedKinds{std::string(modality), kinds.first, kinds.second};
}

namespace registry {

// Swaps only the prefix and leaves the rest of the key unchanged; a key under neither prefix has
// no other spelling. Nothing here checks whether the result occurs in a registry.
std::optional<std::string> other_spelling(std::string_view key) {
  if (key.starts_with(kCanonicalPrefix)) {
    return std::string(kLegacyPrefix).append(key.substr(kCanonicalPrefix.size()));
  }
  if (key.starts_with(kLegacyPrefix)) {
    return std::string(kCanonicalPrefix).append(key.substr(kLegacyPrefix.size()));
  }
  return std::nullopt;
}

}  // namespace registry

// ---------------------------------------------------------------------------
// Resolved bindings

Result<ResolvedTrackEntry, RegistrationError> ResolvedTrackEntry::create(RegistryView entries, std::string modality,
                                                                         const Multihash& address,
                                                                         const Multihash& timeline, std::string kind,
                                                                         Coverage coverage) {
  // Parses the text and hands over to the overload that takes a tag, so a malformed modality fails
  // before the registry is read.
  return create(entries, KV_TRY(parse_modality(modality)), address, timeline, std::move(kind), coverage);
}

Result<ResolvedTrackEntry, RegistrationError> ResolvedTrackEntry::create(const ResolvedRegistry& registry,
                                                                         std::string modality, const Multihash& address,
                                                                         const Multihash& timeline, std::string kind,
                                                                         Coverage coverage) {
  return create(registry, KV_TRY(parse_modality(modality)), address, timeline, std::move(kind), coverage);
}

Result<ResolvedTrackEntry, RegistrationError> ResolvedTrackEntry::create(RegistryView entries, ModalityTag tag,
                                                                         const Multihash& address,
                                                                         const Multihash& timeline, std::string kind,
                                                                         Coverage coverage) {
  // The kinds must be resolved before the entry is built, since the lookup reads the tag that is
  // then moved away.
  const TrackTypes kinds = KV_TRY(resolve_tag(tag, [&] { return TrackTypeRegistry::read_entries(entries, tag.text()); }));
  // Braced initializers are evaluated left to right, so the text form is taken from the tag before
  // the tag is moved. The given kind is stored as it is; check_kind compares it with the resolved
  // one.
  return ResolvedTrackEntry{tag.to_string(), std::move(tag), std::move(kind), coverage, address, timeline,
                            kinds.first,     kinds.second};
}

Result<ResolvedTrackEntry, RegistrationError> ResolvedTrackEntry::create(const ResolvedRegistry& registry,
                                                                         ModalityTag tag, const Multihash& address,
                                                                         const Multihash& timeline, std::string kind,
                                                                         Coverage coverage) {
  const TrackTypes kinds = KV_TRY(registry.resolve(tag));
  return ResolvedTrackEntry{tag.to_string(), std::move(tag), std::move(kind), coverage, address, timeline,
                            kinds.first,     kinds.second};
}

// Resolves the same tag again under another registry's entries, so the track and object kinds can
// change while address, timeline, declared kind and coverage stay.
Result<ResolvedTrackEntry, RegistrationError> ResolvedTrackEntry::from_resolved(RegistryView entries,
                                                                                const ResolvedTrackEntry& resolved) {
  auto out = KV_TRY(create(entries, resolved.tag, resolved.address, resolved.timeline,
                           resolved.kind.value_or(std::string()), resolved.coverage));
  // create always sets a kind, so a bare entry passes through with an empty string that must be
  // removed again. Otherwise check_kind would compare the empty text and report a conflict.
  if (resolved.is_bare()) out.kind.reset();
  return out;
}

ResolvedTrackEntry ResolvedTrackEntry::bare() const {
  ResolvedTrackEntry out = *this;
  out.kind.reset();
  return out;
}

// An entry without a declared kind has nothing to contradict and passes.
Result<void, TrackTypeError> ResolvedTrackEntry::check_kind() const {
  if (!kind) return {};
  const std::string_view resolved = track_kind.as_wire_str();
  if (*kind != resolved) return std::unexpected(TrackTypeError::kind_mismatch(*kind, std::string(resolved)));
  return {};
}

// The kind is checked before anything is built, so a binding made here never contradicts its
// registration. The error keeps only the mismatch's text.
Result<ResolvedBinding, BindingResolutionError> ResolvedTrackEntry::bind_tag(ResolvedTrackEntry resolved) {
  if (auto checked = resolved.check_kind(); !checked) {
    return std::unexpected(BindingResolutionError::kind_conflict(checked.error().display()));
  }
  // These are copied out first because the entry itself is moved into the binding on the return
  // line.
  ModalityTag tag = resolved.tag;
  Multihash timeline = resolved.timeline;
  Multihash address = resolved.address;
  return ResolvedBinding{std::move(resolved), std::move(tag), std::move(timeline), std::move(address)};
}

namespace track {

// The comparisons run in a fixed order and the first difference is reported. Modality is compared
// for every entry; a bare entry stops there, so a different timeline or coverage goes unreported
// for it.
Result<void, TrackTypeError> check_entry(const ResolvedTrackEntry& entry, const Multihash& timeline,
                                         std::string_view modality, ResolvedTrackEntry::Coverage coverage) {
  if (modality != entry.modality) {
    return std::unexpected(TrackTypeError::modality(entry.modality, std::string(modality)));
  }
  if (entry.is_bare()) return {};
  if (timeline != entry.timeline) {
    return std::unexpected(TrackTypeError::timeline(entry.timeline.to_base32(), timeline.to_base32()));
  }
  KV_TRY(entry.check_kind());
  if (coverage != entry.coverage) return std::unexpected(TrackTypeError::coverage(entry.coverage, coverage));
  return {};
}

}  // namespace track
// The strictest check, with both flags set: alias spellings and repeated index registrations are
// refused too. The built registry is discarded and the entries come back unchanged and in order.
Result<RegistryEntries, RegistryError> Registry::validate(RegistryEntries entries) {
  auto built = TrackTypeRegistry::build(entries, /*declaration_checks=*/true, /*alias_check=*/true);
  if (!built) return std::unexpected(RegistryError::declaration(std::move(built).error()));
  return entries;
}

Result<void, RegistryError> Registry::check_declarations(RegistryView entries) {
  // Without the alias check, two spellings of one product key are accepted, and so is a key
  // repeated purely with index registrations.
  auto built = TrackTypeRegistry::build(entries, /*declaration_checks=*/true, /*alias_check=*/false);
  if (!built) return std::unexpected(RegistryError::declaration(std::move(built).error()));
  return {};
}

// No entry is a valid outcome and gives an empty optional. Otherwise the first entry is judged
// before repeats are looked for, so a bad first value is reported even when the key is also
// duplicated.
Result<std::optional<Multihash>, std::string> Registry::entity_key_index(RegistryView entries) {
  constexpr std::string_view kKey = "kelvora.entity_keys";
  auto first = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == kKey; });
  if (first == entries.end()) return std::optional<Multihash>();
  const std::vector<uint8_t>* bytes = first->second.as_bytes();
  if (bytes == nullptr) return std::unexpected(std::string("registry index must be a multihash"));
  auto mh = Multihash::from_bytes(ByteView(bytes->data(), bytes->size()));
  if (!mh) return std::unexpected(std::string("registry multihash"));
  // Any second entry is refused, even one with an equal value, unlike Registry::find, which
  // collapses equal repeats into one match.
  if (std::any_of(first + 1, entries.end(), [&](const auto& e) { return e.first == kKey; })) {
    return std::unexpected(std::string("duplicate registry binding"));
  }
  return std::optional<Multihash>(*mh);
}

KELVORA_ERROR_FAMILY_DEFAULTS(RegistrationError)
RegistrationError RegistrationError::malformed_tag(std::string tag, std::string message) {
  return RegistrationError(MalformedTag{std::move(tag), std::move(message)});
}
RegistrationError RegistrationError::ambiguous_registration(TypeDeclarationError error) {
  return RegistrationError(AmbiguousRegistration{std::move(error)});
}
RegistrationError RegistrationError::unregistered(std::string tag) {
  return RegistrationError(Unregistered{std::move(tag)});
}
RegistrationError RegistrationError::unknown_builtin(std::string tag) {
  return RegistrationError(UnknownBuiltin{std::move(tag)});
}
RegistrationError RegistrationError::missing_field(std::string tag, std::string field) {
  return RegistrationError(MissingField{std::move(tag), std::move(field)});
}
RegistrationError RegistrationError::bad_kind(std::string tag, std::string field, std::string value) {
  return RegistrationError(BadKind{std::move(tag), std::move(field), std::move(value)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(TrackTypeError)
TrackTypeError TrackTypeError::modality(std::string entry, std::string object) {
  return TrackTypeError(Modality{std::move(entry), std::move(object)});
}
TrackTypeError TrackTypeError::timeline(std::string entry, std::string object) {
  return TrackTypeError(Timeline{std::move(entry), std::move(object)});
}
TrackTypeError TrackTypeError::kind_mismatch(std::string entry, std::string resolved) {
  return TrackTypeError(KindMismatch{std::move(entry), std::move(resolved)});
}
// The pairs are stored as numbers and turned into text only by display.
TrackTypeError TrackTypeError::coverage(Pair entry, Pair object) { return TrackTypeError(Coverage{entry, object}); }

KELVORA_ERROR_FAMILY_DEFAULTS(BindingResolutionError)
BindingResolutionError BindingResolutionError::kind_conflict(std::string message) {
  return BindingResolutionError(KindConflict{std::move(message)});
}
BindingResolutionError BindingResolutionError::malformed_modality(std::string modality, std::string message) {
  return BindingResolutionError(MalformedModality{std::move(modality), std::move(message)});
}

// Wraps a resolution failure whole, so its kind and fields remain available and display can add
// its own prefix to the inner text.
BindingResolutionError::BindingResolutionError(RegistrationError e) : ErrorFamily(Registration{std::move(e)}) {}

}  // namespace kelvora

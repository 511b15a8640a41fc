/*
 * Writes and reads the registry entries that bind a text index to one field, and words the errors
 * for both. For writing, to_value takes a key from binding_key and pairs it with a CBOR map of
 * algorithm, index hash and source Track hash. For reading, resolve_text_binding calls
 * read_bindings, which validates the bindings of the whole registry, then narrows them to one
 * field and family. Both directions share the kAlgorithms table and parse the key as a modality
 * tag, because the algorithm named in the key must agree with the one in the entry.
 */
#include "protocol/registry/index_binding.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/panic.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// IndexBindingError

namespace {

using E = IndexBindingError;

// These two lists are used as the "expected" text of errors. They repeat the tag and key_segment
// columns of kAlgorithms by hand, so a change to that table has to be made here too.
constexpr std::string_view kAlgorithmTags = "kelvora.bm25, kelvora.bm25-plus, kelvora.splade-cosine";
constexpr std::string_view kKeySegments = "bm25, bm25_plus, splade";

}  // namespace

// Shorthand that fills in the list of supported tags; the two-argument form takes the list from
// the caller.
IndexBindingError IndexBindingError::unknown_algorithm(std::string algorithm) {
  return unknown_algorithm(std::move(algorithm), std::string(kAlgorithmTags));
}

std::string IndexBindingError::display() const {
  // kind() selects the case and get<T>() is dereferenced unchecked, so each case must ask for the
  // struct that belongs to its Kind. There is no default label, which lets compilers warn when a
  // new Kind has no case.
  switch (kind()) {
    case Kind::LegacyShape: {
      const auto& e = *get<LegacyShape>();
      return "registry key `" + e.key + "` carries `" + e.offending +
             "`, which `spec/0015` §3.7 removed. A Lineage-v1 Manifest may not carry the Legacy index-binding "
             "shape; migrate the Space rather than republishing the old entry";
    }
    case Kind::Missing: {
      const auto& e = *get<Missing>();
      return "registry key `" + e.key + "` binds a text index but has no `" + e.field + "`";
    }
    case Kind::WrongType: {
      const auto& e = *get<WrongType>();
      return "registry key `" + e.key + "`: `" + e.field + "` is " + e.found + ", expected " + e.expected;
    }
    case Kind::BadHash: {
      const auto& e = *get<BadHash>();
      return "registry key `" + e.key + "`: `" + e.field + "` is not a Multihash (" + e.detail + ")";
    }
    case Kind::UnparseableKey: {
      const auto& e = *get<UnparseableKey>();
      return "registry key `" + e.key + "` is not a modality tag: " + e.detail;
    }
    case Kind::UnknownAlgorithm: {
      const auto& e = *get<UnknownAlgorithm>();
      return "`" + e.algorithm + "` is not an index algorithm this format binds; expected one of " + e.expected;
    }
    case Kind::FieldDoesNotRoundTrip: {
      const auto& e = *get<FieldDoesNotRoundTrip>();
      return "key `" + e.key + "` was built for field `" + e.field + "` but parses back as `" + e.parsed +
             "`; a field name that does not round-trip through a modality tag cannot be bound";
    }
    case Kind::NoFieldParam:
      return "registry key `" + get<NoFieldParam>()->key +
             "` has no `field=` parameter. `spec/0015` §3.7 requirement 2 makes an index binding per-field: "
             "without it two fields indexed with the same algorithm collide and the second silently displaces "
             "the first";
    case Kind::Ambiguous: {
      const auto& e = *get<Ambiguous>();
      return "registry key `" + e.key + "` occurs with " + std::to_string(e.distinct) +
             " different values; there is no basis for choosing between them";
    }
    case Kind::NoAlgorithmInKey: {
      const auto& e = *get<NoAlgorithmInKey>();
      return "registry key `" + e.key + "` carries no algorithm segment (one of " + e.expected +
             "). The algorithm is what selects the decoder, and guessing it is how a SPLADE index gets scored as "
             "BM25";
    }
    case Kind::MultipleAlgorithmsInKey: {
      const auto& e = *get<MultipleAlgorithmsInKey>();
      return "registry key `" + e.key + "` carries more than one algorithm segment (" + e.found + ")";
    }
    case Kind::AlgorithmMismatch: {
      const auto& e = *get<AlgorithmMismatch>();
      return "registry key `" + e.key + "` declares algorithm `" + e.in_key + "` but its entry says `" + e.in_value +
             "`. One of the two is wrong and there is no basis for choosing; a reader that trusted either would "
             "decode the index with the wrong scorer";
    }
    case Kind::AmbiguousForField: {
      const auto& e = *get<AmbiguousForField>();
      return "field `" + e.field + "` has " + std::to_string(e.count) + " " + e.kind + " index bindings (" + e.keys +
             "); which one a query should read is not recorded, so it cannot be answered";
    }
    case Kind::SourceTrackNotInManifest: {
      const auto& e = *get<SourceTrackNotInManifest>();
      return "the index bound at `" + e.key + "` names source Track " + e.source_track + ", but field `" + e.field +
             "` has no active Track in this Manifest. `spec/0015` §3.7 requirement 5: a reader that finds "
             "`source_track` absent from the Manifest MUST raise an error rather than serve results from a stale "
             "index";
    }
    case Kind::SourceTrackStale: {
      const auto& e = *get<SourceTrackStale>();
      return "the index bound at `" + e.key + "` was built from Track " + e.source_track + ", but field `" + e.field +
             "` is now at " + e.actual + ". The index is stale; rebuild it rather than querying it";
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Algorithms and families

namespace {

// The spellings of one algorithm: key_kind starts a registry key, key_segment is the part looked
// for when a key is parsed, and tag is the text stored in the entry. They are not interchangeable:
// `bm25_plus` in a key corresponds to `kelvora.bm25-plus` in a value.
struct AlgorithmTexts {
  std::string_view key_kind;
  std::string_view key_segment;
  std::string_view tag;
  TextIndexFamily family;
};

// Rows are indexed by the numeric IndexBindingAlgorithm::Value, and from_tag and parse cast a row
// number back to a Value. Rows must therefore stay in the order of that enum.
constexpr std::array<AlgorithmTexts, IndexBindingAlgorithm::kCount> kAlgorithms = {{
    {"text.utf8.bm25", "bm25", "kelvora.bm25", TextIndexFamily::Lexical},
    {"text.utf8.bm25_plus", "bm25_plus", "kelvora.bm25-plus", TextIndexFamily::Lexical},
    {"text.utf8.splade", "splade", "kelvora.splade-cosine", TextIndexFamily::Splade},
}};

// Indexed by the same Value as kAlgorithms, so both arrays need the same order.
constexpr std::array<std::string_view, IndexBindingAlgorithm::kCount> kAlgorithmDebug = {"Bm25", "Bm25Plus", "Splade"};

const AlgorithmTexts& texts_of(IndexBindingAlgorithm a) {
  return kAlgorithms[static_cast<size_t>(static_cast<IndexBindingAlgorithm::Value>(a))];
}

// The text behind the first "." (the whole text when there is none).
std::string_view after_namespace(std::string_view tag) {
  // Cuts at the first dot only: `kelvora.bm25-plus` gives `bm25-plus`, `a.b.c` gives `b.c`, and
  // `bm25` comes back unchanged.
  const size_t dot = tag.find('.');
  return dot == std::string_view::npos ? tag : tag.substr(dot + 1);
}

}  // namespace

// The phrase becomes the kind in the ambiguous_for_field message, so it has to read well before
// "index bindings".
std::string_view text_index_family_name(TextIndexFamily family) {
  return family == TextIndexFamily::Lexical ? "lexical (BM25 / BM25+)" : "SPLADE";
}

std::string_view IndexBindingAlgorithm::key_kind() const { return texts_of(*this).key_kind; }
std::string_view IndexBindingAlgorithm::key_segment() const { return texts_of(*this).key_segment; }
std::string_view IndexBindingAlgorithm::tag() const { return texts_of(*this).tag; }
TextIndexFamily IndexBindingAlgorithm::family() const { return texts_of(*this).family; }

void IndexBindingAlgorithm::fmt_debug(Formatter& f) const { f.write(kAlgorithmDebug[static_cast<size_t>(value_)]); }

// The whole tag has to match exactly, namespace included: `kelvora.bm25` is found, while plain
// `bm25` gives nullopt.
std::optional<IndexBindingAlgorithm> IndexBindingAlgorithm::from_tag(std::string_view tag) {
  for (size_t i = 0; i < kAlgorithms.size(); ++i) {
    if (kAlgorithms[i].tag == tag) return IndexBindingAlgorithm(static_cast<Value>(i));
  }
  return std::nullopt;
}

Result<IndexBindingAlgorithm, IndexBindingError> IndexBindingAlgorithm::parse(std::string_view key,
                                                                              const ModalityTag& parsed) {
  // Finds the algorithm by comparing each bare parameter of the key with the key_segment column.
  // The scan does not stop at the first hit, because a second one must turn the result into an
  // error.
  std::optional<IndexBindingAlgorithm> first;
  size_t matches = 0;
  std::string found;
  for (const ModalityParam& p : parsed.parameters()) {
    // Named parameters are passed over, so a field that happens to be called `splade` is not taken
    // for an algorithm.
    if (!p.is_bare()) continue;
    for (size_t i = 0; i < kAlgorithms.size(); ++i) {
      // The whole parameter is compared, so `bm25_plus` does not also count as `bm25`.
      if (p.value() != kAlgorithms[i].key_segment) continue;
      // Counts occurrences, not different algorithms: the same segment given twice makes two
      // matches and is refused as well.
      if (matches++ == 0) {
        first = IndexBindingAlgorithm(static_cast<Value>(i));
      } else {
        found += ", ";
      }
      found += kAlgorithms[i].tag;
    }
  }
  if (matches == 0) return std::unexpected(E::no_algorithm_in_key(std::string(key), std::string(kKeySegments)));
  if (matches > 1) {
    // The count is put in front of the tags: segments `bm25` and `splade` give "2: kelvora.bm25,
    // kelvora.splade-cosine".
    return std::unexpected(E::multiple_algorithms_in_key(std::string(key), std::to_string(matches) + ": " + found));
  }
  return *first;
}

// ---------------------------------------------------------------------------
// Keys and values

namespace {

// Rewraps a tag parse failure as unparseable_key, so that callers deal with one error type and the
// message names the key.
Result<ModalityTag, IndexBindingError> parse_key(const std::string& key) {
  auto tag = ModalityTag::parse(key);
  if (!tag) return std::unexpected(E::unparseable_key(key, tag.error().display()));
  return std::move(*tag);
}

// Phrases carry their own article because display places them straight after "is" in the
// wrong-type message.
std::string_view cbor_type_phrase(const CborValue& v) {
  switch (v.type()) {
    case CborValue::Type::Integer: return "an integer";
    case CborValue::Type::Bytes: return "a byte string";
    case CborValue::Type::Float: return "a float";
    case CborValue::Type::Text: return "a text string";
    case CborValue::Type::Bool: return "a boolean";
    case CborValue::Type::Null: return "null";
    case CborValue::Type::Tag: return "a tagged value";
    case CborValue::Type::Array: return "an array";
    case CborValue::Type::Map: return "a map";
  }
  return {};
}

// A registry value is a binding when it is a map naming an index or a Track.
bool is_binding(const CborValue& value) {
  // Either name is enough. A map with text_index but no source_track still counts as a binding, so
  // read_bindings reports the missing hash instead of skipping the entry.
  return value.is_map() && (value.find("text_index") != nullptr || value.find("source_track") != nullptr);
}

// Tells apart an absent field, a value of another type, a wrong length and bytes that from_bytes
// rejects, in that order, so the error names the most basic problem.
Result<Multihash, IndexBindingError> read_hash(const CborValue& value, const std::string& key, std::string_view name) {
  const CborValue* v = value.find(name);
  if (!v) return std::unexpected(E::missing(key, std::string(name)));
  const auto* b = v->as_bytes();
  if (!b) {
    return std::unexpected(E::wrong_type(key, std::string(name), std::string(cbor_type_phrase(*v)), "a byte string"));
  }
  // Checked before from_bytes so the message can give both the expected and the actual length.
  if (b->size() != Multihash::kLength) {
    return std::unexpected(
        E::bad_hash(key, std::string(name),
                    "expected " + std::to_string(Multihash::kLength) + " bytes, got " + std::to_string(b->size())));
  }
  auto m = Multihash::from_bytes(*b);
  if (!m) return std::unexpected(E::bad_hash(key, std::string(name), m.error().display()));
  return *m;
}

}  // namespace

namespace index_binding {

Result<std::string, IndexBindingError> binding_key(IndexBindingAlgorithm algorithm, std::string_view field) {
  std::string key;
  // 7 is the length of ".field=". For kelvora.bm25 and field `title` the key is
  // `text.utf8.bm25.field=title`, 14 + 7 + 5 = 26 characters.
  key.reserve(algorithm.key_kind().size() + 7 + field.size());
  key.append(algorithm.key_kind()).append(".field=").append(field);
  // The new key is parsed straight back to learn which field a reader would see in it. A name that
  // the tag syntax splits or alters would otherwise be stored under a different field.
  const ModalityTag tag = KV_TRY(parse_key(key));
  const auto parsed = tag.param("field");
  if (!parsed) return std::unexpected(E::no_field_param(key));
  // The empty test is needed on its own: an empty field would equal its parsed form and pass the
  // comparison, yet read_bindings refuses a key with an empty field.
  if (parsed->empty() || *parsed != field) {
    return std::unexpected(E::field_does_not_round_trip(key, std::string(field), std::string(*parsed)));
  }
  return key;
}

}  // namespace index_binding

Result<std::pair<std::string, CborValue>, IndexBindingError> IndexBinding::to_value(IndexBindingAlgorithm algorithm,
                                                                                    std::string_view field,
                                                                                    const Multihash& text_index,
                                                                                    const Multihash& source_track) {
  std::string key = KV_TRY(index_binding::binding_key(algorithm, field));
  // Runs the new key through the same algorithm lookup that read_bindings uses, so a key naming no
  // algorithm, several, or a different one is refused before an entry is built.
  const ModalityTag tag = KV_TRY(parse_key(key));
  const IndexBindingAlgorithm named = KV_TRY(IndexBindingAlgorithm::parse(key, tag));
  if (named.tag() != algorithm.tag()) {
    return std::unexpected(E::algorithm_mismatch(key, std::string(named.tag()), std::string(algorithm.tag())));
  }
  // Pairs a key name with its value for the map below. Canonical CBOR puts shorter text keys first
  // here, which is why text_index (10 characters) precedes source_track (12).
  auto entry = [](std::string_view k, CborValue v) { return std::pair{CborValue::text(std::string(k)), std::move(v)}; };
  // Keys in canonical order.
  CborValue value = CborValue::map({entry("algorithm", CborValue::text(std::string(algorithm.tag()))),
                                    entry("text_index", CborValue::bytes(text_index.as_bytes())),
                                    entry("source_track", CborValue::bytes(source_track.as_bytes()))});
  return std::pair{std::move(key), std::move(value)};
}

namespace index_binding {

// Returns one binding per distinct key, in the order the keys first appear with a binding value.
// The first invalid binding fails the whole call, even when the others are sound.
Result<std::vector<IndexBinding>, IndexBindingError> read_bindings(IndexBindingRegistry registry) {
  std::vector<IndexBinding> out;
  // Holds views of the registry's own keys, so the registry must stay unchanged while the loop
  // runs.
  std::unordered_set<std::string_view> handled;
  std::vector<const CborValue*> distinct;
  for (const auto& [key, value] : registry) {
    // Entries that are not bindings are skipped without error, since the registry may hold other
    // values. A key handled once is not examined again.
    if (!is_binding(value) || handled.contains(key)) continue;
    handled.insert(key);

    distinct.clear();
    // Collects the different values stored under this key from the whole registry. Values A, A, B
    // give two and an error, while A, A collapse into one binding. Non-binding values are counted
    // too, so one of those beside a binding under the same key is also ambiguous.
    for (const auto& [other_key, other_value] : registry) {
      if (other_key != key) continue;
      const bool seen =
          std::any_of(distinct.begin(), distinct.end(), [&](const CborValue* v) { return *v == other_value; });
      if (!seen) distinct.push_back(&other_value);
    }
    if (distinct.size() > 1) return std::unexpected(E::ambiguous(key, distinct.size()));

    // Tested before the algorithm lookup, so an entry in the old shape is reported as legacy and
    // not as one with a missing algorithm.
    if (value.find("kind")) return std::unexpected(E::legacy_shape(key, "kind"));
    if (value.find("object_kind")) return std::unexpected(E::legacy_shape(key, "object_kind"));

    const CborValue* algorithm = value.find("algorithm");
    if (!algorithm) return std::unexpected(E::missing(key, "algorithm"));
    const std::string* algorithm_text = algorithm->as_text();
    if (!algorithm_text) {
      return std::unexpected(
          E::wrong_type(key, "algorithm", std::string(cbor_type_phrase(*algorithm)), "a text string"));
    }
    // is_binding guarantees only one of these two names, so both reads can still report a missing
    // field.
    const Multihash text_index = KV_TRY(read_hash(value, key, "text_index"));
    const Multihash source_track = KV_TRY(read_hash(value, key, "source_track"));

    const ModalityTag tag = KV_TRY(parse_key(key));
    const IndexBindingAlgorithm named = KV_TRY(IndexBindingAlgorithm::parse(key, tag));
    // Checks the key's algorithm against the entry's text through algorithm_name_eq instead of
    // plain equality. The binding keeps the entry's own spelling, not the table's tag.
    if (!algorithm_name_eq(named.tag(), *algorithm_text)) {
      return std::unexpected(E::algorithm_mismatch(key, std::string(named.tag()), *algorithm_text));
    }
    const auto field = tag.param("field");
    // An absent field parameter and an empty one give the same error, since neither ties the index
    // to a field.
    if (!field || field->empty()) return std::unexpected(E::no_field_param(key));

    out.push_back(IndexBinding{key, std::string(*field), *algorithm_text, text_index, source_track});
  }
  return out;
}

Result<std::optional<IndexBinding>, IndexBindingError> resolve_text_binding(IndexBindingRegistry registry,
                                                                            std::string_view field,
                                                                            TextIndexFamily family) {
  // The whole registry is validated first, so a malformed binding for another field also fails
  // this lookup. No Track state is consulted: source_track is returned as it was read.
  std::vector<IndexBinding> bindings = KV_TRY(read_bindings(registry));
  std::vector<IndexBinding> kept;
  for (auto& b : bindings) {
    if (b.field != field) continue;
    // The stored spelling may differ from the table's tag, so the family is decided on the text
    // behind the namespace. The names tested below must follow the tag column of kAlgorithms.
    const std::string_view name = after_namespace(b.algorithm);
    // The conditional binds more loosely than `||`, so the Lexical family accepts either BM25
    // name. A field with both a bm25 and a bm25-plus binding therefore ends in the ambiguity error
    // below.
    const bool in_family =
        family == TextIndexFamily::Lexical ? name == "bm25" || name == "bm25-plus" : name == "splade-cosine";
    if (in_family) kept.push_back(std::move(b));
  }
  // Having no match is not an error: the caller gets an empty optional inside a successful Result.
  if (kept.empty()) return std::optional<IndexBinding>();
  if (kept.size() == 1) return std::optional<IndexBinding>(std::move(kept.front()));
  // Joins the competing keys so the error shows which entries to choose between, for example
  // `text.utf8.bm25.field=title, text.utf8.bm25_plus.field=title`.
  std::string keys;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) keys += ", ";
    keys += kept[i].key;
  }
  return std::unexpected(E::ambiguous_for_field(std::string(field), std::string(text_index_family_name(family)),
                                                kept.size(), std::move(keys)));
}

}  // namespace index_binding

KELVORA_ERROR_FAMILY_DEFAULTS(IndexBindingError)
IndexBindingError IndexBindingError::legacy_shape(std::string key, std::string offending) {
  // This factory and those below fill their struct by position. Many arguments share the type
  // std::string, so swapping two would compile and put the wrong text in the message.
  return IndexBindingError(LegacyShape{std::move(key), std::move(offending)});
}
IndexBindingError IndexBindingError::missing(std::string key, std::string field) {
  return IndexBindingError(Missing{std::move(key), std::move(field)});
}
IndexBindingError IndexBindingError::wrong_type(std::string key, std::string field, std::string found,
                                                std::string expected) {
  return IndexBindingError(WrongType{std::move(key), std::move(field), std::move(found), std::move(expected)});
}
IndexBindingError IndexBindingError::bad_hash(std::string key, std::string field, std::string detail) {
  return IndexBindingError(BadHash{std::move(key), std::move(field), std::move(detail)});
}
IndexBindingError IndexBindingError::unparseable_key(std::string key, std::string detail) {
  return IndexBindingError(UnparseableKey{std::move(key), std::move(detail)});
}
IndexBindingError IndexBindingError::unknown_algorithm(std::string algorithm, std::string expected) {
  return IndexBindingError(UnknownAlgorithm{std::move(algorithm), std::move(expected)});
}
IndexBindingError IndexBindingError::field_does_not_round_trip(std::string key, std::string field, std::string parsed) {
  return IndexBindingError(FieldDoesNotRoundTrip{std::move(key), std::move(field), std::move(parsed)});
}
IndexBindingError IndexBindingError::no_field_param(std::string key) {
  return IndexBindingError(NoFieldParam{std::move(key)});
}
// distinct counts different values under one key, not entries; read_bindings raises this from 2
// upwards.
IndexBindingError IndexBindingError::ambiguous(std::string key, uint64_t distinct) {
  return IndexBindingError(Ambiguous{std::move(key), distinct});
}
IndexBindingError IndexBindingError::no_algorithm_in_key(std::string key, std::string expected) {
  return IndexBindingError(NoAlgorithmInKey{std::move(key), std::move(expected)});
}
// found arrives already composed by parse, with the count in front, and display only adds
// parentheses.
IndexBindingError IndexBindingError::multiple_algorithms_in_key(std::string key, std::string found) {
  return IndexBindingError(MultipleAlgorithmsInKey{std::move(key), std::move(found)});
}
// in_key is the full tag of the algorithm the key names, not its segment, so the message compares
// like with like: `kelvora.bm25-plus`, not `bm25_plus`.
IndexBindingError IndexBindingError::algorithm_mismatch(std::string key, std::string in_key, std::string in_value) {
  return IndexBindingError(AlgorithmMismatch{std::move(key), std::move(in_key), std::move(in_value)});
}
// keys is a single string that the caller has already joined, while count says how many bindings
// it lists.
IndexBindingError IndexBindingError::ambiguous_for_field(std::string field, std::string kind, uint64_t count,
                                                         std::string keys) {
  return IndexBindingError(AmbiguousForField{std::move(field), std::move(kind), count, std::move(keys)});
}
IndexBindingError IndexBindingError::source_track_not_in_manifest(std::string key, std::string field,
                                                                  std::string source_track) {
  return IndexBindingError(SourceTrackNotInManifest{std::move(key), std::move(field), std::move(source_track)});
}
// source_track is the Track the index was built from and actual the one the field is at now; both
// arrive as finished text.
IndexBindingError IndexBindingError::source_track_stale(std::string key, std::string field, std::string source_track,
                                                        std::string actual) {
  return IndexBindingError(
      SourceTrackStale{std::move(key), std::move(field), std::move(source_track), std::move(actual)});
}

}  // namespace kelvora

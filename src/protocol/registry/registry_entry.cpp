/*
 * Turns the CBOR value registered for a modality into typed fields, and builds or edits such
 * values for writing. The decode overloads differ in how they find the value; they share one
 * routine that settles absence and ambiguity first, then reads the fields in a fixed order and
 * stops at the first failure. The embedding identity is checked last, by comparing the modality's
 * own parameters with the stored spec. Builders append keys in a fixed order, and the edits drop
 * the named keys and append their replacements at the end of a copy. No state is kept between
 * calls.
 */
#include "protocol/registry/registry_entry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/panic.h"
#include "protocol/cbor_util.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Error texts

std::string RegistryLookupError::display() const {
  switch (kind()) {
    case Kind::AmbiguousBindings: {
      const auto& e = *get<AmbiguousBindings>();
      std::string out = "modality `";
      out.append(e.modality)
          .append("` has ")
          .append(std::to_string(e.count))
          .append(
              " differing registry bindings; the Manifest cannot say which one belongs to which field, so no index "
              "can be resolved for it");
      return out;
    }
    case Kind::Absent: return "no registry entry for modality: " + modality();
    case Kind::NotAMap: return "registry entry for " + modality() + " is not a CBOR map";
    case Kind::MissingField: {
      const auto& e = *get<MissingField>();
      return "registry entry for " + e.modality + " missing field: " + e.field;
    }
    case Kind::WrongShape: {
      const auto& e = *get<WrongShape>();
      return "registry entry for " + e.modality + " field " + e.field + " has wrong shape: " + e.detail;
    }
    case Kind::SpatialIndexElement: {
      const auto& e = *get<SpatialIndexElement>();
      std::string out = "registry entry for ";
      out.append(e.modality).append(" spatial_index[").append(std::to_string(e.index)).append("]: ").append(e.detail);
      return out;
    }
    case Kind::EmptySpatialIndex: return "registry entry for " + modality() + ": spatial_index array is empty";
    case Kind::InvalidEmbeddingIdentity: {
      const auto& e = *get<InvalidEmbeddingIdentity>();
      return "registry entry for " + e.modality + " has an invalid embedding identity: " + e.detail;
    }
  }
  // Reached only when kind() is none of the cases above, such as for an error made without its
  // fields.
  return {};
}

// One generic visitor serves the whole variant, so a new kind compiles here only if its struct has
// a `modality` string. The returned reference points into this error and must not outlive it.
const std::string& RegistryLookupError::modality() const {
  return std::visit(
      []<class F>(const F& e) -> const std::string& {
        // `if constexpr` drops the other branch for monostate, which has no `modality` member to
        // name.
        if constexpr (std::is_same_v<F, std::monostate>) {
          panic("RegistryLookupError made without its fields");
        } else {
          return e.modality;
        }
      },
      fields());
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using Err = RegistryLookupError;

// The decoder's lookup and insert_embed_spec share this key, so what is written is found again
// under the same spelling.
constexpr std::string_view kEmbedSpec = "embed_spec";

// True for a byte string of the exact multihash length that starts with the BLAKE3 tag. The length
// test comes before the read of byte 0. Callers rely on a true result when they unwrap
// Multihash::from_bytes with value().
bool is_multihash_bytes(const CborValue& v) {
  const std::vector<uint8_t>* b = v.as_bytes();
  return b != nullptr && b->size() == Multihash::kLength && (*b)[0] == Multihash::kBlake3Tag;
}

// Joins the expectation and the kind found, as in "expected array, got " followed by the kind's
// name.
std::string kind_detail(std::string_view expected, const CborValue& v) {
  std::string out(expected);
  out.append(", got ").append(cbor::kind_name(v));
  return out;
}

// An optional multihash field: absent or null is none.
Result<std::optional<Multihash>, Err> optional_multihash(const CborValue& entry, std::string_view field,
                                                         std::string_view modality) {
  // A key that is missing and a key holding null take the same path, so a writer may use either to
  // say there is no hash.
  const CborValue* v = entry.find(field);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto wrong = [&](std::string detail) {
    return std::unexpected(Err::wrong_shape(std::string(modality), std::string(field), std::move(detail)));
  };
  const std::vector<uint8_t>* b = v->as_bytes();
  if (b == nullptr) return wrong(kind_detail("expected CBOR bytes (multihash) or null", *v));
  // Checked ahead of from_bytes so that the message can give both the expected and the actual
  // length.
  if (b->size() != Multihash::kLength) {
    return wrong(std::string("expected ")
                     .append(std::to_string(Multihash::kLength))
                     .append(" bytes, got ")
                     .append(std::to_string(b->size())));
  }
  // The length is right by now, so a refusal here concerns the content, and its own text becomes
  // the detail.
  auto m = Multihash::from_bytes(*b);
  if (!m) return wrong(m.error().display());
  return *m;
}

// Unlike the optional hashes, this field has to be there: a missing key is MissingField, and null
// counts as a wrong shape because it is not an array. One bad element fails the whole list, and
// its 0-based index goes into the error.
Result<std::vector<Multihash>, Err> spatial_indexes(const CborValue& entry, std::string_view modality) {
  const CborValue* v = entry.find("spatial_index");
  if (v == nullptr) return std::unexpected(Err::missing_field(std::string(modality), "spatial_index"));
  const CborValue::Array* array = v->as_array();
  if (array == nullptr) {
    return std::unexpected(Err::wrong_shape(std::string(modality), "spatial_index", kind_detail("expected array", *v)));
  }
  // An empty array has its own error kind, so a successful result holds at least one hash.
  if (array->empty()) return std::unexpected(Err::empty_spatial_index(std::string(modality)));
  std::vector<Multihash> out;
  out.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    const CborValue& element = (*array)[i];
    // A non-bytes element is split off first so that its message can name the kind found; a wrong
    // length or a wrong tag byte gets the message below.
    if (!element.is_bytes()) {
      return std::unexpected(Err::spatial_index_element(std::string(modality), i,
                                                        kind_detail("expected CBOR bytes (multihash)", element)));
    }
    if (!is_multihash_bytes(element)) {
      return std::unexpected(Err::spatial_index_element(
          std::string(modality), i,
          std::string("expected ").append(std::to_string(Multihash::kLength)).append("-byte multihash")));
    }
    // value() depends on the is_multihash_bytes test just above; keep the two together.
    out.push_back(Multihash::from_bytes(*element.as_bytes()).value());
  }
  return out;
}

// A u32 in decimal with an optional leading '+'.
std::optional<uint32_t> parse_u32(std::string_view text) {
  // std::from_chars does not accept a plus sign, so a single one is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  // "+" alone is empty by now and "++5" still starts with a sign; both give none.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "4294967296" is one past the u32 range and sets ec, while "12a" parses 12 but stops before the
  // end. Both give none. Leading zeros pass, so "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Looks for a dot-separated segment that starts with "spec=", without parsing the tag, so it also
// works on text that ModalityTag::parse would refuse. "a.spec=x" has the segments "a" and "spec=x"
// and matches; "a.myspec=x" does not.
bool names_a_spec(std::string_view modality) {
  // `<=` lets the empty segment after a trailing dot be visited, where substr at exactly size() is
  // still valid. The last segment sets start to size() + 1, which ends the loop.
  for (size_t start = 0; start <= modality.size();) {
    size_t dot = modality.find('.', start);
    if (dot == std::string_view::npos) dot = modality.size();
    if (modality.substr(start, dot - start).starts_with("spec=")) return true;
    start = dot + 1;
  }
  return false;
}

// The agreement between a modality's `spec=` parameter and the entry's
// `embed_spec`; the embedding identity when both are present and agree.
// `parsed` is the modality's tag when the caller has parsed it already.
Result<std::optional<EmbeddingSpec>, Err> embedding_identity(const CborValue& entry, std::string_view modality,
                                                             const ModalityTag* parsed) {
  const CborValue* embed = entry.find(kEmbedSpec);
  // With no embed_spec and nothing in the text that hints at an embedding, there is nothing to
  // agree on. Returning before the parse lets an entry decode even if its modality is not a
  // well-formed tag.
  if (embed == nullptr && !modality.starts_with("embedding.") && !names_a_spec(modality)) return std::nullopt;
  const auto fail = [&](std::string detail) {
    return std::unexpected(Err::invalid_embedding_identity(std::string(modality), std::move(detail)));
  };

  // The caller's tag is wrapped in a Result so that both branches have one type and the failure
  // check below serves both.
  auto tag = parsed != nullptr ? Result<ModalityTag, ModalityTagError>(*parsed) : ModalityTag::parse(modality);
  if (!tag) return fail(std::string("modality is malformed: ").append(tag.error().display()));
  if (tag->class_name() != "embedding") return fail("spec= and embed_spec are only valid on an embedding modality.");
  std::optional<std::string_view> spec_param;
  // Counting goes on past the first match so that a repeated spec= is noticed; only the first
  // value is kept.
  size_t specs = 0;
  for (const ModalityParam& p : tag->parameters()) {
    if (p.key() != "spec") continue;
    if (specs++ == 0) spec_param = p.value();
  }
  // Neither side present means no identity, which is no error. From here on, one side without the
  // other is refused.
  if (specs == 0) {
    if (embed == nullptr) return std::nullopt;
    return fail("embed_spec is present but the modality has no spec= parameter");
  }
  // Tested before the missing embed_spec, so a modality that repeats spec= without any embed_spec
  // is reported for the repeat.
  if (specs > 1) return fail("modality repeats the spec= parameter");
  if (embed == nullptr) return fail("spec= is present but the registry has no embed_spec");

  auto spec = EmbeddingSpec::from_value(*embed);
  if (!spec) return fail(spec.error().display());
  auto named = Multihash::parse_base32(*spec_param);
  if (!named) return fail(std::string("spec= is not a full canonical multihash: ").append(named.error().display()));
  // The hash written in the modality must equal the id of the stored spec, which ties the name to
  // the spec's content. Both hashes go into the message in base32.
  if (*named != spec->spec_id()) {
    return fail(std::string("spec= names ")
                    .append(named->to_base32())
                    .append(" but embed_spec computes ")
                    .append(spec->spec_id().to_base32()));
  }
  // dim= is optional and is compared as a number, not as text: "+768" and "768" both match a spec
  // dim of 768, while 768 against 1024 is refused with both numbers.
  if (const auto dim_text = tag->param("dim")) {
    const auto dim = parse_u32(*dim_text);
    if (!dim) return fail(std::string("dim=").append(*dim_text).append(" is not a u32"));
    if (*dim != spec->dim()) {
      return fail(std::string("modality dim ")
                      .append(std::to_string(*dim))
                      .append(" differs from embed_spec dim ")
                      .append(std::to_string(spec->dim())));
    }
  }
  return std::move(*spec);
}

// Common end of the decode overloads. `parsed` may be null; it is only passed on to
// embedding_identity to spare a second parse.
Result<RegistryEntry, Err> decode_match(const RegistryMatch& match, std::string_view modality,
                                        const ModalityTag* parsed = nullptr) {
  if (match.is_absent()) return std::unexpected(Err::absent(std::string(modality)));
  if (match.is_ambiguous()) return std::unexpected(Err::ambiguous_bindings(std::string(modality), match.distinct()));
  // The match's value is read only after the absent and ambiguous cases have returned.
  const CborValue& entry = match.value();
  if (!entry.is_map()) return std::unexpected(Err::not_a_map(std::string(modality)));

  // The order of the reads below decides which error is reported when an entry has several faults,
  // so moving them changes what callers see.
  RegistryEntry out;
  const CborValue* algorithm = entry.find("algorithm");
  if (algorithm == nullptr) return std::unexpected(Err::missing_field(std::string(modality), "algorithm"));
  if (!algorithm->is_text()) {
    return std::unexpected(
        Err::wrong_shape(std::string(modality), "algorithm", kind_detail("expected text", *algorithm)));
  }
  out.algorithm = *algorithm->as_text();
  out.graph_index = KV_TRY(optional_multihash(entry, "graph_index", modality));
  out.text_index = KV_TRY(optional_multihash(entry, "text_index", modality));
  // Spatial indexes are required only when there is neither a graph nor a text index. If one of
  // those is set, a `spatial_index` key in the entry is not even looked at and the vector stays
  // empty.
  if (!out.graph_index && !out.text_index) out.spatial_index = KV_TRY(spatial_indexes(entry, modality));
  out.vector_compressor = KV_TRY(optional_multihash(entry, "vector_compressor", modality));
  out.hot_shard = KV_TRY(optional_multihash(entry, "hot_shard", modality));
  out.embed_spec = KV_TRY(embedding_identity(entry, modality, parsed));
  return out;
}

}  // namespace

// Searches the given entries directly; the two overloads below ask a ResolvedRegistry instead.
Result<RegistryEntry, RegistryLookupError> RegistryEntry::decode(RegistryView entries, std::string_view modality) {
  return decode_match(Registry::find(entries, modality), modality);
}

Result<RegistryEntry, RegistryLookupError> RegistryEntry::decode(const ResolvedRegistry& registry,
                                                                 std::string_view modality) {
  return decode_match(registry.find(modality), modality);
}

// Looks up by the tag's own text and lends the tag for the length of the call, so the modality is
// not parsed again.
Result<RegistryEntry, RegistryLookupError> RegistryEntry::decode(const ResolvedRegistry& registry,
                                                                 const ModalityTag& tag) {
  return decode_match(registry.find(tag.text()), tag.text(), &tag);
}

// ---------------------------------------------------------------------------
// Builders and edits

namespace {

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }
// Hashes are written as CBOR byte strings, the form that optional_multihash and spatial_indexes
// accept.
CborValue hash_value(const Multihash& m) { return CborValue::bytes(m.as_bytes()); }

// Appends without looking for an existing key, so the caller keeps keys unique, and the order of
// the calls is the order of the map.
void add(CborValue::Map& m, std::string_view key, CborValue value) { m.emplace_back(text(key), std::move(value)); }

// A key that is not text never matches, so edits by name leave such entries in place.
bool key_is(const CborValue& key, std::string_view name) {
  const std::string* k = key.as_text();
  return k != nullptr && *k == name;
}

// The map without the entries whose text key is one of `names`, then
// `tail` appended; a non-map is returned as it is.
CborValue replace_fields(CborValue entry, std::initializer_list<std::string_view> names, CborValue::Map tail) {
  // `entry` was taken by value, so the changes below happen in this function's own copy.
  CborValue::Map* map = entry.as_map();
  if (map == nullptr) return entry;
  // Removes every occurrence, including repeated keys, and keeps the rest in order. Replacing `b`
  // in {a, b, c, b} leaves {a, c}, and the new `b` then follows as the last entry.
  std::erase_if(*map, [&](const auto& pair) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return key_is(pair.first, n); });
  });
  for (auto& pair : tail) map->push_back(std::move(pair));
  return entry;
}

}  // namespace

// The hashes keep the order of the span. An empty span still writes `spatial_index` as an empty
// array, which decode answers with EmptySpatialIndex, so pass at least one hash for an entry that
// is to be read back.
CborValue RegistryEntry::embedding_value(std::string algorithm, std::span<const Multihash> spatial_index,
                                         const std::optional<Multihash>& vector_compressor,
                                         std::span<const CompatibleWithEntry> compatible_with) {
  CborValue::Map m;
  add(m, "algorithm", CborValue::text(std::move(algorithm)));
  CborValue::Array indexes;
  indexes.reserve(spatial_index.size());
  for (const Multihash& h : spatial_index) indexes.push_back(hash_value(h));
  add(m, "spatial_index", CborValue::array(std::move(indexes)));
  // A missing compressor leaves the key out instead of writing null; decode reads both as none.
  if (vector_compressor) add(m, "vector_compressor", hash_value(*vector_compressor));
  if (!compatible_with.empty()) {
    CborValue::Array list;
    list.reserve(compatible_with.size());
    for (const CompatibleWithEntry& c : compatible_with) {
      CborValue::Map e;
      add(e, "coverage", text(c.coverage));
      add(e, "modality", text(c.modality));
      add(e, "relationship", text(c.relationship));
      // Here the key is written even without a transform. decode_supersedes reads the null back as
      // none, since null is not a byte string.
      add(e, "transform_ref", c.transform_ref ? hash_value(*c.transform_ref) : CborValue::null());
      list.push_back(CborValue::map(std::move(e)));
    }
    add(m, "compatible_with", CborValue::array(std::move(list)));
  }
  return CborValue::map(std::move(m));
}

// The spec is appended after the other fields and is not checked against anything here; the
// comparison with the modality's spec= happens in decode.
CborValue RegistryEntry::embedding_value_with_spec(std::string algorithm, std::span<const Multihash> spatial_index,
                                                   const std::optional<Multihash>& vector_compressor,
                                                   std::span<const CompatibleWithEntry> compatible_with,
                                                   const CborValue& embed_spec) {
  return insert_embed_spec(embedding_value(std::move(algorithm), spatial_index, vector_compressor, compatible_with),
                           embed_spec);
}

// Carries `kind` and `object_kind`, so has_type_declaration holds for the result. There is no
// `spatial_index`, and decode does not ask for one because `graph_index` is set.
CborValue RegistryEntry::graph_value(std::string algorithm, const Multihash& graph_index,
                                     const std::optional<Multihash>& vector_compressor) {
  CborValue::Map m;
  add(m, "kind", text(TrackKind(TrackKind::Continuous).as_wire_str()));
  add(m, "object_kind", text(ObjectKind(ObjectKind::GraphPage).as_wire_str()));
  add(m, "algorithm", CborValue::text(std::move(algorithm)));
  add(m, "graph_index", hash_value(graph_index));
  if (vector_compressor) add(m, "vector_compressor", hash_value(*vector_compressor));
  return CborValue::map(std::move(m));
}

CborValue RegistryEntry::graph_value_with_spec(std::string algorithm, const Multihash& graph_index,
                                               const std::optional<Multihash>& vector_compressor,
                                               const CborValue& embed_spec) {
  return insert_embed_spec(graph_value(std::move(algorithm), graph_index, vector_compressor), embed_spec);
}

CborValue RegistryEntry::insert_hot_shard(CborValue entry, const std::optional<Multihash>& hot_shard) {
  CborValue::Map tail;
  // Without an address the tail stays empty, which turns the replacement into a plain removal.
  if (hot_shard) add(tail, "hot_shard", hash_value(*hot_shard));
  return replace_fields(std::move(entry), {"hot_shard"}, std::move(tail));
}

CborValue RegistryEntry::insert_embed_spec(CborValue entry, const CborValue& embed_spec) {
  CborValue::Map tail;
  add(tail, kEmbedSpec, embed_spec);
  return replace_fields(std::move(entry), {kEmbedSpec}, std::move(tail));
}

CborValue RegistryEntry::type_declaration(const CborValue* existing, TrackKind kind, ObjectKind item_kind) {
  CborValue::Map tail;
  add(tail, "kind", text(kind.as_wire_str()));
  add(tail, "object_kind", text(item_kind.as_wire_str()));
  // Works on a copy, so the caller's value stays as it was. A null pointer or a non-map starts
  // from an empty map, so the pair is written in each case.
  CborValue start = existing != nullptr && existing->is_map() ? *existing : CborValue::map({});
  return replace_fields(std::move(start), {"kind", "object_kind"}, std::move(tail));
}

// A declaration that cannot be turned into a value passes its error on. The map holds `item_type`
// alone, so decode would report `algorithm` as missing for it.
Result<CborValue, TypedArrayError> RegistryEntry::typed_array_value(const TypedArrayDeclaration& declaration) {
  CborValue::Map m;
  add(m, "item_type", KV_TRY(declaration.to_value()));
  return CborValue::map(std::move(m));
}

std::optional<CborValue> RegistryEntry::without_index_bindings(const CborValue& entry) {
  if (!entry.is_map()) return std::nullopt;
  // `vector_compressor`, `compatible_with`, `embed_spec` and the `kind`/`object_kind` pair are not
  // in the list and therefore survive. A new field that binds an index has to be added here to be
  // stripped.
  return replace_fields(
      entry,
      {"algorithm", "hot_shard", "text_index", "graph_index", "source_track", "spatial_index", "scalar_index_hash"},
      {});
}

// Tests for presence only; the two values may still be of the wrong type or unknown.
bool registry::has_type_declaration(const CborValue& entry) {
  return entry.is_map() && entry.find("kind") != nullptr && entry.find("object_kind") != nullptr;
}

// Lenient where decode is strict: a bad element costs only itself, not the list. Order and repeats
// are kept, and elements are not filtered by their relationship, whatever it says.
std::vector<CompatibleWithEntry> RegistryEntry::decode_supersedes(std::span<const CborValue> elements) {
  std::vector<CompatibleWithEntry> out;
  for (const CborValue& element : elements) {
    if (!element.is_map()) continue;
    const CborValue* modality = element.find("modality");
    if (modality == nullptr || !modality->is_text()) continue;
    // A value that is present but not text gets the fallback too, just like a missing key.
    const auto text_or = [&](std::string_view key, std::string_view fallback) {
      const CborValue* v = element.find(key);
      return v != nullptr && v->is_text() ? *v->as_text() : std::string(fallback);
    };
    CompatibleWithEntry e;
    e.modality = *modality->as_text();
    e.relationship = text_or("relationship", "supersedes");
    e.coverage = text_or("coverage", "partial");
    const CborValue* transform = element.find("transform_ref");
    // A transform_ref that is not a well-formed multihash is left empty and the element is still
    // kept. The test also guards the value() call below.
    if (transform != nullptr && is_multihash_bytes(*transform)) {
      e.transform_ref = Multihash::from_bytes(*transform->as_bytes()).value();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The factories below move their arguments into the struct of their kind in the order its fields
// are declared; several fields are strings, so a swapped pair would still compile.
KELVORA_ERROR_FAMILY_DEFAULTS(RegistryLookupError)
RegistryLookupError RegistryLookupError::ambiguous_bindings(std::string modality, uint64_t count) {
  return RegistryLookupError(AmbiguousBindings{std::move(modality), count});
}
RegistryLookupError RegistryLookupError::absent(std::string modality) {
  return RegistryLookupError(Absent{std::move(modality)});
}
RegistryLookupError RegistryLookupError::not_a_map(std::string modality) {
  return RegistryLookupError(NotAMap{std::move(modality)});
}
RegistryLookupError RegistryLookupError::missing_field(std::string modality, std::string field) {
  return RegistryLookupError(MissingField{std::move(modality), std::move(field)});
}
RegistryLookupError RegistryLookupError::wrong_shape(std::string modality, std::string field, std::string detail) {
  return RegistryLookupError(WrongShape{std::move(modality), std::move(field), std::move(detail)});
}
RegistryLookupError RegistryLookupError::spatial_index_element(std::string modality, uint64_t index,
                                                               std::string detail) {
  return RegistryLookupError(SpatialIndexElement{std::move(modality), index, std::move(detail)});
}
RegistryLookupError RegistryLookupError::empty_spatial_index(std::string modality) {
  return RegistryLookupError(EmptySpatialIndex{std::move(modality)});
}
RegistryLookupError RegistryLookupError::invalid_embedding_identity(std::string modality, std::string detail) {
  return RegistryLookupError(InvalidEmbeddingIdentity{std::move(modality), std::move(detail)});
}

}  // namespace kelvora

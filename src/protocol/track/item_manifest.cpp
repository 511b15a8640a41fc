/*
 * Converts an ItemManifest to and from canonical CBOR and words the errors that either direction
 * reports. Encoding checks the struct before it builds a CBOR value. Decoding reads the outer map,
 * then each chunk map, and checks the finished struct last. Both directions refuse an empty chunk
 * list and share check_total, so a manifest whose total differs from its chunk sum is neither
 * written nor returned. KV_TRY passes the first failure up, and the two converting constructors
 * bring CBOR and multihash errors into the same family on the way.
 */
#include "protocol/track/item_manifest.h"

#include "protocol/cbor_record.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(ItemManifestError)
ItemManifestError::ItemManifestError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
// Converting, so that the hash reader in decode can return the result of Multihash::from_bytes as
// it is and have its error arrive as the Multihash kind.
ItemManifestError::ItemManifestError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
ItemManifestError ItemManifestError::not_a_map() { return ItemManifestError(Kind::NotAMap); }
ItemManifestError ItemManifestError::non_string_key() { return ItemManifestError(Kind::NonStringKey); }
ItemManifestError ItemManifestError::missing_field(std::string field) {
  return ItemManifestError(MissingField{std::move(field)});
}
ItemManifestError ItemManifestError::unknown_field(std::string field) {
  return ItemManifestError(UnknownField{std::move(field)});
}
ItemManifestError ItemManifestError::field_type(std::string field) {
  return ItemManifestError(FieldType{std::move(field)});
}
ItemManifestError ItemManifestError::empty_chunks() { return ItemManifestError(Kind::EmptyChunks); }
ItemManifestError ItemManifestError::total_size_mismatch(uint64_t declared, uint64_t sum) {
  return ItemManifestError(TotalSizeMismatch{declared, sum});
}
ItemManifestError ItemManifestError::integer_out_of_range() { return ItemManifestError(Kind::IntegerOutOfRange); }

// Each get<>() is dereferenced without a null test, which relies on the kind and the stored fields
// agreeing. A new kind that carries fields needs a case here that reads its own struct.
std::string ItemManifestError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "ItemManifest CBOR must be a map";
    case Kind::NonStringKey: return "ItemManifest map contains a non-string key";
    case Kind::MissingField: return "ItemManifest missing required field: " + get<MissingField>()->field;
    case Kind::UnknownField: return "ItemManifest has unknown field: " + get<UnknownField>()->field;
    case Kind::FieldType: return "ItemManifest field type error: " + get<FieldType>()->field;
    case Kind::EmptyChunks: return "ItemManifest chunks list is empty";
    case Kind::TotalSizeMismatch: {
      const auto& e = *get<TotalSizeMismatch>();
      return "ItemManifest total_size (" + std::to_string(e.declared) + ") != sum of chunk sizes (" +
             std::to_string(e.sum) + ")";
    }
    case Kind::IntegerOutOfRange: return "ItemManifest integer field out of u64 range";
    case Kind::Multihash: return "ItemManifest multihash decode: " + get<Multihash>()->error.display();
  }
  return {};
}

namespace {

// The sum of the chunk sizes, refusing one beyond 2^64 - 1: no total can
// describe such a payload, and a wrapped sum would let a manifest whose
// chunks hold far more than total_size pass.
Result<uint64_t, ItemManifestError> chunk_sum(const std::vector<ItemChunk>& chunks) {
  uint64_t sum = 0;
  for (const auto& c : chunks) {
    // With sizes 2^64 - 1 and 2 the sum would wrap to 1. The builtin reports the overflow and the
    // partial sum is dropped.
    if (__builtin_add_overflow(sum, c.size, &sum)) return std::unexpected(ItemManifestError::integer_out_of_range());
  }
  return sum;
}

// A total of 10 over chunks of 4 and 5 is refused as (10, 9). An empty list sums to 0 and would
// pass with total_size 0, so both callers refuse empty lists before calling this.
Result<void, ItemManifestError> check_total(const ItemManifest& m) {
  const uint64_t sum = KV_TRY(chunk_sum(m.chunks));
  if (sum != m.total_size) return std::unexpected(ItemManifestError::total_size_mismatch(m.total_size, sum));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>, ItemManifestError> ItemManifest::to_canonical_cbor() const {
  if (chunks.empty()) return std::unexpected(ItemManifestError::empty_chunks());
  KV_TRY(check_total(*this));
  CborValue::Array array;
  array.reserve(chunks.size());
  for (const auto& c : chunks) {
    array.push_back(CborValue::map({
        {CborValue::text("size"), CborValue::integer(c.size)},
        {CborValue::text("hash"), CborValue::bytes(c.hash.as_bytes())},
    }));
  }
  const CborValue value = CborValue::map({
      {CborValue::text("total_size"), CborValue::integer(total_size)},
      {CborValue::text("chunks"), CborValue::array(std::move(array))},
  });
  return KV_TRY(cbor::to_canonical_vec(value));
}

namespace {

// Manifest and chunk maps: text keys; a known key of another type is
// unknown; a repeated key's last value stands.
constexpr cbor::RecordRules<ItemManifestError> kManifestRecord{
    .non_string_key = [] { return ItemManifestError::non_string_key(); },
    .unknown = [](const std::string& key) { return ItemManifestError::unknown_field(key); },
    .missing = [](const std::string& key) { return ItemManifestError::missing_field(key); },
};
// Chunk errors carry a prefix to tell them from errors in the outer map: a chunk without a hash is
// reported as missing "chunk.hash".
constexpr cbor::RecordRules<ItemManifestError> kChunkRecord{
    .non_string_key = [] { return ItemManifestError::non_string_key(); },
    .unknown = [](const std::string& key) { return ItemManifestError::unknown_field("chunk entry: `" + key + "`"); },
    .missing = [](const std::string& key) { return ItemManifestError::missing_field("chunk." + key); },
};

// The fields using this are gated by is_integer, so a value that as_u64 can't give is an integer
// outside the range, such as -1, and not another type.
Result<uint64_t, ItemManifestError> take_u64(const CborValue& value) {
  const auto v = value.as_u64();
  if (!v) return std::unexpected(ItemManifestError::integer_out_of_range());
  return *v;
}

}  // namespace

Result<ItemManifest, ItemManifestError> ItemManifest::decode(ByteView bytes) {
  // Must live until the loop below ends, because map, chunks and each chunk pointer refer into
  // this tree.
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return std::unexpected(ItemManifestError::not_a_map());

  std::optional<uint64_t> total_size;
  const CborValue::Array* chunks = nullptr;
  auto rec = cbor::record(kManifestRecord,
                          cbor::field("total_size", total_size, take_u64).when(&CborValue::is_integer).required(),
                          cbor::field("chunks", chunks, [](const CborValue& v) { return v.as_array(); })
                              .when(&CborValue::is_array)
                              .required());
  KV_TRY(rec.read(*map));
  // A missing required field is refused by this point, which is what makes the dereferences of
  // chunks and total_size below valid.
  KV_TRY(rec.finish());
  if (chunks->empty()) return std::unexpected(ItemManifestError::empty_chunks());

  ItemManifest out{*total_size, {}};
  out.chunks.reserve(chunks->size());
  for (const CborValue& element : *chunks) {
    const CborValue::Map* chunk = element.as_map();
    if (chunk == nullptr) return std::unexpected(ItemManifestError::field_type("chunk"));
    // Declared inside the loop so that each chunk starts with neither field set and can't inherit
    // a value from the one before.
    std::optional<uint64_t> size;
    std::optional<Multihash> hash;
    // The hash reader dereferences as_bytes() directly, which holds because the is_bytes condition
    // is tested on the value first.
    auto entry =
        cbor::record(kChunkRecord, cbor::field("size", size, take_u64).when(&CborValue::is_integer).required(),
                     cbor::field("hash", hash, [](const CborValue& v) { return Multihash::from_bytes(*v.as_bytes()); })
                         .when(&CborValue::is_bytes)
                         .required());
    KV_TRY(entry.read(*chunk));
    KV_TRY(entry.finish());
    out.chunks.push_back(ItemChunk{*size, *hash});
  }
  // Needs every chunk size, so it runs after the loop.
  KV_TRY(check_total(out));
  return out;
}

}  // namespace kelvora

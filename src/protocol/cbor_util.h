// Small CBOR helpers shared by the record decoders and encoders of the
// protocol: reading a map as (text key, value) pairs with repeated keys
// refused, the CBOR kind words used in messages, and a head writer for
// encoders that write canonical bytes directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora {

// Why a value could not be read as a map with unique text keys.
struct TextMapErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, NonTextKey, DuplicateKey);

  // The repeated key.
  KELVORA_ERROR_KIND_TUPLE(DuplicateKey, (std::string, key));
  using Fields = std::variant<std::monostate, DuplicateKey>;
};

class TextMapError : public ErrorFamily<TextMapError, TextMapErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TextMapError not_a_map();
  static TextMapError non_text_key();
  static TextMapError duplicate_key(std::string key);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TextMapError);
};

namespace cbor {

// One map entry: the key text and the value, both borrowed from the map.
struct TextMapEntry {
  std::string_view key;
  const CborValue* value;
};

// The entries of a map in stored order. Refuses a value that is not a map, a
// key that is not text and a key that occurs twice (carrying that key).
Result<std::vector<TextMapEntry>, TextMapError> into_text_map(const CborValue& value);

// Whether a key occurs twice among the text keys of a map (non-text keys are
// passed over); the first key met for the second time, or none.
const std::string* first_repeated_text_key(const CborValue::Map& map);

// from_canonical_slice, then the round trip: the canonical encoding of the
// decoded tree must be the item's bytes, so non-shortest heads and unsorted
// map keys are refused too (NonDeterministic). Bytes after the item are
// ignored, as by from_canonical_slice.
Result<CborValue, CanonicalCborError> from_canonical_slice_exact(ByteView bytes);
// Whether the canonical encoding of `value` is a prefix of `bytes`: for a
// tree that from_canonical_slice gave for `bytes`, whether its item was
// canonical. For decoders that prove this more cheaply on success and need
// it only to word a refusal.
bool encodes_as_prefix(const CborValue& value, ByteView bytes);

// "integer", "bytes", "float", "text", "bool", "null", "tag", "array", "map".
std::string_view kind_name(const CborValue& value);


}  // namespace cbor
}  // namespace kelvora

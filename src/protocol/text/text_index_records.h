// The term records of a lexical text index (document lengths, postings,
// positions, term entries) and the error of encoding and decoding TextIndex
// and PostingPage objects: what the index, its pages and the lenient reader
// share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"

namespace kelvora {

// The error of encoding and decoding TextIndex and PostingPage objects.
struct TextIndexErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, MissingField, WrongType, OutOfRange, NotFinite, Cbor);

  // The fields of the kinds that carry any, one struct per kind in Kind
  // order; NotAMap has none (std::monostate).
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(WrongType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(OutOfRange, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(NotFinite, (std::string, field));
  // The CBOR reader's or writer's description of its failure.
  KELVORA_ERROR_KIND_TUPLE(Cbor, (std::string, text));
  using Fields = std::variant<std::monostate, MissingField, WrongType, OutOfRange, NotFinite, Cbor>;
};

class TextIndexError : public ErrorFamily<TextIndexError, TextIndexErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TextIndexError not_a_map() { return TextIndexError(Kind::NotAMap); }
  static TextIndexError missing_field(std::string field) { return TextIndexError(MissingField{std::move(field)}); }
  static TextIndexError wrong_type(std::string field) { return TextIndexError(WrongType{std::move(field)}); }
  static TextIndexError out_of_range(std::string field) { return TextIndexError(OutOfRange{std::move(field)}); }
  static TextIndexError not_finite(std::string field) { return TextIndexError(NotFinite{std::move(field)}); }
  static TextIndexError cbor(std::string text) { return TextIndexError(Cbor{std::move(text)}); }

  // "text-index: not a CBOR map", "text-index: missing field {}", ...
  std::string display() const;
  KELVORA_ERROR_FAMILY(TextIndexError);
};

// One document's number of tokens.
struct DocLen {
  uint64_t anchor = 0;
  uint32_t length = 0;
  KELVORA_DEBUG_STRUCT(DocLen, anchor, length);
};

// Occurrences of a term in the document(s) of one anchor.
struct Posting {
  uint64_t anchor = 0;
  uint32_t tf = 0;
  KELVORA_DEBUG_STRUCT(Posting, anchor, tf);
};

// The token positions of all postings of a term, posting after posting.
// position_offsets[k] is the number of entries of flat_positions up to and
// including posting k: posting k's positions are
// flat_positions[offsets[k-1] (0 for k = 0) .. offsets[k]).
struct PositionBlock {
  std::vector<uint32_t> flat_positions;
  std::vector<uint64_t> position_offsets;
  KELVORA_DEBUG_STRUCT(PositionBlock, flat_positions, position_offsets);
};

struct TermEntry {
  std::string term;
  std::vector<Posting> postings;
  std::optional<PositionBlock> positions;
  KELVORA_DEBUG_STRUCT(TermEntry, term, postings, positions);
};

}  // namespace kelvora

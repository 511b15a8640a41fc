/*
 * Reads and writes the tag text of multi-vector embedding layers, and maps a document and token
 * ordinal to one 64-bit anchor and back. parse walks the tag's parameters with a single cursor in
 * a fixed order and converts their texts only once the whole sequence fits, so a misplaced
 * parameter is reported before a bad number. The anchor functions rest on document_window, which
 * alone decides whether a document is representable; token_anchor and document_of build their own
 * results on its answer.
 */
#include "protocol/vector/multivec.h"

#include <array>
#include <charconv>
#include <span>
#include <string_view>

#include "core/error_fields.h"
#include "core/modality.h"

namespace kelvora {

std::string MultiVectorError::display() const {
  switch (kind()) {
    case Kind::WrongFamily: return "multi-vector modality must be the built-in embedding.f32 family";
    case Kind::NonCanonicalParameters:
      return "multi-vector modality does not use the canonical v1 parameter set and order";
    case Kind::ParameterNotU32:
      return "multi-vector parameter `" + get<ParameterNotU32>()->parameter + "` is not a u32";
    case Kind::ParameterNotCanonical:
      return "multi-vector parameter `" + get<ParameterNotCanonical>()->parameter +
             "` is not in canonical decimal form";
    case Kind::ZeroDimension: return "multi-vector dimension must be at least 1";
    case Kind::ZeroMaxTokens: return "multi-vector max_tokens must be at least 1";
    case Kind::TokenOrdinal: {
      const auto& e = *get<TokenOrdinal>();
      std::string out = "token ordinal ";
      out.append(std::to_string(e.ordinal)).append(" is not below max_tokens ").append(std::to_string(e.max_tokens));
      return out;
    }
    case Kind::DocumentWindow:
      return std::string("document id ")
          .append(std::to_string(get<DocumentWindow>()->document_id))
          .append(" cannot form a complete multi-vector anchor window");
    case Kind::AnchorOutsideWindow:
      return std::string("token anchor ")
          .append(std::to_string(get<AnchorOutsideWindow>()->anchor))
          .append(" is outside every representable document window");
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(MultiVectorError)

namespace {

// A u32 parameter in canonical decimal: digits only (the tag grammar has
// no signs), no leading zero.
Result<uint32_t, MultiVectorError> canonical_u32(std::string_view name, std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(MultiVectorError::parameter_not_u32(std::string(name)));
  }
  uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The text is known to be digits here, so what fails is a value above 4294967295, for which
  // from_chars sets an error code.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(MultiVectorError::parameter_not_u32(std::string(name)));
  }
  // Tested after the range, so 007 is reported as not canonical but 04294967296 as not a u32. The
  // size test lets a lone 0 through: parse refuses zero for dim and maxtokens itself, while
  // version=0 is accepted.
  if (text.size() > 1 && text[0] == '0') {
    return std::unexpected(MultiVectorError::parameter_not_canonical(std::string(name)));
  }
  return value;
}

// The bare test has to come first, because key() is dereferenced after it.
bool is_key(const ModalityParam& p, std::string_view key) { return !p.is_bare() && *p.key() == key; }
bool is_flag(const ModalityParam& p, std::string_view word) { return p.is_bare() && p.value() == word; }

}  // namespace

Result<MultiVectorModality, MultiVectorError> MultiVectorModality::parse(const ModalityTag& tag) {
  if (tag.is_user_defined() || tag.class_name() != "embedding" || tag.encoding() != "f32") {
    return std::unexpected(MultiVectorError::wrong_family());
  }
  const std::span<const ModalityParam> params = tag.parameters();
  size_t i = 0;
  // Running out of parameters counts the same as meeting the wrong one. The test does not advance
  // the cursor; each match below steps i itself.
  const auto next_is = [&](auto test) { return i < params.size() && test(params[i]); };
  if (!next_is([](const ModalityParam& p) { return is_key(p, "dim"); })) {
    return std::unexpected(MultiVectorError::non_canonical_parameters());
  }
  const std::string_view dim_text = params[i++].value();
  std::optional<std::string_view> spec_text;
  // With no match the cursor stays put, so a spec in the wrong place fails at the next mandatory
  // test.
  if (next_is([](const ModalityParam& p) { return is_key(p, "spec"); })) spec_text = params[i++].value();
  if (!next_is([](const ModalityParam& p) { return is_flag(p, "bucketed"); })) {
    return std::unexpected(MultiVectorError::non_canonical_parameters());
  }
  ++i;
  if (!next_is([](const ModalityParam& p) { return is_flag(p, "multivec"); })) {
    return std::unexpected(MultiVectorError::non_canonical_parameters());
  }
  ++i;
  if (!next_is([](const ModalityParam& p) { return is_key(p, "maxtokens"); })) {
    return std::unexpected(MultiVectorError::non_canonical_parameters());
  }
  const std::string_view max_tokens_text = params[i++].value();
  std::optional<std::string_view> version_text;
  if (next_is([](const ModalityParam& p) { return is_key(p, "version"); })) version_text = params[i++].value();
  // An unknown, repeated or late parameter stops the walk and leaves i short of the end.
  if (i != params.size()) return std::unexpected(MultiVectorError::non_canonical_parameters());

  MultiVectorModality out;
  out.dim = KV_TRY(canonical_u32("dim", dim_text));
  out.max_tokens = KV_TRY(canonical_u32("maxtokens", max_tokens_text));
  if (version_text) out.version = KV_TRY(canonical_u32("version", *version_text));
  if (spec_text) {
    auto spec = Multihash::parse_base32(*spec_text);
    // The round trip refuses a spelling that decodes but is not the one to_base32 prints, so one
    // spec hash has one tag text.
    if (!spec || spec->to_base32() != *spec_text) {
      return std::unexpected(MultiVectorError::non_canonical_parameters());
    }
    out.spec_id = *spec;
  }
  if (out.dim == 0) return std::unexpected(MultiVectorError::zero_dimension());
  if (out.max_tokens == 0) return std::unexpected(MultiVectorError::zero_max_tokens());
  return out;
}

std::string MultiVectorModality::format(uint32_t dim, uint32_t max_tokens, const std::optional<Multihash>& spec_id) {
  // Uses the order parse expects: dim 128 and max_tokens 32 without a spec give
  // embedding.f32.dim=128.bucketed.multivec.maxtokens=32. Zeros are printed as they come, and
  // parse then refuses the text.
  std::string out = "embedding.f32.dim=" + std::to_string(dim);
  if (spec_id) out.append(".spec=").append(spec_id->to_base32());
  out.append(".bucketed.multivec.maxtokens=").append(std::to_string(max_tokens));
  return out;
}

namespace multivec {

Result<std::pair<uint64_t, uint64_t>, MultiVectorError> document_window(uint64_t document, uint32_t max_tokens) {
  uint64_t next = 0;
  uint64_t end = 0;
  // Both steps are checked, as document + 1 can wrap and the product can pass 64 bits. Once the
  // end fits, the smaller start in the return fits too. Document 2 with 16 tokens gives [32, 48).
  if (__builtin_add_overflow(document, uint64_t{1}, &next) || __builtin_mul_overflow(next, uint64_t{max_tokens}, &end) ||
      end > kMaxWindowEnd) {
    return std::unexpected(MultiVectorError::document_window(document));
  }
  return std::pair{document * max_tokens, end};
}

Result<uint64_t, MultiVectorError> token_anchor(uint64_t document, uint32_t ordinal, uint32_t max_tokens) {
  // An ordinal equal to max_tokens would land on the next document: with 16 tokens, document 2 and
  // ordinal 3 give 35, but ordinal 16 would give 48, the first anchor of document 3.
  if (ordinal >= max_tokens) return std::unexpected(MultiVectorError::token_ordinal(ordinal, max_tokens));
  const std::pair<uint64_t, uint64_t> window = KV_TRY(document_window(document, max_tokens));
  return window.first + ordinal;
}

Result<uint64_t, MultiVectorError> document_of(uint64_t anchor, uint32_t max_tokens) {
  // max_tokens is the divisor and must be at least 1. Anchor 35 with 16 tokens gives document 2.
  // The window test also refuses anchors below 2^63 whose window is cut off: with 16 tokens, those
  // from 2^63 - 16 on, since that window would end at 2^63.
  const uint64_t document = anchor / max_tokens;
  if (!document_window(document, max_tokens)) return std::unexpected(MultiVectorError::anchor_outside_window(anchor));
  return document;
}

}  // namespace multivec

}  // namespace kelvora

#include "protocol/vector/multivec.h"

#include <array>
#include <string_view>

#include "core/error_fields.h"

namespace kelvora {

namespace {

constexpr std::array<std::string_view, 9> kKindNames = {
    "WrongFamily",   "NonCanonicalParameters", "ParameterNotU32", "ParameterNotCanonical", "ZeroDimension",
    "ZeroMaxTokens", "TokenOrdinal",           "DocumentWindow",  "AnchorOutsideWindow",
};

}  // namespace

std::string MultiVectorError::display() const {
  switch (kind_) {
    case Kind::WrongFamily: return "multi-vector modality must be the built-in embedding.f32 family";
    case Kind::NonCanonicalParameters:
      return "multi-vector modality does not use the canonical v1 parameter set and order";
    case Kind::ParameterNotU32:
      return "multi-vector parameter `" + std::get<ParameterNotU32>(fields_).parameter + "` is not a u32";
    case Kind::ParameterNotCanonical:
      return "multi-vector parameter `" + std::get<ParameterNotCanonical>(fields_).parameter +
             "` is not in canonical decimal form";
    case Kind::ZeroDimension: return "multi-vector dimension must be at least 1";
    case Kind::ZeroMaxTokens: return "multi-vector max_tokens must be at least 1";
    case Kind::TokenOrdinal: {
      const auto& e = std::get<TokenOrdinal>(fields_);
      std::string out = "token ordinal ";
      out.append(std::to_string(e.ordinal)).append(" is not below max_tokens ").append(std::to_string(e.max_tokens));
      return out;
    }
    case Kind::DocumentWindow:
      return std::string("document id ")
          .append(std::to_string(std::get<DocumentWindow>(fields_).document_id))
          .append(" cannot form a complete multi-vector anchor window");
    case Kind::AnchorOutsideWindow:
      return std::string("token anchor ")
          .append(std::to_string(std::get<AnchorOutsideWindow>(fields_).anchor))
          .append(" is outside every representable document window");
  }
  return {};
}

void MultiVectorError::fmt_debug(Formatter& f) const {
  fmt_kind_fields(f, kKindNames[static_cast<size_t>(kind_)], fields_);
}

}  // namespace kelvora

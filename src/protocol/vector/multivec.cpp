#include "protocol/vector/multivec.h"

#include <array>
#include <string_view>

#include "core/error_fields.h"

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

}  // namespace kelvora

#include "protocol/vector/multivec.h"

namespace kelvora {

std::string MultiVectorError::display() const {
  switch (kind_) {
    case Kind::WrongFamily: return "multi-vector modality must be the built-in embedding.f32 family";
    case Kind::NonCanonicalParameters:
      return "multi-vector modality does not use the canonical v1 parameter set and order";
    case Kind::ParameterNotU32: return "multi-vector parameter `" + parameter_ + "` is not a u32";
    case Kind::ParameterNotCanonical:
      return "multi-vector parameter `" + parameter_ + "` is not in canonical decimal form";
    case Kind::ZeroDimension: return "multi-vector dimension must be at least 1";
    case Kind::ZeroMaxTokens: return "multi-vector max_tokens must be at least 1";
    case Kind::TokenOrdinal: {
      std::string out = "token ordinal ";
      out.append(std::to_string(first_)).append(" is not below max_tokens ").append(std::to_string(second_));
      return out;
    }
    case Kind::DocumentWindow:
      return std::string("document id ")
          .append(std::to_string(first_))
          .append(" cannot form a complete multi-vector anchor window");
    case Kind::AnchorOutsideWindow:
      return std::string("token anchor ")
          .append(std::to_string(first_))
          .append(" is outside every representable document window");
  }
  return {};
}

void MultiVectorError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::WrongFamily: f.write("WrongFamily"); break;
    case Kind::NonCanonicalParameters: f.write("NonCanonicalParameters"); break;
    case Kind::ParameterNotU32: f.debug_tuple("ParameterNotU32").field(parameter_).finish(); break;
    case Kind::ParameterNotCanonical: f.debug_tuple("ParameterNotCanonical").field(parameter_).finish(); break;
    case Kind::ZeroDimension: f.write("ZeroDimension"); break;
    case Kind::ZeroMaxTokens: f.write("ZeroMaxTokens"); break;
    case Kind::TokenOrdinal:
      f.debug_struct("TokenOrdinal").field("ordinal", ordinal()).field("max_tokens", max_tokens()).finish();
      break;
    case Kind::DocumentWindow: f.debug_tuple("DocumentWindow").field(first_).finish(); break;
    case Kind::AnchorOutsideWindow: f.debug_tuple("AnchorOutsideWindow").field(first_).finish(); break;
  }
}

}  // namespace kelvora

/*
 * Checks the text form of multi-vector modality tags and the arithmetic that maps a document and a
 * token ordinal to one integer anchor. A tag is read in two stages, first as a general ModalityTag
 * and then by MultiVectorModality, and the refusals tested here belong to the second stage. Errors
 * are compared by their printed text, so a change of wording breaks these tests. The anchor tests
 * concentrate on the upper limit, where unchecked 64-bit arithmetic would wrap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/modality.h"
#include "protocol/vector/multivec.h"

namespace kelvora {
namespace multivec_test {

TEST(MultiVectorError, Texts) {
  using E = MultiVectorError;
  const std::pair<E, std::string> cases[] = {
      {E::wrong_family(), "multi-vector modality must be the built-in embedding.f32 family"},
      {E::non_canonical_parameters(), "multi-vector modality does not use the canonical v1 parameter set and order"},
      {E::parameter_not_u32("dim"), "multi-vector parameter `dim` is not a u32"},
      {E::parameter_not_canonical("maxtokens"), "multi-vector parameter `maxtokens` is not in canonical decimal form"},
      {E::zero_dimension(), "multi-vector dimension must be at least 1"},
      {E::zero_max_tokens(), "multi-vector max_tokens must be at least 1"},
      {E::token_ordinal(20, 16), "token ordinal 20 is not below max_tokens 16"},
      {E::document_window(18446744073709551615u),
       "document id 18446744073709551615 cannot form a complete multi-vector anchor window"},
      {E::anchor_outside_window(7), "token anchor 7 is outside every representable document window"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);

  // The debug form names the error kind and its values, with a parameter name in quotes and
  // numbers bare.
  EXPECT_EQ(E::token_ordinal(20, 16).debug(), "TokenOrdinal { ordinal: 20, max_tokens: 16 }");
  EXPECT_EQ(E::parameter_not_u32("dim").debug(), "ParameterNotU32(\"dim\")");
  EXPECT_EQ(E::document_window(3).debug(), "DocumentWindow(3)");
  EXPECT_EQ(E::zero_max_tokens().debug(), "ZeroMaxTokens");
}

// One hash shared by the tests below. Its base32 text must contain a letter, or the upper-case
// spelling in the refusal test would equal the original.
const Multihash kSpec = Multihash::hash_bytes(ByteView());

// Suited only to text that is valid as a general tag, since the first stage's result is unwrapped
// without a check. Errors of the second stage are returned to the caller.
Result<MultiVectorModality, MultiVectorError> read(const std::string& text) {
  return MultiVectorModality::parse(ModalityTag::parse(text).value());
}

TEST(MultiVectorModality, FormatsAndReadsBothForms) {
  EXPECT_EQ(MultiVectorModality::format(128, 32, std::nullopt), "embedding.f32.dim=128.bucketed.multivec.maxtokens=32");
  const std::string with_spec = MultiVectorModality::format(128, 32, kSpec);
  EXPECT_EQ(with_spec, "embedding.f32.dim=128.spec=" + kSpec.to_base32() + ".bucketed.multivec.maxtokens=32");
  EXPECT_EQ(kSpec.to_base32().size(), 53u);

  EXPECT_EQ(read("embedding.f32.dim=128.bucketed.multivec.maxtokens=32").value(),
            (MultiVectorModality{128, 32, std::nullopt, std::nullopt}));
  EXPECT_EQ(read(with_spec).value(), (MultiVectorModality{128, 32, kSpec, std::nullopt}));
  // format takes no version, so the suffix is added by hand; the reader accepts it only as the
  // last parameter.
  EXPECT_EQ(read(with_spec + ".version=2").value(), (MultiVectorModality{128, 32, kSpec, 2}));
  // 4294967295 is the largest u32, and the refusal test covers the next value up.
  EXPECT_EQ(read("embedding.f32.dim=4.bucketed.multivec.maxtokens=4294967295").value().max_tokens, 4294967295u);
}

TEST(MultiVectorModality, Refusals) {
  using E = MultiVectorError;
  const std::string spec = kSpec.to_base32();
  // The same hash in another spelling does not print back to its text.
  std::string upper = spec;
  // Only ASCII letters are changed, and the digits in the text stay as they are.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // Several cases fix which error wins. "04" is a number but would print back as "4", so it is
  // refused for its form, and "00" is refused for its form before its zero value matters. When dim
  // and maxtokens are both 0, the dimension is reported.
  const std::vector<std::pair<std::string, E>> cases = {
      {"image.f32.dim=4.bucketed.multivec.maxtokens=4", E::wrong_family()},
      {"embedding.f16.dim=4.bucketed.multivec.maxtokens=4", E::wrong_family()},
      {"com.example.x.vectors.f32.dim=4.bucketed.multivec.maxtokens=4", E::wrong_family()},
      {"embedding.f32.dim=4.bucketed.maxtokens=4", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.multivec.bucketed.maxtokens=4", E::non_canonical_parameters()},
      {"embedding.f32.bucketed.multivec.maxtokens=4.dim=4", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=4.version=2.version=3", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=4.extra=1", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.bucketed.multivec.spec=" + spec + ".maxtokens=4", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.spec=" + upper + ".bucketed.multivec.maxtokens=4", E::non_canonical_parameters()},
      {"embedding.f32.dim=4.spec=nothash.bucketed.multivec.maxtokens=4", E::non_canonical_parameters()},
      {"embedding.f32.dim=x4.bucketed.multivec.maxtokens=4", E::parameter_not_u32("dim")},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=4294967296", E::parameter_not_u32("maxtokens")},
      {"embedding.f32.dim=04.bucketed.multivec.maxtokens=4", E::parameter_not_canonical("dim")},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=00", E::parameter_not_canonical("maxtokens")},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=4.version=01", E::parameter_not_canonical("version")},
      {"embedding.f32.dim=0.bucketed.multivec.maxtokens=4", E::zero_dimension()},
      {"embedding.f32.dim=0.bucketed.multivec.maxtokens=0", E::zero_dimension()},
      {"embedding.f32.dim=4.bucketed.multivec.maxtokens=0", E::zero_max_tokens()},
  };
  for (const auto& [text, expected] : cases) {
    auto tag = ModalityTag::parse(text);
    // The general parser must accept the text first; otherwise a refusal would say nothing about
    // the multi-vector rules.
    ASSERT_TRUE(tag.has_value()) << text;
    auto got = MultiVectorModality::parse(*tag);
    ASSERT_FALSE(got.has_value()) << text;
    // The display text includes the parameter name, so blaming `dim` for a fault in `maxtokens`
    // would fail too.
    EXPECT_EQ(got.error().display(), expected.display()) << text;
  }
}

TEST(MultiVectorAnchors, WindowsAndTheirLimits) {
  // This is 2^63 - 1, the largest signed 64-bit value. Windows may end there but not beyond.
  constexpr uint64_t kEnd = (uint64_t{1} << 63) - 1;
  // Document d covers d * max_tokens up to, but not including, (d + 1) * max_tokens: 3 * 32 = 96
  // and 4 * 32 = 128. Its last token is therefore at 127, and anchor 128 already belongs to
  // document 4.
  EXPECT_EQ(multivec::document_window(3, 32).value(), (std::pair<uint64_t, uint64_t>{96, 128}));
  EXPECT_EQ(multivec::token_anchor(3, 0, 32).value(), 96u);
  EXPECT_EQ(multivec::token_anchor(3, 31, 32).value(), 127u);
  EXPECT_EQ(multivec::token_anchor(3, 32, 32).error().display(), "token ordinal 32 is not below max_tokens 32");
  EXPECT_EQ(multivec::document_of(127, 32).value(), 3u);
  EXPECT_EQ(multivec::document_of(128, 32).value(), 4u);

  // With max_tokens 1 the last window ends exactly at 2^63 - 1.
  EXPECT_EQ(multivec::document_window(kEnd - 1, 1).value(), (std::pair<uint64_t, uint64_t>{kEnd - 1, kEnd}));
  // This window would have to end at 2^63, one past the limit.
  EXPECT_EQ(multivec::document_window(kEnd, 1).error().display(),
            "document id 9223372036854775807 cannot form a complete multi-vector anchor window");
  // (d + 1) overflows, and (d + 1) * max_tokens overflows.
  EXPECT_FALSE(multivec::document_window(UINT64_MAX, 1).has_value());
  // (2^62 + 1) * 8 is 2^65 + 8, which wraps to 8 in 64 bits and would look like a small, valid
  // end.
  EXPECT_FALSE(multivec::document_window(uint64_t{1} << 62, 8).has_value());
  // The limit is an exclusive end, so the last usable anchor is one below it.
  EXPECT_EQ(multivec::document_of(kEnd, 1).error().display(),
            "token anchor 9223372036854775807 is outside every representable document window");
  // Dividing by 32 gives document 2^59 - 1, whose window would end at 2^64 and wrap to 0, so the
  // end has to be checked without wrapping.
  EXPECT_EQ(multivec::document_of(UINT64_MAX, 32).error().display(),
            "token anchor 18446744073709551615 is outside every representable document window");
}

}  // namespace multivec_test
}  // namespace kelvora

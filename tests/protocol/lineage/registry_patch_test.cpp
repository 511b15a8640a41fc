/*
 * Exercises registry patches from construction to application, comparing exact results and error
 * text. RegistryPatch::create first refuses keys that repeat or conflict within a patch, and the
 * accepted patch is then applied to an ordered registry that may itself carry a key several times.
 * Since create has ruled out repeats inside the patch, an ambiguity reported by apply comes from
 * the registry. The last test calls Registry::validate directly and checks how its error reads
 * once wrapped in a LineageError.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/registry_patch.h"

namespace kelvora {
namespace registry_patch_test {

CborValue num(int v) { return CborValue::integer(v); }

// Equal values do not excuse a repeat: `a` upserted twice with 1 is refused just like `k` upserted
// with 1 and then 2. Upserts are checked before removals, so when `k` and `z` are both doubled the
// error names `k`.
TEST(RegistryPatch, CreateRefusesRepeatedKeys) {
  struct Case {
    const char* name;
    RegistryEntries upserts;
    std::vector<std::string> removals;
    std::string error;
  };
  const Case cases[] = {
      {"upsert twice, equal values", {{"a", num(1)}, {"b", num(2)}, {"a", num(1)}}, {},
       "registry patch upserts `a` more than once"},
      {"remove twice", {}, {"x", "y", "x"}, "registry patch removes `x` more than once"},
      // The first removal already fails as upsert-and-remove.
      {"upserted and removed twice", {{"x", num(1)}}, {"x", "x"}, "registry patch both upserts and removes `x`"},
      {"upsert duplicate found before removals", {{"k", num(1)}, {"k", num(2)}}, {"z", "z"},
       "registry patch upserts `k` more than once"},
  };
  for (const Case& c : cases) {
    auto patch = RegistryPatch::create(c.upserts, c.removals);
    ASSERT_FALSE(patch.has_value()) << c.name;
    EXPECT_EQ(patch.error().display(), c.error) << c.name;
  }
  // The table compares text alone, so each refusal is also checked for its kind.
  EXPECT_EQ(RegistryPatch::create({{"a", num(1)}, {"a", num(2)}}, {}).error().kind(),
            LineageError::Kind::RegistryPatchDuplicateUpsert);
  EXPECT_EQ(RegistryPatch::create({}, {"x", "x"}).error().kind(), LineageError::Kind::RegistryPatchDuplicateRemoval);
  EXPECT_EQ(RegistryPatch::create({{"x", num(1)}}, {"x"}).error().kind(),
            LineageError::Kind::RegistryPatchUpsertAndRemove);
  EXPECT_FALSE(RegistryPatch::upserts({{"a", num(1)}, {"a", num(1)}}).has_value());

  // The keys go in as b, a and d, c and must come back in that order. Sorting them here would also
  // change where apply appends new keys.
  auto ok = RegistryPatch::create({{"b", num(1)}, {"a", num(2)}}, {"d", "c"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->upserts(), (RegistryEntries{{"b", num(1)}, {"a", num(2)}}));
  EXPECT_EQ(ok->removals(), (std::vector<std::string>{"d", "c"}));
}

TEST(RegistryPatch, ApplyPlacesUpsertsAndRemovals) {
  struct Case {
    const char* name;
    RegistryEntries registry;
    RegistryEntries upserts;
    std::vector<std::string> removals;
    // Empty when apply must refuse, in which case `error` holds the expected text.
    std::optional<RegistryEntries> result;
    std::string error;
  };
  const RegistryEntries three = {{"a", num(1)}, {"b", num(2)}, {"c", num(3)}};
  // The two `dup` entries differ in value and sit on either side of `x`, so merging, swapping or
  // dropping one would show in the result.
  const RegistryEntries twice = {{"dup", num(1)}, {"x", num(0)}, {"dup", num(2)}};
  // Existing keys keep their position and new ones go to the end: patching a, b, c with z, m, a
  // gives a, b, c, z, m, where a now holds 10. A refusal names the smallest offending key, not the
  // first in the patch, so removing `zz` and `y` reports `y`.
  const Case cases[] = {
      {"upsert in place", three, {{"b", num(20)}}, {},
       RegistryEntries{{"a", num(1)}, {"b", num(20)}, {"c", num(3)}}, ""},
      {"new keys appended in patch order", three, {{"z", num(9)}, {"m", num(8)}, {"a", num(10)}}, {},
       RegistryEntries{{"a", num(10)}, {"b", num(2)}, {"c", num(3)}, {"z", num(9)}, {"m", num(8)}}, ""},
      {"removal", three, {}, {"a", "c"}, RegistryEntries{{"b", num(2)}}, ""},
      {"removal and upsert together", three, {{"d", num(4)}, {"c", num(30)}}, {"b"},
       RegistryEntries{{"a", num(1)}, {"c", num(30)}, {"d", num(4)}}, ""},
      {"empty patch keeps duplicates", twice, {}, {}, twice, ""},
      {"patch missing duplicates leaves them", twice, {{"x", num(5)}}, {},
       RegistryEntries{{"dup", num(1)}, {"x", num(5)}, {"dup", num(2)}}, ""},
      {"remove a key carried twice", twice, {}, {"dup"}, std::nullopt,
       "the registry carries `dup` 2 times, so a patch cannot say which occurrence it means"},
      {"upsert a key carried twice", twice, {{"dup", num(3)}}, {}, std::nullopt,
       "the registry carries `dup` 2 times, so a patch cannot say which occurrence it means"},
      {"smallest ambiguous key",
       {{"b", num(1)}, {"a", num(1)}, {"b", num(2)}, {"a", num(2)}, {"a", num(3)}},
       {{"b", num(0)}},
       {"a"},
       std::nullopt,
       "the registry carries `a` 3 times, so a patch cannot say which occurrence it means"},
      {"removal missed", three, {{"q", num(1)}}, {"zz", "y"}, std::nullopt,
       "registry patch removes `y`, which the registry does not carry. A removal that hits nothing is refused "
       "rather than ignored: the caller meant something the Manifest does not have"},
      // Ambiguity is decided over all keys before a missed removal, whatever
      // their order.
      {"ambiguity wins over an earlier missed removal", twice, {}, {"absent", "dup"}, std::nullopt,
       "the registry carries `dup` 2 times, so a patch cannot say which occurrence it means"},
      {"ambiguity wins over a later missed removal", twice, {}, {"dup", "zzz"}, std::nullopt,
       "the registry carries `dup` 2 times, so a patch cannot say which occurrence it means"},
      {"prefix orders first", {{"ab", num(1)}, {"ab", num(1)}, {"a", num(1)}, {"a", num(2)}}, {}, {"ab", "a"},
       std::nullopt, "the registry carries `a` 2 times, so a patch cannot say which occurrence it means"},
  };
  for (const Case& c : cases) {
    // value() needs create to succeed, so each row must hold a well-formed patch and the expected
    // refusals come from apply.
    const RegistryPatch patch = RegistryPatch::create(c.upserts, c.removals).value();
    // The borrowing and the consuming forms agree.
    auto borrowed = RegistryPatch::apply(RegistryView(c.registry), patch);
    // The consuming form takes its arguments by move, so it is handed copies and the const table
    // row stays intact.
    auto consumed = RegistryPatch::apply(RegistryEntries(c.registry), RegistryPatch(patch));
    // Whole results are compared, errors included, so the checks on `borrowed` below hold for
    // `consumed` too.
    ASSERT_EQ(borrowed, consumed) << c.name;
    if (c.result) {
      ASSERT_TRUE(borrowed.has_value()) << c.name << ": " << borrowed.error().display();
      EXPECT_EQ(*borrowed, *c.result) << c.name;
    } else {
      ASSERT_FALSE(borrowed.has_value()) << c.name;
      EXPECT_EQ(borrowed.error().display(), c.error) << c.name;
    }
  }
}

TEST(RegistryPatch, AmbiguityCarriesKeyAndCount) {
  // All three entries are identical, yet the key is still ambiguous: occurrences are counted, not
  // distinct values.
  const RegistryEntries registry = {{"k", num(1)}, {"k", num(1)}, {"k", num(1)}};
  auto r = RegistryPatch::apply(RegistryView(registry), RegistryPatch::create({}, {"k"}).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LineageError::registry_patch_ambiguous_key("k", 3));
  // The patch does not mention `k`, so its repeats are ignored and the absent `j` is what gets
  // reported.
  auto missed = RegistryPatch::apply(RegistryView(registry), RegistryPatch::create({}, {"j"}).value());
  EXPECT_EQ(missed.error(), LineageError::registry_patch_removal_missed("j"));
}

TEST(RegistryValidate, HalfDeclarationIsNotPublishable) {
  const std::string lidar = "com.example.lab.lidar.pcd";
  auto r = Registry::validate(
      {{lidar, CborValue::map({{CborValue::text("kind"), CborValue::text("event")}})}});
  ASSERT_FALSE(r.has_value());
  // Wrapping the validation error sets the kind and puts "registry is not publishable: " in front
  // of the original text.
  const LineageError refusal(r.error());
  EXPECT_EQ(refusal.kind(), LineageError::Kind::Registry);
  EXPECT_EQ(refusal.display(),
            "registry is not publishable: registry entry `com.example.lab.lidar.pcd` declares `kind` without the "
            "other half; a partial type declaration cannot be completed by guessing");
}

}  // namespace registry_patch_test
}  // namespace kelvora

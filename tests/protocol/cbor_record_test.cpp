/*
 * Exercises the reader that fills typed slots from a CBOR map under a set of refusal rules. The
 * tests build maps with small helpers, describe the expected keys as fields bound to local
 * variables, and compare refusals as plain text. Control runs in two stages: read walks the
 * entries and may refuse one, then finish or require reports fields that never arrived. The slots
 * are written during read, so a test looks at them only after the stages it relies on have passed.
 */
#include "protocol/cbor_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora {
namespace cbor_record_test {

// The refusal a test family gives, as one text: "non-text", "unknown x",
// "repeat x", "missing x", "type x", "range".
struct RecErr {
  std::string what;
  friend bool operator==(const RecErr&, const RecErr&) = default;
};

// With every refusal worded and keys_first left unset, entries are judged one at a time in map
// order. A map of n=500 followed by zzz therefore gives "range", not "unknown zzz".
constexpr cbor::RecordRules<RecErr> kStrict{
    .non_string_key = [] { return RecErr{"non-text"}; },
    .unknown = [](const std::string& k) { return RecErr{"unknown " + k}; },
    .duplicate = [](const std::string& k) { return RecErr{"repeat " + k}; },
    .missing = [](const std::string& k) { return RecErr{"missing " + k}; },
};

// Lenient: non-text and unknown keys passed over, a repeat taken again.
constexpr cbor::RecordRules<RecErr> kLenient{
    .missing = [](const std::string& k) { return RecErr{"missing " + k}; },
};

// Unknown and repeated keys have no wording here, so only non-text keys and missing fields can be
// refused by the rules themselves. The key check covers the whole map before a value is taken.
constexpr cbor::RecordRules<RecErr> kKeysFirst{
    .non_string_key = [] { return RecErr{"non-text"}; },
    .missing = [](const std::string& k) { return RecErr{"missing " + k}; },
    .keys_first = true,
};

// The type is tested before the range so that the two refusals stay apart: text under n gives
// "type n", while 101 gives "range" and 100 is still accepted. An integer that does not fit
// uint64_t is also a "range" refusal.
Result<uint64_t, RecErr> take_small(const CborValue& v, const std::string& key) {
  if (!v.is_integer()) return std::unexpected(RecErr{"type " + key});
  const auto u = v.as_u64();
  if (!u || *u > 100) return std::unexpected(RecErr{"range"});
  return *u;
}

// The result is a pointer and not a copy, so the map being read has to outlive the slot that
// receives it.
Result<const std::string*, RecErr> take_text(const CborValue& v, const std::string& key) {
  if (!v.is_text()) return std::unexpected(RecErr{"type " + key});
  return v.as_text();
}

// Takes any value as the key, which the non-text cases need; the overload below covers the usual
// text key.
CborValue::Pair kv(CborValue k, CborValue v) { return {std::move(k), std::move(v)}; }
CborValue::Pair kv(const char* k, CborValue v) { return kv(CborValue::text(k), std::move(v)); }
CborValue n(int64_t v) { return CborValue::integer(v); }
CborValue t(const char* s) { return CborValue::text(s); }

// A map and what reading it gives.
struct MapCase {
  const char* label;
  CborValue::Map map;
  std::string expected;
};

// What a strict reader of {n: small int (required), name: text (required),
// extra: any} gives: the refusal, or "n=<n> name=<name> extra=<yes|no>".
std::string read_strict(const CborValue::Map& map) {
  std::optional<uint64_t> num;
  const std::string* name = nullptr;
  // This field has no take function, so the slot receives a pointer to the raw value. It records
  // presence, not content: an entry holding CBOR null still reads as extra=yes.
  const CborValue* extra = nullptr;
  auto rec = cbor::record(kStrict, cbor::field("n", num, take_small).required(),
                          cbor::field("name", name, take_text).required(), cbor::field("extra", extra));
  // Entry refusals must surface before missing fields, so read runs first and its refusal ends the
  // function. A map holding only zzz gives "unknown zzz" although n and name are missing too.
  if (auto r = rec.read(map); !r) return r.error().what;
  if (auto r = rec.finish(); !r) return r.error().what;
  // Both dereferences depend on finish having passed, because n and name are marked required. The
  // extra field is not, so its pointer may be null and is only tested.
  return "n=" + std::to_string(*num) + " name=" + *name + " extra=" + (extra ? "yes" : "no");
}

TEST(CborRecord, StrictFamilyRefusesInEntryOrder) {
  const std::vector<MapCase> cases = {
      {"all fields", {kv("n", n(7)), kv("name", t("a")), kv("extra", CborValue::null())}, "n=7 name=a extra=yes"},
      {"optional absent", {kv("name", t("a")), kv("n", n(3))}, "n=3 name=a extra=no"},
      {"missing first required", {kv("name", t("a"))}, "missing n"},
      {"missing second required", {kv("n", n(1))}, "missing name"},
      {"missing both: declaration order", {kv("extra", n(1))}, "missing n"},
      {"empty map", {}, "missing n"},
      {"unknown key", {kv("n", n(1)), kv("zzz", n(1)), kv("name", t("a"))}, "unknown zzz"},
      {"repeated key", {kv("n", n(1)), kv("n", n(2)), kv("name", t("a"))}, "repeat n"},
      {"repeat of a raw field", {kv("extra", n(1)), kv("extra", n(2))}, "repeat extra"},
      {"non-text key", {kv(n(5), n(1)), kv("n", n(1))}, "non-text"},
      {"bytes key", {kv("n", n(1)), kv(CborValue::bytes(std::vector<uint8_t>{1}), n(1))}, "non-text"},
      {"take refusal", {kv("n", t("x")), kv("name", t("a"))}, "type n"},
      {"range refusal", {kv("n", n(101))}, "range"},
      // The first bad entry decides, whatever comes after it.
      {"take before unknown", {kv("n", n(500)), kv("zzz", n(1))}, "range"},
      {"unknown before non-text", {kv("zzz", n(1)), kv(n(5), n(1))}, "unknown zzz"},
      {"non-text before repeat", {kv("n", n(1)), kv(n(5), n(1)), kv("n", n(1))}, "non-text"},
      // A repeat is refused before its value is taken.
      {"repeat before take", {kv("n", n(1)), kv("n", t("x"))}, "repeat n"},
      // Entry refusals come before missing fields.
      {"unknown before missing", {kv("zzz", n(1))}, "unknown zzz"},
  };
  for (const MapCase& c : cases) EXPECT_EQ(read_strict(c.map), c.expected) << c.label;
}

// The field is not marked required here; the test asks for it through require once read has
// passed, so the missing refusal comes from that call and not from finish.
TEST(CborRecord, LenientFamilyPassesOverAndTakesTheLastRepeat) {
  const std::vector<MapCase> cases = {
      {"unknown and non-text keys passed over", {kv(n(1), n(1)), kv("n", n(4)), kv("zzz", n(1))}, "n=4"},
      {"later value wins", {kv("n", n(4)), kv("n", n(9))}, "n=9"},
      {"a repeat is still taken", {kv("n", n(4)), kv("n", t("x"))}, "type n"},
      {"missing", {kv("zzz", n(1))}, "missing n"},
  };
  for (const MapCase& c : cases) {
    // Declared inside the loop so that a number taken in one case cannot satisfy the next.
    std::optional<uint64_t> num;
    auto rec = cbor::record(kLenient, cbor::field("n", num, take_small));
    std::string got;
    if (auto r = rec.read(c.map); !r) {
      got = r.error().what;
    } else if (auto m = rec.require("n"); !m) {
      got = m.error().what;
    } else {
      got = "n=" + std::to_string(*num);
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// Taken in map order, the value 500 would be refused as "range". Getting "non-text" and an empty
// slot shows that the key pass finished before a take ran.
TEST(CborRecord, KeysFirstRefusesANonTextKeyBeforeAnyTake) {
  std::optional<uint64_t> num;
  auto rec = cbor::record(kKeysFirst, cbor::field("n", num, take_small));
  // The bad value comes first in the map; the non-text key still decides.
  const CborValue::Map map = {kv("n", n(500)), kv(CborValue::array({}), n(1))};
  ASSERT_FALSE(rec.read(map));
  EXPECT_EQ(rec.read(map).error().what, "non-text");
  EXPECT_FALSE(num.has_value());
}

TEST(CborRecord, PrecheckRunsBeforeTheRepeatRefusal) {
  // Families that refuse a value's type before a repeated key.
  const auto integer = [](const CborValue& v, const std::string& key) -> Result<void, RecErr> {
    // Looks at the type only. A repeated n=500 therefore gets through here and is refused as a
    // repeat, before take_small could call it out of range.
    if (!v.is_integer()) return std::unexpected(RecErr{"type " + key});
    return {};
  };
  const auto read = [&](const CborValue::Map& map) {
    std::optional<uint64_t> num;
    auto rec = cbor::record(kStrict, cbor::field("n", num, take_small).precheck(integer));
    auto r = rec.read(map);
    return r ? std::string("ok") : r.error().what;
  };
  // The same repeated key gives two answers: text fails the precheck first, while 500 passes it
  // and meets the repeat refusal. Without a repeat, 500 reaches take_small and gives "range".
  EXPECT_EQ(read({kv("n", n(1)), kv("n", t("x"))}), "type n");
  EXPECT_EQ(read({kv("n", n(1)), kv("n", n(500))}), "repeat n");
  EXPECT_EQ(read({kv("n", n(500))}), "range");
}

TEST(CborRecord, WhenPassesOtherTypesOnAsUnknownKeys) {
  // Two fields under one key, told apart by the value's type.
  const auto read = [](const cbor::RecordRules<RecErr>& rules, const CborValue::Map& map) {
    std::optional<uint64_t> num;
    const std::string* text = nullptr;
    // Each predicate decides whether its field claims the entry. An integer goes to num and text
    // goes to text; null matches neither, so it is handled like a key nobody declared.
    auto rec = cbor::record(rules, cbor::field("k", num, take_small).when(&CborValue::is_integer),
                            cbor::field("k", text, take_text).when(&CborValue::is_text));
    auto r = rec.read(map);
    if (!r) return r.error().what;
    // "none" is added when neither field claimed a value, which tells a skipped entry apart from
    // one that was taken.
    return std::string(num ? "num " + std::to_string(*num) : "") + (text ? "text " + *text : "") +
           (rec.has("k") ? "" : "none");
  };
  EXPECT_EQ(read(kStrict, {kv("k", n(4))}), "num 4");
  EXPECT_EQ(read(kStrict, {kv("k", t("a"))}), "text a");
  EXPECT_EQ(read(kStrict, {kv("k", CborValue::null())}), "unknown k");
  EXPECT_EQ(read(kLenient, {kv("k", CborValue::null())}), "none");
  // A value the field passes on leaves the one it holds.
  EXPECT_EQ(read(kLenient, {kv("k", n(4)), kv("k", CborValue::null())}), "num 4");
}

TEST(CborRecord, OthersKeepsUnknownEntriesInOrder) {
  std::optional<uint64_t> num;
  std::vector<std::string> kept;
  auto rec = cbor::record(kStrict, cbor::field("n", num, take_small),
                          cbor::others([&](const std::string& key, const CborValue& v) -> Result<void, RecErr> {
                            if (!v.is_integer()) return std::unexpected(RecErr{"type " + key});
                            // Only undeclared keys arrive here, in map order: b, then a, with n
                            // going to its own field in between.
                            kept.push_back(key);
                            return {};
                          }));
  ASSERT_TRUE(rec.read({kv("b", n(1)), kv("n", n(2)), kv("a", n(3))}));
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(num, 2u);
  // The handler's own refusal stands; the unknown refusal is not used.
  auto again = cbor::record(kStrict, cbor::others([](const std::string& key, const CborValue&) {
                              return Result<void, RecErr>(std::unexpected(RecErr{"kept " + key}));
                            }));
  // The strict rules would word this as "unknown q", so "kept q" can only come from the handler.
  EXPECT_EQ(again.read({kv("q", n(1))}).error().what, "kept q");
}

TEST(CborRecord, EntryFieldsAndRequireInTheFamilysOrder) {
  int calls = 0;
  std::optional<uint64_t> a, b;
  auto rec = cbor::record(kStrict, cbor::field("a", a, take_small), cbor::field("b", b, take_small),
                          cbor::entry("c", [&](const CborValue&) { ++calls; }));
  // Leaves out a on purpose: read does not complain about absent fields, and the checks below then
  // find a missing while b and c count as seen.
  ASSERT_TRUE(rec.read({kv("c", n(0)), kv("b", n(2))}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec.has("b"));
  EXPECT_TRUE(rec.has("c"));
  EXPECT_FALSE(rec.has("a"));
  EXPECT_FALSE(rec.has("nope"));
  // The caller asks in its own order; nothing marked required, so finish passes.
  EXPECT_TRUE(rec.require("b"));
  EXPECT_EQ(rec.require("a").error().what, "missing a");
  EXPECT_TRUE(rec.finish());

  // Asking for a missing field under rules that cannot word it is a bug.
  static constexpr cbor::RecordRules<RecErr> kNoMissing{};
  // Marking the field required makes finish need the missing wording that these rules lack.
  // Reading an empty map still passes, so the panic comes from finish alone.
  auto bare = cbor::record(kNoMissing, cbor::field("a", a, take_small).required());
  ASSERT_TRUE(bare.read({}));
  EXPECT_THROW((void)bare.finish(), Panic);
}

}  // namespace cbor_record_test
}  // namespace kelvora

#include "core/error_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvora {
namespace {

// Two small error families; they share a field shape so that only the held
// type tells them apart.
struct DiskError {
  std::string path;
  std::string display() const { return "disk: " + path; }
  void fmt_debug(Formatter& f) const { f.debug_struct("DiskError").field("path", path).finish(); }
  friend bool operator==(const DiskError&, const DiskError&) = default;
};

struct NetError {
  std::string path;
  std::string display() const { return "net: " + path; }
  void fmt_debug(Formatter& f) const { f.debug_tuple("NetError").field(path).finish(); }
  friend bool operator==(const NetError&, const NetError&) = default;
};

// A family with a display text and no debug form.
struct PlainError {
  int code = 0;
  std::string display() const { return "plain " + std::to_string(code); }
  friend bool operator==(const PlainError&, const PlainError&) = default;
};

TEST(ErrorValue, HoldsTheErrorItWasGiven) {
  const ErrorValue disk = DiskError{"a/b"};
  ASSERT_TRUE(disk);
  ASSERT_NE(disk.get<DiskError>(), nullptr);
  EXPECT_EQ(*disk.get<DiskError>(), DiskError{"a/b"});
  EXPECT_EQ(disk.get<NetError>(), nullptr);
  EXPECT_EQ(disk.display(), "disk: a/b");
  EXPECT_EQ(disk.debug(), "DiskError { path: \"a/b\" }");

  // Nested in a debug form, it renders as the error itself.
  EXPECT_EQ(debug_string(std::optional<ErrorValue>(NetError{"x"})), "Some(NetError(\"x\"))");

  // Without a debug form of its own, an error debugs as its quoted text.
  const ErrorValue plain = PlainError{7};
  EXPECT_EQ(plain.debug(), "\"plain 7\"");
  EXPECT_EQ(plain, ErrorValue(PlainError{7}));

  const ErrorValue none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get<DiskError>(), nullptr);
  EXPECT_EQ(none.display(), "");
}

TEST(ErrorValue, EqualOnlyForEqualErrorsOfOneFamily) {
  struct Case {
    ErrorValue a, b;
    bool equal;
  };
  const ErrorValue shared = DiskError{"p"};
  const Case cases[] = {
      {DiskError{"p"}, DiskError{"p"}, true},
      {shared, shared, true},
      {ErrorValue(), ErrorValue(), true},
      {DiskError{"p"}, DiskError{"q"}, false},
      // Same field values, different families.
      {DiskError{"p"}, NetError{"p"}, false},
      {DiskError{"p"}, ErrorValue(), false},
      {ErrorValue(), NetError{"p"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " vs " << c.b.debug();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.debug() << " vs " << c.a.debug();
  }
}

TEST(ErrorValue, CopiesShareOneImmutableError) {
  const ErrorValue original = DiskError{"p"};
  const ErrorValue copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.get<DiskError>(), original.get<DiskError>());
}

}  // namespace
}  // namespace kelvora

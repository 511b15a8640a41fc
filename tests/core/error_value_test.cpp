/*
 * Exercises ErrorValue, which holds one error whose type is known only at run time, and the source
 * lookup of error families built on ErrorFamily. Three small error types feed the tests: get<T>()
 * must find the held type and no other, while display() and debug() must give that error's own
 * texts. WrapError then keeps such errors in different kinds of field, and source<T>() must reach
 * them in each.
 */
#include "core/error_value.h"

#include <gtest/gtest.h>

#include "core/error_fields.h"

#include <optional>
#include <string>

namespace kelvora {
namespace error_value_test {

// Two small error families; they share a field shape so that only the held
// type tells them apart.
struct DiskError {
  std::string path;
  std::string display() const { return "disk: " + path; }
  void fmt_debug(Formatter& f) const { f.debug_struct("DiskError").field("path", path).finish(); }
  friend bool operator==(const DiskError&, const DiskError&) = default;
};

// Prints as a tuple where DiskError prints as a struct, so the debug text also shows which type
// was held.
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
  // An empty value can still be queried: get gives null and display gives an empty text.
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
    // Both directions are tried, as a mixed pair such as a held error against an empty value must
    // give the same answer from either side.
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " vs " << c.b.debug();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.debug() << " vs " << c.a.debug();
  }
}

TEST(ErrorValue, CopiesShareOneImmutableError) {
  const ErrorValue original = DiskError{"p"};
  const ErrorValue copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal pointers prove that the copy refers to the same object; comparing values would also pass
  // for a deep copy.
  EXPECT_EQ(copy.get<DiskError>(), original.get<DiskError>());
}

// A family whose kinds wrap a lower error directly, inside an ErrorValue
// and in a Box.
struct WrapErrorSpec {
  // Bare gets no field macro below because it carries nothing, and std::monostate takes its place
  // in the variant.
  KELVORA_ERROR_KINDS(Bare, Direct, Held, Boxed);
  KELVORA_ERROR_KIND_TUPLE(Direct, (DiskError, error));
  // The wrapped error is the second field here, after a string, so the lookup can't rely on the
  // first field.
  KELVORA_ERROR_KIND_STRUCT(Held, (std::string, context), (ErrorValue, source));
  KELVORA_ERROR_KIND_TUPLE(Boxed, (Box<NetError>, source));
  using Fields = std::variant<std::monostate, Direct, Held, Boxed>;
};

class WrapError : public ErrorFamily<WrapError, WrapErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const { return "wrap"; }
};

TEST(ErrorFamilySource, FindsTheWrappedErrorWhereverItIsKept) {
  struct Case {
    WrapError error;
    std::optional<DiskError> disk;
    std::optional<NetError> net;
  };
  const Case cases[] = {
      {WrapError(WrapError::Kind::Bare), std::nullopt, std::nullopt},
      {WrapError(WrapError::Direct{DiskError{"d"}}), DiskError{"d"}, std::nullopt},
      {WrapError(WrapError::Held{"c", DiskError{"h"}}), DiskError{"h"}, std::nullopt},
      {WrapError(WrapError::Held{"c", NetError{"h"}}), std::nullopt, NetError{"h"}},
      {WrapError(WrapError::Held{"c", ErrorValue()}), std::nullopt, std::nullopt},
      {WrapError(WrapError::Boxed{NetError{"b"}}), std::nullopt, NetError{"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const DiskError* disk = c.error.source<DiskError>();
    // Stops the test on a mismatch, so that the optional below is only dereferenced when it has a
    // value.
    ASSERT_EQ(disk != nullptr, c.disk.has_value());
    if (disk != nullptr) {
      EXPECT_EQ(*disk, *c.disk);
    }
    const NetError* net = c.error.source<NetError>();
    ASSERT_EQ(net != nullptr, c.net.has_value());
    if (net != nullptr) {
      EXPECT_EQ(*net, *c.net);
    }
    // No case wraps a PlainError, so this lookup must give null even where another error is
    // present.
    EXPECT_EQ(c.error.source<PlainError>(), nullptr);
  }
  // The ErrorValue itself stays reachable as such.
  const WrapError held(WrapError::Held{"c", DiskError{"h"}});
  ASSERT_NE(held.source<ErrorValue>(), nullptr);
  EXPECT_EQ(*held.source<ErrorValue>(), ErrorValue(DiskError{"h"}));
}

}  // namespace error_value_test
}  // namespace kelvora

// SqlValue: the values of the SQL layer, as parameters, literals and result
// cells hold them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/debug.h"

namespace kelvora {

class SqlValue {
 public:
  // The variants in tag order: Null 0, Int 1, UInt 2, Float 3, Bool 4,
  // String 5, Vector 6. Float and every Vector element are finite.
  enum class Tag : uint8_t { Null, Int, UInt, Float, Bool, String, Vector };

  SqlValue() = default;
  static SqlValue null() { return SqlValue(); }
  static SqlValue int_(int64_t v) { return SqlValue(Variant(std::in_place_index<1>, v)); }
  static SqlValue uint(uint64_t v) { return SqlValue(Variant(std::in_place_index<2>, v)); }
  static SqlValue float_(double v) { return SqlValue(Variant(std::in_place_index<3>, v)); }
  static SqlValue bool_(bool v) { return SqlValue(Variant(std::in_place_index<4>, v)); }
  static SqlValue string(std::string v) { return SqlValue(Variant(std::in_place_index<5>, std::move(v))); }
  static SqlValue vector(std::vector<float> v) { return SqlValue(Variant(std::in_place_index<6>, std::move(v))); }

  Tag tag() const { return static_cast<Tag>(value_.index()); }
  // The payload of the variant the caller knows this to be.
  int64_t as_int() const { return std::get<1>(value_); }
  uint64_t as_uint() const { return std::get<2>(value_); }
  double as_float() const { return std::get<3>(value_); }
  bool as_bool() const { return std::get<4>(value_); }
  const std::string& as_string() const { return std::get<5>(value_); }
  const std::vector<float>& as_vector() const { return std::get<6>(value_); }

  // Int(1), String("a"), Vector([0.5, 1.0]), Null.
  void fmt_debug(Formatter& f) const {
    static constexpr const char* kNames[] = {"Null", "Int", "UInt", "Float", "Bool", "String", "Vector"};
    std::visit(
        [&]<class T>(const T& v) {
          if constexpr (std::is_same_v<T, std::monostate>) {
            f.write("Null");
          } else {
            f.debug_tuple(kNames[value_.index()]).field(v).finish();
          }
        },
        value_);
  }
  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  using Variant = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, std::vector<float>>;
  explicit SqlValue(Variant v) : value_(std::move(v)) {}
  Variant value_;
};

// The values of $1, $2, … in order.
using SqlParams = std::vector<SqlValue>;

}  // namespace kelvora

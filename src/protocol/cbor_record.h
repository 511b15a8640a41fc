// Reading a CBOR map as a record: one field per text key, each read by its
// own take function. The record family words every refusal itself (a
// `RecordRules` of error factories), and chooses what a key that is not text,
// a key met twice and a key no field takes mean for it; `finish` and
// `require` refuse missing fields in the order the family asks for them.
//
//   auto rec = cbor::record(kRules, cbor::field("v", version, take_u64).required(),
//                           cbor::field("entries", entries));
//   KV_TRY(rec.read(*map));
//   KV_TRY(rec.finish());
//
// Per entry the reader runs, in order: the key's type; the first field with
// that name whose `when` accepts the value (none: the `others` handler, the
// unknown refusal, or nothing); the field's `precheck`; the repeat refusal;
// the take, whose value is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/cbor.h"
#include "core/panic.h"
#include "core/result.h"

namespace kelvora::cbor {

// A family's refusals. A null factory drops its rule: a non-text key or an
// unknown key is then passed over, and a repeated key is taken again (the
// later value wins).
template <class E>
struct RecordRules {
  E (*non_string_key)() = nullptr;
  E (*unknown)(const std::string& key) = nullptr;
  E (*duplicate)(const std::string& key) = nullptr;
  // The refusal of `finish` and `require`.
  E (*missing)(const std::string& key) = nullptr;
  // Every key is checked to be text before any value is taken.
  bool keys_first = false;
};

namespace record_detail {

// What a take returns when it can fail.
template <class O>
concept ResultLike = requires(O& o) {
  o.has_value();
  o.error();
  typename O::value_type;
};

// Stores what a take gave into `slot` (a Result's value, or a plain value);
// a Result's error becomes the family's error.
template <class E, class Slot, class Out>
Result<void, E> store(Slot* slot, Out&& out) {
  using O = std::remove_cvref_t<Out>;
  if constexpr (ResultLike<O>) {
    if (!out.has_value()) return Result<void, E>(std::unexpect, std::forward<Out>(out).error());
    if constexpr (!std::is_void_v<typename O::value_type>) {
      if constexpr (!std::is_void_v<Slot>) *slot = std::move(*out);
    }
    return {};
  } else {
    if constexpr (!std::is_void_v<Slot>) *slot = std::forward<Out>(out);
    return {};
  }
}

// Calls a take, check or handler and stores what it gives.
template <class E, class Slot, class F, class... Args>
Result<void, E> run(Slot* slot, F& f, Args&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args&...>>) {
    f(args...);
    return {};
  } else {
    return store<E, Slot>(slot, f(args...));
  }
}

template <class E, class Slot, class F, class V>
Result<void, E> run_field(Slot* slot, F& f, V& value, const std::string& key) {
  if constexpr (std::is_invocable_v<F&, V&, const std::string&>) {
    return run<E>(slot, f, value, key);
  } else {
    return run<E>(slot, f, value);
  }
}

struct NoCheck {};

}  // namespace record_detail

// One field: its key, where its value goes, how it is taken, and two
// optional steps: `when`, the values the field takes at all (another value
// is handled as an unknown key is), and `precheck`, a check that runs before
// the repeat refusal (for families that refuse a value's type before a
// repeated key). `Slot` is void for a field whose take stores the value
// itself. A take or check is called with (value, key) when it accepts both,
// else with (value).
template <class Slot, class Take, class Check = record_detail::NoCheck, class Match = record_detail::NoCheck>
struct RecordField {
  std::string_view name;
  Slot* slot;
  Take take;
  Check check{};
  Match match{};
  bool is_required = false;

  RecordField required() const {
    RecordField f = *this;
    f.is_required = true;
    return f;
  }
  template <class C>
  RecordField<Slot, Take, C, Match> precheck(C c) const {
    return {name, slot, take, std::move(c), match, is_required};
  }
  // `is` is a CborValue type test such as &CborValue::is_integer.
  RecordField<Slot, Take, Check, bool (CborValue::*)() const> when(bool (CborValue::*is)() const) const {
    return {name, slot, take, check, is, is_required};
  }

  template <class V>
  bool takes(const std::string& key, V& value) const {
    if (key != name) return false;
    if constexpr (std::is_same_v<Match, record_detail::NoCheck>) {
      return true;
    } else {
      return (value.*match)();
    }
  }

  template <class E, class V>
  Result<void, E> run_check(V& value, const std::string& key) {
    if constexpr (std::is_same_v<Check, record_detail::NoCheck>) {
      return {};
    } else {
      return record_detail::run_field<E, void>(nullptr, check, value, key);
    }
  }
  template <class E, class V>
  Result<void, E> run_take(V& value, const std::string& key) {
    return record_detail::run_field<E, Slot>(slot, take, value, key);
  }
};

// A field stored from its take.
template <class Slot, class Take>
RecordField<Slot, Take> field(std::string_view name, Slot& slot, Take take) {
  return {name, &slot, std::move(take)};
}

// A field whose raw value is kept.
inline auto field(std::string_view name, const CborValue*& slot) {
  return field(name, slot, [](const CborValue& v) { return &v; });
}

// A field whose take does all the work (returns void or a Result<void, …>).
template <class Take>
RecordField<void, Take> entry(std::string_view name, Take take) {
  return {name, nullptr, std::move(take)};
}

// Where the keys no field takes go, for families that keep them (for
// example as extensions): called with (key, value).
template <class F>
struct RecordOthers {
  F handle;
};
template <class F>
RecordOthers<F> others(F handle) {
  return {std::move(handle)};
}

template <class T>
struct IsOthers : std::false_type {};
template <class F>
struct IsOthers<RecordOthers<F>> : std::true_type {};

template <class E, class... Parts>
class Record {
  static constexpr size_t kCount = sizeof...(Parts);
  static_assert(kCount <= 64, "a record reads at most 64 fields");

 public:
  Record(const RecordRules<E>& rules, Parts... parts) : rules_(rules), parts_(std::move(parts)...) {}

  // Walks the map's entries in stored order.
  Result<void, E> read(const CborValue::Map& map) {
    if (rules_.keys_first && rules_.non_string_key != nullptr) {
      for (const auto& [k, v] : map) {
        if (!k.is_text()) return Result<void, E>(std::unexpect, rules_.non_string_key());
      }
    }
    for (const auto& [k, v] : map) {
      const std::string* key = k.as_text();
      if (key == nullptr) {
        if (rules_.non_string_key != nullptr) return Result<void, E>(std::unexpect, rules_.non_string_key());
        continue;
      }
      KV_TRY(entry(*key, v));
    }
    return {};
  }

  // One entry whose text key the caller has read, for decoders that walk
  // the map themselves (reading a stream, say); `value` is what the takes
  // are called with.
  template <class V>
  Result<void, E> entry(const std::string& key, V&& value) {
    const bool taken = KV_TRY(take_at<0>(key, value));
    if (!taken) KV_TRY(other<0>(key, value));
    return {};
  }

  // Whether a field named `name` was read.
  bool has(std::string_view name) const { return (seen_ & bit_of<0>(name)) != 0; }

  // The missing refusal for `name` when it was not read.
  Result<void, E> require(std::string_view name) const {
    if (has(name)) return {};
    return Result<void, E>(std::unexpect, missing(name));
  }

  // The missing refusal for the first required field not read, in the order
  // the fields were given.
  Result<void, E> finish() const { return finish_at<0>(); }

 private:
  E missing(std::string_view name) const {
    if (rules_.missing == nullptr) panic("a record with required fields has no missing refusal");
    return rules_.missing(std::string(name));
  }

  template <size_t I, class V>
  Result<bool, E> take_at(const std::string& key, V& value) {
    if constexpr (I == kCount) {
      return false;
    } else {
      auto& part = std::get<I>(parts_);
      if constexpr (IsOthers<std::remove_cvref_t<decltype(part)>>::value) {
        return take_at<I + 1>(key, value);
      } else {
        if (!part.takes(key, value)) return take_at<I + 1>(key, value);
        KV_TRY(part.template run_check<E>(value, key));
        constexpr uint64_t bit = uint64_t{1} << I;
        if ((seen_ & bit) != 0 && rules_.duplicate != nullptr) {
          return Result<bool, E>(std::unexpect, rules_.duplicate(key));
        }
        KV_TRY(part.template run_take<E>(value, key));
        seen_ |= bit;
        return true;
      }
    }
  }

  template <size_t I, class V>
  Result<void, E> other(const std::string& key, V& value) {
    if constexpr (I == kCount) {
      if (rules_.unknown != nullptr) return Result<void, E>(std::unexpect, rules_.unknown(key));
      return {};
    } else {
      auto& part = std::get<I>(parts_);
      if constexpr (IsOthers<std::remove_cvref_t<decltype(part)>>::value) {
        return record_detail::run<E, void>(nullptr, part.handle, key, value);
      } else {
        return other<I + 1>(key, value);
      }
    }
  }

  template <size_t I>
  uint64_t bit_of(std::string_view name) const {
    if constexpr (I == kCount) {
      return 0;
    } else {
      const auto& part = std::get<I>(parts_);
      uint64_t bit = 0;
      if constexpr (!IsOthers<std::remove_cvref_t<decltype(part)>>::value) {
        if (part.name == name) bit = uint64_t{1} << I;
      }
      return bit | bit_of<I + 1>(name);
    }
  }

  template <size_t I>
  Result<void, E> finish_at() const {
    if constexpr (I == kCount) {
      return {};
    } else {
      const auto& part = std::get<I>(parts_);
      if constexpr (!IsOthers<std::remove_cvref_t<decltype(part)>>::value) {
        if (part.is_required && (seen_ & (uint64_t{1} << I)) == 0) {
          return Result<void, E>(std::unexpect, missing(part.name));
        }
      }
      return finish_at<I + 1>();
    }
  }

  const RecordRules<E>& rules_;
  std::tuple<Parts...> parts_;
  uint64_t seen_ = 0;
};

// A reader for one record: the family's rules, then its fields (and at most
// one `others`). The rules must outlive the reader.
template <class E, class... Parts>
Record<E, Parts...> record(const RecordRules<E>& rules, Parts... parts) {
  return Record<E, Parts...>(rules, std::move(parts)...);
}

}  // namespace kelvora::cbor

/*
 * Turns the JSON text of SQL options into the limits a query runs under, and tells a running query
 * when to stop. from_json sends the text through the JSON reader to OptionsHandler, which checks
 * each value against the kKeys table and stores it; an absent or null key stays unset. resolve
 * then fills in defaults, checks the rules that go beyond a value's type and sets the deadline.
 * stop_reason and check consult the cancel flag and that deadline at each call.
 */
#include "sql/options.h"

#include <array>
#include <limits>
#include <utility>

#include "core/echo.h"
#include "dataset/error.h"
#include "sql/json_reader.h"

namespace kelvora {

std::string_view rerank_mode_name(RerankMode mode) {
  switch (mode) {
    case RerankMode::Inherit: return "Inherit";
    case RerankMode::Approximate: return "Approximate";
    case RerankMode::Exact: return "Exact";
  }
  return {};
}

std::optional<std::string_view> SqlLimits::stop_reason() const {
  // Tested before the clock, so a query both cancelled and late reports `cancelled`. The pointer
  // is followed without a test and must not be null.
  if (cancel->load(std::memory_order_acquire)) return "cancelled";
  // Reaching the deadline exactly already counts as exceeded.
  if (deadline && SqlClock::now() >= *deadline) return "deadline exceeded";
  return std::nullopt;
}

Result<void, SqlError> SqlLimits::check() const {
  if (const auto reason = stop_reason()) return std::unexpected(SqlError::resource_limit(std::string(*reason)));
  return {};
}

namespace {

// The keys of the options object in their declared order, with the JSON
// type each takes.
enum class Want { Bool, U64, U32, Text };
// One row of the key table. The member pointer has to agree with `want`, since the handler follows
// u64 or text without testing it for null.
struct Key {
  std::string_view name;
  Want want;
  // Where a U64 or Text value goes; allow_scan and timeout_ms are alone of their type.
  std::optional<uint64_t> Options::*u64 = nullptr;
  std::optional<std::string> Options::*text = nullptr;
};
// A row's index is also its bit in the handler's 32-bit seen_ mask, which limits the table to 32
// rows. A second Bool or U32 key would need its own destination, because on_bool and set_integer
// write fixed members for those types.
constexpr std::array<Key, 11> kKeys = {{
    {"allow_scan", Want::Bool},
    {"max_candidates", Want::U64, &Options::max_candidates},
    {"max_rows", Want::U64, &Options::max_rows},
    {"batch_size", Want::U64, &Options::batch_size},
    {"max_requests", Want::U64, &Options::max_requests},
    {"max_bytes", Want::U64, &Options::max_bytes},
    {"max_sql_bytes", Want::U64, &Options::max_sql_bytes},
    {"timeout_ms", Want::U32},
    {"rerank_mode", Want::Text, nullptr, &Options::rerank_mode},
    {"rerank_pool_size", Want::U64, &Options::rerank_pool_size},
    {"query_spec_id", Want::Text, nullptr, &Options::query_spec_id},
}};

std::string_view expected(Want want) {
  switch (want) {
    case Want::Bool: return "a boolean";
    case Want::U64: return "u64";
    case Want::U32: return "u32";
    case Want::Text: return "a string";
  }
  return {};
}

std::string accepted_keys() {
  std::string out;
  for (const Key& k : kKeys) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(k.name) + "`";
  }
  return out;
}

// Reads one options object into `options`: the keys of kKeys, each once,
// with a value of its type or null.
class OptionsHandler : public sql::json::HandlerBase {
 public:
  Options options;

  // Null suits every key and leaves its option unset, yet the key counts as seen. A bare null in
  // place of the object is refused.
  bool on_null() { return in_value() ? true : wrong("null"); }
  bool on_bool(bool v) {
    // in_value() has to come first: before the object opens key_ is 0, the row of allow_scan, and
    // a bare `true` would pass as its value.
    if (!in_value() || kKeys[key_].want != Want::Bool) return wrong(sql::json::describe(v));
    options.allow_scan = v;
    return true;
  }
  bool on_string(const std::string& v) {
    if (!in_value() || kKeys[key_].want != Want::Text) return wrong(sql::json::describe(v));
    options.*kKeys[key_].text = v;
    return true;
  }
  bool on_number(const sql::json::Number& n) {
    using Kind = sql::json::Number::Kind;
    // A number under a key of another type, or one written with a fraction or exponent, is a type
    // error, so even `1e3` is refused for max_rows. An integer of the wrong sign or size is an
    // invalid value, reported below.
    if (!in_value() || (kKeys[key_].want != Want::U64 && kKeys[key_].want != Want::U32) || n.kind == Kind::Fraction) {
      return wrong(sql::json::describe(n));
    }
    const bool u32 = kKeys[key_].want == Want::U32;
    // Integers beyond 64 bits arrive as BigInteger and fail here along with negative ones.
    // timeout_ms may reach 4294967295 at this point; resolve sets a lower bound.
    if (n.kind != Kind::NonNegative || (u32 && n.non_negative > std::numeric_limits<uint32_t>::max())) {
      return fail("invalid value: " + sql::json::describe(n) + ", expected " + std::string(expected(kKeys[key_].want)));
    }
    set_integer(n.non_negative);
    return true;
  }
  bool on_start_object() {
    // Only the outermost object is accepted, so depth_ is 0 or 1 and a nested object is refused as
    // its key's value.
    if (depth_ != 0) return wrong("map");
    depth_ = 1;
    return true;
  }
  bool on_key(const std::string& k) {
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i].name != k) ++i;
    if (i == kKeys.size()) return fail("unknown field " + echo_quoted(k) + ", expected one of " + accepted_keys());
    // The parser passes repeated keys on, so the mask has to catch them: max_rows is row 2 and
    // owns bit value 4.
    if ((seen_ & (1u << i)) != 0) return fail("duplicate field " + echo_quoted(k));
    seen_ |= 1u << i;
    // The value event that follows carries no key; this index tells it which type to expect and
    // where to store.
    key_ = i;
    return true;
  }
  bool on_end_object() {
    depth_ = 0;
    return true;
  }
  bool on_start_array() { return wrong("sequence"); }
  bool on_end_array() { return true; }  // never reached: every array is refused at its start

 private:
  // JSON puts a key before every value in an object, so key_ is current whenever this holds at a
  // value.
  bool in_value() const { return depth_ == 1; }
  bool wrong(std::string_view what) {
    return fail(sql::json::invalid_type(what, in_value() ? expected(kKeys[key_].want) : "an options object"));
  }
  void set_integer(uint64_t v) {
    // The cast loses nothing, as on_number has refused anything above the 32-bit range.
    if (kKeys[key_].want == Want::U32) {
      options.timeout_ms = static_cast<uint32_t>(v);
    } else {
      options.*kKeys[key_].u64 = v;
    }
  }

  int depth_ = 0;
  size_t key_ = 0;
  uint32_t seen_ = 0;
};

}  // namespace

Result<Options, SqlError> Options::from_json(std::string_view text) {
  auto [handler, error] = sql::json::read<OptionsHandler>(text);
  // Options gathered before the failure are dropped with the handler.
  if (error) return std::unexpected(SqlError::binding("SQL options: " + error->display()));
  return std::move(handler.options);
}

Result<SqlLimits, SqlError> Options::resolve() const {
  SqlLimits limits;
  limits.max_candidates = max_candidates.value_or(SqlLimits::kDefaultMaxCandidates);
  limits.max_rows = max_rows.value_or(SqlLimits::kDefaultMaxRows);
  limits.batch_size = batch_size.value_or(SqlLimits::kDefaultBatchSize);
  limits.max_requests = max_requests.value_or(SqlLimits::kDefaultMaxRequests);
  limits.max_bytes = max_bytes.value_or(SqlLimits::kDefaultMaxBytes);
  limits.max_sql_bytes = max_sql_bytes.value_or(SqlLimits::kDefaultMaxSqlBytes);
  // value_or replaces only an unset option, so an explicit 0 gets this far and is refused. The
  // other limits above keep a 0 as given.
  if (limits.batch_size == 0) return std::unexpected(SqlError::binding("batch_size must be positive"));
  if (timeout_ms) {
    // The bound is 2147483647 ms, a little under 25 days.
    if (*timeout_ms > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return std::unexpected(SqlError::binding("timeout_ms must fit the portable timer range"));
    }
    // Time counts from here, not from the start of the run, so any wait between the two uses up
    // the timeout.
    limits.deadline = SqlClock::now() + std::chrono::milliseconds(*timeout_ms);
  }
  if (rerank_mode) {
    // The match is exact and in lower case; the spelling rerank_mode_name returns, such as
    // `Exact`, is refused.
    if (*rerank_mode == "exact") {
      limits.rerank_mode = RerankMode::Exact;
    } else if (*rerank_mode == "approximate") {
      limits.rerank_mode = RerankMode::Approximate;
    } else if (*rerank_mode == "inherit") {
      limits.rerank_mode = RerankMode::Inherit;
    } else {
      return std::unexpected(SqlError::dataset(DatasetError::config("rerank_mode must be inherit, approximate or exact")));
    }
  }
  // An unset optional never equals 0, so only an explicit 0 fails; unset is passed on without a
  // default.
  if (rerank_pool_size == 0) return std::unexpected(SqlError::binding("rerank_pool_size must be positive"));
  limits.rerank_pool_size = rerank_pool_size;
  if (query_spec_id) {
    auto parsed = Multihash::parse_base32(*query_spec_id);
    if (!parsed) return std::unexpected(SqlError::binding("invalid query_spec_id"));
    limits.query_spec_id = *parsed;
  }
  // Scanning has to be asked for: absent and null both mean no.
  limits.allow_scan = allow_scan.value_or(false);
  return limits;
}

}  // namespace kelvora

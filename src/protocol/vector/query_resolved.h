// The query_resolved verb: a vector query over every table of an embedding
// modality, answered with candidate records (no scores). It checks that the
// tables agree with each other and with the modality, runs query_vector once
// per table, fetches every selected SpatialBucket once, verifies its bytes
// against the bucket address and its lineage against the registry, and
// returns the records whose anchors fall in the query's range. Reference
// buckets are resolved through their VS Objects (resolve_reference_bucket).
//
// Results come in a fixed order, whatever the worker count: buckets in the
// order query_vector lists them (table by table), records in bucket order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/session.h"
#include "protocol/track/track.h"
#include "protocol/vector/session_query_vector.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora {

// Where the full vector of a compressed reference record lives.
struct VsReference {
  Multihash vs_hash;
  // Byte offset of the vector inside the VS Object.
  uint64_t vs_offset = 0;

  void fmt_debug(Formatter& f) const {
    f.debug_struct("VsReference").field("vs_hash", vs_hash).field("vs_offset", vs_offset).finish();
  }
  friend bool operator==(const VsReference&, const VsReference&) = default;
};

// One candidate record of a vector query.
struct ResolvedRecord {
  uint64_t anchor = 0;
  // Position of the record in its bucket.
  uint32_t record_index = 0;
  // The record's bytes after the anchor (a raw vector or a compressor code),
  // or the VS vector of an uncompressed reference record: a view into the
  // fetched bytes, never a copy.
  Bytes payload;
  std::optional<VsReference> vs_reference;
  // The bucket entry the record came from, shared by the bucket's records.
  std::shared_ptr<const SpatialBucketEntry> entry;

  void fmt_debug(Formatter& f) const;
  // Equal fields, the entries compared by value.
  friend bool operator==(const ResolvedRecord& a, const ResolvedRecord& b);
};

class ResolvedPlanError {
 public:
  enum class Kind {
    VectorQuery,
    RegistryLookup,
    SessionFailed,
    InvalidRange,
    NoCurrentManifest,
    TablesMismatch,
    InvalidTablesParam,
    InconsistentTables,
    DeclaredDimMismatch,
  };

  // The fields of each kind, in Kind order (VectorQuery, RegistryLookup and
  // SessionFailed hold the wrapped error itself).
  struct InvalidRange {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
  };
  struct NoCurrentManifest {
    friend bool operator==(const NoCurrentManifest&, const NoCurrentManifest&) = default;
  };
  struct TablesMismatch {
    uint32_t declared = 0;
    uint64_t registry = 0;
    friend bool operator==(const TablesMismatch&, const TablesMismatch&) = default;
  };
  struct InvalidTablesParam {
    std::string text;
    friend bool operator==(const InvalidTablesParam&, const InvalidTablesParam&) = default;
  };
  // The field ("metric", "algorithm", "dim" or "bits"), the table that
  // differs, table 0's value and its value.
  struct InconsistentTables {
    std::string field;
    uint64_t table = 0;
    std::string table0;
    std::string other;
    friend bool operator==(const InconsistentTables&, const InconsistentTables&) = default;
  };
  struct DeclaredDimMismatch {
    std::string modality;
    uint32_t declared = 0;
    uint32_t index_dim = 0;
    friend bool operator==(const DeclaredDimMismatch&, const DeclaredDimMismatch&) = default;
  };
  using Fields = std::variant<VectorQueryError, RegistryLookupError, SessionError, InvalidRange, NoCurrentManifest,
                              TablesMismatch, InvalidTablesParam, InconsistentTables, DeclaredDimMismatch>;

  template <class F>
  requires(std::is_constructible_v<Fields, F&&> && !std::is_same_v<std::remove_cvref_t<F>, ResolvedPlanError>)
      ResolvedPlanError(F&& fields)  // NOLINT(google-explicit-constructor)
      : fields_(std::forward<F>(fields)) {}

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ResolvedPlanError&, const ResolvedPlanError&) = default;

 private:
  Fields fields_;
};

class ResolvedQueryError {
 public:
  enum class Kind {
    VectorQuery,
    RegistryLookup,
    NoCurrentManifest,
    SessionFailed,
    BucketConnector,
    RangeIntegrity,
    BucketNotFound,
    BucketDecode,
    SpatialIndexLineage,
    CompressorLineage,
    NoRegistryTable,
    InvalidBucketParam,
    VectorStorageDecode,
    BadByteOffset,
    ContentMismatch,
  };

  // The fields of each kind, in Kind order (VectorQuery, RegistryLookup and
  // SessionFailed hold the wrapped error itself). Paths are store keys;
  // hashes are base32 texts.
  struct NoCurrentManifest {
    friend bool operator==(const NoCurrentManifest&, const NoCurrentManifest&) = default;
  };
  struct BucketConnector {
    std::string path;
    ConnectorError error;
    friend bool operator==(const BucketConnector&, const BucketConnector&) = default;
  };
  struct RangeIntegrity {
    std::string path;
    std::string text;
    friend bool operator==(const RangeIntegrity&, const RangeIntegrity&) = default;
  };
  struct BucketNotFound {
    std::string path;
    friend bool operator==(const BucketNotFound&, const BucketNotFound&) = default;
  };
  struct BucketDecode {
    std::string path;
    SpatialBucketError error;
    friend bool operator==(const BucketDecode&, const BucketDecode&) = default;
  };
  struct SpatialIndexLineage {
    std::string path;
    std::optional<uint32_t> table_id;
    std::string bucket_hash;
    std::string expected_hash;
    friend bool operator==(const SpatialIndexLineage&, const SpatialIndexLineage&) = default;
  };
  // Each hash as base32 text, or "none".
  struct CompressorLineage {
    std::string path;
    std::string bucket_hash;
    std::string registry_hash;
    friend bool operator==(const CompressorLineage&, const CompressorLineage&) = default;
  };
  struct NoRegistryTable {
    uint32_t table_id = 0;
    uint64_t registry_tables = 0;
    friend bool operator==(const NoRegistryTable&, const NoRegistryTable&) = default;
  };
  struct InvalidBucketParam {
    std::string modality;
    std::string reason;
    friend bool operator==(const InvalidBucketParam&, const InvalidBucketParam&) = default;
  };
  struct VectorStorageDecode {
    std::string path;
    std::string text;
    friend bool operator==(const VectorStorageDecode&, const VectorStorageDecode&) = default;
  };
  struct BadByteOffset {
    std::string path;
    uint64_t offset = 0;
    std::string vs_hash;
    friend bool operator==(const BadByteOffset&, const BadByteOffset&) = default;
  };
  // The bytes read at `path` do not hash to the address that named them.
  struct ContentMismatch {
    std::string path;
    std::string expected;
    std::string actual;
    friend bool operator==(const ContentMismatch&, const ContentMismatch&) = default;
  };
  using Fields = std::variant<ResolvedPlanError, RegistryLookupError, NoCurrentManifest, SessionError, BucketConnector,
                              RangeIntegrity, BucketNotFound, BucketDecode, SpatialIndexLineage, CompressorLineage,
                              NoRegistryTable, InvalidBucketParam, VectorStorageDecode, BadByteOffset, ContentMismatch>;

  template <class F>
  requires(std::is_constructible_v<Fields, F&&> && !std::is_same_v<std::remove_cvref_t<F>, ResolvedQueryError>)
      ResolvedQueryError(F&& fields)  // NOLINT(google-explicit-constructor)
      : fields_(std::forward<F>(fields)) {}

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ResolvedQueryError&, const ResolvedQueryError&) = default;

 private:
  Fields fields_;
};

namespace query_resolved {

// Bucket fetches in flight when the caller asks for 0, and the most it may ask for.
inline constexpr size_t kDefaultFetchConcurrency = 16;
inline constexpr size_t kMaxFetchConcurrency = 256;
// The VS header, and how far apart two VS spans may be and still be read as one range.
inline constexpr uint64_t kVsHeaderSize = 128;
inline constexpr uint64_t kCoalesceGap = 4096;

using AnchorFilter = std::unordered_set<uint64_t>;

// Hashes a Multihash by its first digest bytes (already uniform).
struct MultihashHash {
  size_t operator()(const Multihash& h) const;
};

// The record_size of each VS Object one query has read, by address. A cell
// is filled by the task that needs it, under the cell's own lock; a failed
// read leaves it empty for the next task to try again.
class VsHeaderCache {
 public:
  struct Cell {
    std::mutex mutex;
    std::optional<uint32_t> record_size;  // guarded by mutex
  };
  // The cell of `address`, made empty on first use.
  std::shared_ptr<Cell> cell(const Multihash& address);

 private:
  std::mutex mutex_;
  std::unordered_map<Multihash, std::shared_ptr<Cell>, MultihashHash> cells_;
};

// The value of a `bucket=` parameter in nanoseconds, or the reason it is refused.
Result<uint64_t, std::string> parse_bucket_duration(std::string_view text);

// A reference bucket's records (Reference mode), in record order.
struct ReferenceInput {
  const Bytes* bytes = nullptr;
  const std::string* path = nullptr;
  std::shared_ptr<const SpatialBucketEntry> entry;
  const Multihash* expected_spatial_index = nullptr;
  const std::optional<Multihash>* vector_compressor = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
  const AnchorFilter* anchor_filter = nullptr;
  Connector* connector = nullptr;
  const Multihash* timeline = nullptr;
  const ModalityTag* modality = nullptr;
  VsHeaderCache* vs_headers = nullptr;
};
Result<std::vector<ResolvedRecord>, ResolvedQueryError> resolve_reference_bucket(const ReferenceInput& in);

// The records of every table's probed buckets with start <= anchor < end,
// in the order above. fetch_concurrency 0 means 16; any other value is
// capped at 256.
Result<std::vector<ResolvedRecord>, ResolvedQueryError> query_resolved(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, std::span<const float> query,
    uint64_t start, uint64_t end, size_t probe_count, uint32_t max_hamming_distance, size_t fetch_concurrency);
// The same, keeping only the records whose anchor is in `anchor_filter`
// (an empty filter keeps none; null keeps all).
Result<std::vector<ResolvedRecord>, ResolvedQueryError> query_resolved_filtered(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, std::span<const float> query,
    uint64_t start, uint64_t end, size_t probe_count, uint32_t max_hamming_distance, size_t fetch_concurrency,
    const AnchorFilter* anchor_filter);

}  // namespace query_resolved
}  // namespace kelvora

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
#include "core/error_fields.h"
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

struct ResolvedPlanErrorSpec {
  KELVORA_ERROR_KINDS(VectorQuery, RegistryLookup, SessionFailed, InvalidRange, NoCurrentManifest, TablesMismatch,
                      InvalidTablesParam, InconsistentTables, DeclaredDimMismatch);

  // VectorQuery, RegistryLookup and SessionFailed wrap the error itself.
  KELVORA_ERROR_KIND_TUPLE(VectorQuery, (VectorQueryError, error));
  KELVORA_ERROR_KIND_TUPLE(RegistryLookup, (RegistryLookupError, error));
  KELVORA_ERROR_KIND_TUPLE(SessionFailed, (SessionError, error));
  KELVORA_ERROR_KIND_STRUCT(InvalidRange, (uint64_t, start, 0), (uint64_t, end, 0));
  KELVORA_ERROR_KIND_STRUCT(TablesMismatch, (uint32_t, declared, 0), (uint64_t, registry, 0));
  KELVORA_ERROR_KIND_TUPLE(InvalidTablesParam, (std::string, text));
  // The field ("metric", "algorithm", "dim" or "bits"), the table that
  // differs, table 0's value and its value.
  KELVORA_ERROR_KIND_STRUCT(InconsistentTables, (std::string, field), (uint64_t, table, 0), (std::string, table0), (std::string, other));
  KELVORA_ERROR_KIND_STRUCT(DeclaredDimMismatch, (std::string, modality), (uint32_t, declared, 0), (uint32_t, index_dim, 0));
  using Fields = std::variant<std::monostate, VectorQuery, RegistryLookup, SessionFailed, InvalidRange, TablesMismatch,
                              InvalidTablesParam, InconsistentTables, DeclaredDimMismatch>;
};

// Converts from its kind's fields and from the errors it wraps.
class ResolvedPlanError : public ErrorFamily<ResolvedPlanError, ResolvedPlanErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  template <class F>
  requires requires { F::kKind; }
  ResolvedPlanError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  ResolvedPlanError(VectorQueryError e);                           // NOLINT(google-explicit-constructor)
  ResolvedPlanError(RegistryLookupError e);                        // NOLINT(google-explicit-constructor)
  ResolvedPlanError(SessionError e);                               // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(ResolvedPlanError);
};

struct ResolvedQueryErrorSpec {
  KELVORA_ERROR_KINDS(VectorQuery, RegistryLookup, NoCurrentManifest, SessionFailed, BucketConnector, RangeIntegrity,
                      BucketNotFound, BucketDecode, SpatialIndexLineage, CompressorLineage, NoRegistryTable,
                      InvalidBucketParam, VectorStorageDecode, BadByteOffset, ContentMismatch);

  // VectorQuery, RegistryLookup and SessionFailed wrap the error itself.
  // Paths are store keys; hashes are base32 texts.
  KELVORA_ERROR_KIND_TUPLE(VectorQuery, (ResolvedPlanError, error));
  KELVORA_ERROR_KIND_TUPLE(RegistryLookup, (RegistryLookupError, error));
  KELVORA_ERROR_KIND_TUPLE(SessionFailed, (SessionError, error));
  KELVORA_ERROR_KIND_STRUCT(BucketConnector, (std::string, path), (ConnectorError, error));
  KELVORA_ERROR_KIND_STRUCT(RangeIntegrity, (std::string, path), (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(BucketNotFound, (std::string, path));
  KELVORA_ERROR_KIND_STRUCT(BucketDecode, (std::string, path), (SpatialBucketError, error));
  KELVORA_ERROR_KIND_STRUCT(SpatialIndexLineage, (std::string, path), (std::optional<uint32_t>, table_id), (std::string, bucket_hash), (std::string, expected_hash));
  // Each hash as base32 text, or "none".
  KELVORA_ERROR_KIND_STRUCT(CompressorLineage, (std::string, path), (std::string, bucket_hash), (std::string, registry_hash));
  KELVORA_ERROR_KIND_STRUCT(NoRegistryTable, (uint32_t, table_id, 0), (uint64_t, registry_tables, 0));
  KELVORA_ERROR_KIND_STRUCT(InvalidBucketParam, (std::string, modality), (std::string, reason));
  KELVORA_ERROR_KIND_STRUCT(VectorStorageDecode, (std::string, path), (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(BadByteOffset, (std::string, path), (uint64_t, offset, 0), (std::string, vs_hash));
  // The bytes read at `path` do not hash to the address that named them.
  KELVORA_ERROR_KIND_STRUCT(ContentMismatch, (std::string, path), (std::string, expected), (std::string, actual));
  using Fields = std::variant<std::monostate, VectorQuery, RegistryLookup, SessionFailed, BucketConnector,
                              RangeIntegrity, BucketNotFound, BucketDecode, SpatialIndexLineage, CompressorLineage,
                              NoRegistryTable, InvalidBucketParam, VectorStorageDecode, BadByteOffset, ContentMismatch>;
};

// Converts from its kind's fields and from the errors it wraps.
class ResolvedQueryError : public ErrorFamily<ResolvedQueryError, ResolvedQueryErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  template <class F>
  requires requires { F::kKind; }
  ResolvedQueryError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  ResolvedQueryError(ResolvedPlanError e);                          // NOLINT(google-explicit-constructor)
  ResolvedQueryError(RegistryLookupError e);                        // NOLINT(google-explicit-constructor)
  ResolvedQueryError(SessionError e);                               // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(ResolvedQueryError);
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

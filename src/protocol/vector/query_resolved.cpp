/*
 * Answers a vector query over a time range with the bucket records that fall in it, each with its
 * payload bytes. query_resolved_filtered takes the registry entry from the current manifest, lets
 * plan choose the buckets and runs fetch_bucket on them concurrently. An inline bucket yields
 * payloads from its own bytes; a reference bucket goes to resolve_reference_bucket, which returns
 * stored codes or reads vectors from separate VS Objects. The tasks share one Context, where only
 * the VS header cache changes. Failures reach the caller as ResolvedQueryError, with an error from
 * plan wrapped inside.
 */
#include "protocol/vector/query_resolved.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "connector/verified_range.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "protocol/object_reader.h"
#include "protocol/session/cache.h"
#include "protocol/vector/reference_bucket.h"
#include "protocol/vector/spatial_index_load.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

void ResolvedRecord::fmt_debug(Formatter& f) const {
  f.debug_struct("ResolvedRecord")
      .field("anchor", anchor)
      .field("record_index", record_index)
      .field("payload", payload)
      .field("vs_reference", vs_reference)
      .field_with("entry",
                  [&](Formatter& g) {
                    // entry is a pointer, so what it points to is printed; a record without one
                    // prints None.
                    if (entry) {
                      entry->fmt_debug(g);
                    } else {
                      g.write("None");
                    }
                  })
      .finish();
}

bool operator==(const ResolvedRecord& a, const ResolvedRecord& b) {
  if (a.anchor != b.anchor || a.record_index != b.record_index || a.payload != b.payload ||
      a.vs_reference != b.vs_reference) {
    return false;
  }
  // Entries are compared by content, not by pointer. With a null on either side the pointers
  // themselves are compared, so two nulls are equal and a null never equals a set entry.
  if (!a.entry || !b.entry) return a.entry == b.entry;
  return *a.entry == *b.entry;
}

std::string ResolvedPlanError::display() const {
  switch (kind()) {
    case Kind::VectorQuery: return "vector query: " + get<VectorQuery>()->error.display();
    case Kind::RegistryLookup: return "registry lookup: " + get<RegistryLookup>()->error.display();
    case Kind::SessionFailed: return "session error: " + get<SessionFailed>()->error.display();
    case Kind::InvalidRange: {
      const auto& e = *get<InvalidRange>();
      return "invalid query range: end (" + n(e.end) + ") must be > start (" + n(e.start) + ")";
    }
    case Kind::NoCurrentManifest: return "no current manifest on session \u2014 call open or resolve first";
    case Kind::TablesMismatch: {
      const auto& e = *get<TablesMismatch>();
      return "tables-vs-registry mismatch: modality declares tables=" + n(e.declared) + ", registry has " +
             n(e.registry) + " spatial_index entries";
    }
    case Kind::InvalidTablesParam: return "invalid tables= parameter: " + get<InvalidTablesParam>()->text;
    case Kind::InconsistentTables: {
      const auto& e = *get<InconsistentTables>();
      return "inconsistent spatial-index objects across tables: " + e.field + " differs (table 0 has " + e.table0 +
             ", table " + n(e.table) + " has " + e.other + ")";
    }
    case Kind::DeclaredDimMismatch: {
      const auto& e = *get<DeclaredDimMismatch>();
      return "modality " + e.modality + " declares dim=" + n(e.declared) + ", spatial-index says dim=" + n(e.index_dim);
    }
  }
  return {};
}

std::string ResolvedQueryError::display() const {
  switch (kind()) {
    case Kind::VectorQuery: return "vector query: " + get<VectorQuery>()->error.display();
    case Kind::RegistryLookup: return "registry lookup: " + get<RegistryLookup>()->error.display();
    case Kind::NoCurrentManifest: return "no current manifest on session \u2014 call open or resolve first";
    case Kind::SessionFailed: return "session error: " + get<SessionFailed>()->error.display();
    case Kind::BucketConnector: {
      const auto& e = *get<BucketConnector>();
      return "connector error fetching bucket " + e.path + ": " + e.error.display();
    }
    case Kind::RangeIntegrity: {
      const auto& e = *get<RangeIntegrity>();
      return "range integrity verification failed for " + e.path + ": " + e.text;
    }
    case Kind::BucketNotFound:
      return "bucket not found at " + get<BucketNotFound>()->path + " (manifest references missing object)";
    case Kind::BucketDecode: {
      const auto& e = *get<BucketDecode>();
      return "bucket " + e.path + ": decode error: " + e.error.display();
    }
    case Kind::SpatialIndexLineage: {
      const auto& e = *get<SpatialIndexLineage>();
      // An entry without a table id prints as None, although fetch_bucket checks it against table
      // 0.
      const std::string table = e.table_id ? "Some(" + n(*e.table_id) + ")" : "None";
      return "bucket " + e.path + ": spatial-index lineage mismatch (table " + table + ": bucket has " + e.bucket_hash +
             ", expected " + e.expected_hash + ")";
    }
    case Kind::CompressorLineage: {
      const auto& e = *get<CompressorLineage>();
      return "bucket " + e.path + ": vector-compressor lineage mismatch (bucket has " + e.bucket_hash +
             ", registry expects " + e.registry_hash + ")";
    }
    case Kind::NoRegistryTable: {
      const auto& e = *get<NoRegistryTable>();
      return "registry has no spatial-index entry for table_id " + n(e.table_id) + " (registry has " +
             n(e.registry_tables) + " tables)";
    }
    case Kind::InvalidBucketParam: {
      const auto& e = *get<InvalidBucketParam>();
      return "modality " + e.modality + " has invalid `bucket=` parameter: " + e.reason;
    }
    case Kind::VectorStorageDecode: {
      const auto& e = *get<VectorStorageDecode>();
      return "vector-storage " + e.path + ": decode error: " + e.text;
    }
    case Kind::BadByteOffset: {
      const auto& e = *get<BadByteOffset>();
      return "bucket " + e.path + ": bad byte_offset " + n(e.offset) + " for vec_obj " + e.vs_hash;
    }
    case Kind::ContentMismatch: {
      const auto& e = *get<ContentMismatch>();
      return "content mismatch at " + e.path + ": expected hash " + e.expected + ", got " + e.actual;
    }
  }
  return {};
}

namespace query_resolved {
namespace {

using QE = ResolvedQueryError;
using PE = ResolvedPlanError;

std::string hash_or_none(const std::optional<Multihash>& h) { return h ? h->to_base32() : "none"; }

// An unsigned 32-bit decimal with an optional leading '+', or the reason it
// is not one.
Result<uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // +7 reads as 7, while a lone + has no digits left and is refused just below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Clamping keeps v * 10 well inside 64 bits however long the text is. The scan goes on after
    // an overflow, so a bad character further along takes precedence: 9999999999x is reported as
    // an invalid digit, not as too large.
    if (v > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      v = std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return static_cast<uint32_t>(v);
}

// The range is half-open: an anchor equal to end is dropped. A null filter keeps whatever the
// range keeps.
bool record_kept(uint64_t anchor, uint64_t start, uint64_t end, const AnchorFilter* filter) {
  return start <= anchor && anchor < end && (filter == nullptr || filter->contains(anchor));
}

// What every bucket task of one query shares, read-only apart from the VS
// header cache.
struct Context {
  // The first four members are references and the filter is a raw pointer, so what they refer to
  // must outlive the bucket tasks.
  const Session& session;
  const Multihash& timeline;
  const ModalityTag& modality;
  const RegistryEntry& registry;
  uint64_t start;
  uint64_t end;
  const AnchorFilter* anchor_filter;
  // The bucket= parameter: none, its duration, or the reason it is refused.
  std::optional<Result<uint64_t, std::string>> bucket_duration;
  // Starts empty for each query and is filled by vs_record_size as reference buckets need it.
  VsHeaderCache vs_headers;
};

// The bytes of a bucket object whose hash was checked against its address,
// cached by that address: an object named by its hash never changes, so
// later queries probing the same cells neither read nor hash it again.
struct SpatialBucketBytes {
  Bytes bytes;
};

// Where a bucket's header stores its record mode.
constexpr size_t kBucketModeOffset = 85;

Result<Bytes, ResolvedQueryError> verified_bucket_bytes(const Session& session, const std::string& path,
                                                        const Multihash& address) {
  // The bucket is named by its address: bytes that hash otherwise are not it.
  const ObjectReader reader(*session.connector(), *session.cache());
  auto loaded = reader.load<SpatialBucketBytes, ResolvedQueryError>(
      address, [&] { return path; }, address, "bucket",
      [&](const ObjectReadError& e) -> ResolvedQueryError {
        // The order matters: mismatch() is dereferenced last, once a missing object and a
        // connector failure have been ruled out.
        if (e.is_not_found()) return QE::BucketNotFound{path};
        if (const ConnectorError* c = e.connector()) return QE::BucketConnector{path, *c};
        return QE::ContentMismatch{path, address.to_base32(), e.mismatch()->actual.to_base32()};
      },
      [](const Bytes& bytes) { return Result<SpatialBucketBytes, ResolvedQueryError>(SpatialBucketBytes{bytes}); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The cached value is the raw bytes, not a parsed bucket. Mode and lineage depend on the query's
  // registry entry, so fetch_bucket checks them again each time.
  return (*loaded)->bytes;
}

// Whether every bucket is cached and holds its records inline (a reference
// bucket still reads its vectors).
bool all_cached_inline(ObjectCache& cache, const std::vector<SpatialBucketEntry>& entries) {
  // The answer only sets how many fetches run at once. If a bucket leaves the cache after this
  // test, fetch_bucket still reads it, just without concurrency. An empty list gives true, with
  // nothing to fetch.
  for (const SpatialBucketEntry& e : entries) {
    const auto hit = cache.get<SpatialBucketBytes>(e.bucket_address);
    if (!hit) return false;
    const ByteView b = hit->bytes.view();
    // The size test keeps the mode byte readable: a bucket needs at least 86 bytes to have one. A
    // shorter bucket counts as not inline here, and fetch_bucket reports it.
    if (b.size() <= kBucketModeOffset || b[kBucketModeOffset] != static_cast<uint8_t>(BucketRecordMode::Inline)) {
      return false;
    }
  }
  return true;
}

Result<std::vector<ResolvedRecord>, ResolvedQueryError> fetch_bucket(Context& cx, const SpatialBucketEntry& e) {
  // plan queries a single table without an id, so a missing id stands for table 0.
  const uint32_t table = e.table_id.value_or(0);
  if (table >= cx.registry.spatial_index.size()) {
    return std::unexpected(QE::NoRegistryTable{table, cx.registry.spatial_index.size()});
  }
  const Multihash& expected_index = cx.registry.spatial_index[table];

  std::string path;
  // Two layers: the optional says whether the tag has bucket= at all, the Result inside whether
  // its value could be read. A refused value surfaces only here, so a query that selects no bucket
  // does not fail on it.
  if (cx.bucket_duration) {
    if (!*cx.bucket_duration) {
      return std::unexpected(QE::InvalidBucketParam{std::string(cx.modality.text()), cx.bucket_duration->error()});
    }
    // The partition number is the start time divided by the duration, rounded down: with
    // bucket=1h, a t_start of 7200000000000 gives partition 2. parse_bucket_duration refuses zero,
    // so the divisor is at least 1.
    const uint64_t partition = e.t_start / **cx.bucket_duration;
    path =
        ObjectKey::timed_spatial_bucket(cx.timeline, cx.modality, e.spatial_key, partition, e.bucket_address).to_path();
  } else {
    path = ObjectKey::spatial_bucket(cx.timeline, cx.modality, e.spatial_key, e.bucket_address).to_path();
  }

  const Bytes bytes = KV_TRY(verified_bucket_bytes(cx.session, path, e.bucket_address));

  const ByteView b = bytes.view();
  // 86 bytes is the least that covers the magic and the mode byte at offset 85, which are read
  // before either decoder runs.
  if (b.size() < 86) {
    return std::unexpected(
        QE::BucketDecode{path, SpatialBucketError::HeaderTooShort{kSpatialBucketHeaderSize, b.size()}});
  }
  // The magic is checked before the mode, so an object of another type is reported as such and not
  // as an unknown record mode.
  std::array<uint8_t, 4> magic{};
  std::memcpy(magic.data(), b.data(), magic.size());
  if (magic != kSpatialBucketMagic) {
    return std::unexpected(QE::BucketDecode{path, SpatialBucketError::BadMagic{kSpatialBucketMagic, magic}});
  }
  // One shared copy serves the records of this bucket. They go back to the caller and so outlive
  // the query's own list of entries.
  auto entry = std::make_shared<const SpatialBucketEntry>(e);
  const uint8_t mode = b[kBucketModeOffset];
  if (mode == static_cast<uint8_t>(BucketRecordMode::Reference)) {
    // The input is mostly pointers into this frame and into cx. They hold because
    // resolve_reference_bucket finishes before this function returns.
    ReferenceInput in;
    in.bytes = &bytes;
    in.path = &path;
    in.entry = std::move(entry);
    in.expected_spatial_index = &expected_index;
    in.vector_compressor = &cx.registry.vector_compressor;
    in.start = cx.start;
    in.end = cx.end;
    in.anchor_filter = cx.anchor_filter;
    in.connector = cx.session.connector().get();
    in.timeline = &cx.timeline;
    in.modality = &cx.modality;
    in.vs_headers = &cx.vs_headers;
    return resolve_reference_bucket(in);
  }
  if (mode != static_cast<uint8_t>(BucketRecordMode::Inline)) {
    return std::unexpected(QE::BucketDecode{path, SpatialBucketError::UnknownMode{mode}});
  }

  auto header = SpatialBucket::parse_header(b, b.size());
  if (!header) return std::unexpected(QE::BucketDecode{path, std::move(header.error())});
  // Spatial keys mean something only under the index that produced them, so a bucket built with a
  // different index than the registry names for this table is refused, not searched.
  if (header->spatial_index_hash != expected_index) {
    return std::unexpected(
        QE::SpatialIndexLineage{path, e.table_id, header->spatial_index_hash.to_base32(), expected_index.to_base32()});
  }
  // Both sides are optional and must agree on that too: an uncompressed bucket is refused when the
  // registry names a compressor, and the reverse. A mix would hand the caller payloads in a coding
  // it does not expect.
  if (header->vector_compressor_hash != cx.registry.vector_compressor) {
    return std::unexpected(QE::CompressorLineage{path, hash_or_none(header->vector_compressor_hash),
                                                 hash_or_none(cx.registry.vector_compressor)});
  }

  std::vector<ResolvedRecord> out;
  out.reserve(header->record_count);
  const uint64_t record_size = header->record_size;
  uint64_t at = header->header_size;
  // at moves in the loop header so that a skipped record still advances it. i counts skipped
  // records as well, which makes record_index the position in the bucket and not in the result.
  for (uint32_t i = 0; i < header->record_count; ++i, at += record_size) {
    // The anchors are read from memory a few records ahead.
    if (i + 8 < header->record_count) __builtin_prefetch(b.data() + at + 8 * record_size);
    // A record starts with its anchor as a big-endian u64; the payload is the rest, from
    // kBucketAnchorSize to record_size.
    const uint64_t anchor = load_be<uint64_t>(b.data() + at);
    if (!record_kept(anchor, cx.start, cx.end, cx.anchor_filter)) continue;
    out.push_back(
        ResolvedRecord{anchor, i, bytes.slice(at + kBucketAnchorSize, at + record_size), std::nullopt, entry});
  }
  return out;
}

// The record_size of the VS Object at `path`, read from its verified header.
Result<uint32_t, ResolvedQueryError> read_vs_header(Connector& connector, const std::string& path,
                                                    const Multihash& address) {
  // Only the header range is fetched, since record_size is all that is needed before the vector
  // ranges can be checked.
  const ByteRange head{0, kVsHeaderSize};
  auto got = verified_range::get_verified_ranges(connector, path, address, std::span<const ByteRange>(&head, 1));
  if (!got) {
    const VerifiedReadError& err = got.error();
    if (const auto* c = err.source<ConnectorError>()) {
      if (c->is_not_found()) return std::unexpected(QE::BucketNotFound{path});
      // An object shorter than the header puts the requested range out of bounds. That says
      // something about the object and not the connection, so it becomes a decode error with both
      // lengths.
      if (const auto* oob = c->get<ConnectorError::RangeOutOfBounds>(); oob && oob->object_len < kVsHeaderSize) {
        return std::unexpected(
            QE::VectorStorageDecode{path, "VS header too short: " + n(oob->object_len) + " < " + n(kVsHeaderSize)});
      }
      return std::unexpected(QE::BucketConnector{path, *c});
    }
    // The verification step can find the same short object on its own; it gets the same message as
    // from the connector.
    if (const auto* r = err.source<RangeVerificationError>()) {
      if (const auto* oob = r->get<RangeVerificationError::RangeOutOfBounds>();
          oob && oob->object_len < kVsHeaderSize) {
        return std::unexpected(
            QE::VectorStorageDecode{path, "VS header too short: " + n(oob->object_len) + " < " + n(kVsHeaderSize)});
      }
    }
    return std::unexpected(QE::RangeIntegrity{path, err.display()});
  }
  // Taking the first chunk below needs exactly one to be there.
  if (got->size() != 1) {
    return std::unexpected(QE::BucketConnector{
        path, ConnectorError::backend("multi-range returned " + n(got->size()) + " chunks for 1 ranges")});
  }
  const ByteView h = (*got)[0].view();
  if (h.size() < kVsHeaderSize) {
    return std::unexpected(
        QE::VectorStorageDecode{path, "VS header too short: " + n(h.size()) + " < " + n(kVsHeaderSize)});
  }
  // The fields read here are the magic at offset 0, the version at 4 and record_size at 8, the
  // last two as big-endian u32.
  if (!std::equal(kVectorStorageMagic.begin(), kVectorStorageMagic.end(), h.begin())) {
    return std::unexpected(QE::VectorStorageDecode{
        path, "bad VS magic: [" + n(h[0]) + ", " + n(h[1]) + ", " + n(h[2]) + ", " + n(h[3]) + "]"});
  }
  const uint32_t version = load_be<uint32_t>(h.data() + 4);
  if (version != kVectorStorageVersion) {
    return std::unexpected(QE::VectorStorageDecode{path, "unsupported VS version: " + n(version)});
  }
  const uint32_t record_size = load_be<uint32_t>(h.data() + 8);
  // resolve_reference_bucket takes offsets modulo this value, so zero must not get through.
  if (record_size == 0) return std::unexpected(QE::VectorStorageDecode{path, "VS Object has record_size=0"});
  return record_size;
}

// The VS record_size through the query's cache: the cell is filled here,
// under its own lock, when no earlier task has filled it.
Result<uint32_t, ResolvedQueryError> vs_record_size(const ReferenceInput& in, const std::string& path,
                                                    const Multihash& address) {
  // There are two locks. cell() holds the map's lock just long enough to find or create the cell;
  // the cell's own lock is held across the read. Tasks that need the same VS Object thus wait for
  // one read, while tasks on other objects carry on.
  std::shared_ptr<VsHeaderCache::Cell> cell = in.vs_headers->cell(address);
  std::lock_guard lock(cell->mutex);
  if (cell->record_size) return *cell->record_size;
  // A failure returns with the cell still empty, so the next task to ask tries the read again and
  // does not inherit the error.
  const uint32_t record_size = KV_TRY(read_vs_header(*in.connector, path, address));
  cell->record_size = record_size;
  return record_size;
}

}  // namespace

size_t MultihashHash::operator()(const Multihash& h) const {
  size_t v = 0;
  // The address is already a hash, so a piece of it serves as the bucket value without more
  // mixing. The first byte is skipped because a multihash begins with its function code, which
  // hardly tells addresses apart. memcpy avoids an unaligned read.
  std::memcpy(&v, h.as_bytes().data() + 1, sizeof(v));
  return v;
}

std::shared_ptr<VsHeaderCache::Cell> VsHeaderCache::cell(const Multihash& address) {
  std::lock_guard lock(mutex_);
  // Indexing inserts a null pointer for a new address, and the next line gives it a cell. The
  // returned shared pointer lets the caller lock the cell after the map's lock is released.
  auto& slot = cells_[address];
  if (!slot) slot = std::make_shared<Cell>();
  return slot;
}

Result<uint64_t, std::string> parse_bucket_duration(std::string_view text) {
  // The text is split at the first character that is not a digit: 15m becomes 15 and m, which
  // gives 900000000000 ns.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::unexpected("bucket-duration missing leading number");
  const std::string_view unit = text.substr(digits);
  if (unit.empty()) return std::unexpected("bucket-duration missing unit suffix (expected ns/us/ms/s/m/h/d)");
  uint64_t number = 0;
  for (char c : text.substr(0, digits)) {
    // Both steps are checked because the number may have any count of digits; the largest u64 is
    // 18446744073709551615.
    if (__builtin_mul_overflow(number, uint64_t{10}, &number) ||
        __builtin_add_overflow(number, static_cast<uint64_t>(c - '0'), &number)) {
      return std::unexpected("bucket-duration number portion is not a valid u64");
    }
  }
  uint64_t scale = 0;
  // The unit is compared as a whole, so 5ms is not taken for 5m, and 1h30m is refused with h30m as
  // its suffix.
  if (unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = 1'000;
  } else if (unit == "ms") {
    scale = 1'000'000;
  } else if (unit == "s") {
    scale = 1'000'000'000;
  } else if (unit == "m") {
    scale = 60'000'000'000;
  } else if (unit == "h") {
    scale = 3'600'000'000'000;
  } else if (unit == "d") {
    scale = 86'400'000'000'000;
  } else {
    return std::unexpected("unknown bucket-duration suffix '" + std::string(unit) +
                           "' (expected one of ns/us/ms/s/m/h/d)");
  }
  uint64_t ns = 0;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The product is unsigned, but the limit is the signed 64-bit maximum: 106751d is accepted and
  // 106752d refused.
  if (__builtin_mul_overflow(number, scale, &ns) || ns > kMax) {
    return std::unexpected("bucket-duration would overflow i64 range (max " + n(kMax) + " ns)");
  }
  // 0s and the like get this far, and fetch_bucket divides by the result.
  if (ns == 0) return std::unexpected("bucket-duration must be > 0");
  return ns;
}

Result<std::vector<ResolvedRecord>, ResolvedQueryError> resolve_reference_bucket(const ReferenceInput& in) {
  const std::string& bucket_path = *in.path;
  auto decoded = ReferenceBucket::decode(*in.bytes);
  if (!decoded) return std::unexpected(QE::BucketDecode{bucket_path, std::move(decoded.error())});
  const ReferenceBucket& bucket = *decoded;
  if (bucket.spatial_index_hash != *in.expected_spatial_index) {
    return std::unexpected(QE::SpatialIndexLineage{bucket_path, in.entry->table_id,
                                                   bucket.spatial_index_hash.to_base32(),
                                                   in.expected_spatial_index->to_base32()});
  }
  if (bucket.vector_compressor_hash != *in.vector_compressor) {
    return std::unexpected(QE::CompressorLineage{bucket_path, hash_or_none(bucket.vector_compressor_hash),
                                                 hash_or_none(*in.vector_compressor)});
  }

  std::vector<uint32_t> kept;
  // kept holds positions in bucket.records in ascending order. They become the record_index of the
  // results, and both paths below return records in this order.
  for (uint32_t i = 0; i < bucket.records.size(); ++i) {
    if (record_kept(bucket.records[i].time_anchor, in.start, in.end, in.anchor_filter)) kept.push_back(i);
  }
  std::vector<ResolvedRecord> out;
  // Leaving here spares the VS Object reads when the range or the filter drops every record.
  if (kept.empty()) return out;

  // In a compressed bucket the codes lie in the records themselves, so no VS Object is read. Each
  // result carries the hash and offset of its VS record, so that the caller can still locate it.
  if (bucket.vector_compressor_hash) {
    out.reserve(kept.size());
    for (uint32_t i : kept) {
      const ReferenceRecord& r = bucket.records[i];
      if (!r.code) {
        return std::unexpected(QE::BucketDecode{
            bucket_path, SpatialBucketError::ReferenceCompression{"compressed bucket record has no inline code"}});
      }
      // The code must have the length the header declares; a shorter or longer one would leave the
      // caller with a payload that does not fit the compressor's shape.
      if (r.code->size() != bucket.code_len) {
        return std::unexpected(QE::BucketDecode{
            bucket_path, SpatialBucketError::ReferenceCompression{"record code has " + n(r.code->size()) +
                                                                  " bytes, header declares " + n(bucket.code_len)}});
      }
      out.push_back(ResolvedRecord{r.time_anchor, i, *r.code, VsReference{r.vs_hash, r.vs_offset}, in.entry});
    }
    return out;
  }

  // Groups by VS Object, in order of first appearance; slot k belongs to kept[k].
  std::vector<std::pair<Multihash, std::vector<size_t>>> groups;
  {
    std::unordered_map<Multihash, size_t, MultihashHash> group_of;
    for (size_t k = 0; k < kept.size(); ++k) {
      const Multihash& h = bucket.records[kept[k]].vs_hash;
      // groups.size() is the number the next group would get. It is stored only when the hash is
      // new; for a known hash, it leads to the group already there.
      auto [it, fresh] = group_of.try_emplace(h, groups.size());
      if (fresh) groups.emplace_back(h, std::vector<size_t>());
      groups[it->second].second.push_back(k);
    }
  }
  // Groups are finished one VS Object at a time, which is not the order of kept. Each k sits in
  // exactly one group, so a run without errors fills every slot, and the final loop may
  // dereference them all.
  std::vector<std::optional<ResolvedRecord>> slots(kept.size());

  for (auto& [vs_hash, members] : groups) {
    const std::string vs_path = ObjectKey::vectors(*in.timeline, *in.modality, vs_hash).to_path();
    // Widened to 64 bits, so the range arithmetic below is done in u64 throughout.
    const uint64_t record_size = KV_TRY(vs_record_size(in, vs_path, vs_hash));
    for (size_t k : members) {
      const uint64_t offset = bucket.records[kept[k]].vs_offset;
      // Records follow the header back to back, so a valid offset is the header size plus a whole
      // number of records. The first half of the test also keeps the subtraction from wrapping.
      if (offset < kVsHeaderSize || (offset - kVsHeaderSize) % record_size != 0) {
        return std::unexpected(QE::BadByteOffset{bucket_path, offset, vs_hash.to_base32()});
      }
    }
    // The merging below looks only at the last range, which works because offsets come in
    // ascending order. Records with equal offsets are allowed and end up with the same slice.
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      return bucket.records[kept[a]].vs_offset < bucket.records[kept[b]].vs_offset;
    });

    // Coalesced ranges; each member's range index and start within it.
    std::vector<ByteRange> ranges;
    std::vector<std::pair<size_t, uint64_t>> placed(members.size());
    for (size_t m = 0; m < members.size(); ++m) {
      const uint64_t offset = bucket.records[kept[members[m]]].vs_offset;
      uint64_t span_end = 0;
      // An offset whose record would end past the largest u64 cannot be real and is refused before
      // it can form a range that ends before it starts.
      if (__builtin_add_overflow(offset, record_size, &span_end)) {
        return std::unexpected(QE::BadByteOffset{bucket_path, offset, vs_hash.to_base32()});
      }
      uint64_t reach = 0;
      // Saturates at the maximum; a wrapped sum would come out small and open a new range for a
      // record that belongs to the last one.
      if (!ranges.empty() && __builtin_add_overflow(ranges.back().end, kCoalesceGap, &reach)) {
        reach = std::numeric_limits<uint64_t>::max();
      }
      // Bytes in a small gap are fetched and dropped to save a separate range. If the gap were 200
      // and records 100 bytes long, a range [100, 200) would take in a record at 400 and become
      // [100, 500), while a record at 500 would open a new range.
      if (!ranges.empty() && offset <= reach) {
        ranges.back().end = std::max(ranges.back().end, span_end);
      } else {
        ranges.push_back(ByteRange{offset, span_end});
      }
      // The position is kept relative to the start of the range. Later members can move only its
      // end, so positions already noted stay right.
      placed[m] = {ranges.size() - 1, offset - ranges.back().start};
    }

    auto chunks = verified_range::get_verified_ranges(*in.connector, vs_path, vs_hash, ranges);
    if (!chunks) {
      // Errors on VS Objects use the bucket kinds as well; the path in them, vs_path here, tells
      // which object failed.
      if (const auto* c = chunks.error().source<ConnectorError>()) {
        if (c->is_not_found()) return std::unexpected(QE::BucketNotFound{vs_path});
        return std::unexpected(QE::BucketConnector{vs_path, *c});
      }
      return std::unexpected(QE::RangeIntegrity{vs_path, chunks.error().display()});
    }
    // placed holds indexes into ranges that are used on chunks below, so the two must have the
    // same length.
    if (chunks->size() != ranges.size()) {
      return std::unexpected(
          QE::BucketConnector{vs_path, ConnectorError::backend("multi-range returned " + n(chunks->size()) +
                                                               " chunks for " + n(ranges.size()) + " ranges")});
    }
    for (size_t m = 0; m < members.size(); ++m) {
      const auto [range, rel_start] = placed[m];
      const uint64_t rel_end = rel_start + record_size;
      const Bytes& chunk = (*chunks)[range];
      // The chunk must reach the end of the record before it is sliced, whatever length was asked
      // for.
      if (chunk.size() < rel_end) {
        return std::unexpected(QE::BucketConnector{
            vs_path, ConnectorError::backend("coalesced chunk " + n(range) + " too short: want [" + n(rel_start) +
                                             ", " + n(rel_end) + ") of " + n(chunk.size()))});
      }
      // There are two levels of index: k is the place in kept and slots, kept[k] the record's
      // place in the bucket.
      const size_t k = members[m];
      const ReferenceRecord& r = bucket.records[kept[k]];
      // No VsReference is set here, unlike for compressed buckets, because the payload is already
      // the record read from the VS Object.
      slots[k].emplace(ResolvedRecord{r.time_anchor, kept[k], chunk.slice(rel_start, rel_end), std::nullopt, in.entry});
    }
  }

  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

Result<std::vector<ResolvedRecord>, ResolvedQueryError> query_resolved(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, std::span<const float> query,
    uint64_t start, uint64_t end, size_t probe_count, uint32_t max_hamming_distance, size_t fetch_concurrency) {
  return query_resolved_filtered(session, timeline, modality, query, start, end, probe_count, max_hamming_distance,
                                 fetch_concurrency, nullptr);
}

namespace {

// Step B: the bucket entries of every table, each bucket once.
Result<std::vector<SpatialBucketEntry>, ResolvedPlanError> plan(const Session& session, const Multihash& timeline,
                                                                const ModalityTag& modality,
                                                                std::span<const float> query, uint64_t start,
                                                                uint64_t end, size_t probe_count,
                                                                uint32_t max_hamming_distance) {
  if (!(start < end)) return std::unexpected(PE::InvalidRange{start, end});
  if (probe_count < 1) {
    return std::unexpected(VectorQueryError(VectorQueryError::SpatialAlgorithm{"probe_count must be \u2265 1"}));
  }
  const std::optional<Multihash> current = session.current_manifest();
  if (!current) return std::unexpected(PE(PE::Kind::NoCurrentManifest));
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(session, *current));
  const RegistryEntry registry = KV_TRY(RegistryEntry::decode(manifest->registry, modality.text()));

  // A modality without tables= counts as having one table.
  uint32_t declared = 1;
  if (auto tables = modality.param("tables")) {
    auto parsed = parse_u32(*tables);
    if (!parsed) return std::unexpected(PE::InvalidTablesParam{std::string(*tables) + ": " + parsed.error()});
    declared = *parsed;
  }
  // The tag and the registry must agree exactly, as one index is loaded and queried for each
  // registry entry.
  if (declared != registry.spatial_index.size()) {
    return std::unexpected(PE::TablesMismatch{declared, registry.spatial_index.size()});
  }
  std::vector<std::shared_ptr<const SpatialIndex>> indexes;
  indexes.reserve(registry.spatial_index.size());
  for (const Multihash& address : registry.spatial_index) {
    indexes.push_back(KV_TRY(session::load_spatial_index(session, address)));
  }
  // tables=0 with an empty registry list passes the comparison above. Taking indexes[0] below
  // needs at least one.
  if (indexes.empty()) return std::unexpected(PE::InvalidTablesParam{"at least one table is required"});

  // Only metric=l2 selects l2; a missing parameter or any other value is read as cosine.
  const std::string metric = modality.param("metric") == std::optional<std::string_view>("l2") ? "l2" : "cosine";
  // This loop includes table 0, since the reference value comes from the tag. In an error, the
  // value shown for table 0 is therefore the tag's metric.
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i]->metric != metric) {
      return std::unexpected(PE::InconsistentTables{"metric", i, metric, indexes[i]->metric});
    }
  }
  const SpatialIndex& first = *indexes[0];
  // Comparing each table with table 0 is enough to make them all agree, and from here on first can
  // speak for every table.
  for (size_t i = 1; i < indexes.size(); ++i) {
    const SpatialIndex& other = *indexes[i];
    if (!algorithm_name_eq(first.algorithm, other.algorithm)) {
      return std::unexpected(PE::InconsistentTables{"algorithm", i, first.algorithm, other.algorithm});
    }
    if (first.dim != other.dim) return std::unexpected(PE::InconsistentTables{"dim", i, n(first.dim), n(other.dim)});
    if (first.bits != other.bits) {
      return std::unexpected(PE::InconsistentTables{"bits", i, n(first.bits), n(other.bits)});
    }
  }
  if (auto dim = modality.param("dim")) {
    // The fallback of 0 serves only the error text: dim=abc is reported as declaring dim=0. The
    // second parse is what refuses it, even if the index itself said 0.
    const uint32_t declared_dim = parse_u32(*dim).value_or(0);
    if (!parse_u32(*dim) || declared_dim != first.dim) {
      return std::unexpected(PE::DeclaredDimMismatch{std::string(modality.text()), declared_dim, first.dim});
    }
  }

  const bool multi_table = indexes.size() >= 2;
  std::vector<uint32_t> tables(indexes.size());
  for (size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<uint32_t>(i);
  // The limit equals the number of tables, so all of them may be queried at the same time.
  auto per_table = try_map_concurrent(tables, tables.size(), [&](uint32_t i) {
    std::optional<uint32_t> table;
    // With a single table no id is passed, which is the case fetch_bucket maps to table 0.
    if (multi_table) table = i;
    return query_vector::query_vector(session, timeline, modality, registry.spatial_index[i], query, start, end, table,
                                      probe_count, max_hamming_distance);
  });
  if (!per_table) return std::unexpected(std::move(per_table.error()));

  std::vector<SpatialBucketEntry> out;
  std::unordered_set<Multihash, MultihashHash> seen;
  for (auto& list : *per_table) {
    for (auto& e : list) {
      // Without this a bucket reached through two tables would be fetched twice and its records
      // returned twice. The entry met first wins and keeps its table id for the lineage check.
      // Only bucket addresses are compared, so an anchor stored in two different buckets still
      // comes back twice.
      if (seen.insert(e.bucket_address).second) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<ResolvedRecord>, ResolvedQueryError> query_resolved_filtered(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, std::span<const float> query,
    uint64_t start, uint64_t end, size_t probe_count, uint32_t max_hamming_distance, size_t fetch_concurrency,
    const AnchorFilter* anchor_filter) {
  // Step A: the registry entry the bucket tasks check against.
  const std::optional<Multihash> current = session.current_manifest();
  if (!current) return std::unexpected(QE(QE::Kind::NoCurrentManifest));
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(session, *current));
  const RegistryEntry registry = KV_TRY(RegistryEntry::decode(manifest->registry, modality.text()));

  const std::vector<SpatialBucketEntry> entries =
      KV_TRY(plan(session, timeline, modality, query, start, end, probe_count, max_hamming_distance));

  Context cx{session, timeline, modality, registry, start, end, anchor_filter, std::nullopt, {}};
  if (auto bucket = modality.param("bucket")) cx.bucket_duration = parse_bucket_duration(*bucket);
  // 0 asks for the default; a larger request is cut to kMaxFetchConcurrency.
  size_t in_flight =
      fetch_concurrency == 0 ? kDefaultFetchConcurrency : std::min(fetch_concurrency, kMaxFetchConcurrency);
  // Buckets the cache already holds in inline form need no read: the calling
  // thread decodes them in order, without waking helpers.
  if (all_cached_inline(*session.cache(), entries)) in_flight = 1;

  auto per_bucket =
      try_map_concurrent(entries, in_flight, [&](const SpatialBucketEntry& e) { return fetch_bucket(cx, e); });
  // One failed bucket fails the whole query; records from the others are not returned as a partial
  // answer.
  if (!per_bucket) return std::unexpected(std::move(per_bucket.error()));
  size_t total = 0;
  for (const auto& records : *per_bucket) total += records.size();
  std::vector<ResolvedRecord> out;
  out.reserve(total);
  for (auto& records : *per_bucket) {
    for (auto& r : records) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace query_resolved
KELVORA_ERROR_FAMILY_DEFAULTS(ResolvedPlanError)
ResolvedPlanError::ResolvedPlanError(VectorQueryError e) : ErrorFamily(VectorQuery{std::move(e)}) {}
// These conversions let KV_TRY in plan turn a failed registry decode or manifest load into a
// ResolvedPlanError with no mapping at the call.
ResolvedPlanError::ResolvedPlanError(RegistryLookupError e) : ErrorFamily(RegistryLookup{std::move(e)}) {}
ResolvedPlanError::ResolvedPlanError(SessionError e) : ErrorFamily(SessionFailed{std::move(e)}) {}

// A plan error is kept whole inside VectorQuery, so its text appears after the prefix "vector
// query: ". Registry and session errors from loading the entry in query_resolved_filtered keep
// their own kinds.
KELVORA_ERROR_FAMILY_DEFAULTS(ResolvedQueryError)
ResolvedQueryError::ResolvedQueryError(ResolvedPlanError e) : ErrorFamily(VectorQuery{std::move(e)}) {}
ResolvedQueryError::ResolvedQueryError(RegistryLookupError e) : ErrorFamily(RegistryLookup{std::move(e)}) {}
ResolvedQueryError::ResolvedQueryError(SessionError e) : ErrorFamily(SessionFailed{std::move(e)}) {}

}  // namespace kelvora

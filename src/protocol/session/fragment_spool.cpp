/*
 * Turns a spooled Fragment Track into a shared Track by one of two routes, chosen by the spool's
 * length. A short spool is read whole, decoded and verified in memory, and offered to the cache. A
 * longer one is parsed as a CBOR stream straight from the file, checking each inline entry but
 * keeping just those that start in the spool's window, and the result is compared with the
 * expected entry afterwards. The streamed Track is returned without being cached.
 */
#include "protocol/session/fragment_spool.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/cbor_reader.h"
#include "protocol/cbor_record.h"
#include "protocol/session/session.h"
#include "protocol/track/stream_cbor.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(FragmentSpoolError)

const std::string& FragmentSpoolError::text() const {
  if (const auto* e = get<Connector>()) return e->text;
  return kind_fields<Protocol>(fields()).text;
}

namespace {

using E = TrackObjectError;

// Wraps a bare error struct so that readers with different result types can return it directly.
template <class F>
std::unexpected<E> fail(F fields) {
  return std::unexpected(E::of(std::move(fields)));
}

// CBOR major types, the top three bits of an item's first byte: 0x83 is major 4 (array) with
// argument 3.
constexpr uint8_t kMajorUnsigned = 0;
constexpr uint8_t kMajorNegative = 1;
constexpr uint8_t kMajorText = 3;
constexpr uint8_t kMajorArray = 4;
constexpr uint8_t kMajorMap = 5;
constexpr uint8_t kMajorSimple = 7;

Result<std::string, E> read_key(StreamCborReader& reader) {
  const CborHead head = KV_TRY(reader.read_head());
  if (head.major != kMajorText) return fail(E::NonStringKey{});
  // For a text item the head's argument is the byte length of the payload that follows.
  return reader.read_payload(head.arg, "key");
}

Result<uint32_t, E> read_u32(StreamCborReader& reader, std::string_view label) {
  const uint64_t v = KV_TRY(reader.read_u64(label));
  // 4294967295 passes and 4294967296 is refused, so the cast below never truncates.
  if (v > UINT32_MAX) return fail(E::IntegerOutOfRange{});
  return static_cast<uint32_t>(v);
}

// Track maps: a repeated key's last value stands; unknown keys are refused.
constexpr cbor::RecordRules<E> kTrackRecord{
    .unknown = [](const std::string& key) { return E::unknown_field(key); },
    .missing = [](const std::string& key) { return E::missing_field(key); },
};
// Same policy as kTrackRecord, but the messages name the paged map: a missing root is reported as
// "paged: root".
constexpr cbor::RecordRules<E> kPagedRecord{
    .unknown = [](const std::string& key) { return E::unknown_field("paged object_index: `" + key + "`"); },
    .missing = [](const std::string& key) { return E::missing_field("paged: " + key); },
};

// The map of a paged index, whose head was read.
Result<PagedReference, E> read_paged(StreamCborReader& reader, uint64_t pairs) {
  std::optional<Multihash> root;
  std::optional<uint64_t> page_count, total_items;
  std::optional<uint32_t> tree_height, fanout;
  const auto take_form = [](StreamCborReader& r) -> Result<void, E> {
    if (KV_TRY(r.read_text("form")) != "paged") return std::unexpected(E::field_type("form"));
    return {};
  };
  const auto take_hash = [](StreamCborReader& r, const std::string& key) { return r.read_multihash(key); };
  const auto take_u64 = [](StreamCborReader& r, const std::string& key) { return r.read_u64(key); };
  // "form" is an entry without a variable behind it: its value is checked and dropped, so its
  // presence has to be asked for separately below.
  auto rec = cbor::record(kPagedRecord, cbor::entry("form", take_form), cbor::field("root", root, take_hash).required(),
                          cbor::field("page_count", page_count, take_u64).required(),
                          cbor::field("total_items", total_items, take_u64).required(),
                          cbor::field("tree_height", tree_height, read_u32).required(),
                          cbor::field("fanout", fanout, read_u32).required());
  // The key is read first, then the record hands the reader to that key's handler, which must
  // consume exactly one value to leave the reader at the next key.
  for (uint64_t i = 0; i < pairs; ++i) KV_TRY(rec.entry(KV_TRY(read_key(reader)), reader));
  // Tested before finish(), so a map without "form" is reported as a malformed index even when
  // other fields are missing too.
  if (!rec.has("form")) return fail(E::MalformedObjectIndex{});
  KV_TRY(rec.finish());
  // The dereferences rely on finish() having refused a map that lacks a required field.
  return PagedReference{*root, *page_count, *total_items, *tree_height, *fanout};
}

}  // namespace

namespace track::detail {

Result<FragmentEntry, E> read_fragment_items(StreamCborReader& reader) {
  const CborHead head = KV_TRY(reader.read_head());
  if (head.major != kMajorArray) return std::unexpected(E::field_type("fragment entry"));
  // Four items are mandatory: start, end, byte size and hash. Position 4 may add the manifest flag
  // and position 5 the pack offset, so [0, 100, 500, hash, false, 4096] gives a pack offset of
  // 4096.
  if (head.arg < 4) return std::unexpected(E::entry_too_short("Fragment", 4, head.arg));
  const uint64_t t_start = KV_TRY(reader.read_u64("integer"));
  const uint64_t t_end = KV_TRY(reader.read_u64("integer"));
  const uint64_t byte_size = KV_TRY(reader.read_u64("integer"));
  FragmentEntry e{t_start, t_end, byte_size, KV_TRY(reader.read_multihash("bytes (multihash)")), false, std::nullopt};
  // Every remaining item must be consumed, known or not, or the next entry would be read from the
  // middle of this one.
  for (uint64_t pos = 4; pos < head.arg; ++pos) {
    const CborHead item = KV_TRY(reader.read_head());
    // Something other than a boolean here is skipped and leaves is_manifest false. The flag has to
    // be settled before position 5, where a manifest's item is skipped instead of being taken as
    // an offset.
    if (pos == 4 && item.major == kMajorSimple && (item.arg == cbor::kSimpleFalse || item.arg == cbor::kSimpleTrue)) {
      e.is_manifest = item.arg == cbor::kSimpleTrue;
    } else if (pos == 5 && !e.is_manifest && item.major == kMajorUnsigned) {
      if (item.arg > UINT32_MAX) return fail(E::IntegerOutOfRange{});
      e.pack_offset = static_cast<uint32_t>(item.arg);
    } else if (pos == 5 && !e.is_manifest && item.major == kMajorNegative) {
      // A negative integer is refused as a bad offset, whereas a non-integer such as null falls
      // through to the skip and leaves the offset unset.
      return fail(E::IntegerOutOfRange{});
    } else {
      KV_TRY(reader.skip_item(item));
    }
  }
  // An empty extent, with start equal to end, is refused as well as a reversed one.
  if (e.t_start >= e.t_end) return fail(E::InvalidEntryExtent{});
  // As the in-memory decoder: a pack slice must end within 64 bits, or
  // readers would wrap its range.
  uint64_t slice_end;
  // The offset is widened to 64 bits first, so only a huge size can overflow: offset 16 with size
  // 2^64 - 8 is refused.
  if (e.pack_offset && __builtin_add_overflow(uint64_t{*e.pack_offset}, e.byte_size, &slice_end)) {
    return fail(E::IntegerOverflow{});
  }
  return e;
}

}  // namespace track::detail

namespace {

// The inline index, whose array head was read: every entry is read and
// checked; those starting in the window are kept, in stored order.
Result<TrackEntries, E> read_inline(StreamCborReader& reader, uint64_t count, const std::string& modality,
                                    const FragmentSpool& spool) {
  // The kind is settled before any entry is read, since the loop below parses Fragment entries and
  // nothing else.
  auto kind = check_object_kind(modality, spool.object_kind);
  if (!kind) {
    if (kind.error().kind() == ObjectKindCheckError::Kind::Malformed) return fail(E::MalformedModality{});
    return fail(E::KindNotDerivable{});
  }
  if (*kind != ObjectKind::Fragment) return std::unexpected(E::kind_mismatch(modality, ObjectKind::Fragment, *kind));
  // Not reserved from count, which comes from the input; memory grows with the entries kept.
  std::vector<FragmentEntry> kept;
  for (uint64_t i = 0; i < count; ++i) {
    FragmentEntry e = KV_TRY(track::read_fragment_entry(reader));
    // Only the start decides, and the window's end is exclusive: for a window of 100 to 200, an
    // entry from 90 to 150 is dropped, one starting at 100 is kept and one starting at 200 is
    // dropped.
    if (e.t_start >= spool.window_start && e.t_start < spool.window_end) kept.push_back(std::move(e));
  }
  return TrackEntries(std::move(kept));
}

Result<Track, E> read_track(StreamCborReader& reader, const FragmentSpool& spool) {
  const CborHead top = KV_TRY(reader.read_head());
  if (top.major != kMajorMap) return fail(E::NotAMap{});
  std::optional<Multihash> timeline, init_segment;
  std::optional<std::string> modality;
  std::optional<std::pair<uint64_t, uint64_t>> coverage;
  std::optional<ObjectIndex> index;
  const auto take_hash = [](StreamCborReader& r, const std::string& key) { return r.read_multihash(key); };
  const auto take_text = [](StreamCborReader& r, const std::string& key) { return r.read_text(key); };
  const auto take_coverage = [](StreamCborReader& r) -> Result<std::pair<uint64_t, uint64_t>, E> {
    const CborHead head = KV_TRY(r.read_head());
    if (head.major != kMajorArray || head.arg != 2) return std::unexpected(E::field_type("coverage"));
    const uint64_t t_min = KV_TRY(r.read_u64("coverage"));
    const uint64_t t_max = KV_TRY(r.read_u64("coverage"));
    // Coverage must span something: [5, 5] is refused like [6, 5].
    if (t_min >= t_max) return std::unexpected(E::invalid_coverage(t_min, t_max));
    return std::pair{t_min, t_max};
  };
  const auto take_index = [&](StreamCborReader& r) -> Result<ObjectIndex, E> {
    // The stream is read once and read_inline needs the modality to check the entries, so
    // "modality" must come before "object_index" in the map. This holds for a paged index too, as
    // the test precedes the look at its head.
    if (!modality) return fail(E::ObjectIndexBeforeModality{});
    const CborHead head = KV_TRY(r.read_head());
    // The index's CBOR type selects its form: a map is a paged reference, an array holds the
    // entries inline.
    if (head.major == kMajorMap) return ObjectIndex(KV_TRY(read_paged(r, head.arg)));
    if (head.major == kMajorArray) return ObjectIndex(KV_TRY(read_inline(r, head.arg, *modality, spool)));
    return fail(E::MalformedObjectIndex{});
  };
  auto rec = cbor::record(kTrackRecord, cbor::field("timeline", timeline, take_hash).required(),
                          cbor::field("modality", modality, take_text).required(),
                          cbor::field("coverage", coverage, take_coverage).required(),
                          cbor::field("init_segment", init_segment, take_hash),
                          cbor::field("object_index", index, take_index).required());
  for (uint64_t i = 0; i < top.arg; ++i) KV_TRY(rec.entry(KV_TRY(read_key(reader)), reader));
  KV_TRY(rec.finish());
  // The required fields are dereferenced after finish() has accepted the map; init_segment is
  // optional and is passed on as it is, possibly empty.
  return Track{std::move(*modality), *timeline, coverage->first, coverage->second, std::move(*index), init_segment};
}

}  // namespace

namespace track {

Result<std::shared_ptr<const Track>, FragmentSpoolError> decode_fragment_spool(FragmentSpool spool) {
  const std::string address = spool.entry.address.to_base32();
  if (spool.length <= kSpoolInMemoryLimit) {
    std::vector<uint8_t> bytes(static_cast<size_t>(spool.length));
    auto read = posix::read_full(spool.file.get(), bytes.data(), bytes.size());
    // A short read, say 900 of 1000 bytes, is turned into an error here so that it shares the
    // failure path of a failed read.
    if (read && *read != bytes.size()) read = std::unexpected(posix::SysError{posix::SysError::kUnexpectedEof});
    if (!read) return std::unexpected(FragmentSpoolError::connector("read Fragment Track spool: " + read.error().text()));
    // The bytes are in memory now, so the file is let go before decoding.
    spool.file.reset();
    auto track = Track::decode_verified(spool.entry, bytes);
    if (!track) {
      return std::unexpected(
          FragmentSpoolError::protocol("decode Fragment Track " + address + ": " + track.error().display()));
    }
    // insert returns the object even when the cache doesn't keep it, so the caller gets the Track
    // either way. The spool's length is the size charged against the capacity.
    return spool.cache->insert(spool.cache_key, std::move(*track), spool.length);
  }

  // The source reads through the spool's descriptor, so the file must stay open until read_track
  // has returned.
  FdSource source(spool.file.get());
  StreamCborReader reader(source);
  auto refused = [&](const TrackResolutionError& e) {
    return std::unexpected(FragmentSpoolError::protocol("decode historical Fragment Track " + address + ": " + e.display()));
  };
  auto track = read_track(reader, spool);
  // Released before the result is examined, so success and failure both close it here.
  spool.file.reset();
  if (!track) return refused(TrackResolutionError::track(track.error().display()));
  // The in-memory route hands the expected entry to decode_verified; this route has to compare
  // timeline, modality and coverage itself once the whole map is read.
  if (auto checked = check_entry(spool.entry, track->timeline, track->modality, {track->t_min, track->t_max});
      !checked) {
    return refused(TrackResolutionError(std::move(checked.error())));
  }
  // An inline index may lack the entries outside this window, so storing the Track under the cache
  // key could give a later reader with another window an incomplete list.
  return std::make_shared<const Track>(std::move(*track));
}

}  // namespace track
}  // namespace kelvora

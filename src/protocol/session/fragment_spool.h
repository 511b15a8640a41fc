// The historical Fragment Track decoder: reads a media field's Track from a
// local spool file that the caller filled from the store (hashing the bytes
// on the way) and rewound. A spool of at most 64 KiB is decoded whole by the
// verified Track decoder and cached; a longer one is parsed item by item
// from the file, never held in memory, keeping only the Fragment entries
// that start in the requested window, and is not cached.
//
// The decoder blocks its thread on file reads: callers run it on a
// blocking-task thread, never on a runtime worker.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "connector/posix_file.h"
#include "core/debug.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/registry.h"
#include "protocol/session/cache.h"
#include "protocol/track/stream_cbor.h"
#include "protocol/track/track.h"

namespace kelvora {

struct FragmentSpoolErrorSpec {
  KELVORA_ERROR_KINDS(Connector, Protocol);

  KELVORA_ERROR_KIND_TUPLE(Connector, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(Protocol, (std::string, text));
  using Fields = std::variant<std::monostate, Connector, Protocol>;
};

// The decoder's refusals, as the dataset layer reports them: Connector for a
// failure to read the spool ("connector: {}"), Protocol for stored content
// that is refused ("protocol: {}"). Debug text Connector("…") or
// Protocol("…").
class FragmentSpoolError : public ErrorFamily<FragmentSpoolError, FragmentSpoolErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static FragmentSpoolError connector(std::string text) { return FragmentSpoolError(Connector{std::move(text)}); }
  static FragmentSpoolError protocol(std::string text) { return FragmentSpoolError(Protocol{std::move(text)}); }

  const std::string& text() const;

  std::string display() const { return (kind() == Kind::Connector ? "connector: " : "protocol: ") + text(); }
  KELVORA_ERROR_FAMILY(FragmentSpoolError);
};

// What one run of the decoder is given; it owns the spool and closes it on
// every outcome.
struct FragmentSpool {
  // Open, positioned at the first byte of the Track.
  posix::UniqueFd file;
  // The number of bytes the spool holds.
  uint64_t length = 0;
  ResolvedTrackEntry entry;
  // The kinds resolved for the Track's modality.
  TrackKind track_kind = TrackKind::Continuous;
  ObjectKind object_kind = ObjectKind::Fragment;
  // Fragments starting in [window_start, window_end) are kept (long spools).
  uint64_t window_start = 0;
  uint64_t window_end = 0;
  std::shared_ptr<ObjectCache> cache;
  // Session::track_cache_key of the Track.
  Multihash cache_key;
};

namespace track {

// Spools up to this length are decoded whole and cached.
inline constexpr uint64_t kSpoolInMemoryLimit = 65536;

Result<std::shared_ptr<const Track>, FragmentSpoolError> decode_fragment_spool(FragmentSpool spool);

namespace detail {

// An entry of any shape, item by item.
Result<FragmentEntry, TrackObjectError> read_fragment_items(StreamCborReader& reader);

}  // namespace detail

// One Fragment entry of an inline object_index, read and checked as the
// decoder does. The usual entry, four items [t_start, t_end, byte_size,
// address] with an extent that checks out, is decoded inline straight from
// the reader's buffered bytes, with the integers in registers and the entry
// built in the caller's storage (integers gathered in memory and reloaded as
// one wide value, or an entry assembled elsewhere and copied, stall on store
// forwarding); anything else, and an entry not buffered whole, is read item
// by item.
[[gnu::always_inline]] inline Result<FragmentEntry, TrackObjectError> read_fragment_entry(StreamCborReader& reader) {
  constexpr size_t kLongest = 1 + 3 * 9 + 2 + Multihash::kLength;
  const ByteView w = reader.buffered(kLongest);
  if (w.empty() || w[0] != 0x84) [[unlikely]]
    return detail::read_fragment_items(reader);
  const uint8_t* p = w.data() + 1;
  uint64_t t_start, t_end, byte_size;
  size_t len;
  if (p[0] == 0x1b && p[9] == 0x1b) [[likely]] {
    // Both times in eight bytes, as absolute nanosecond times are: read at
    // fixed offsets rather than each head after the one before.
    t_start = load_be<uint64_t>(p + 1);
    t_end = load_be<uint64_t>(p + 10);
    p += 18;
  } else {
    len = StreamCborReader::buffered_unsigned(p, t_start);
    if (len == 0) return detail::read_fragment_items(reader);
    p += len;
    len = StreamCborReader::buffered_unsigned(p, t_end);
    if (len == 0) return detail::read_fragment_items(reader);
    p += len;
  }
  len = StreamCborReader::buffered_unsigned(p, byte_size);
  if (len == 0) [[unlikely]]
    return detail::read_fragment_items(reader);
  p += len;
  if (p[0] != 0x58 || p[1] != Multihash::kLength || p[2] != Multihash::kBlake3Tag || t_start >= t_end) [[unlikely]] {
    return detail::read_fragment_items(reader);
  }
  // A Multihash is exactly its 33 bytes, and their tag was checked.
  static_assert(std::is_trivially_copyable_v<Multihash> && sizeof(Multihash) == Multihash::kLength);
  Multihash::Raw raw;
  __builtin_memcpy(raw.data(), p + 2, raw.size());
  reader.consume(static_cast<size_t>(p + 2 + Multihash::kLength - w.data()));
  return Result<FragmentEntry, TrackObjectError>(std::in_place, t_start, t_end, byte_size, std::bit_cast<Multihash>(raw),
                                                 false, std::nullopt);
}

}  // namespace track
}  // namespace kelvora

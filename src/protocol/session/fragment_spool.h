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

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "connector/posix_file.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/registry.h"
#include "protocol/session/cache.h"
#include "protocol/track/stream_cbor.h"
#include "protocol/track/track.h"

namespace kelvora {

// The decoder's refusals, as the dataset layer reports them: Connector for a
// failure to read the spool ("connector: {}"), Protocol for stored content
// that is refused ("protocol: {}"). Debug text Connector("…") or
// Protocol("…").
class FragmentSpoolError {
 public:
  enum class Kind { Connector, Protocol };

  static FragmentSpoolError connector(std::string text) { return FragmentSpoolError(Kind::Connector, std::move(text)); }
  static FragmentSpoolError protocol(std::string text) { return FragmentSpoolError(Kind::Protocol, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string display() const { return (kind_ == Kind::Connector ? "connector: " : "protocol: ") + text_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const {
    f.debug_tuple(kind_ == Kind::Connector ? "Connector" : "Protocol").field(text_).finish();
  }
  friend bool operator==(const FragmentSpoolError&, const FragmentSpoolError&) = default;

 private:
  FragmentSpoolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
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

// One Fragment entry of an inline object_index, read and checked as the
// decoder does; the usual four-item entry is decoded straight from the
// reader's buffer.
Result<FragmentEntry, TrackObjectError> read_fragment_entry(StreamCborReader& reader);

}  // namespace track
}  // namespace kelvora

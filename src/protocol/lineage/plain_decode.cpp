// The Manifest read in one pass over the bytes, without a value tree.
//
// The tokenizer walks the top-level map and builds the Manifest fields
// directly; only the open values (registry values, space_config and
// extensions) become value trees, read with the canonical reader's own fast
// pass. The pass covers the Manifests this system writes: the lineage forms
// with `form` as the first key of `tracks`, and the Legacy track list. It
// accepts only what the value-tree decoder accepts, with the same result,
// and gives up on everything else, valid or not; wire_decode then reads those
// bytes through the value tree, which words every refusal.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/modality.h"
#include "protocol/lineage/decode.h"
#include "protocol/lineage/validate.h"

namespace kelvora::lineage {

namespace {

using cbor::Token;
using cbor::TokenKind;

// Smallest encodings of list elements, to size reservations by the bytes
// that remain rather than by a declared count.
constexpr size_t kHashItemBytes = 2 + Multihash::kLength;
constexpr size_t kBindingBytes = 100;
constexpr size_t kRecordBytes = 200;
// Bytes of a registry entry as reservations count them: few are smaller, and
// a list of smaller ones grows past its reservation.
constexpr size_t kRegistryEntryBytes = 16;
// Open fields compared pairwise for repeats; more go to the tree decoder.
constexpr size_t kMaxOpenFields = 64;

// Gives up (returns false) on anything the pass does not take.
class PlainReader {
 public:
  explicit PlainReader(ByteView bytes) : tok_(bytes) {}

  size_t remaining() const { return tok_.remaining(); }

  bool take(TokenKind kind, Token& out) {
    auto t = tok_.next();
    if (!t || t->kind != kind || t->indefinite) return false;
    out = *t;
    return true;
  }

  // The major type of the next item, without reading it.
  std::optional<uint8_t> next_major() const {
    auto b = tok_.peek();
    if (!b) return std::nullopt;
    return static_cast<uint8_t>(*b >> 5);
  }

  bool text(std::string_view& out) {
    Token t;
    if (!take(TokenKind::Text, t) || cbor::check_utf8(t.content)) return false;
    out = std::string_view(reinterpret_cast<const char*>(t.content.data()), t.content.size());
    return true;
  }
  bool text(std::string& out) {
    std::string_view v;
    if (!text(v)) return false;
    out.assign(v);
    return true;
  }

  bool u64(uint64_t& out) {
    Token t;
    if (!take(TokenKind::Unsigned, t)) return false;
    out = t.arg;
    return true;
  }

  bool hash(std::optional<Multihash>& out) {
    Token t;
    if (!take(TokenKind::Bytes, t)) return false;
    auto mh = Multihash::from_bytes(t.content);
    if (!mh) return false;
    out = *mh;
    return true;
  }

  // An array head whose count the remaining bytes can hold.
  bool array(uint64_t& n) {
    Token t;
    if (!take(TokenKind::Array, t) || t.arg > remaining()) return false;
    n = t.arg;
    return true;
  }
  bool map(uint64_t& n) {
    Token t;
    if (!take(TokenKind::Map, t) || t.arg > remaining() / 2) return false;
    n = t.arg;
    return true;
  }

  // An open value nested `depth` levels down, as a tree.
  bool value(size_t depth, CborValue& out) {
    const ByteView rest = tok_.rest();
    auto took = cbor::read_plain_item(rest, depth, out);
    if (!took) return false;
    before_ += tok_.position() + *took;
    tok_ = cbor::Tokenizer(rest.subspan(*took));
    return true;
  }

  // Offset of the next byte in the whole input.
  size_t offset() const { return before_ + tok_.position(); }

 private:
  cbor::Tokenizer tok_;
  // Input bytes before the tokenizer's view.
  size_t before_ = 0;
};

// Reservation for `n` elements of at least `min_bytes` each.
size_t reserve_for(uint64_t n, size_t remaining, size_t min_bytes) {
  return static_cast<size_t>(std::min<uint64_t>(n, remaining / min_bytes));
}

bool hash_list(PlainReader& r, std::vector<Multihash>& out) {
  uint64_t n;
  if (!r.array(n)) return false;
  out.reserve(reserve_for(n, r.remaining(), kHashItemBytes));
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<Multihash> h;
    if (!r.hash(h)) return false;
    out.push_back(*h);
  }
  return true;
}

bool modality(PlainReader& r, std::string& out, std::string_view& parsed) {
  std::string_view text;
  if (!r.text(text)) return false;
  if (parsed.empty() || text != parsed) {
    if (!ModalityTag::parse(text)) return false;
    parsed = text;
  }
  out.assign(text);
  return true;
}

bool coverage(PlainReader& r, std::pair<uint64_t, uint64_t>& out, bool half_open) {
  uint64_t n;
  if (!r.array(n) || n != 2 || !r.u64(out.first) || !r.u64(out.second)) return false;
  return !half_open || out.first < out.second;
}

bool track_kind(std::string_view w) { return w == "event" || w == "constant" || w == "continuous"; }

// Bit `index` of `seen`, set once.
bool first_time(uint32_t& seen, int index) {
  if (index < 0 || (seen >> index & 1) != 0) return false;
  seen |= uint32_t{1} << index;
  return true;
}

int binding_key(std::string_view k) {
  switch (k.size()) {
    case 4: return k == "kind" ? 4 : k == "role" ? 5 : -1;
    case 5: return k == "field" ? 6 : -1;
    case 7: return k == "address" ? 0 : -1;
    case 8: return k == "timeline" ? 1 : k == "modality" ? 2 : k == "coverage" ? 3 : -1;
    default: return -1;
  }
}

// A lineage binding: exactly its seven keys.
bool binding(PlainReader& r, std::vector<TrackEntry>& out, std::string_view& parsed) {
  uint64_t n;
  if (!r.map(n) || n != 7) return false;
  std::optional<Multihash> address, timeline;
  std::string modality_text, kind, role, field;
  std::pair<uint64_t, uint64_t> range;
  uint32_t seen = 0;
  for (int i = 0; i < 7; ++i) {
    std::string_view key;
    if (!r.text(key)) return false;
    const int index = binding_key(key);
    if (!first_time(seen, index)) return false;
    bool ok = false;
    switch (index) {
      case 0: ok = r.hash(address); break;
      case 1: ok = r.hash(timeline); break;
      case 2: ok = modality(r, modality_text, parsed); break;
      case 3: ok = coverage(r, range, /*half_open=*/true); break;
      case 4: {
        std::string_view w;
        ok = r.text(w) && track_kind(w);
        if (ok) kind.assign(w);
        break;
      }
      case 5: ok = r.text(role); break;
      default: ok = r.text(field); break;
    }
    if (!ok) return false;
  }
  out.push_back(TrackEntry{std::move(field), *timeline, std::move(modality_text), *address, std::move(kind),
                           std::move(role), range});
  return true;
}

std::optional<BindingRef> binding_ref(PlainReader& r) {
  uint64_t n;
  if (!r.map(n) || n != 4) return std::nullopt;
  std::optional<Multihash> address, timeline;
  std::string modality_text, field;
  uint32_t seen = 0;
  std::string_view parsed;
  for (int i = 0; i < 4; ++i) {
    std::string_view key;
    if (!r.text(key)) return std::nullopt;
    const int index = binding_key(key);
    if (!first_time(seen, index)) return std::nullopt;
    bool ok = false;
    switch (index) {
      case 0: ok = r.hash(address); break;
      case 1: ok = r.hash(timeline); break;
      case 2: ok = modality(r, modality_text, parsed); break;
      case 6: ok = r.text(field); break;
      default: return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  return BindingRef{std::move(field), *timeline, std::move(modality_text), *address};
}

// A claim of two binding references named `first` and `second`.
template <class Claim>
bool ref_pair(PlainReader& r, std::string_view first, std::string_view second, std::vector<Claim>& out) {
  uint64_t n;
  if (!r.map(n) || n != 2) return false;
  std::optional<BindingRef> refs[2];
  for (int i = 0; i < 2; ++i) {
    std::string_view key;
    if (!r.text(key)) return false;
    const int index = key == first ? 0 : key == second ? 1 : -1;
    if (index < 0 || refs[index]) return false;
    refs[index] = binding_ref(r);
    if (!refs[index]) return false;
  }
  out.push_back(Claim{std::move(*refs[0]), std::move(*refs[1])});
  return true;
}

bool backfill_claim(PlainReader& r, std::vector<BackfillClaim>& out) {
  uint64_t n;
  if (!r.map(n) || n != 4) return false;
  std::optional<BindingRef> target, basis;
  std::optional<BackfillState> state;
  std::optional<Multihash> decided;
  uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    std::string_view key;
    if (!r.text(key)) return false;
    const int index = key == "target"        ? 0
                      : key == "basis"       ? 1
                      : key == "state"       ? 2
                      : key == "decided_ref" ? 3
                                             : -1;
    if (!first_time(seen, index)) return false;
    bool ok = false;
    switch (index) {
      case 0: ok = (target = binding_ref(r)).has_value(); break;
      case 1: ok = (basis = binding_ref(r)).has_value(); break;
      case 2: {
        std::string_view word;
        ok = r.text(word) && (state = backfill_state_from_text(word)).has_value();
        break;
      }
      default: ok = r.hash(decided); break;
    }
    if (!ok) return false;
  }
  out.push_back(BackfillClaim{std::move(*target), std::move(*basis), *state, *decided});
  return true;
}

// A list whose elements `read` appends to `out`.
template <class T, class ReadFn>
bool list(PlainReader& r, std::vector<T>& out, size_t min_bytes, ReadFn read) {
  uint64_t n;
  if (!r.array(n)) return false;
  out.reserve(reserve_for(n, r.remaining(), min_bytes));
  for (uint64_t i = 0; i < n; ++i) {
    if (!read(out)) return false;
  }
  return true;
}

// A lineage container with `form` as its first key.
bool container(PlainReader& r, LineageContainer& c) {
  const size_t start = r.offset();
  uint64_t pairs;
  std::string_view key, word;
  if (!r.map(pairs) || pairs == 0 || !r.text(key) || key != "form" || !r.text(word)) return false;
  const std::optional<LineageForm> form = form_from_text(word);
  if (!form) return false;
  c.form = *form;
  enum : int { kActive, kLineage, kEdges, kClaims, kOrigins };
  uint32_t seen = 0;
  for (uint64_t i = 1; i < pairs; ++i) {
    if (!r.text(key)) return false;
    const int index = key == "active"    ? kActive
                      : key == "lineage" ? kLineage
                      : key == "edges"   ? kEdges
                      : key == "backfill_claims" && form_has_backfill_claims(c.form) ? kClaims
                      : key == "origins" && form_has_origins(c.form)                 ? kOrigins
                                                                                     : -1;
    if (!first_time(seen, index)) return false;
    bool ok = false;
    switch (index) {
      case kActive:
      case kLineage: {
        std::string_view parsed;
        ok = list(r, index == kActive ? c.active : c.lineage, kBindingBytes,
                  [&](std::vector<TrackEntry>& out) { return binding(r, out, parsed); });
        break;
      }
      case kEdges:
        ok = list(r, c.edges, kRecordBytes,
                  [&](std::vector<LayerEdge>& out) { return ref_pair(r, "child", "exact_parent", out); });
        break;
      case kClaims:
        ok = list(r, c.backfill_claims, kRecordBytes,
                  [&](std::vector<BackfillClaim>& out) { return backfill_claim(r, out); });
        break;
      default:
        ok = list(r, c.origins, kRecordBytes,
                  [&](std::vector<OriginClaim>& out) { return ref_pair(r, "child", "ancestor", out); });
        break;
    }
    if (!ok) return false;
  }
  uint32_t required = 1u << kActive | 1u << kLineage | 1u << kEdges;
  if (form_has_backfill_claims(c.form)) required |= 1u << kClaims;
  if (form_has_origins(c.form)) required |= 1u << kOrigins;
  // The canonical size is at most the stored size, so a container stored
  // within the limit is within it.
  return seen == required && r.offset() - start <= kContainerLimitBytes;
}

constexpr std::string_view kLegacyKeys[] = {"address", "timeline", "modality", "kind", "role", "coverage", "field"};

// A Legacy entry: its unknown keys go to `other`, nested three levels down.
bool legacy_entry(PlainReader& r, ManifestTracks::Legacy& out, ManifestFields& other) {
  uint64_t n;
  if (!r.map(n)) return false;
  std::optional<Multihash> address, timeline;
  std::string modality_text, kind, role;
  std::pair<uint64_t, uint64_t> range;
  std::optional<std::string> field;
  uint32_t seen = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    if (!r.text(key)) return false;
    int index = -1;
    for (int k = 0; k < 7; ++k) {
      if (key == kLegacyKeys[k]) index = k;
    }
    if (index < 0) {
      if (!r.value(3, other.emplace_back(std::string(key), CborValue()).second)) return false;
      continue;
    }
    if (!first_time(seen, index)) return false;
    bool ok = false;
    switch (index) {
      case 0: ok = r.hash(address); break;
      case 1: ok = r.hash(timeline); break;
      case 2: ok = r.text(modality_text); break;
      case 3: ok = r.text(kind); break;
      case 4: ok = r.text(role); break;
      case 5: ok = coverage(r, range, /*half_open=*/false); break;
      default: ok = r.text(field.emplace()); break;
    }
    if (!ok) return false;
  }
  // Every key but `field` is required.
  if ((seen & 0x3f) != 0x3f) return false;
  out.push_back(LegacyTrackEntry{*address, *timeline, std::move(modality_text), std::move(kind), std::move(role), range,
                                 std::move(field), {}});
  return true;
}

enum TopKey : int { kParents, kTimelines, kTs, kWriter, kRegistry, kTracks, kSpaceConfig };

int top_key(std::string_view k) {
  switch (k.size()) {
    case 2: return k == "ts" ? kTs : -1;
    case 6: return k == "writer" ? kWriter : k == "tracks" ? kTracks : -1;
    case 7: return k == "parents" ? kParents : -1;
    case 8: return k == "registry" ? kRegistry : -1;
    case 9: return k == "timelines" ? kTimelines : -1;
    case 12: return k == "space_config" ? kSpaceConfig : -1;
    default: return -1;
  }
}

}  // namespace

std::optional<WireManifest> plain_wire_decode(ByteView bytes) {
  PlainReader r(bytes);
  uint64_t pairs;
  if (!r.map(pairs)) return std::nullopt;
  DecodedHead head;
  std::optional<ManifestTracks> tracks;
  std::optional<LegacySidecar> sidecar;
  uint32_t seen = 0;
  for (uint64_t i = 0; i < pairs; ++i) {
    std::string_view key;
    if (!r.text(key)) return std::nullopt;
    const int index = top_key(key);
    bool ok = false;
    if (index < 0) {
      // An open field; the keys of a map do not repeat. Few Manifests carry
      // more than a handful.
      if (head.extensions.size() >= kMaxOpenFields) return std::nullopt;
      for (const auto& [name, value] : head.extensions) {
        if (name == key) return std::nullopt;
      }
      ok = r.value(1, head.extensions.emplace_back(std::string(key), CborValue()).second);
    } else {
      if (!first_time(seen, index)) return std::nullopt;
      switch (index) {
        case kParents: ok = hash_list(r, head.parents); break;
        case kTimelines: ok = hash_list(r, head.timelines); break;
        case kTs: ok = r.u64(head.ts); break;
        case kWriter: ok = r.text(head.writer); break;
        case kRegistry: {
          uint64_t n;
          if (!r.map(n)) return std::nullopt;
          head.registry.reserve(reserve_for(n, r.remaining(), kRegistryEntryBytes));
          for (uint64_t k = 0; k < n; ++k) {
            std::string_view name;
            if (!r.text(name)) return std::nullopt;
            if (!r.value(2, head.registry.emplace_back(std::string(name), CborValue()).second)) return std::nullopt;
          }
          ok = true;
          break;
        }
        case kTracks:
          if (r.next_major() == 4) {
            uint64_t n;
            if (!r.array(n)) return std::nullopt;
            ManifestTracks::Legacy entries;
            LegacySidecar& others = sidecar.emplace();
            entries.reserve(reserve_for(n, r.remaining(), kBindingBytes));
            others.reserve(entries.capacity());
            for (uint64_t k = 0; k < n; ++k) {
              if (!legacy_entry(r, entries, others.emplace_back())) return std::nullopt;
            }
            tracks = ManifestTracks::legacy(std::move(entries));
            ok = true;
          } else {
            LineageContainer c;
            ok = container(r, c);
            tracks.emplace(std::move(c));
          }
          break;
        default:
          ok = r.next_major() == 5 && r.value(1, head.space_config.emplace());
          break;
      }
    }
    if (!ok) return std::nullopt;
  }
  constexpr uint32_t kRequired =
      1u << kParents | 1u << kTimelines | 1u << kTs | 1u << kWriter | 1u << kRegistry | 1u << kTracks;
  if ((seen & kRequired) != kRequired) return std::nullopt;
  const bool lineage = !sidecar.has_value();
  if (!lineage && !check_registry_declarations(head.registry)) return std::nullopt;
  auto m = Manifest::assemble(std::move(head), std::move(*tracks), std::move(sidecar));
  if (!m) return std::nullopt;
  return WireManifest{std::move(*m), lineage};
}

}  // namespace kelvora::lineage

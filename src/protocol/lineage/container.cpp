/*
 * Builds and checks Track entries and turns a lineage container into CBOR by two routes. One
 * route, to_value, makes a generic value tree; the other, put_container, emits canonical bytes
 * straight from the model. The direct writer is a template over its output, so the same code
 * either appends to a byte vector or merely adds up lengths in a LengthSink. Both routes take enum
 * words from the same text functions and ask the same form predicates which claim list belongs. A
 * change to a record's keys must therefore be made in both routes, or their encodings diverge.
 */
#include "protocol/lineage/container.h"

#include <algorithm>

#include "core/modality.h"
#include "core/panic.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Model

Result<TrackEntry, LineageError> TrackEntry::create(Multihash timeline, std::string field, std::string modality,
                                                    Multihash address) {
  if (auto tag = ModalityTag::parse(modality); !tag) {
    // The detail text has to be built before the next line moves `modality` into the error.
    std::string detail = "modality `" + modality + "`: " + tag.error().display();
    return std::unexpected(LineageError::modality(std::move(modality), std::move(detail)));
  }
  // Aggregate initialisation goes by position in the struct, where `field` precedes `timeline`,
  // the reverse of this function's parameters. The last three values are the empty kind, role and
  // coverage.
  return TrackEntry{std::move(field), timeline, std::move(modality), address, {}, {}, {0, 0}};
}

// Both checks run before any member is written, so a failed call leaves the entry as it was. On
// success the entry itself is moved into the result, and the object it was called on should not be
// read afterwards.
Result<TrackEntry, LineageError> TrackEntry::with_kind(std::string kind_word, uint64_t t_min, uint64_t t_max) && {
  if (kind_word != "event" && kind_word != "constant" && kind_word != "continuous") {
    return std::unexpected(LineageError::track_kind(std::move(kind_word)));
  }
  // Coverage is half-open, so equal bounds would span nothing: 5 to 5 is refused, while 5 to 6 is
  // accepted.
  if (t_min >= t_max) return std::unexpected(LineageError::coverage(t_min, t_max));
  kind = std::move(kind_word);
  coverage = {t_min, t_max};
  return std::move(*this);
}

Result<TrackEntry, LineageError> TrackEntry::with_kind(std::string kind_word, uint64_t t_min,
                                                       uint64_t t_max) const& {
  // Works on a copy, which as a temporary selects the rvalue overload; the validation lives only
  // there and the original entry stays unchanged.
  return TrackEntry(*this).with_kind(std::move(kind_word), t_min, t_max);
}

namespace {

// Compared bytewise, the keys sort by timeline, then field, modality and address. The zero bytes
// keep neighbouring texts apart: field "a" with modality "b" gives a 0 b 0, while field "ab" with
// an empty modality gives a b 0 0. They also place "a" ahead of "ab", because 0 is below any other
// byte.
std::vector<uint8_t> order_key(const Multihash& timeline, std::string_view field, std::string_view modality,
                               const Multihash& address) {
  std::vector<uint8_t> out;
  out.reserve(field.size() + modality.size() + 2 * Multihash::kLength + 3);
  out.insert(out.end(), timeline.raw().begin(), timeline.raw().end());
  out.push_back(0);
  out.insert(out.end(), field.begin(), field.end());
  out.push_back(0);
  out.insert(out.end(), modality.begin(), modality.end());
  out.push_back(0);
  out.insert(out.end(), address.raw().begin(), address.raw().end());
  return out;
}

}  // namespace

std::vector<uint8_t> BindingOrderKey::of(const BindingRef& r) {
  return order_key(r.timeline, r.field, r.modality, r.address);
}

// Gives the same key as the BindingRef overload for the same binding; kind, role and coverage take
// no part in the order.
std::vector<uint8_t> BindingOrderKey::of(const TrackEntry& e) {
  return order_key(e.timeline, e.field, e.modality, e.address);
}

std::string_view form_text(LineageForm form) {
  switch (form) {
    case LineageForm::V1: return "lineage-v1";
    case LineageForm::V2: return "lineage-v2";
    case LineageForm::V4: return "lineage-v4";
    case LineageForm::V5: return "lineage-v5";
  }
  // Reached only for a value outside the enumerators; the result is then an empty view.
  return {};
}

// Inverts form_text by trying each form, so the spellings exist in one place. The match is exact,
// and "lineage-v3" yields nullopt. A new enumerator must be added to this list as well as to the
// switch, or its text will not be recognised.
std::optional<LineageForm> form_from_text(std::string_view text) {
  for (LineageForm f : {LineageForm::V1, LineageForm::V2, LineageForm::V4, LineageForm::V5}) {
    if (form_text(f) == text) return f;
  }
  return std::nullopt;
}

void fmt_debug(Formatter& f, LineageForm form) {
  switch (form) {
    case LineageForm::V1: f.write("V1"); break;
    case LineageForm::V2: f.write("V2"); break;
    case LineageForm::V4: f.write("V4"); break;
    case LineageForm::V5: f.write("V5"); break;
  }
}

std::string_view backfill_state_text(BackfillState state) {
  switch (state) {
    case BackfillState::NotStarted: return "not-started";
    case BackfillState::Partial: return "partial";
    case BackfillState::Complete: return "complete";
  }
  return {};
}

// Same scheme as form_from_text: a state missing from this list could be written but not read
// back.
std::optional<BackfillState> backfill_state_from_text(std::string_view text) {
  for (BackfillState s : {BackfillState::NotStarted, BackfillState::Partial, BackfillState::Complete}) {
    if (backfill_state_text(s) == text) return s;
  }
  return std::nullopt;
}

void fmt_debug(Formatter& f, BackfillState state) {
  switch (state) {
    case BackfillState::NotStarted: f.write("NotStarted"); break;
    case BackfillState::Partial: f.write("Partial"); break;
    case BackfillState::Complete: f.write("Complete"); break;
  }
}

namespace {

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }
CborValue hash(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// The pairs here are not in canonical key order (`timeline` comes before the shorter `field`);
// put_ref, which writes bytes directly, has to order them itself.
CborValue ref_value(const BindingRef& r) {
  return CborValue::map({{text("timeline"), hash(r.timeline)},
                         {text("field"), text(r.field)},
                         {text("modality"), text(r.modality)},
                         {text("address"), hash(r.address)}});
}

CborValue entry_value(const TrackEntry& e) {
  return CborValue::map(
      {{text("timeline"), hash(e.timeline)},
       {text("field"), text(e.field)},
       {text("modality"), text(e.modality)},
       {text("address"), hash(e.address)},
       {text("kind"), text(e.kind)},
       {text("coverage"), CborValue::array({CborValue::integer(e.coverage.first), CborValue::integer(e.coverage.second)})},
       {text("role"), text(e.role)}});
}

template <class T, class F>
CborValue array_of(const std::vector<T>& items, F&& one) {
  CborValue::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(one(item));
  return CborValue::array(std::move(out));
}

}  // namespace

CborValue LineageContainer::to_value(LineageForm form, const std::vector<TrackEntry>& active,
                                     const std::vector<TrackEntry>& lineage, const std::vector<LayerEdge>& edges,
                                     const std::vector<BackfillClaim>& backfill_claims,
                                     const std::vector<OriginClaim>& origins) {
  CborValue::Map map;
  // Four fixed keys plus at most one claim list, since no form satisfies both predicates below.
  map.reserve(5);
  map.emplace_back(text("form"), text(form_text(form)));
  map.emplace_back(text("active"), array_of(active, entry_value));
  map.emplace_back(text("lineage"), array_of(lineage, entry_value));
  map.emplace_back(text("edges"), array_of(edges, [](const LayerEdge& e) {
                     return CborValue::map({{text("child"), ref_value(e.child)},
                                            {text("exact_parent"), ref_value(e.exact_parent)}});
                   }));
  // Claims held in a list that the form does not carry are dropped without an error: a V1
  // container with origins encodes as if it had none.
  if (form_has_backfill_claims(form)) {
    map.emplace_back(text("backfill_claims"), array_of(backfill_claims, [](const BackfillClaim& c) {
                       return CborValue::map({{text("target"), ref_value(c.target)},
                                              {text("basis"), ref_value(c.basis)},
                                              {text("state"), text(backfill_state_text(c.state))},
                                              {text("decided_ref"), hash(c.decided_ref)}});
                     }));
  }
  if (form_has_origins(form)) {
    map.emplace_back(text("origins"), array_of(origins, [](const OriginClaim& c) {
                       return CborValue::map(
                           {{text("child"), ref_value(c.child)}, {text("ancestor"), ref_value(c.ancestor)}});
                     }));
  }
  return CborValue::map(std::move(map));
}

Result<uint64_t, CheckpointError> LineageContainer::encoded_len() const {
  // The direct writer's count equals the canonical encoding of to_value();
  // the container's typed records always encode.
  return lineage::container_len(*this);
}

Result<void, LineageError> LineageContainer::check_size(uint64_t encoded_bytes) {
  // The limit itself is allowed; only a count above it fails.
  if (encoded_bytes > lineage::kContainerLimitBytes) {
    return std::unexpected(LineageError::container_too_large(encoded_bytes, lineage::kContainerLimitBytes));
  }
  return {};
}

namespace {

// The canonical writer, written straight from the model. Its bytes are those
// of cbor::to_canonical_vec(to_value()): the keys of every record map are
// written in their canonical order, and only the open CBOR values (registry,
// space_config, extensions) go through the generic encoder.

using cbor::append_bytes;
using cbor::append_head;
using cbor::append_text;

// CBOR major types: unsigned integer, array and map.
constexpr uint8_t kUint = 0;
constexpr uint8_t kArray = 4;
constexpr uint8_t kMap = 5;

// Counts the bytes the writer below would append, for size checks that need
// no bytes.
struct LengthSink {
  uint64_t n = 0;
};
// These overloads mirror the cbor append functions, and the type of the first argument decides
// which set the templates below call. The major type is ignored because it shares the head's first
// byte and does not alter its length. A text costs its head plus its bytes: "form" adds 1 + 4 = 5.
void append_head(LengthSink& s, uint8_t, uint64_t arg) { s.n += cbor::head_len(arg); }
void append_text(LengthSink& s, std::string_view t) { s.n += cbor::head_len(t.size()) + t.size(); }
void append_bytes(LengthSink& s, const uint8_t*, size_t size) { s.n += cbor::head_len(size) + size; }

template <class Out>
void put_hash(Out& out, const Multihash& h) { append_bytes(out, h.raw().data(), h.raw().size()); }

template <class Out>
void put_ref(Out& out, const std::string& field, const Multihash& timeline,
             const std::string& modality, const Multihash& address) {
  // The count in a map head must equal the pairs that follow, since nothing closes the map.
  // Canonical order here puts shorter keys first and breaks ties bytewise: field (5), address (7),
  // then modality and timeline (8 each).
  append_head(out, kMap, 4);
  append_text(out, "field");
  append_text(out, field);
  append_text(out, "address");
  put_hash(out, address);
  append_text(out, "modality");
  append_text(out, modality);
  append_text(out, "timeline");
  put_hash(out, timeline);
}

template <class Out>
void put_ref(Out& out, const BindingRef& r) { put_ref(out, r.field, r.timeline, r.modality, r.address); }

template <class Out>
void put_entry(Out& out, const TrackEntry& e) {
  // Seven pairs, with ties at four letters (kind, role) and at eight (coverage, modality,
  // timeline) settled alphabetically. A new key must go in at its sorted place and raise the
  // count.
  append_head(out, kMap, 7);
  append_text(out, "kind");
  append_text(out, e.kind);
  append_text(out, "role");
  append_text(out, e.role);
  append_text(out, "field");
  append_text(out, e.field);
  append_text(out, "address");
  put_hash(out, e.address);
  append_text(out, "coverage");
  append_head(out, kArray, 2);
  // A CBOR unsigned integer is nothing but a head carrying the value, so no payload follows.
  append_head(out, kUint, e.coverage.first);
  append_head(out, kUint, e.coverage.second);
  append_text(out, "modality");
  append_text(out, e.modality);
  append_text(out, "timeline");
  put_hash(out, e.timeline);
}

// `key`, then the items as an array, each written by `put_one`.
template <class Out, class T, class Fn>
void put_list(Out& out, std::string_view key, const std::vector<T>& items, Fn&& put_one) {
  append_text(out, key);
  append_head(out, kArray, items.size());
  for (const T& item : items) put_one(item);
}

// A map of two bindings, keys in canonical order.
template <class Out>
void put_ref_pair(Out& out, std::string_view key_a, const BindingRef& a, std::string_view key_b, const BindingRef& b) {
  // The keys are written as given, so the caller must pass the one that sorts first as `key_a`.
  // Both callers pass "child", which is shorter than "exact_parent" and "ancestor".
  append_head(out, kMap, 2);
  append_text(out, key_a);
  put_ref(out, a);
  append_text(out, key_b);
  put_ref(out, b);
}

template <class Out>
void put_container(Out& out, const LineageContainer& c) {
  const bool claims = form_has_backfill_claims(c.form);
  const bool origins = form_has_origins(c.form);
  const auto entry = [&](const TrackEntry& e) { put_entry(out, e); };
  // The head precedes the contents, so the number of keys is settled first: 4 for V1, 5 for V2, V4
  // and V5.
  append_head(out, kMap, 4 + (claims || origins ? 1 : 0));
  append_text(out, "form");
  append_text(out, form_text(c.form));
  // Edges come ahead of active and lineage, unlike in to_value, because the keys run by length: 4,
  // 5, 6, 7.
  put_list(out, "edges", c.edges,
           [&](const LayerEdge& e) { put_ref_pair(out, "child", e.child, "exact_parent", e.exact_parent); });
  put_list(out, "active", c.active, entry);
  put_list(out, "lineage", c.lineage, entry);
  if (claims) {
    put_list(out, "backfill_claims", c.backfill_claims, [&](const BackfillClaim& b) {
      append_head(out, kMap, 4);
      append_text(out, "basis");
      put_ref(out, b.basis);
      append_text(out, "state");
      append_text(out, backfill_state_text(b.state));
      append_text(out, "target");
      put_ref(out, b.target);
      append_text(out, "decided_ref");
      put_hash(out, b.decided_ref);
    });
  }
  // "origins" ties with "lineage" at seven letters and sorts after it. A form carrying both claim
  // lists would need origins written before the longer "backfill_claims", and a map count of 6.
  if (origins) {
    put_list(out, "origins", c.origins,
             [&](const OriginClaim& o) { put_ref_pair(out, "child", o.child, "ancestor", o.ancestor); });
  }
}

}  // namespace

namespace lineage {

// Runs the same put_container as the byte writers, so the count follows any change to the layout.
uint64_t container_len(const LineageContainer& container) {
  LengthSink sink;
  put_container(sink, container);
  return sink.n;
}

void append_container(std::vector<uint8_t>& out, const LineageContainer& container) { put_container(out, container); }

std::vector<uint8_t> container_bytes(const LineageContainer& container) {
  std::vector<uint8_t> out;
  // Only a capacity guess: 2 active and 1 lineage entry reserve 64 + 224 * 3 = 736 bytes. Edges
  // and claims are not counted, and the vector grows if they need more.
  out.reserve(64 + 224 * (container.active.size() + container.lineage.size()));
  put_container(out, container);
  return out;
}

}  // namespace lineage

}  // namespace kelvora

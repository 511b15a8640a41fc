/*
 * Turns a window of a media field's Fragment Track into a list of anchors or a column of
 * references. Both readers stream the Track's entries and keep those whose start the window holds.
 * The column carries addresses and offsets, not payload bytes; fetch_media_payloads resolves them
 * later, and media_cell wraps the bytes in a cell of the column's kind.
 */
#include "dataset/kinds/media/reads.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/text_cat.h"

namespace kelvora::kinds {
namespace {

using column::ColumnSpec;
using column::FragmentRef;
using column::MediaFieldRefs;
using column::WindowColumn;

// The image, audio or video subtype a media field's payloads are encoded as.
std::string_view media_mime(const FieldKind& kind) {
  // Stays empty for a kind without a mime_subtype. The view points into `kind`, which must outlive
  // it.
  std::string_view mime;
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.mime_subtype; }) mime = k.mime_subtype;
      },
      kind.variant());
  return mime;
}

}  // namespace

Result<void, DatasetError> media_track_anchors(const Dataset& dataset, const SchemaField& field,
                                               const FieldTrack& binding, AnchorWindow window,
                                               std::vector<uint64_t>& out) {
  const std::string_view mime = media_mime(field.kind);
  const ModalityTag tag = KV_TRY(declared_tag(text::cat(field.kind.word(), ".", mime),
                                              [&] { return text::cat("parse modality for `", field.name, "`: "); }));
  const fetch::FragmentStream stream =
      KV_TRY(fetch::stream_fragment_track(dataset, window.start, window.end, binding.track, tag));
  for (const FragmentEntry& e : stream.entries) {
    // An entry can overlap the window yet start before it: for a window from 10 to 20, one
    // covering [8, 12) adds no anchor.
    if (window.holds(e.t_start)) out.push_back(e.t_start);
  }
  return {};
}

// Returns nothing for a kind other than these three. column_under may also return nothing, hence
// the test before each cell kind is set.
std::optional<ColumnSpec> media_column_spec(const SchemaField& field) {
  std::optional<ColumnSpec> spec;
  if (const auto* m = field.kind.get<FieldKind::Image>()) {
    spec = column_under(field, text::cat("image.", m->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Image;
  } else if (const auto* a = field.kind.get<FieldKind::Audio>()) {
    spec = column_under(field, text::cat("audio.", a->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Audio;
  } else if (const auto* v = field.kind.get<FieldKind::Video>()) {
    spec = column_under(field, text::cat("video.", v->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Video;
  }
  return spec;
}

Result<WindowColumn, DatasetError> read_media_column(const Dataset& dataset, const ColumnSpec& spec,
                                                     const FieldTrack& binding, AnchorWindow window) {
  MediaFieldRefs refs{spec.name, spec.modality, {}, false};
  // An empty or reversed window gives a column without references, and the Track is not read.
  if (window.start >= window.end) return WindowColumn(std::move(refs));
  const fetch::FragmentStream stream =
      KV_TRY(fetch::stream_fragment_track(dataset, window.start, window.end, binding.track, spec.modality));
  for (const FragmentEntry& e : stream.entries) {
    if (!window.holds(e.t_start)) continue;
    // References are keyed by start, so of two entries with the same start the one later in the
    // stream wins. The offset 0 used for an entry without a pack offset carries no meaning,
    // because the packed flag is then false.
    refs.refs.insert_or_assign(e.t_start, FragmentRef{e.pack_offset.has_value(), e.pack_offset.value_or(0), e.byte_size,
                                                      e.fragment_address, e.is_manifest});
  }
  // Tells time_bucket whether this Track's object keys carry a time component; without it the
  // fetch would use 0 for each anchor.
  refs.time_bucketed = stream.has_init_segment;
  return WindowColumn(std::move(refs));
}

CellValue media_cell(CellValue::Kind kind, Bytes bytes) {
  switch (kind) {
    case CellValue::Kind::Audio: return CellValue::Audio{std::move(bytes)};
    case CellValue::Kind::Video: return CellValue::Video{std::move(bytes)};
    default: return CellValue::Image{std::move(bytes)};
  }
}

}  // namespace kelvora::kinds

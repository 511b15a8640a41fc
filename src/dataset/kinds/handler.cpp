/*
 * Supplies the default answers of the kind handlers and the lookups that pick a handler by field
 * kind, Object kind or modality. A default accepts, declines with an empty answer, refuses with an
 * error, or panics where a kind opted into a verb without overriding its step, so a kind overrides
 * just what differs for it. The lookups by Object kind and modality walk handlers() in order and
 * take the first claim. A stored Track is decoded by decode_stored_track and then passed to
 * stored_track_children with the same entry, so that both steps reach the same handler.
 */
#include "dataset/kinds/handler.h"

#include <array>
#include <utility>

#include "core/panic.h"
#include "dataset/kinds/checkpoint_binding.h"
#include "dataset/staged.h"
#include "dataset/text_cat.h"
#include "dataset/track_merge/lists.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/track/verified_decode.h"

namespace kelvora::kinds {

// Replaces the field's binding in `working`, so a field grown later in the batch sees the new one,
// and appends the Track to `pending`. Staging one field twice keeps only the last binding but
// leaves two pending Tracks.
void AppendBatch::stage(const std::string& field, FieldTrack binding, const Multihash& track, std::string modality,
                        std::string_view track_kind, ResolvedTrackEntry::Coverage coverage) {
  working.insert_or_assign(field, std::move(binding));
  pending.push_back(StagedTrack{field, track, timeline, std::move(modality), std::string(track_kind), coverage});
}

Result<void, DatasetError> FieldKindHandler::check_declaration(const SchemaField&) const { return {}; }

// The answer here is true or an error: a key the parent already holds fails in ensure_key_absent.
// A kind whose fields may reuse an existing entry overrides this and answers false for it.
Result<bool, DatasetError> FieldKindHandler::reconcile_registry(RegistryView parent, const SchemaField&,
                                                                const RegistryItem& proposed) const {
  KV_TRY(registry::ensure_key_absent(parent, proposed.first, "add_field"));
  return true;
}

Result<void, DatasetError> FieldKindHandler::check_at_open(const OpenCheck&, const SchemaField&) const { return {}; }

Result<void, DatasetError> FieldKindHandler::check_value(const SchemaField&, const SampleValue&) const { return {}; }

std::optional<std::string> FieldKindHandler::constant_modality(const SchemaField&) const { return std::nullopt; }

Result<void, DatasetError> FieldKindHandler::check_checkpoint_binding(const ingest_checkpoint::BindingCheck&,
                                                                      const SchemaField& field) const {
  return std::unexpected(ingest_checkpoint::unsupported_field(field.name));
}

std::unique_ptr<KindAppend> FieldKindHandler::begin_append(AppendBatch&) const { return nullptr; }

// Leaves `out` untouched and succeeds even when the field was asked for by name. A kind that must
// refuse a named request has to override this.
Result<void, DatasetError> FieldKindHandler::list_track_anchors(const Dataset&, const SchemaField&, const FieldTrack&,
                                                                AnchorWindow, bool, std::vector<uint64_t>&) const {
  return {};
}

Result<void, DatasetError> FieldKindHandler::list_buffered_anchors(const Dataset&, const SchemaField&, AnchorWindow,
                                                                   std::vector<uint64_t>&) const {
  return {};
}

std::optional<column::ColumnSpec> FieldKindHandler::column_spec(const DatasetView&, const SchemaField&) const {
  return std::nullopt;
}

// Reaching this means a caller went on without a column_spec, or a kind overrode column_spec
// alone. A kind that serves columns must override this and read_column together with it.
column::WindowColumn FieldKindHandler::empty_column(const column::ColumnSpec& spec) const {
  panic("field `" + spec.name + "` of a kind that serves no column");
}

Result<column::WindowColumn, DatasetError> FieldKindHandler::read_column(const Dataset&, const DatasetView&,
                                                                         const column::ColumnSpec& spec,
                                                                         const FieldTrack&, AnchorWindow) const {
  panic("field `" + spec.name + "` of a kind that serves no column");
}

Result<bool, DatasetError> FieldKindHandler::has_typed_buffer(const Dataset&, const DatasetView&,
                                                              const SchemaField&) const {
  return false;
}

bool FieldKindHandler::maintains(ObjectKind) const { return false; }

bool FieldKindHandler::compacts(const ModalityTag&) const { return false; }

Result<MergedTrack, DatasetError> FieldKindHandler::merge_sides(track_merge::MergeSides& sides) const {
  return track_merge::merge_entry_lists(sides);
}

Result<void, DatasetError> FieldKindHandler::check_compact_threshold(uint32_t) const { return {}; }

// A kind whose compacts answers true must override this as well, since compacting_kind picks the
// handler by that answer alone.
Result<ModalityOutcome, DatasetError> FieldKindHandler::compact_modality(const compact::CompactRun&,
                                                                         const CompactTarget& target) const {
  panic("modality `" + target.modality + "` of a kind that compacts nothing");
}

Result<StoredTrack, TrackResolutionError> FieldKindHandler::decode_track(const ResolvedTrackEntry& entry,
                                                                         const VerifiedBytes& bytes) const {
  return track::decode(entry, bytes);
}

// std::get demands the Track form. A kind whose decode_track yields another form must therefore
// override this too.
object_graph::Edges FieldKindHandler::track_children(const StoredTrack& track) const {
  return object_graph::named(std::get<Track>(track));
}

bool FieldKindHandler::stored_at_anchor(const SchemaField&) const { return true; }

std::optional<HotForm> FieldKindHandler::hot_form(const Schema&, const SchemaField&) const { return std::nullopt; }

FieldKindHandler::IndexReader FieldKindHandler::index_reader(const SchemaField&) const { return nullptr; }

std::optional<std::string> FieldKindHandler::older_modality(const SchemaField&) const { return std::nullopt; }

// Several field kinds can share one handler, which then has to tell them apart by the field
// itself. The switch has no default, so a compiler that checks enum switches can point out a kind
// without a case; the panic takes values outside the enum.
const FieldKindHandler& handler_for(FieldKindId kind) {
  switch (kind) {
    case FieldKindId::Embedding: return embedding_handler();
    case FieldKindId::Image:
    case FieldKindId::Audio:
    case FieldKindId::Video: return media_handler();
    case FieldKindId::Array: return typed_array_handler();
    case FieldKindId::Scalar: return scalar_handler();
    case FieldKindId::Geometry:
    case FieldKindId::VideoItem: return item_handler();
    case FieldKindId::Text:
    case FieldKindId::Constant: return untracked_handler();
  }
  panic("unknown field kind " + std::to_string(static_cast<unsigned>(kind)));
}

std::span<const FieldKindHandler* const> handlers() {
  // The array is static because the returned span only points at it. Its size must match the
  // handlers listed: a larger size would leave null pointers at the end, which the lookups below
  // dereference.
  static const std::array<const FieldKindHandler*, 6> all{&embedding_handler(),   &media_handler(),
                                                           &typed_array_handler(), &scalar_handler(),
                                                           &item_handler(),        &untracked_handler()};
  return all;
}

const FieldKindHandler* maintainer_of(ObjectKind kind) {
  for (const FieldKindHandler* handler : handlers()) {
    if (handler->maintains(kind)) return handler;
  }
  return nullptr;
}

// The entry's Object kind picks the decoder, not a field's kind, so no Schema is needed here.
Result<StoredTrack, TrackResolutionError> decode_stored_track(const ResolvedTrackEntry& entry,
                                                              const VerifiedBytes& bytes) {
  if (const FieldKindHandler* kind = maintainer_of(entry.object_kind)) return kind->decode_track(entry, bytes);
  return track::decode(entry, bytes);
}

// The fallback must mirror the one in decode_stored_track: an Object kind without a maintainer was
// decoded by track::decode, and its result is read here as a Track.
object_graph::Edges stored_track_children(const ResolvedTrackEntry& entry, const StoredTrack& track) {
  if (const FieldKindHandler* kind = maintainer_of(entry.object_kind)) return kind->track_children(track);
  return object_graph::named(std::get<Track>(track));
}

const FieldKindHandler& compacting_kind(const ModalityTag& modality) {
  for (const FieldKindHandler* handler : handlers()) {
    if (handler->compacts(modality)) return *handler;
  }
  return embedding_handler();
}

}  // namespace kelvora::kinds

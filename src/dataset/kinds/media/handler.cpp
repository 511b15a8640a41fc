// Image, audio and video fields: an empty Fragment Track ("{class}.{mime}")
// when provisioned; in a cold append every carried field's payloads are
// stored and its Fragment index grown, the fields at once.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/media/append.h"
#include "dataset/kinds/media/maintenance.h"
#include "dataset/kinds/media/reads.h"
#include "dataset/kinds/track_forms.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/track/track.h"

namespace kelvora::kinds {
namespace {

// Upper bound on the fields whose payloads are stored at the same time within one append.
constexpr size_t kFieldsInFlight = 32;

// The parameters every media kind declares.
struct MediaParams {
  // A view of the kind's own mime_subtype, not a copy, so it must not be used after the FieldKind
  // passed to media_params is gone.
  std::string_view mime;
  std::optional<uint64_t> chunk_size;
  // At least 1.
  uint32_t pack_items = 1;
};

MediaParams media_params(const FieldKind& kind) {
  MediaParams params;
  std::visit(
      [&](const auto& k) {
        // The visitor is instantiated for every alternative of the kind. Those without a
        // pack_items member skip the body and leave the defaults: an empty mime, no chunk size and
        // packs of one.
        if constexpr (requires { k.pack_items; }) {
          params.mime = k.mime_subtype;
          params.chunk_size = k.chunk_size;
          // An absent value becomes 1 through value_or, and an explicit 0 is raised to 1 by max,
          // while 8 stays 8; the pack planner therefore never gets a run length of zero.
          params.pack_items = std::max<uint32_t>(k.pack_items.value_or(1), 1);
        }
      },
      kind.variant());
  return params;
}

// The payload a Sample's media value carries, if any.
std::vector<uint8_t>* payload_of(SampleValue& value) {
  if (auto* image = value.get_mut<SampleValue::Image>()) return &image->payload;
  if (auto* audio = value.get_mut<SampleValue::Audio>()) return &audio->payload;
  if (auto* video = value.get_mut<SampleValue::Video>()) return &video->payload;
  return nullptr;
}

// Builds the "{class}.{mime}" modality, queues an empty Fragment Track and returns the entry and
// binding that refer to it. The modality is parsed first, so a malformed one is refused before
// anything is queued.
Result<ProvisionedField, DatasetError> provision_media(const Multihash& timeline, std::string_view field,
                                                       std::string_view class_word, std::string_view mime,
                                                       WriteQueue& queue) {
  const std::string modality = text::cat(class_word, ".", mime);
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(
        DatasetError::protocol(text::cat("build modality tag ", echo_quoted(modality), ": "), tag.error()));
  }
  const Multihash address = KV_TRY(queue_empty_track(timeline, *tag, std::vector<FragmentEntry>{}, queue));
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field, modality, address, modality::default_track_kind(*tag)));
  // The tag is moved only here, after the Track and its default kind have been derived from it.
  return ProvisionedField{std::move(entry), std::nullopt,
                          FieldTrack{address, BindingModality(std::move(*tag)), FieldIndexEntry::None{}}};
}

// One field's payloads of the batch, in sample order, with their extents
// [anchor, anchor + 1); they move out of the Samples.
struct MediaField {
  // Borrowed from the caller of collect; it must stay valid until append has read the field's name
  // and kind.
  const SchemaField* field = nullptr;
  FieldTrack binding;
  std::vector<FragmentItem> payloads;
};

// Works in two phases over one batch: collect is called per field and moves payloads out of the
// Samples into fields_, then append turns each collected field into a job, runs the jobs
// concurrently and stages the grown Tracks. append moves the payloads on, so it is meant to run
// once, after the last collect.
class MediaAppend final : public KindAppend {
 public:
  explicit MediaAppend(AppendBatch& batch) : batch_(batch) {}

  Result<void, DatasetError> collect(const SchemaField& field) override {
    const FieldTrack* binding = KV_TRY(find_field_track(batch_.working, field.name, UnboundField::BlobOpened));
    // The binding is copied, so the collected field does not depend on the pointer into the
    // batch's working state.
    MediaField collected{&field, *binding, {}};
    for (size_t i = 0; i < batch_.samples.size(); ++i) {
      auto value = batch_.samples[i].fields.find(field.name);
      if (value == batch_.samples[i].fields.end()) {
        // A missing required field fails the append unless the batch is of flush origin; in the
        // other cases the sample just contributes nothing to this field.
        if (field.required && !batch_.flush_origin) return std::unexpected(DatasetError::missing_field(field.name));
        continue;
      }
      std::vector<uint8_t>* payload = payload_of(value->second);
      if (payload == nullptr) continue;
      const uint64_t anchor = batch_.anchors[i];
      // The vector is moved, not copied, which leaves the Sample without its payload. A sample
      // anchored at 5 gets the extent [5, 6).
      collected.payloads.push_back(FragmentItem{Bytes(std::move(*payload)), anchor, anchor + 1});
    }
    // A field that no sample carried is dropped here, so append neither resolves nor rewrites its
    // Track.
    if (!collected.payloads.empty()) fields_.push_back(std::move(collected));
    return {};
  }

  Result<void, DatasetError> append() override {
    if (fields_.empty()) return {};
    std::vector<FragmentFieldJob> jobs;
    // Each field's Track kind word, which its staged Track keeps.
    std::unordered_map<std::string, std::string> track_kinds;
    jobs.reserve(fields_.size());
    for (MediaField& f : fields_) {
      // Resolving, loading and checking happen one field at a time before a job starts, so an
      // error in any field returns while no payload of this call has been written.
      const ResolvedTrackEntry resolved = KV_TRY(batch_.dataset.resolved_track_entry(f.binding.track));
      const ModalityTag modality = KV_TRY(bound_modality(f.binding));
      const std::shared_ptr<const Track> track = KV_TRY(batch_.dataset.cached_track(f.binding.track, modality));
      // The index form is checked before the index is copied into the job.
      KV_TRY(append::check_fragment_track_form(track->object_index));
      const MediaParams params = media_params(f.field->kind);
      // Keyed by field name because results are matched to their fields by the name in the
      // outcome, not by position.
      track_kinds.emplace(f.field->name, resolved.track_kind.as_wire_str());
      jobs.push_back(FragmentFieldJob{.field = f.field->name,
                                      .modality = f.binding.modality,
                                      .chunk_size = params.chunk_size,
                                      .pack_items = params.pack_items,
                                      .timeline = batch_.timeline,
                                      .items = std::move(f.payloads),
                                      .resolved = resolved,
                                      .object_index = track->object_index,
                                      .coverage = {track->t_min, track->t_max},
                                      .connector = batch_.dataset.view()->connector});
    }
    // Every task is joined before this call returns: the guard outlives them,
    // and every task finishes before any result is looked at.
    DrainGuard& guard = batch_.guard;
    // Each job is moved into its task, so the elements of `jobs` must not be read afterwards.
    auto results = map_concurrent_unordered(jobs, kFieldsInFlight, [&guard](FragmentFieldJob& job) {
      return append::append_fragment_field(std::move(job), guard);
    });
    // All results are checked before the first one is staged. If one of three fields fails, the
    // other two are not staged either, and the batch is not left with part of the fields grown.
    for (auto& r : results) {
      if (!r) return std::unexpected(std::move(r.error()));
    }
    for (auto& r : results) {
      // A job without items succeeds with an empty optional; there is no new Track to stage for
      // it.
      if (!r->has_value()) continue;
      const FragmentFieldOutcome& grown = **r;
      // The kind word comes from the field's existing entry rather than from the outcome's own
      // `kind`, which is only the modality's default.
      batch_.stage(grown.field, grown.field_track(), grown.track, grown.modality, track_kinds.at(grown.field),
                   grown.coverage);
    }
    return {};
  }

 private:
  // Held by reference, so the batch must outlive this object.
  AppendBatch& batch_;
  std::vector<MediaField> fields_;
};

// Holds no state of its own; what belongs to a single append lives in the MediaAppend that
// begin_append creates, which lets one const instance serve all callers.
class MediaHandler final : public FieldKindHandler {
 public:
  // An empty optional is a success that plants no Track, distinct from an error.
  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    // add_field plants no audio Track yet.
    if (context.verb == ProvisionVerb::AddField && field.kind.id() == FieldKindId::Audio) {
      return std::optional<ProvisionedField>();
    }
    return std::optional(KV_TRY(provision_media(context.timeline, field.name, field.kind.word(),
                                                media_params(field.kind).mime, context.queue)));
  }

  std::unique_ptr<KindAppend> begin_append(AppendBatch& batch) const override {
    return std::make_unique<MediaAppend>(batch);
  }

  // The unnamed bool of the interface has no effect on media fields; only the window limits the
  // anchors listed.
  Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window, bool,
                                                std::vector<uint64_t>& out) const override {
    return media_track_anchors(dataset, field, binding, window, out);
  }

  ScanPass scan_pass() const override { return ScanPass::Serial; }

  std::optional<column::ColumnSpec> column_spec(const DatasetView&, const SchemaField& field) const override {
    return media_column_spec(field);
  }

  // Takes name and modality from the spec and holds no references, so a window without data still
  // has a column of the media type.
  column::WindowColumn empty_column(const column::ColumnSpec& spec) const override {
    return column::MediaFieldRefs{spec.name, spec.modality, {}, false};
  }

  Result<column::WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView&,
                                                         const column::ColumnSpec& spec, const FieldTrack& binding,
                                                         AnchorWindow window) const override {
    return read_media_column(dataset, spec, binding, window);
  }

  // Fragment is the one object kind accepted here, matching merge_sides, which merges Fragment
  // sides only.
  bool maintains(ObjectKind kind) const override { return kind == ObjectKind::Fragment; }
  Result<MergedTrack, DatasetError> merge_sides(track_merge::MergeSides& sides) const override {
    return merge_fragment_sides(sides);
  }

  // Must build the same string as provision_media, since that is the modality under which the
  // field's Track was stored. A class word "video" with mime "mp4" gives "video.mp4".
  std::string bound_modality(const SchemaField& field) const override {
    return text::cat(field.kind.word(), ".", media_params(field.kind).mime);
  }
};

}  // namespace

// The handler is built on the first call and lives until the program ends, so callers may keep the
// reference; initialization of a function-local static is thread-safe.
const FieldKindHandler& media_handler() {
  static const MediaHandler handler;
  return handler;
}

}  // namespace kelvora::kinds

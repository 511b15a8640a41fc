// Media-field fixtures: a memory store that can refuse chosen writes, a
// dataset with one image field, and the Fragment field job of that field
// built as the cold append builds it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/write_budget.h"
#include "core/object_key.h"
#include "dataset/kinds/media/append.h"
#include "dataset/dataset.h"
#include "dataset/publisher.h"
#include "dataset/schema.h"
#include "dataset/view.h"
#include "support/view_edits.h"

namespace kelvora::test {

// A memory store whose writes a test may answer itself, counting reads.
class FaultConnector final : public Connector {
 public:
  using PutHook = std::function<std::optional<Result<PutOutcome, ConnectorError>>(std::string_view path)>;
  // A write made while a lease of the budget was held: the bytes the live
  // leases declared then. A budget of one permit admits one lease at a time,
  // so these are the declared bytes of the lease that write's claim holds.
  struct LeasedPut {
    std::string path;
    uint64_t size = 0;
    uint64_t declared = 0;
  };

  std::shared_ptr<MemoryConnector> inner = MemoryConnector::create();
  std::shared_ptr<WriteBudget> budget;
  PutHook on_put;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    if (budget && budget->outstanding_bytes() > 0) {
      std::lock_guard lock(mutex_);
      leased_.push_back(LeasedPut{std::string(path), body.size(), budget->outstanding_bytes()});
    }
    if (on_put) {
      if (auto answer = on_put(path)) return *answer;
    }
    return inner->put(path, std::move(body), precondition);
  }
  std::shared_ptr<WriteBudget> write_budget() const override { return budget; }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    count_get(path);
    return inner->get(path, range);
  }
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override {
    count_get(path);
    return inner->get_stream(path);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner->delete_(path); }

  // Reads of paths containing `part` (every read for an empty one).
  size_t gets(std::string_view part = "") const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& p : gets_) n += p.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear_gets() {
    std::lock_guard lock(mutex_);
    gets_.clear();
  }
  std::vector<LeasedPut> leased() const {
    std::lock_guard lock(mutex_);
    return leased_;
  }

 private:
  void count_get(std::string_view path) {
    std::lock_guard lock(mutex_);
    gets_.emplace_back(path);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> gets_;
  std::vector<LeasedPut> leased_;
};

inline constexpr std::array<uint8_t, 16> kFragmentNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A dataset with the one image field "cam" of the given layout.
inline std::unique_ptr<Dataset> image_dataset(std::shared_ptr<Connector> store,
                                              std::optional<uint64_t> chunk_size = std::nullopt,
                                              std::optional<uint32_t> pack_items = std::nullopt) {
  Schema schema;
  EXPECT_TRUE(schema.add_field(SchemaField{"cam", true, FieldKind::Image{"jpeg", chunk_size, pack_items}}).has_value());
  auto ds = Dataset::create("main", std::move(schema), std::move(store), kFragmentNonce, Publisher::core_package());
  EXPECT_TRUE(ds.has_value()) << (ds ? "" : ds.error().display());
  return std::move(*ds);
}

// The field's current Track (the bound one, or a later one staged by
// stage_track).
inline Multihash current_track(const Dataset& ds) { return ds.view()->field_tracks.at("cam").track; }

// The job of field "cam" over `items`, against the field's current Track.
inline FragmentFieldJob fragment_job(const Dataset& ds, std::vector<FragmentItem> items,
                                     std::optional<uint64_t> chunk_size, uint32_t pack_items) {
  const std::shared_ptr<const DatasetView> view = ds.view();
  const FieldTrack& ft = view->field_tracks.at("cam");
  const ModalityTag tag = ModalityTag::parse(ft.modality).value();
  auto track = ds.cached_track(ft.track, tag);
  EXPECT_TRUE(track.has_value()) << (track ? "" : track.error().display());
  auto connector = view->connector;
  FragmentFieldJob job{.field = "cam",
                       .modality = ft.modality,
                       .chunk_size = chunk_size,
                       .pack_items = pack_items,
                       .timeline = ds.view()->timeline,
                       .items = std::move(items),
                       .resolved = ds.resolved_track_entry(ft.track).value(),
                       .object_index = (*track)->object_index,
                       .coverage = {(*track)->t_min, (*track)->t_max},
                       .connector = connector};
  return job;
}

// The guard an append through the handle's connector arms.
inline DrainGuard append_guard(const Dataset& ds) { return DrainGuard(ds.view()->connector, "append"); }

// Binds an appended Track in the handle as the cold append stages it, so
// that readers resolve it.
inline void stage_track(Dataset& ds, const FragmentFieldOutcome& outcome) {
  ds.staged().tracks.insert_or_assign(
      "cam", StagedTrack{"cam", outcome.track, outcome.timeline, outcome.modality, outcome.kind, outcome.coverage});
  test::bind_field(ds, "cam", outcome.field_track());
}

// Items with the payloads given and anchors base, base + step, ...
inline std::vector<FragmentItem> items_of(const std::vector<std::vector<uint8_t>>& payloads, uint64_t base,
                                          uint64_t step = 1000) {
  std::vector<FragmentItem> items;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const uint64_t anchor = base + step * i;
    items.push_back(FragmentItem{Bytes::copy_from(ByteView(payloads[i])), anchor, anchor + 1});
  }
  return items;
}

}  // namespace kelvora::test

// Hot appends: the streaming side of ingest. Embedding vectors and typed
// scalar values are buffered per modality in an immutable HotShard object
// that the next Manifest names; a buffer that is due (enough items, old
// enough, or an explicit flush) is folded into the cold Tracks through the
// ordinary cold append. Every call works on a private copy of the handle and
// installs it only after its one publication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/kinds/hot_form.h"
#include "dataset/scalar_value.h"
#include "protocol/track/hot_shard/typed.h"

namespace kelvora {

class Dataset;
struct LineageHead;
struct Sample;

namespace hot_shard {

// One Schema field that takes hot appends.
struct HotField {
  using Embedding = kinds::HotForm::Embedding;
  using Scalar = kinds::HotForm::Scalar;

  std::string name;
  // The modality of the field's Track binding.
  BindingModality modality;
  std::variant<Embedding, Scalar> kind;
  // The embedding identity the Schema binds the field to, if any.
  std::optional<Multihash> identity;

  const Embedding* embedding() const { return std::get_if<Embedding>(&kind); }
  const Scalar* scalar() const { return std::get_if<Scalar>(&kind); }
};

// One buffered value: an embedding as 4 x dim little-endian f32 bytes, a
// scalar as its typed payload.
using HotItem = HotShardItem;

// What one call does with one hot field that has a buffer or new items.
struct HotFieldPlan {
  HotField field;
  // The Track the buffer is written against: an embedding field's binding,
  // a scalar field's cold base.
  Multihash track;
  // The existing items, then the new ones (scalar: sorted, one per anchor).
  std::vector<HotItem> items;
  bool added = false;
  uint64_t published_at = 0;
  bool due = false;
};

// The payload of a typed scalar value: 8 bytes little-endian for int,
// timestamp and float, one byte for bool, the UTF-8 bytes of text kinds.
std::vector<uint8_t> scalar_payload(const ScalarValue& value);

// The hot fields of the copy's Schema in name order, checked: each bound,
// no two sharing a modality, at least one.
Result<std::vector<HotField>, DatasetError> hot_fields(const Dataset& copy);

// Validates the Samples, merges them with the existing buffers of the head
// Manifest, decides what is due and hands the plans to write_out. The count
// of Samples on success.
Result<uint64_t, DatasetError> append_or_flush(Dataset& copy, const IdentityMap* identities,
                                               std::vector<Sample> samples, bool flush);

// The v1 HotShard bytes of an embedding buffer: the six entries in their
// fixed order (not the canonical one), items stably sorted by anchor.
std::vector<uint8_t> encode_v1(const Multihash& parent_track, uint64_t published_at, uint32_t flush_threshold,
                               uint32_t ttl_seconds, std::vector<HotItem> items);

// Folds due buffers, writes the others that grew, and publishes one
// Manifest on `head` for the whole call. Returns `sample_count`.
Result<uint64_t, DatasetError> write_out(std::vector<HotFieldPlan> plans, Dataset& copy, const LineageHead& head,
                                         std::string_view operation, uint64_t sample_count);

}  // namespace hot_shard
}  // namespace kelvora

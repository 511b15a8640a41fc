#include "dataset/text/build.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/publisher.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

// The parent a build binds its index against: the head, the source field's
// active Track and the registry entries the new binding replaces.
struct BindingPlan {
  LineageHead head;
  std::string key;
  ModalityTag modality;
  Multihash source_track;
  std::vector<std::string> removals;
};

// The binding registered under `key` in `registry`, when the key is there:
// the binding, or the error that keeps it from being read.
std::optional<Result<IndexBinding, IndexBindingError>> binding_under(RegistryView registry, std::string_view key) {
  for (const auto& entry : registry) {
    if (entry.first != key) continue;
    auto read = index_binding::read_bindings(std::span(&entry, 1));
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->front());
  }
  return std::nullopt;
}

// Steps shared by both builds up to the encoding: the head, the source
// field's one active Track, the binding key and how the parent's bindings
// of the field are met. A binding of `algorithm` (or, for a lexical one, of
// the other lexical algorithm) built from the field's active Track is
// refused; one built from an older Track is replaced (same key) or removed.
Result<BindingPlan, DatasetError> plan_binding(Dataset& dataset, std::string_view field,
                                               IndexBindingAlgorithm algorithm, std::string_view operation) {
  LineageHead head = KV_TRY(dataset.lineage_head(operation));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const Multihash source_track = KV_TRY(schema::find_active_binding(active, field, operation))->address;

  auto key_of = [&](IndexBindingAlgorithm a) -> Result<std::string, DatasetError> {
    auto k = index_binding::binding_key(a, field);
    if (!k) return std::unexpected(DatasetError::index_binding(std::string(field), std::move(k.error())));
    return std::move(*k);
  };
  auto key = key_of(algorithm);
  if (!key) return std::unexpected(std::move(key.error()));
  const RegistryView registry = head.manifest->registry;

  if (auto own = binding_under(registry, *key)) {
    // A binding that cannot be read is kept, as the key guard always did.
    if (!*own || (*own)->source_track == source_track) {
      return std::unexpected(DatasetError::registry_key_already_present(std::string(operation), *key));
    }
  }
  std::vector<std::string> removals;
  if (algorithm.family() == TextIndexFamily::Lexical) {
    const IndexBindingAlgorithm other =
        algorithm == IndexBindingAlgorithm::Bm25 ? IndexBindingAlgorithm::Bm25Plus : IndexBindingAlgorithm::Bm25;
    const std::string other_key = KV_TRY(key_of(other));
    if (auto found = binding_under(registry, other_key)) {
      if (!*found) return std::unexpected(DatasetError::index_binding(std::string(field), std::move(found->error())));
      if ((*found)->source_track == source_track) {
        return std::unexpected(DatasetError::config(text::cat("field ", echo_quoted(field), " already has a current `", other_key,
                                                              "` index; a field takes one lexical algorithm")));
      }
      removals.push_back(other_key);
    }
  }

  auto modality = ModalityTag::parse(*key);
  if (!modality) {
    return std::unexpected(DatasetError::protocol(text::cat("index modality `", *key, "`: "), modality.error()));
  }
  return BindingPlan{std::move(head), std::move(*key), std::move(*modality), source_track, std::move(removals)};
}

// The last steps of both builds: the registry value, the child Manifest
// (one upsert, the plan's removals), the flush and the publish; the handle
// moves onto the published Manifest.
Result<void, DatasetError> publish_binding(Dataset& dataset, const BindingPlan& plan, IndexBindingAlgorithm algorithm,
                                           std::string_view field, const Multihash& index, WriteQueue& queue,
                                           std::string_view writer_operation, std::string_view publish_context) {
  auto value = IndexBinding::to_value(algorithm, field, index, plan.source_track);
  if (!value) return std::unexpected(DatasetError::index_binding(std::string(field), std::move(value.error())));

  auto build = [&]() -> Result<Manifest, LineageError> {
    VerifiedParent parent = KV_TRY(plan.head.parent());
    LineageBuilder builder = KV_TRY(LineageBuilder::from_parent(
        parent, dataset.publisher().writer_string(writer_operation), util::now_unix_nanos()));
    RegistryEntries upserts;
    upserts.push_back(std::move(*value));
    RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(upserts), plan.removals));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  };
  auto child = build();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  const Multihash published = KV_TRY(dataset.publish_manifest(*plan.head.session, publish_context, std::move(*child),
                                                              [&] { return queue.flush(*dataset.view()->connector); }));
  ViewInstaller::edit(dataset, [&](DatasetView& v) { v.current_manifest = published; });
  return {};
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Queues the index under the text-index key: inline up to kPostingPageTerms
// terms, else its pages in order and then the root listing them. The
// address of the inline or root object.
Result<Multihash, DatasetError> queue_text_index(const TextIndex& index, const QueuedKey& key, WriteQueue& queue) {
  if (index.terms.size() <= text::kPostingPageTerms) {
    auto bytes = index.to_canonical_cbor();
    if (!bytes) return std::unexpected(DatasetError::protocol("TextIndex encode: ", bytes.error()));
    return queue.queue_put(Bytes(std::move(*bytes)), key);
  }
  TextIndex::Paginated paged = index.paginate(text::kPostingPageTerms);
  for (const PostingPage& page : paged.pages) {
    auto bytes = page.to_canonical_cbor();
    if (!bytes) return std::unexpected(DatasetError::protocol("PostingPage encode: ", bytes.error()));
    paged.root.posting_pages.push_back(KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), key)));
  }
  auto root = paged.root.to_canonical_cbor();
  if (!root) return std::unexpected(DatasetError::protocol("TextIndex(root) encode: ", root.error()));
  return queue.queue_put(Bytes(std::move(*root)), key);
}

}  // namespace

namespace text {

Result<void, DatasetError> add_text_index(Dataset& dataset, std::string_view field,
                                          std::span<const TextDocument> docs, float k1, float b, float delta,
                                          IndexBindingAlgorithm algorithm, bool positions) {
  constexpr std::string_view kOperation = "add_text_index";
  if (algorithm == IndexBindingAlgorithm::Splade) {
    return std::unexpected(
        DatasetError::config("add_text_index builds a lexical index; use add_splade_index for SPLADE"));
  }
  if (docs.empty()) return std::unexpected(DatasetError::config("text index needs \u22651 document"));
  const std::array<std::pair<std::string_view, float>, 3> params = {{{"k1", k1}, {"b", b}, {"delta", delta}}};
  for (const auto& [name, v] : params) {
    if (!std::isfinite(v)) {
      return std::unexpected(
          DatasetError::config(cat("text index parameter ", echo_quoted(name), " must be finite, got ", float_text(v))));
    }
  }

  const BindingPlan plan = KV_TRY(plan_binding(dataset, field, algorithm, kOperation));
  const TextIndex index = TextIndex::build(docs, algorithm.tag(), positions, k1, b, delta);
  WriteQueue queue{std::string(kOperation)};
  const Multihash address =
      KV_TRY(queue_text_index(index, QueuedKey::text_index(dataset.view()->timeline, plan.modality), queue));
  return publish_binding(dataset, plan, algorithm, field, address, queue, "text-index", "publish text-index manifest");
}

}  // namespace text

namespace splade {

DatasetError index_encode_context(const SpladeIndexError& error) {
  return DatasetError::protocol("SpladeIndex encode: ", error);
}

DatasetError parse_modality_context(std::string_view modality, const ModalityTagError& error) {
  return DatasetError::protocol(text::cat("parse modality `", modality, "`: "), error);
}

Result<void, DatasetError> add_splade_index(Dataset& dataset, std::string_view field,
                                            std::span<const SpladeDocument> docs, uint32_t max_active_dims,
                                            std::optional<Multihash> encoder) {
  constexpr std::string_view kOperation = "add_splade_index";
  if (docs.empty()) return std::unexpected(DatasetError::config("splade index needs \u22651 document"));

  const BindingPlan plan = KV_TRY(plan_binding(dataset, field, IndexBindingAlgorithm::Splade, kOperation));
  const SpladeIndex index = SpladeIndex::build(docs, max_active_dims, std::move(encoder));
  auto bytes = index.to_canonical_cbor();
  if (!bytes) return std::unexpected(index_encode_context(bytes.error()));
  WriteQueue queue{std::string(kOperation)};
  const Multihash address = KV_TRY(queue.queue_put(
      Bytes(std::move(*bytes)), QueuedKey::text_index(dataset.view()->timeline, plan.modality)));
  return publish_binding(dataset, plan, IndexBindingAlgorithm::Splade, field, address, queue, "splade-index",
                         "publish splade-index manifest");
}

}  // namespace splade
}  // namespace kelvora

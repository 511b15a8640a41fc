#include "dataset/create.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "core/address.h"
#include "core/cbor.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/evolve.h"
#include "dataset/text.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/genesis.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/publish.h"
#include "protocol/session/snapshot_tag.h"
#include "protocol/track/track.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

namespace create {

Result<std::optional<uint32_t>, DatasetError> version_param(std::string_view modality) {
  // The first "version=" segment of the dot-separated text.
  std::optional<std::string_view> value;
  for (size_t start = 0; start <= modality.size();) {
    const size_t dot = std::min(modality.find('.', start), modality.size());
    const std::string_view segment = modality.substr(start, dot - start);
    if (segment.starts_with("version=")) {
      value = segment.substr(8);
      break;
    }
    start = dot + 1;
  }
  if (!value) return std::optional<uint32_t>();
  auto refuse = [&] {
    return std::unexpected(DatasetError::schema(text::cat("modality `", modality, "`: `version=", *value,
                                                          "` is not an unsigned integer (spec/0017 \u00a72.1)")));
  };
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return refuse();
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

Result<std::string, DatasetError> EmbeddingClaims::claim(const std::string& modality, std::string_view field) {
  const std::optional<uint32_t> explicit_version = KV_TRY(version_param(modality));
  std::string final_tag = modality;
  const auto same = std::find_if(claims_.begin(), claims_.end(), [&](const auto& c) { return c.first == modality; });
  if (same != claims_.end()) {
    if (explicit_version) {
      return std::unexpected(DatasetError::schema(text::cat(
          "modality `", modality, "` (explicitly versioned) is already claimed by field `", same->second,
          "`; layer objects are addressed by modality alone (issue #9), so the two fields would silently share "
          "storage. Pass a different `version=N`, or omit the version to auto-assign the next free one (spec/0017 "
          "\u00a72.1).")));
    }
    const std::string stripped = index_binding::strip_version_segment(modality);
    uint32_t highest = 0;
    for (const auto& [tag, owner] : claims_) {
      if (index_binding::strip_version_segment(tag) == stripped)
        highest = std::max(highest, modality::version_param(tag));
    }
    if (highest == UINT32_MAX) {
      return std::unexpected(DatasetError::schema(text::cat("modality `", modality, "`: version ", highest,
                                                            " is the maximum, so no free version remains for a new "
                                                            "field of this shape")));
    }
    final_tag = text::cat(stripped, ".version=", highest + 1);
  }
  claims_.emplace_back(final_tag, std::string(field));
  return final_tag;
}

}  // namespace create

namespace {

constexpr std::string_view kPhase = "create";
constexpr uint32_t kDefaultLshBits = 20;

std::string item_internal_text(std::string_view field) {
  return text::cat("Item-internal field `", field, "` must be optional: publish through its dedicated Item API");
}

// What create collects while it provisions fields.
struct Provisioning {
  std::vector<TrackEntry> entries;
  RegistryEntries registry;
  // Geometry and VideoItem declarations by key, to hold later fields to
  // the first one's bytes.
  std::map<std::string, std::vector<uint8_t>, std::less<>> declarations;
  FieldTrackMap field_tracks;
  create::EmbeddingClaims claims;
};

void record(Provisioning& p, const std::string& field, ProvisionedField provisioned) {
  p.entries.push_back(std::move(provisioned.entry));
  if (provisioned.registry_entry) p.registry.push_back(std::move(*provisioned.registry_entry));
  p.field_tracks.insert_or_assign(field, std::move(provisioned.field_track));
}

// A geometry or VideoItem declaration joins the registry once; later fields
// under the same key must propose the same bytes.
Result<void, DatasetError> record_item(Provisioning& p, const std::string& field, ProvisionedField provisioned) {
  if (provisioned.registry_entry) {
    const RegistryItem& item = *provisioned.registry_entry;
    auto offered = cbor::to_canonical_vec(item.second);
    if (!offered) {
      return std::unexpected(
          DatasetError::protocol(text::cat("encode proposed VideoItem declaration: ", offered.error().display())));
    }
    const auto existing = p.declarations.find(item.first);
    if (existing != p.declarations.end()) {
      if (existing->second != *offered) {
        return std::unexpected(DatasetError::protocol(
            text::cat("VideoItem modality `", item.first, "` has conflicting type declarations")));
      }
      provisioned.registry_entry.reset();
    } else {
      p.declarations.emplace(item.first, std::move(*offered));
    }
  }
  record(p, field, std::move(provisioned));
  return {};
}

// Binds a fresh index to an embedding identity: params version 2 carries it.
void attach_identity(SpatialIndex& index, const Multihash& spec_id) {
  if (const LshCosineParams* lsh = index.params.lsh_cosine()) {
    LshCosineParams bound = *lsh;
    bound.version = 2;
    index.params = std::move(bound);
  } else if (const LshL2Params* l2 = index.params.lsh_l2()) {
    LshL2Params bound = *l2;
    bound.version = 2;
    index.params = std::move(bound);
  }
  index.embedding_spec_id = spec_id;
}

// The pre-trained SpatialIndex of an embedding field: read, decoded, and
// held against the field.
Result<void, DatasetError> check_pretrained(Connector& connector, const SchemaField& field,
                                            const FieldKind::Embedding& kind, const EmbeddingSpec* spec,
                                            const Multihash& address) {
  auto got = connector.get(ObjectKey::spatial_index(address).to_path(), std::nullopt);
  if (!got) {
    return std::unexpected(DatasetError::connector(
        text::cat("GET pre-trained SpatialIndex `", address.to_base32(), "`: ", got.error().display())));
  }
  auto index = SpatialIndex::decode(got->bytes);
  if (!index) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode pre-trained SpatialIndex: ", index.error().display())));
  }
  const bool l2 = kind.algorithm == kLshL2Algorithm;
  const std::optional<std::string> other = registry::other_spelling(index->algorithm);
  const bool algorithm_ok = index->algorithm == kind.algorithm || (other && *other == kind.algorithm);
  if (!check_address(*got, address) || !algorithm_ok || index->metric != (l2 ? "l2" : "cosine")) {
    return std::unexpected(DatasetError::schema("pre-trained SpatialIndex address/algorithm/metric mismatch"));
  }
  if (index->dim != kind.dim) {
    return std::unexpected(DatasetError::schema(
        text::cat("field `", field.name, "`: pre-trained SpatialIndex dim ", index->dim, " != schema dim ", kind.dim)));
  }
  if (spec != nullptr && !index->embedding_spec_id) {
    return std::unexpected(
        DatasetError::embedding_identity_required("create pre-trained index", field.name, spec->spec_id()));
  }
  if (spec == nullptr && index->embedding_spec_id) {
    return std::unexpected(
        DatasetError::unexpected_embedding_identity("create pre-trained index", field.name, *index->embedding_spec_id));
  }
  if (spec != nullptr && *index->embedding_spec_id != spec->spec_id()) {
    return std::unexpected(
        DatasetError::embedding_identity_mismatch("create", field.name, spec->spec_id(), *index->embedding_spec_id));
  }
  return {};
}

Result<void, DatasetError> provision_embedding(Provisioning& p, const std::string& name, const Schema& schema,
                                               const SchemaField& field, const FieldKind::Embedding& kind,
                                               const Multihash& timeline, Connector& connector, WriteQueue& queue) {
  if (kind.bucket_max_bytes) {
    if (auto ok = schema::check_bucket_max_bytes(*kind.bucket_max_bytes); !ok) {
      return std::unexpected(DatasetError::schema(text::cat("field `", field.name, "`: ", ok.error())));
    }
  }
  const bool l2 = kind.algorithm == kLshL2Algorithm;
  if (l2 && (kind.compressor || kind.rerank || (kind.lsh_bits && *kind.lsh_bits != 64))) {
    return std::unexpected(DatasetError::schema("L2 requires raw vectors, rerank=false and 64-bit bins"));
  }
  const EmbeddingSpec* spec = schema.embed_spec(field.name);
  const std::optional<Multihash> spec_id = spec != nullptr ? std::optional(spec->spec_id()) : std::nullopt;
  const std::string built =
      modality::embedding_tag(kind.dim, std::nullopt, kind.bucket_max_bytes, kind.algorithm, spec_id);
  KV_TRY(dataset::modality_context(ModalityTag::parse(built), built));
  KV_TRY(create::version_param(built));
  const std::string modality = KV_TRY(p.claims.claim(built, field.name));
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(dataset::modality_error(modality, tag.error()));

  std::optional<Multihash> index_address;
  if (!kind.spatial_index) {
    if (!l2 && !algorithm_name_eq(kind.algorithm, kLshCosineAlgorithm)) {
      return std::unexpected(DatasetError::config(
          text::cat("field `", field.name, "`: algorithm `", kind.algorithm,
                    "` requires a pre-trained `spatial_index` hash; use kl.train_and_publish_ivf_centroids (or "
                    "imi_centroids) and reference its hash in add_embedding")));
    }
    const std::array<uint8_t, 32> seed = util::hash_concatenation(as_bytes(name), as_bytes(field.name));
    SpatialIndex index = l2 ? lsh_l2::default_index(kind.dim, seed)
                            : lsh_cosine::default_index(kind.dim, kind.lsh_bits.value_or(kDefaultLshBits), seed);
    if (spec_id) attach_identity(index, *spec_id);
    auto encoded = index.to_canonical_cbor();
    if (!encoded) return std::unexpected(DatasetError::protocol(text::cat("SI encode: ", encoded.error().display())));
    index_address = KV_TRY(queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::spatial_index()));
  } else {
    KV_TRY(check_pretrained(connector, field, kind, spec, *kind.spatial_index));
    index_address = *kind.spatial_index;
  }

  const Track track{modality,    timeline, 0, 1, ObjectIndex(TrackEntries(std::vector<SpatialBucketEntry>{})),
                    std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(timeline, *tag)));
  TrackEntry entry = KV_TRY(lineage::new_track_entry(TrackBindingRecord{timeline, field.name, modality, address}));
  auto kinded = std::move(entry).with_kind(modality::default_track_kind(modality), 0, 1);
  if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));

  const Multihash indexes[] = {*index_address};
  CborValue value = RegistryEntry::embedding_value(kind.algorithm, indexes, kind.compressor, {});
  if (spec != nullptr) value = RegistryEntry::insert_embed_spec(std::move(value), spec->value());
  record(p, field.name,
         ProvisionedField{std::move(*kinded), RegistryItem{modality, std::move(value)},
                          FieldTrack{address, modality, FieldIndexEntry::One{*index_address}}});
  return {};
}

}  // namespace

Result<std::unique_ptr<Dataset>, DatasetError> Dataset::create(std::string name, Schema schema,
                                                               ConnectorHandle connector,
                                                               const std::array<uint8_t, 16>& nonce,
                                                               Publisher publisher) {
  if (name.empty()) return std::unexpected(DatasetError::config("dataset name must not be empty"));
  for (const SchemaField& field : schema.fields()) {
    const FieldKindId kind = field.kind.id();
    if (field.required && (kind == FieldKindId::Geometry || kind == FieldKindId::VideoItem)) {
      return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
    }
    if (const auto* scalar = field.kind.get<FieldKind::Scalar>()) {
      KV_TRY(scalar::check_field_modality(scalar->value_type, field.name));
    }
  }
  if (auto ok = snapshot_tag::check_not_reserved(name); !ok) {
    return std::unexpected(DatasetError::config(ok.error().display()));
  }
  auto parsed = RefName::parse(name);
  if (!parsed) {
    return std::unexpected(DatasetError::config(
        text::cat("dataset name `", name,
                  "` is not a valid ref name: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 "
                  "chars (spec/0002 \u00a710)")));
  }
  const RefName ref = std::move(*parsed);

  WriteQueue queue{std::string(kPhase)};
  Genesis genesis;
  genesis.nonce = nonce;
  auto genesis_bytes = genesis.encode();
  if (!genesis_bytes) {
    return std::unexpected(DatasetError::protocol(text::cat("genesis encode: ", genesis_bytes.error().display())));
  }
  auto timeline_id = genesis.address();
  if (!timeline_id) {
    return std::unexpected(DatasetError::protocol(text::cat("timeline_id: ", timeline_id.error().display())));
  }
  const Multihash timeline = *timeline_id;
  KV_TRY(queue.queue_put(Bytes(std::move(*genesis_bytes)), QueuedKey::genesis()));

  Provisioning p;
  for (const SchemaField& field : schema.fields()) {
    Result<void, DatasetError> done = std::visit(
        [&](const auto& kind) -> Result<void, DatasetError> {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, FieldKind::Text>) {
            return {};
          } else if constexpr (std::is_same_v<K, FieldKind::Constant>) {
            return std::unexpected(DatasetError::schema(text::cat(
                "field `", field.name, "` is a Global Constant (`", kind.modality,
                "`) and cannot be declared at create time: its single value must be written with the Track. Create "
                "the dataset first, then call `add_constant`.")));
          } else if constexpr (std::is_same_v<K, FieldKind::Image> || std::is_same_v<K, FieldKind::Audio> ||
                               std::is_same_v<K, FieldKind::Video>) {
            const std::string_view word = field.kind.word();
            record(p, field.name,
                   KV_TRY(evolve::provision_media(timeline, field.name, word, kind.mime_subtype, queue)));
            return {};
          } else if constexpr (std::is_same_v<K, FieldKind::Scalar>) {
            record(p, field.name, KV_TRY(evolve::provision_scalar(timeline, field.name, kind.value_type, queue)));
            return {};
          } else if constexpr (std::is_same_v<K, FieldKind::Embedding>) {
            return provision_embedding(p, name, schema, field, kind, timeline, *connector, queue);
          } else {
            std::optional<ProvisionedField> provisioned = KV_TRY(evolve::add_field(timeline, field, queue));
            if (!provisioned) panic("add_field provisioned nothing for a " + std::string(field.kind.word()) + " field");
            if constexpr (std::is_same_v<K, FieldKind::Array>) {
              record(p, field.name, std::move(*provisioned));
              return {};
            } else {
              return record_item(p, field.name, std::move(*provisioned));
            }
          }
        },
        field.kind.variant());
    if (!done) return std::unexpected(std::move(done.error()));
  }

  p.registry.emplace_back(std::string(registry::kSchemaKey), schema.to_cbor());
  auto build = [&]() -> Result<Manifest, LineageError> {
    RegistryEntries registry = KV_TRY(Registry::validate(std::move(p.registry)));
    ManifestFields extensions = KV_TRY(Manifest::open_fields({}));
    std::vector<size_t> active(p.entries.size());
    for (size_t i = 0; i < active.size(); ++i) active[i] = i;
    LineageSeed seed = KV_TRY(LineageSeed::create({timeline}, std::move(registry), std::move(extensions), std::nullopt,
                                                  std::move(p.entries), std::move(active), {}));
    LineageBuilder builder =
        KV_TRY(LineageBuilder::from_seed(std::move(seed), publisher.writer_string(kPhase), util::now_unix_nanos()));
    return std::move(builder).finish();
  };
  auto manifest = build();
  if (!manifest) return std::unexpected(DatasetError::build(std::move(manifest.error())));

  const std::string ref_path = ObjectKey::ref(ref).to_path();
  auto head = connector->head(ref_path);
  if (head) {
    return std::unexpected(DatasetError::config(
        text::cat("create: ref `", name,
                  "` already exists. Use `Dataset::open` to re-anchor an existing Space; creating over it would "
                  "discard its history")));
  }
  if (head.error().kind() != ConnectorError::Kind::NotFound) {
    return std::unexpected(DatasetError::connector(
        text::cat("create: cannot determine whether ref `", name, "` already exists: ", head.error().display())));
  }

  // Fields of one kind and parameters share one empty Track object: write
  // each path once.
  std::vector<PendingPut> pending = queue.take_pending();
  std::set<std::string, std::less<>> seen;
  std::erase_if(pending, [&](const PendingPut& put) { return !seen.insert(put.path).second; });
  KV_TRY(WriteQueue::flush(std::move(pending), queue.label(), *connector));
  Session session(connector, std::make_shared<ObjectCache>(kDefaultCacheCapacity));
  auto published = verbs::publish(session, ref, std::move(*manifest));
  if (!published) {
    return std::unexpected(DatasetError::connector(text::cat("publish manifest: ", published.error().display())));
  }

  auto ds = std::make_unique<Dataset>(std::move(connector), ref, std::move(schema), timeline, *published);
  ds->set_publisher(std::move(publisher));
  ds->update_view([&](DatasetView& v) { v.field_tracks = std::move(p.field_tracks); });
  return ds;
}

Result<std::unique_ptr<Dataset>, DatasetError> Dataset::create(std::string name, Schema schema,
                                                               ConnectorHandle connector, Publisher publisher) {
  auto nonce = entropy::random_16();
  if (!nonce) {
    const auto* cause = nonce.error().get<DatasetError::Protocol>();
    return std::unexpected(
        DatasetError::config(text::cat("secure randomness unavailable while creating Timeline Genesis: ",
                                       cause != nullptr ? cause->text : nonce.error().display())));
  }
  return create(std::move(name), std::move(schema), std::move(connector), *nonce, std::move(publisher));
}

}  // namespace kelvora

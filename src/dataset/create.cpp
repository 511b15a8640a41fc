// Creating a dataset (Dataset::create, declared with the handle).
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/kinds/embedding/claims.h"
#include "dataset/kinds/handler.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/genesis.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/publish.h"
#include "protocol/session/snapshot_tag.h"
#include "protocol/track/track.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

// Names this operation in three places: the write queue's label, the writer text put into the
// Manifest, and, through the queue, the label handed to flush.
constexpr std::string_view kPhase = "create";
// What create collects while it provisions fields.
struct Provisioning {
  // One TrackEntry for each field whose handler returned one, in schema order. Their positions
  // become the active list of the seed.
  std::vector<TrackEntry> entries;
  // Unvalidated until build() runs. The schema itself is appended after the last field.
  RegistryEntries registry;
  // Geometry and VideoItem declarations by key, to hold later fields to
  // the first one's bytes.
  std::map<std::string, std::vector<uint8_t>, std::less<>> declarations;
  // Becomes the field_tracks of the new handle's view, and is used only once the publish has
  // succeeded.
  FieldTrackMap field_tracks;
  // One object for the whole loop, lent to each handler by pointer, so what one embedding field
  // records is there when a later field is provisioned.
  create::EmbeddingClaims claims;
};

// Splits one provisioned field over the three collections. A repeated field name would add a
// second entry but replace the earlier field track.
void record(Provisioning& p, const std::string& field, ProvisionedField provisioned) {
  p.entries.push_back(std::move(provisioned.entry));
  if (provisioned.registry_entry) p.registry.push_back(std::move(*provisioned.registry_entry));
  p.field_tracks.insert_or_assign(field, std::move(provisioned.field_track));
}

// A geometry or VideoItem declaration joins the registry once; later fields
// under the same key must propose the same bytes.
Result<void, DatasetError> record_item(Provisioning& p, const std::string& field, ProvisionedField provisioned) {
  // A field that proposes no registry entry has nothing to compare and goes straight to record.
  if (provisioned.registry_entry) {
    const RegistryItem& item = *provisioned.registry_entry;
    // The comparison is made on canonical CBOR, so two declarations count as equal when their
    // encoded bytes are equal, however they were built.
    auto offered = cbor::to_canonical_vec(item.second);
    if (!offered) {
      return std::unexpected(DatasetError::protocol("encode proposed VideoItem declaration: ", offered.error()));
    }
    const auto existing = p.declarations.find(item.first);
    if (existing != p.declarations.end()) {
      if (existing->second != *offered) {
        return std::unexpected(DatasetError::protocol(
            text::cat("VideoItem modality `", item.first, "` has conflicting type declarations")));
      }
      // The key is already in the registry, so the repeat is dropped and only the Track entry goes
      // on. Two fields proposing the same bytes under one key leave one registry item and two
      // entries. The reset also ends the life of `item`, which refers into this optional.
      provisioned.registry_entry.reset();
    } else {
      // The key is copied, not moved, because record still has to move the item itself into the
      // registry.
      p.declarations.emplace(item.first, std::move(*offered));
    }
  }
  record(p, field, std::move(provisioned));
  return {};
}

}  // namespace

// Runs in three stages: validate the name and declarations, build every object in memory, then
// write. The queue holds the objects back until the Ref has been found absent, so a refusal before
// that point leaves no queued object written.
Result<std::unique_ptr<Dataset>, DatasetError> Dataset::create(std::string name, Schema schema,
                                                               ConnectorHandle connector,
                                                               const std::array<uint8_t, 16>& nonce,
                                                               Publisher publisher) {
  if (name.empty()) return std::unexpected(DatasetError::config("dataset name must not be empty"));
  // Each declaration is checked before any is provisioned, so a bad last field fails before the
  // earlier ones do work. The first failure is returned.
  for (const SchemaField& field : schema.fields()) KV_TRY(kinds::handler_for(field.kind).check_declaration(field));
  if (auto ok = snapshot_tag::check_not_reserved(name); !ok) {
    return std::unexpected(DatasetError::config(ok.error()));
  }
  auto parsed = RefName::parse(name);
  if (!parsed) {
    return std::unexpected(DatasetError::config(
        text::cat("dataset name ", echo_quoted(name),
                  " is not a valid ref name: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 "
                  "chars (spec/0002 \u00a710)")));
  }
  const RefName ref = std::move(*parsed);

  // Collects the Genesis and whatever the handlers queue through the context. The list is taken
  // out and flushed only near the end.
  WriteQueue queue{std::string(kPhase)};
  Genesis genesis;
  // The one Genesis member set here. The timeline id is the address of this Genesis, so the nonce
  // is what sets one new dataset's timeline apart from another's.
  genesis.nonce = nonce;
  auto genesis_bytes = genesis.encode();
  if (!genesis_bytes) {
    return std::unexpected(DatasetError::protocol("genesis encode: ", genesis_bytes.error()));
  }
  auto timeline_id = genesis.address();
  if (!timeline_id) {
    return std::unexpected(DatasetError::protocol("timeline_id: ", timeline_id.error()));
  }
  const Multihash timeline = *timeline_id;
  KV_TRY(queue.queue_put(Bytes(std::move(*genesis_bytes)), QueuedKey::genesis()));

  Provisioning p;
  // The context borrows the queue, schema, connector and claims, so all of them must stay in place
  // until the loop is done. That is why schema and connector are moved into the handle only at the
  // end.
  const kinds::ProvisionContext context{kinds::ProvisionVerb::Create, timeline, queue, name, &schema, connector.get(),
                                        &p.claims};
  for (const SchemaField& field : schema.fields()) {
    const kinds::FieldKindHandler& handler = kinds::handler_for(field.kind);
    std::optional<ProvisionedField> provisioned = KV_TRY(handler.provision(context, field));
    // An empty result is not an error: the field stays in the schema but gets no Track entry and
    // no field track.
    if (!provisioned) continue;
    if (handler.shares_registry_entries()) {
      KV_TRY(record_item(p, field.name, std::move(*provisioned)));
    } else {
      record(p, field.name, std::move(*provisioned));
    }
  }

  p.registry.emplace_back(std::string(registry::kSchemaKey), schema.to_cbor());
  // Must run only once, since it moves the registry and the entries out of `p`. It is a lambda so
  // that its LineageError results can be turned into one DatasetError below.
  auto build = [&]() -> Result<Manifest, LineageError> {
    RegistryEntries registry = KV_TRY(Registry::validate(std::move(p.registry)));
    ManifestFields extensions = KV_TRY(Manifest::open_fields({}));
    // Every entry starts out active: three entries give the indices 0, 1, 2. The size has to be
    // read before p.entries is moved into the seed.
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
  // Success here means the name is taken. Only NotFound lets create go on; any other error leaves
  // the question open, and is returned rather than read as absence.
  auto head = connector->head(ref_path);
  if (head) {
    return std::unexpected(DatasetError::config(
        text::cat("create: ref ", echo_quoted(name),
                  " already exists. Use `Dataset::open` to re-anchor an existing Space; creating over it would "
                  "discard its history")));
  }
  if (head.error().kind() != ConnectorError::Kind::NotFound) {
    return std::unexpected(DatasetError::connector(
        text::cat("create: cannot determine whether ref ", echo_quoted(name), " already exists: "), head.error()));
  }

  // Fields of one kind and parameters share one empty Track object: write
  // each path once.
  std::vector<PendingPut> pending = queue.take_pending();
  // Keeps the first put of each path and drops the later ones: paths a, b, a become a, b.
  std::set<std::string, std::less<>> seen;
  std::erase_if(pending, [&](const PendingPut& put) { return !seen.insert(put.path).second; });
  // The Manifest is staged first, so that one flush makes it and the objects
  // durable.
  Session session(connector, std::make_shared<ObjectCache>(kDefaultCacheCapacity));
  auto staged = verbs::stage(session, ref, std::move(*manifest));
  if (!staged) return std::unexpected(DatasetError::connector("publish manifest: ", staged.error()));
  KV_TRY(WriteQueue::flush(std::move(pending), queue.label(), *connector));
  // The Ref is published last, after the flush has returned without error, so that it does not
  // come to name a Manifest whose objects failed to be written.
  auto published = verbs::publish_staged(session, ref, std::move(*staged));
  if (!published) {
    return std::unexpected(DatasetError::connector("publish manifest: ", published.error()));
  }

  // The connector can be given away only now: the flush above still used it, while the session
  // holds its own copy of the handle.
  auto ds = std::make_unique<Dataset>(std::move(connector), ref, std::move(schema), timeline, published->address);
  ds->set_publisher(std::move(publisher));
  // The constructor takes no field tracks, so they are put in through a view edit before the
  // handle is returned.
  ViewInstaller::edit(*ds, [&](DatasetView& v) { v.field_tracks = std::move(p.field_tracks); });
  return ds;
}

// Draws a random nonce and leaves the rest to the overload above. Without randomness it fails
// before the connector is touched.
Result<std::unique_ptr<Dataset>, DatasetError> Dataset::create(std::string name, Schema schema,
                                                               ConnectorHandle connector, Publisher publisher) {
  auto nonce = entropy::random_16();
  if (!nonce) {
    constexpr std::string_view kContext = "secure randomness unavailable while creating Timeline Genesis: ";
    // A Protocol cause is unpacked so that its text follows the prefix in one message and its
    // source is kept. Any other error is attached whole.
    if (const auto* cause = nonce.error().get<DatasetError::Protocol>()) {
      return std::unexpected(DatasetError::config(text::cat(kContext, cause->context), cause->source));
    }
    return std::unexpected(DatasetError::config(std::string(kContext), std::move(nonce.error())));
  }
  return create(std::move(name), std::move(schema), std::move(connector), *nonce, std::move(publisher));
}

}  // namespace kelvora

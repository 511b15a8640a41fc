// Manifests: the full decoder and the wire decoder under it, each against
// the value-tree read: the one-pass read gives the same Manifest or the same
// refusal.
#include "core/cbor.h"
#include "fuzz_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/decode.h"
#include "protocol/lineage/manifest.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Decodes each input straight from its bytes and again through a CborValue tree, and requires
// equal values or equal errors from both routes. When the tree itself cannot be parsed,
// cbor_refusal wraps the CBOR error as the WireOrType error expected of the direct decoders, so
// that same() can compare the two. A Manifest that is accepted and can be encoded must also
// survive being encoded and decoded again.
lineage::DecodeError cbor_refusal(const CanonicalCborError& e) {
  return lineage::DecodeError::at_stage(lineage::ValidationStage::WireOrType, "manifest CBOR: " + e.display());
}

template <class T>
bool same(const Result<T, lineage::DecodeError>& a, const Result<T, lineage::DecodeError>& b) {
  // Settles that both sides hold a value or both hold an error, which the dereferences and error()
  // calls below depend on.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  // The other branch names members of the wire type, so the choice is made at compile time and
  // that branch is not instantiated for Manifest.
  if constexpr (std::is_same_v<T, Manifest>) {
    return *a == *b;
  } else {
    return a->manifest == b->manifest && a->needs_lineage_validation == b->needs_lineage_validation;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  auto wire = lineage::wire_decode(in);
  auto manifest = Manifest::decode(in);

  auto tree = cbor::from_canonical_slice(in);
  // Has to run before the Manifest read below, which moves the value out of the tree.
  auto tree_wire = tree ? lineage::wire_from_value(*tree)
                        : Result<lineage::WireManifest, lineage::DecodeError>(std::unexpected(cbor_refusal(tree.error())));
  auto tree_manifest = tree ? Manifest::from_value(std::move(*tree))
                            : Result<Manifest, lineage::DecodeError>(std::unexpected(cbor_refusal(tree.error())));
  KV_FUZZ_CHECK(same(wire, tree_wire));
  KV_FUZZ_CHECK(same(manifest, tree_manifest));
  // An empty answer from this decoder is allowed and checks nothing. Once it does answer, the tree
  // route must have succeeded with the same value.
  if (auto plain = lineage::plain_wire_decode(in)) {
    KV_FUZZ_CHECK(same(Result<lineage::WireManifest, lineage::DecodeError>(std::move(*plain)), tree_wire));
  }
  if (!manifest) return 0;
  accepted();
  // The full decoder only adds checks to the wire decoder's.
  KV_FUZZ_CHECK(wire.has_value());
  // Legacy and Paged Manifests are read only; the lineage forms write back.
  auto bytes = manifest->encode();
  if (!bytes) return 0;
  auto again = Manifest::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *manifest);
  return 0;
}

namespace {

CborValue legacy_entry(std::string field) {
  return M({{"address", H("track")},
            {"timeline", H("timeline")},
            {"modality", T("video.h264")},
            {"kind", T("continuous")},
            {"role", T("base")},
            {"coverage", A({I(0), I(10)})},
            {"field", T(std::move(field))}});
}

// Tracks may be an array of entries or a map with a "form" key, so the seeds share this frame and
// swap only that part and, in one case, the registry.
CborValue manifest(CborValue tracks, CborValue registry = M({})) {
  return M({{"parents", A({H("parent")})},
            {"ts", I(1700000000)},
            {"timelines", A({H("timeline")})},
            {"registry", std::move(registry)},
            {"tracks", std::move(tracks)},
            {"writer", T("w")}});
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  out.push_back(must(Manifest().encode(), "empty manifest"));
  out.push_back(canonical(manifest(A({legacy_entry("camera"), legacy_entry("lidar")}))));
  out.push_back(canonical(manifest(M({{"form", T("paged")},
                                      {"root", H("root")},
                                      {"page_count", I(3)},
                                      {"total_items", I(100)},
                                      {"tree_height", I(2)},
                                      {"fanout", I(64)}}))));
  out.push_back(
      canonical(manifest(M({{"form", T("lineage-v1")}, {"active", A({})}, {"lineage", A({})}, {"edges", A({})}}))));
  out.push_back(canonical(
      manifest(A({}), M({{"com.example.points", M({{"kind", T("event")}, {"object_kind", T("unbucketed")}})}}))));
  // A lineage Manifest as the builder seals it.
  std::vector<TrackEntry> entries;
  // The field name is also the hash input, so the two entries get different addresses.
  for (const char* field : {"camera", "lidar"}) {
    TrackEntry e = must(TrackEntry::create(hash_of("timeline"), field, "video.h264", hash_of(field)), "entry");
    entries.push_back(must(std::move(e).with_kind("continuous", 0, 100), "kind"));
  }
  auto seed = must(LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt, std::move(entries), {0, 1}, {}),
                   "lineage seed");
  auto builder = must(LineageBuilder::from_seed(std::move(seed), "kelvora/fuzz seed", 7), "builder");
  // The inner must unwraps the sealed result of finish, which is called on the moved builder; the
  // outer one unwraps its encoding.
  out.push_back(must(must(std::move(builder).finish(), "seal").encode(), "lineage manifest"));
  return out;
}

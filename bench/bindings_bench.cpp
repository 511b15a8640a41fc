// Binding recovery of 1,000 Schema fields over a Manifest of 1,000 active
// bindings and 1,000 registry entries, against one Manifest::decode of the
// same Manifest's bytes (the work every open does before recovery).
// Half the fields are scalar fields with a scalar index in the registry,
// half image fields; a quarter of the bindings record no field name, so the
// modality pass binds them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/field_bindings.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/manifest.h"

namespace {

using kelvora::Multihash;

// Builds a Schema and a matching Manifest once, then times field binding recovery and Manifest
// decoding as separate benchmarks. The fixture encodes the Manifest and decodes it again, so
// recovery works on a decoded Manifest while the peer decodes the very bytes it came from.
// Recovery is also run once during setup to prove that every field gets bound. Any setup failure
// there aborts the process, so the timed loops can rely on a complete fixture.
constexpr size_t kFields = 1000;

// Zero padding gives all names one width, so text order equals index order: 7 becomes field_00007.
// The longest 64-bit index has 20 digits, which still fits the buffer.
std::string field_name(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "field_%05zu", i);
  return name;
}

bool is_scalar(size_t i) { return i % 2 == 0; }

// A scalar modality is built from the field's own name, while all image fields share one modality.
// Only the image bindings can therefore be ambiguous by modality.
std::string modality_of(size_t i) {
  return is_scalar(i) ? kelvora::scalar::field_modality(kelvora::ScalarType::Int, field_name(i)) : "image.jpeg";
}

struct Fixture {
  kelvora::Schema schema;
  std::vector<uint8_t> bytes;
  std::shared_ptr<const kelvora::Manifest> manifest;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const Multihash timeline = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
    kelvora::Manifest m;
    m.writer = "kelvora/bench bindings";
    m.ts = 1700000000000000000ull;
    m.timelines = {timeline};
    kelvora::LineageContainer c;
    for (size_t i = 0; i < kFields; ++i) {
      const std::string name = field_name(i);
      // Both arms are wrapped in FieldKind because the conditional operator needs a common type.
      kelvora::FieldKind kind = is_scalar(i) ? kelvora::FieldKind(kelvora::FieldKind::Scalar{kelvora::ScalarType::Int})
                                             : kelvora::FieldKind(kelvora::FieldKind::Image{"jpeg", {}, {}});
      if (!out.schema.add_field(kelvora::SchemaField{name, true, kind})) std::abort();
      // Every fourth binding records a field outside the Schema: the
      // modality pass binds it.
      const std::string recorded = i % 4 == 1 ? "unlisted_" + name : name;
      // Hashes the Schema name even where the recorded name differs, which gives each track its
      // own address.
      const Multihash address = Multihash::hash_bytes(kelvora::as_bytes("track " + name));
      auto e = kelvora::TrackEntry::create(timeline, recorded, modality_of(i), address).value();
      const kelvora::ModalityTag tag = kelvora::ModalityTag::parse(modality_of(i)).value();
      e = std::move(e).with_kind(kelvora::modality::default_track_kind(tag), 0, 1000).value();
      e.role = "base";
      c.active.push_back(std::move(e));
      if (is_scalar(i)) {
        const Multihash index = Multihash::hash_bytes(kelvora::as_bytes("index " + name));
        // Keyed by the same modality string as the track entry, so the index hash can be matched
        // to its binding.
        m.registry.emplace_back(modality_of(i),
                                kelvora::CborValue::map({{kelvora::CborValue::text("scalar_index_hash"),
                                                          kelvora::CborValue::bytes(index.as_bytes())}}));
      } else {
        // An unrelated entry for each image field keeps the registry at one entry per field, 1,000
        // in all.
        m.registry.emplace_back("meta." + name, kelvora::CborValue::text("x"));
      }
    }
    // The loop appends in field order, which the renamed entries break, so the list is put into
    // binding order before it is encoded.
    std::sort(c.active.begin(), c.active.end(), [](const kelvora::TrackEntry& a, const kelvora::TrackEntry& b) {
      return kelvora::BindingOrderKey::of(a) < kelvora::BindingOrderKey::of(b);
    });
    m.tracks = std::move(c);
    out.bytes = m.encode().value();
    auto decoded = kelvora::Manifest::decode(out.bytes);
    if (!decoded) {
      std::fprintf(stderr, "decode failed: %s\n", decoded.error().display().c_str());
      std::abort();
    }
    out.manifest = std::make_shared<const kelvora::Manifest>(std::move(*decoded));
    // Checks the count here, outside the timing; the benchmark loop then only has to test for
    // success.
    auto bound = kelvora::schema::recover_field_bindings(out.schema, *out.manifest);
    if (!bound || bound->bindings.size() != kFields) {
      std::fprintf(stderr, "recovery failed: %s\n", bound ? "size" : bound.error().display().c_str());
      std::abort();
    }
    return out;
  }();
  return f;
}

void recover_ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto bound = kelvora::schema::recover_field_bindings(f.schema, *f.manifest);
    if (!bound) state.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(bound);
  }
}

void decode_peer(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto decoded = kelvora::Manifest::decode(f.bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

// The initializer runs before main and registers both benchmarks; the stored 0 has no meaning of
// its own.
const int registered = [] {
  benchmark::RegisterBenchmark("recover_bindings_1000/kelvora", recover_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("recover_bindings_1000/peer", decode_peer)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace

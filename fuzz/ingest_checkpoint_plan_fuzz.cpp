// Ingest checkpoint plans: the six-item array and the candidate Manifest it
// carries.
#include "dataset/ingest_checkpoint.h"
#include "fuzz_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes a plan together with the Manifest inside it and checks both levels. The candidate, if it
// encodes, must give the bytes stored in the plan, and the plan must survive encoding and decoding
// with equal fields. The seeds are a Base plan around an empty Manifest and an Indexed plan around
// one built from a single track entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = IngestCheckpointPlan::decode(view(data, size));
  if (!decoded) return 0;
  accepted();
  KV_FUZZ_CHECK(decoded->candidate != nullptr);
  // A lineage candidate is canonical: it re-encodes to the bytes it came from.
  if (auto bytes = decoded->candidate->encode()) KV_FUZZ_CHECK(*bytes == decoded->plan.candidate_manifest);
  auto bytes = decoded->plan.to_canonical_bytes();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = IngestCheckpointPlan::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && again->plan == decoded->plan);
  // Compares the second encoding with the first, not with the input, so this asks for a stable
  // encoder.
  KV_FUZZ_CHECK(again->plan.to_canonical_bytes() == bytes);
  return 0;
}

namespace {

Seed plan(IngestCheckpointFormat format, const Manifest& candidate) {
  const IngestCheckpointPlan p{.format = format,
                               .storage_scope = "scope",
                               .target_ref = "main",
                               .archive_tag = "before-checkpoint",
                               .source_manifest = hash_of("source"),
                               .candidate_manifest = must(candidate.encode(), "candidate")};
  return must(p.to_canonical_bytes(), "plan");
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  TrackEntry entry =
      must(TrackEntry::create(hash_of("timeline"), "count", "scalar.i64.field=count", hash_of("track")), "entry");
  // The call consumes the entry, so its result is assigned back before the entry is used again. A
  // refusal aborts in must().
  entry = must(std::move(entry).with_kind("event", 0, 10), "kind");
  auto seed = must(LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt, {entry}, {0}, {}), "seed");
  const Manifest one = must(must(LineageBuilder::from_seed(std::move(seed), "w", 1), "builder").finish(), "finish");
  return {plan(IngestCheckpointFormat::Base, Manifest()), plan(IngestCheckpointFormat::Indexed, one)};
}

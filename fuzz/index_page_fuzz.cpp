// Track index pages. The first input byte picks the Object kind the Track
// resolved to; the rest is the page. The in-place decoder and the tree
// decoder it replaced must agree on every input.
#include "fuzz_util.h"
#include "protocol/track/index_page.h"
#include "support/index_page_reference.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Decodes a page with two decoders, which must agree on acceptance, on the resulting page and on
// the error. An accepted page is then summarised, encoded and decoded again under the same kind,
// and has to come back equal. The kind comes from byte 0, wrapped so that any byte selects one.
// The seeds store the kind's own value there, which the wrap leaves unchanged while it is below
// kCount.
ObjectKind kind_of(uint8_t b) { return ObjectKind(static_cast<ObjectKind::Value>(b % ObjectKind::kCount)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ObjectKind kind = kind_of(data[0]);
  auto page = IndexPage::decode(view(data + 1, size - 1), kind);
  const auto reference = testing::decode_index_page_tree(view(data + 1, size - 1), kind);
  KV_FUZZ_CHECK(page.has_value() == reference.has_value());
  // Relies on the check before it: once both have succeeded or both have failed, reading the value
  // or the error of one allows the same read on the other.
  KV_FUZZ_CHECK(page ? *page == *reference : page.error() == reference.error());
  if (!page) return 0;
  accepted();
  (void)page->child_summary(hash_of("page"));
  auto bytes = page->encode();
  // A decoded page that the encoder refuses is let go without a failure; only a page that does
  // encode has to round-trip.
  if (!bytes) return 0;
  auto again = IndexPage::decode(*bytes, kind);
  KV_FUZZ_CHECK(again.has_value() && *again == *page);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  auto page = [](IndexPage p, ObjectKind kind) {
    Seed bytes = must(p.encode(), "page");
    bytes.insert(bytes.begin(), static_cast<uint8_t>(ObjectKind::Value(kind)));
    return bytes;
  };
  // The largest uint64_t, which puts a field of the time batch and unbucketed seeds at the very
  // end of its range.
  const uint64_t kMax = ~uint64_t{0};
  return {
      page({std::vector<FragmentEntry>{{100, 110, 7, hash_of("1"), false, std::nullopt},
                                       {110, 150, 8, hash_of("2"), true, std::nullopt},
                                       {150, 151, 9, hash_of("3"), false, 4096}},
            "video.h264", 100, 200},
           ObjectKind::Fragment),
      page({std::vector<SpatialBucketEntry>{
                {must(SpatialKey::from_base2("01"), "key"), 100, 120, 64, hash_of("1"), std::nullopt, std::nullopt},
                {must(SpatialKey::from_base2("1"), "key"), 105, 300, 2, hash_of("3"), 3, hash_of("4")}},
            "embedding.f32.dim=512.bucketed", 100, 200},
           ObjectKind::SpatialBucket),
      page({std::vector<TimeBatchEntry>{{100, 160, 3, hash_of("1")}, {160, kMax, 4, hash_of("2")}},
            "com.example.lab.lidar.raw", 100, 200},
           ObjectKind::TimeBucketedBatch),
      page({std::vector<UnbucketedEntry>{{hash_of("1"), 100}, {hash_of("2"), kMax}}, "com.example.lab.lidar.raw", 100,
            200},
           ObjectKind::Unbucketed),
      page({std::vector<IndexChild>{{std::nullopt, std::nullopt, 5, 10, 3, hash_of("1")},
                                    {must(SpatialKey::from_base2("0"), "key"),
                                     must(SpatialKey::from_base2("011"), "key"), 0, 1, 0, hash_of("2")}},
            "scalar.i64", 0, 1},
           ObjectKind::ScalarBucket),
  };
}

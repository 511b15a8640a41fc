// Proof-backed reads of scalar packs over a memory store: which requests
// each layout costs (a tiled small pack read once, chunk runs checked against
// the outboard, a whole read when the outboard is missing), the Track-order
// rule for anchors given twice, and the refusals of a bad or damaged
// outboard, an out-of-bounds bucket and a substituted object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/kinds/scalar/proof_packs.h"

namespace kelvora {
namespace proof_backed_packs_test {

// Records every get as "get <label> <range>" (labels given per path) and
// fails the first `fail_ranged` ranged gets of pack data and every get of
// the paths in `broken`.
class LabelledConnector final : public Connector {
 public:
  // Keyed by full object path. A path with no entry is recorded under the path itself, and
  // fail_ranged leaves it alone.
  std::map<std::string, std::string> labels;
  std::vector<std::string> calls;
  // Counts down by one per failed get, so later reads of the same pack succeed. A label such as
  // "outboard pack" does not start with "pack", so outboard reads are spared.
  int fail_ranged = 0;
  // Full paths, not labels. A get of one fails with or without a range.
  std::vector<std::string> broken;

  // Puts, heads, lists and deletes pass through unrecorded, so the expected call lists hold gets
  // alone.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& p) override {
    return inner_.put(path, std::move(body), p);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    const auto label = labels.find(std::string(path));
    std::string call = "get " + (label == labels.end() ? std::string(path) : label->second);
    if (range) call += " [" + std::to_string(range->start) + "," + std::to_string(range->end) + ")";
    // Recorded before either injected failure, so a get that fails still shows in `calls`.
    calls.push_back(call);
    if (std::ranges::find(broken, path) != broken.end()) return std::unexpected(ConnectorError::transient("down"));
    if (range && label != labels.end() && label->second.starts_with("pack") && fail_ranged > 0) {
      --fail_ranged;
      return std::unexpected(ConnectorError::transient("flaky"));
    }
    return inner_.get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_.head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_.list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_.delete_(path); }

 private:
  MemoryConnector inner_;
};

const Multihash& timeline() {
  static const Multihash t = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  return t;
}
const ModalityTag& tag() {
  static const ModalityTag t = *ModalityTag::parse("scalar.i64.field=v");
  return t;
}

// A `pad` of 0 is not the same as none: it still appends an empty byte string, one byte of CBOR,
// while nullopt leaves the array with just the anchors.
std::vector<uint8_t> encode(const std::vector<uint64_t>& anchors, std::optional<size_t> pad) {
  CborValue::Array items;
  for (uint64_t a : anchors) items.push_back(CborValue::integer(a));
  if (pad) items.push_back(CborValue::bytes(std::vector<uint8_t>(*pad, 0)));
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::array(std::move(items))).has_value());
  return out;
}

std::vector<uint8_t> postings(const std::vector<uint64_t>& anchors) { return encode(anchors, std::nullopt); }

// A posting list of exactly `size` bytes: the anchors and a byte string
// that readers skip.
std::vector<uint8_t> padded(const std::vector<uint64_t>& anchors, size_t size) {
  // `base` counts a one-byte header for the empty byte string. CBOR widens that header to 2, 3 or
  // 5 bytes as the string grows, at most 4 more, so the search can begin 4 bytes under the plain
  // difference. For anchors {1, 2} and size 100, base is 4 and the loop starts at pad 92 (97
  // bytes) and stops at 95: 3 + 2 + 95 = 100.
  const size_t base = encode(anchors, 0).size();
  // The comparison keeps the unsigned subtraction from wrapping when `size` is small; the search
  // then starts at 0.
  for (size_t pad = size > base + 4 ? size - base - 4 : 0; pad + base <= size; ++pad) {
    std::vector<uint8_t> out = encode(anchors, pad);
    if (out.size() == size) return out;
  }
  // Some sizes cannot be reached, because the header grows by a step. For {1, 2}, pad 23 gives 27
  // bytes and pad 24 gives 29, so a bucket of 28 ends here.
  ADD_FAILURE() << "no padding gives " << size << " bytes";
  return {};
}

// One byte per value lets the tests compare results as plain numbers.
Bytes value(uint8_t v) { return Bytes::copy_from(ByteView(&v, 1)); }

// A pack of buckets, each padded to its declared size.
struct Bucket {
  std::vector<uint64_t> anchors;
  // Must be a size that `padded` can hit exactly, or the test fails while storing the pack.
  uint32_t size;
};

class Store {
 public:
  LabelledConnector connector;

  // Stores the pack and (unless `outboard` is false) its outboard, labelled
  // `name` and "outboard <name>"; returns its address and bucket ranges.
  Multihash put_pack(const std::string& name, const std::vector<Bucket>& buckets, uint64_t total,
                     bool outboard = true) {
    std::vector<uint8_t> body;
    // Holds the ranges of the latest pack alone, so a caller that stores a second pack must copy
    // `ranges()` first.
    ranges_.clear();
    for (const Bucket& b : buckets) {
      const std::vector<uint8_t> p = padded(b.anchors, b.size);
      // Taken before the bytes are appended, while body.size() is still the bucket's start. Sizes
      // 100 and 150 give [0, 100) and [100, 250).
      ranges_.push_back(ByteRange{body.size(), body.size() + b.size});
      body.insert(body.end(), p.begin(), p.end());
    }
    // Adds a zero tail that no bucket covers when `total` exceeds the buckets; a total of 0
    // changes nothing. Buckets of 150 bytes with total 2000 leave 1850 bytes of tail.
    body.resize(std::max<uint64_t>(body.size(), total), 0);
    const Bytes bytes(std::move(body));
    const Multihash address = Multihash::hash_bytes(bytes.view());
    const std::string path = key(address);
    connector.labels[path] = name;
    // Labelled even when no outboard is stored, so a get that looks for the missing one is still
    // recorded by name.
    connector.labels[verified_range::outboard_path(address)] = "outboard " + name;
    if (outboard) {
      EXPECT_TRUE(put_with_outboard(connector, path, bytes, PutPrecondition::none()).has_value());
    } else {
      EXPECT_TRUE(connector.put(path, bytes, PutPrecondition::none()).has_value());
    }
    return address;
  }
  const std::vector<ByteRange>& ranges() const { return ranges_; }

  static std::string key(const Multihash& address) { return ObjectKey::bucket(timeline(), tag(), address).to_path(); }
  // Overwrites the object but keeps its path, so the address in the path no longer matches the
  // content. Returns void because ASSERT_TRUE needs it.
  void replace(const std::string& path, Bytes bytes) {
    ASSERT_TRUE(connector.put(path, std::move(bytes), PutPrecondition::none()).has_value());
  }

 private:
  std::vector<ByteRange> ranges_;
};

// The offset and length narrow to 32 bits, so a test pack must stay below 4 GiB.
ScalarBucketEntry packed(const Multihash& address, ByteRange r, uint8_t v, uint64_t t_start, uint64_t t_end) {
  return ScalarBucketEntry{
      value(v), t_start, t_end, address, static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.len())};
}
// With no offset and length, the address names the bucket object itself rather than a pack that
// contains it.
ScalarBucketEntry whole(const Multihash& address, uint8_t v, uint64_t t_start, uint64_t t_end) {
  return ScalarBucketEntry{value(v), t_start, t_end, address, std::nullopt, std::nullopt};
}

struct Reads {
  std::vector<ScalarBucketEntry> entries;
  // The window is half-open, [start, end), and the default leaves anchor 500 outside.
  uint64_t start = 0;
  uint64_t end = 100;
  std::string error{};  // the exact refusal, when only known once stored
};

struct Case {
  const char* name;
  std::function<Reads(Store&)> setup;
  std::map<uint64_t, uint8_t> want{};  // on success
  // An empty list switches the check off, so a case cannot use it to require that no get is made.
  std::vector<std::string> calls{};    // exact gets, when given
  // Matched as a prefix, which suits texts whose tail depends on a hash. Reads::error, when set,
  // must match the whole display.
  std::string error{};                 // display of the expected error, when given
  DatasetError::Kind kind = DatasetError::Kind::Protocol;
};

std::string protocol(const std::string& cause) { return "protocol: verified scalar pack: " + cause; }

// The refusal of `address` holding `bytes` instead.
std::string substituted(const Multihash& address, const std::vector<uint8_t>& bytes) {
  // The address asked for comes first, then the hash of what was found.
  return protocol(VerifiedReadError::content_mismatch(address, Multihash::hash_bytes(ByteView(bytes))).display());
}

// [0, 100) and [100, 250) wanted; [250, 300) holds anchor 500, outside the window.
Reads two_wanted(Store& s, bool third, bool outboard = true) {
  std::vector<Bucket> buckets = {{{1, 2}, 100}, {{3}, 150}};
  if (third) buckets.push_back({{500}, 50});
  const Multihash a = s.put_pack("pack", buckets, 0, outboard);
  Reads out;
  // The entry bounds are half-open too: anchors 1 and 2 give t_start 1 and t_end 3.
  out.entries = {packed(a, s.ranges()[0], 10, 1, 3), packed(a, s.ranges()[1], 11, 3, 4)};
  if (third) out.entries.push_back(packed(a, s.ranges()[2], 12, 500, 501));
  return out;
}

TEST(ProofBackedPacks, RequestsValuesAndRefusals) {
  const std::vector<Case> cases = {
      {"tiled small pack: one prefix read, one hash",
       [](Store& s) { return two_wanted(s, false); },
       {{1, 10}, {2, 10}, {3, 11}},
       {"get pack [0,250)"}},
      {"a bucket outside the window sends the pack through its outboard",
       [](Store& s) { return two_wanted(s, true); },
       {{1, 10}, {2, 10}, {3, 11}},
       {"get outboard pack", "get pack [0,300)"}},
      {"missing outboard: whole read and hash",
       [](Store& s) { return two_wanted(s, true, false); },
       {{1, 10}, {2, 10}, {3, 11}},
       {"get outboard pack", "get pack"}},
      {"7-byte outboard",
       [](Store& s) {
         Reads out = two_wanted(s, true);
         // Seven bytes fall one short of the length header, so the refusal comes before any tree
         // node can be looked at.
         s.replace(verified_range::outboard_path(out.entries[0].bucket_address), Bytes(std::vector<uint8_t>(7, 0)));
         return out;
       },
       {},
       {},
       protocol("Bao range verification failed: outboard is missing its 8-byte length header")},
      {"8-byte outboard of a subject past one chunk",
       [](Store& s) {
         // The buckets take 150 bytes and zeros fill the rest up to 2000. That is two 1024-byte
         // chunks, so the tree has one 64-byte parent node and a full outboard is 8 + 64 = 72
         // bytes.
         const Multihash a = s.put_pack("pack", {{{1}, 100}, {{500}, 50}}, 2000);
         std::vector<uint8_t> header(8, 0);
         // The length is little-endian: 2000 is 0x07D0, stored as D0 07 and six zeros. The header
         // is right for the subject, which leaves the absent parent node as the reason to refuse.
         header[0] = 2000 & 0xff;
         header[1] = 2000 >> 8;
         s.replace(verified_range::outboard_path(a), Bytes(std::move(header)));
         return Reads{{packed(a, s.ranges()[0], 10, 1, 2), packed(a, s.ranges()[1], 12, 500, 501)}};
       },
       {},
       {},
       protocol(
           "Bao range verification failed: outboard for a 2000-byte subject is 8 bytes; standard Bao requires 72")},
      {"bucket past the subject length",
       [](Store& s) {
         const Multihash a = s.put_pack("pack", {{{1}, 100}}, 0);
         // The pack holds 100 bytes, so this range starts inside it and ends 50 bytes past its
         // end.
         return Reads{{packed(a, ByteRange{50, 150}, 10, 1, 2)}};
       },
       {},
       {},
       protocol(RangeVerificationError::range_out_of_bounds(ByteRange{50, 150}, 100).display())},
      {"chunk runs of a large pack: only wanted chunks, cut at gaps",
       [](Store& s) {
         // The buckets lie at [0, 100), [100, 3100), [3100, 3200) and [3200, 3250). The 3000-byte
         // one gets no entry below, so nothing asks for chunks 1 and 2. Anchor 1 needs chunk 0,
         // and anchor 3 needs chunk 3, which starts at 3072 and is cut at the pack's end, 3250.
         const Multihash a = s.put_pack("pack", {{{1}, 100}, {{2}, 3000}, {{3}, 100}, {{500}, 50}}, 0);
         return Reads{{packed(a, s.ranges()[0], 10, 1, 2), packed(a, s.ranges()[2], 11, 3, 4),
                       packed(a, s.ranges()[3], 12, 500, 501)}};
       },
       {{1, 10}, {3, 11}},
       {"get outboard pack", "get pack [0,1024)", "get pack [3072,3250)"}},
      {"runs stop at 1 MiB",
       [](Store& s) {
         // One run over both wanted buckets would pass 1048576 bytes, so two are expected. Bucket
         // 1 ends inside chunk 585, whose end is 586 * 1024 = 600064. Bucket 2 begins at 600000 in
         // that same chunk, so its run starts at 585 * 1024 = 599040 and the shared chunk is read
         // twice.
         const Multihash a = s.put_pack("pack", {{{1}, 600000}, {{2}, 600000}, {{500}, 50}}, 0);
         return Reads{{packed(a, s.ranges()[0], 10, 1, 2), packed(a, s.ranges()[1], 11, 2, 3),
                       packed(a, s.ranges()[2], 12, 500, 501)}};
       },
       {{1, 10}, {2, 11}},
       {"get outboard pack", "get pack [0,600064)", "get pack [599040,1200050)"}},
      {"damaged outboard",
       [](Store& s) {
         const Multihash a = s.put_pack("pack", {{{1}, 100}, {{2}, 3000}, {{500}, 50}}, 0);
         const std::string ob = verified_range::outboard_path(a);
         // Recomputed from the stored pack rather than read back. This get is recorded, but the
         // loop clears `calls` before the read under test.
         const Bytes stored = bao::encode_outboard(s.connector.get(Store::key(a), std::nullopt)->bytes).outboard;
         std::vector<uint8_t> bytes(stored.view().begin(), stored.view().end());
         // Bytes 8 to 71 are the first parent node, after the length header, so one flipped bit
         // here changes a child hash and the node no longer matches the root.
         bytes[20] ^= 1;
         s.replace(ob, Bytes(std::move(bytes)));
         return Reads{{packed(a, s.ranges()[0], 10, 1, 2), packed(a, s.ranges()[2], 12, 500, 501)}};
       },
       {},
       {},
       protocol("Bao range verification failed: ")},
      {"substituted small pack",
       [](Store& s) {
         Reads out = two_wanted(s, false);
         // As long as the real pack, 100 + 150 bytes, so the ranged read itself succeeds and the
         // hash is what gives the swap away.
         const std::vector<uint8_t> zeros(250, 0);
         s.replace(Store::key(out.entries[0].bucket_address), Bytes(std::vector<uint8_t>(zeros)));
         out.error = substituted(out.entries[0].bucket_address, zeros);
         return out;
       },
       {},
       {},
       "protocol: verified scalar pack: "},
      {"substituted unpacked bucket",
       [](Store& s) {
         const Multihash a = s.put_pack("bucket", {{{1}, 10}}, 0, false);
         // Still a well-formed posting list, so decoding alone would accept it and return anchor 2
         // as well.
         s.replace(Store::key(a), Bytes(postings({1, 2})));
         return Reads{{whole(a, 10, 1, 2)}, 0, 100, substituted(a, postings({1, 2}))};
       },
       {},
       {"get bucket"},
       "protocol: verified scalar pack: "},
      {"failed run read: the connector's verified read serves the run",
       [](Store& s) {
         // Fails the first run read, which is why [0,300) appears once more than the fallback's
         // two reads. The pack fits in one chunk, so its outboard is the 8-byte header alone.
         s.connector.fail_ranged = 1;
         return two_wanted(s, true);
       },
       {{1, 10}, {2, 10}, {3, 11}},
       {"get outboard pack", "get pack [0,300)", "get outboard pack [0,8)", "get pack [0,300)",
        "get outboard pack [0,8)", "get pack [0,300)"}},
      {"failed outboard read and failed fallback: Connector",
       [](Store& s) {
         Reads out = two_wanted(s, true);
         // Set after the pack is stored, since the path depends on its address.
         s.connector.broken.push_back(verified_range::outboard_path(out.entries[0].bucket_address));
         return out;
       },
       {},
       {"get outboard pack", "get outboard pack [0,8)"},
       "connector: verified scalar pack: " + ConnectorError::transient("down").display(),
       DatasetError::Kind::Connector},
      {"later entry in Track order wins, either address order",
       [](Store& s) {
         const Multihash a = s.put_pack("pack a", {{{5}, 20}}, 0);
         const Multihash b = s.put_pack("pack b", {{{5}, 30}}, 0);
         // The entries are given in the reverse of address order. If a < b they are b with value
         // 1, then a with value 2; a reader that applied packs by address and let the last one win
         // would return 1.
         const bool a_first = a < b;
         // The second entry wins anchor 5 whichever pack sorts first.
         return Reads{{whole(a_first ? b : a, 1, 5, 7), whole(a_first ? a : b, 2, 5, 7)}};
       },
       {{5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    const Reads reads = c.setup(store);
    // Drops the gets made by the setup, so the comparison sees those of the read alone.
    store.connector.calls.clear();
    auto got =
        scalar_packs::read_proof_backed(store.connector, timeline(), tag(), reads.entries, reads.start, reads.end);
    if (!c.calls.empty()) {
      EXPECT_EQ(store.connector.calls, c.calls);
    }
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failing one do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
      if (!reads.error.empty()) {
        EXPECT_EQ(got.error().display(), reads.error);
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::map<uint64_t, uint8_t> seen;
    for (const auto& [anchor, bytes] : *got) {
      // Checked before view()[0], which needs at least one byte.
      ASSERT_EQ(bytes.size(), 1U);
      seen[anchor] = bytes.view()[0];
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST(ProofBackedPacks, FallbackHashesUnpackedEntriesAndProvesRanges) {
  Store store;
  const Multihash pack = store.put_pack("pack", {{{1}, 100}, {{2}, 100}}, 0);
  // A copy, because the next put_pack clears the store's ranges.
  const std::vector<ByteRange> ranges = store.ranges();
  const Multihash bucket = store.put_pack("bucket", {{{3, 4}, 10}}, 0, false);
  // The pack's second range comes first, so an entry's index differs from its place in the pack
  // and a mix-up between the two would show.
  const std::vector<ScalarBucketEntry> entries = {packed(pack, ranges[1], 7, 2, 3), whole(bucket, 8, 3, 5),
                                                  packed(pack, ranges[0], 9, 1, 2)};

  scalar_packs::AnchorMap map;
  ASSERT_TRUE(scalar_packs::read_entries_verified(store.connector, timeline(), tag(), entries, 0, 4, map));
  ASSERT_EQ(map.size(), 3U) << "anchor 4 lies outside [0, 4)";
  // The first member of a map value is the index of the entry that gave the anchor: anchor 1 came
  // from entries[2], anchor 2 from entries[0].
  EXPECT_EQ(map.at(1).first, 2U);
  EXPECT_EQ(map.at(2).first, 0U);
  EXPECT_EQ(map.at(3), std::make_pair(uint64_t{1}, std::vector<uint8_t>{8}));

  // Decodes well and holds a wanted anchor, so the hash is the ground for refusing it. The pack
  // entries are still good, yet the call as a whole must fail.
  const Bytes other(postings({3}));
  store.replace(Store::key(bucket), other);
  scalar_packs::AnchorMap refused;
  auto r = scalar_packs::read_entries_verified(store.connector, timeline(), tag(), entries, 0, 4, refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_EQ(r.error().display(),
            protocol(VerifiedReadError::content_mismatch(bucket, Multihash::hash_bytes(other.view())).display()));
}

}  // namespace proof_backed_packs_test
}  // namespace kelvora

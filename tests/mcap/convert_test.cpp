/*
 * Runs convert_file over prepared MCAP logs and checks the result, the Refs left in the store and
 * the diagnostics sent. The fixture gives each test a temporary root; its convert() opens a file
 * store there, runs the conversion to its end on a Runtime and appends diagnostics to lines_.
 * Tests then read the outcome back through fresh store handles, as names from refs() or as a
 * Timeline from timeline(). Conversions within one test share lines_ and, by default, store_, so
 * order matters: published names stay taken and old lines stay until cleared.
 */
#include "mcap/convert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/fs.h"
#include "core/multihash.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/refs.h"
#include "dataset/view.h"
#include "protocol/lineage/genesis.h"
#include "mcap/fixtures.h"

namespace kelvora::mcap::convert {
namespace convert_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh store directory per test, removed afterwards.
class McapConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-mcap-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer,
    // and tmpl holds the real path only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    store_ = root_ + "/store";  // made by the conversion
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Converts into the store at `dir` (store_ when empty), made first.
  Result<ConvertResult, McapConvertError> convert(const std::string& file, const std::string& name, ConvertOptions o = {},
                                                  std::string dir = {}) {
    // These three assignments overwrite whatever the caller put in the options. A test that needs
    // its own path or diagnostics callback has to call convert_file itself, as the truncation test
    // does.
    o.mcap_path = testing::fixture_path(file);
    o.dataset_name = name;
    o.diagnostics = [this](std::string_view line) { lines_.emplace_back(line); };
    auto connector = store(dir.empty() ? store_ : dir);
    if (!connector) panic("test store: " + connector.error());
    Runtime runtime(4);
    return runtime.block_on([&] { return convert_file(std::move(o), std::move(*connector)); });
  }

  static Result<ConnectorHandle, std::string> store(const std::string& dir) {
    // An existing directory is accepted, which lets a later conversion in the same test reopen the
    // store an earlier one filled.
    std::filesystem::create_directories(dir);
    auto fs = FsConnector::open_root(dir);
    if (!fs) return std::unexpected(fs.error().display());
    return ConnectorHandle(std::move(*fs));
  }

  // The Timeline of dataset `name` in the store at `dir`.
  Result<Multihash, std::string> timeline(const std::string& dir, const std::string& name) {
    auto fs = FsConnector::open_root(dir);
    if (!fs) return std::unexpected(fs.error().display());
    Runtime runtime(2);
    auto ds = runtime.block_on([&] { return Dataset::open_inferred(name, *fs); });
    if (!ds) return std::unexpected(ds.error().display());
    return (*ds)->view()->timeline;
  }

  // Lists the Refs as paths relative to the refs directory, such as `runs/ros1-zstd`, sorted
  // because directory iteration has no fixed order. The entry "no store" keeps a store that won't
  // open from passing as an empty one.
  std::vector<std::string> refs() {
    auto fs = FsConnector::open_root(store_);
    if (!fs) return {"no store"};
    std::vector<std::string> out;
    std::error_code ec;
    const auto dir = std::filesystem::path(store_) / "refs";
    // With the error code, a missing refs directory ends the loop at once and gives an empty list
    // instead of an exception. A test expecting no Refs passes whether the directory is absent or
    // holds no files.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, store_;
  std::vector<std::string> lines_;
};

TEST_F(McapConvert, Ros1LogInEachChunkForm) {
  for (const char* file : {"ros1-plain.mcap", "ros1-zstd.mcap", "ros1-lz4.mcap", "ros1-unchunked.mcap"}) {
    SCOPED_TRACE(file);
    // The part before the dot names the dataset, so `ros1-zstd.mcap` becomes `runs/ros1-zstd`. The
    // names must differ because the loop shares one store and a taken name is refused.
    const std::string name = std::string("runs/") + std::string(file).substr(0, std::string(file).find('.'));
    auto r = convert(file, name, ConvertOptions{.batch_size = 4});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->messages_seen, 14u);
    EXPECT_EQ(r->messages_decoded, 14u);
    EXPECT_EQ(r->messages_written, 14u);
    EXPECT_EQ(r->decode_errors, 0u);
    EXPECT_FALSE(r->partial);
    EXPECT_THAT(r->channels, ElementsAre("/chatter", "/complex"));
    EXPECT_TRUE(r->skipped_channels.empty());
    EXPECT_THAT(r->schema_fields, ElementsAre("chatter", "complex"));
    ASSERT_TRUE(r->manifest);
    EXPECT_EQ(r->manifest->size(), 53u);
    EXPECT_EQ(r->repr(), "ConvertResult(messages_written=14, seen=14, decode_errors=0, partial=false, channels=2, "
                         "schema_fields=2, manifest=Some(\"" + *r->manifest + "\"))");
    EXPECT_TRUE(lines_.empty());
  }
  // Only the published names remain: every staging Ref was removed.
  EXPECT_THAT(refs(), ElementsAre("runs/ros1-lz4", "runs/ros1-plain", "runs/ros1-unchunked", "runs/ros1-zstd"));
  // The dataset opens and holds every message.
  auto fs = FsConnector::open_root(store_);
  ASSERT_TRUE(fs);
  Runtime runtime(2);
  auto ds = runtime.block_on([&] { return Dataset::open_inferred("runs/ros1-zstd", *fs); });
  ASSERT_TRUE(ds) << ds.error().display();
}

TEST_F(McapConvert, RefusalsBeforeAnythingIsWritten) {
  ASSERT_TRUE(convert("ros1-zstd.mcap", "taken"));
  using E = McapConvertError;
  // An expected error ending in ": " is matched as a prefix, because a lower layer words the rest;
  // any other must match whole. The dataset name `m` can serve several cases because none of them
  // publishes it.
  const struct {
    const char* name;
    const char* file;
    std::string dataset;
    E::Kind kind;
    std::string error;
  } cases[] = {
      {"existing name", "ros1-zstd.mcap", "taken", E::Kind::Exists,
       "dataset `taken` already exists at this backend; nothing was converted"},
      {"invalid name", "ros1-zstd.mcap", "bad name!", E::Kind::CreateStaging, "Dataset::create (staging): "},
      {"missing file", "no-such.mcap", "m", E::Kind::File, "No such file or directory"},
      {"truncated", "truncated.mcap", "m", E::Kind::Scan, "mcap scan: "},
      {"bad chunk", "short-chunk.mcap", "m", E::Kind::Scan,
       "mcap scan: chunk record at offset 152: zstd: Src size is incorrect"},
      {"no plan", "no-plan.mcap", "m", E::Kind::NoPlan,
       "no channel in this MCAP produced a decoder plan, but the file contains messages. Nothing was published. Skipped: "
       "/json (unsupported schema encoding: jsonschema); /raw (no schema)"},
      {"summary disagrees", "summary-disagrees.mcap", "m", E::Kind::SummaryDisagrees,
       "the MCAP summary disagrees with its data section:\n  channel 0: summary says `/chatteX`, data section says `/chatter`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert(c.file, c.dataset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r.error().display(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The causes are kept as values: the reader's, the file's, the dataset's.
  auto bad_chunk = convert("short-chunk.mcap", "m");
  ASSERT_FALSE(bad_chunk);
  const mcap::McapError* reader = bad_chunk.error().source<mcap::McapError>();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(*reader, mcap::McapError::decompress("chunk record at offset 152: zstd: Src size is incorrect"));
  auto missing = convert("no-such.mcap", "m");
  ASSERT_FALSE(missing);
  // Comparing whole error values checks the errno too; the table above compares just the kind and
  // the text.
  EXPECT_EQ(missing.error(), E(E::File{mcap::FileOpenError(mcap::FileOpenError::Open{ENOENT})}));
  auto bad_name = convert("ros1-zstd.mcap", "bad name!");
  ASSERT_FALSE(bad_name);
  const DatasetError* dataset = bad_name.error().source<DatasetError>();
  ASSERT_NE(dataset, nullptr);
  EXPECT_EQ(bad_name.error().display(), "Dataset::create (staging): " + dataset->display());
  auto disagrees = convert("summary-disagrees.mcap", "m");
  ASSERT_FALSE(disagrees);
  EXPECT_EQ(disagrees.error(), E(E::SummaryDisagrees{{TopicMismatch{0, "/chatteX", "/chatter"}}}));
  // None of them created a staging Ref.
  EXPECT_THAT(refs(), ElementsAre("taken"));
}

// A name refused by the name checks is refused before the store is read
// under it, whatever the store holds.
TEST_F(McapConvert, InvalidNameIsCheckedBeforeAnyRead) {
  // Joined to the refs directory, this name would point outside it.
  auto r = convert("ros1-zstd.mcap", "../escape");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), StartsWith("Dataset::create (staging): "));
  EXPECT_THAT(r.error().display(), HasSubstr("dataset name `../escape` is not a valid ref name"));
  EXPECT_THAT(refs(), ElementsAre());
}

TEST_F(McapConvert, FailedMessages) {
  // Without allow_partial: nothing published, the staging Ref stays.
  auto strict = convert("five-bad.mcap", "strict");
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().display(), StartsWith("5 of 8 message(s) failed to decode and were dropped:\n  /chatter: 5 message(s) "
                                         "failed to decode\nNothing was published. Pass allow_partial to convert anyway (the "
                                         "result then carries partial=true), or delete the staging ref `mcap-staging/"));
  // The staging name ends in 32 hex digits the test can't predict, so it is read back from the
  // store and then compared with both the message and the error's staging field.
  auto staged = refs();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_THAT(staged[0], ::testing::MatchesRegex("mcap-staging/[0-9a-f]{32}"));
  EXPECT_THAT(strict.error().display(), HasSubstr("`" + staged[0] + "` and retry."));
  const auto* failures = strict.error().get<McapConvertError::DecodeFailures>();
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ(failures->failed, 5u);
  EXPECT_EQ(failures->seen, 8u);
  EXPECT_EQ(failures->staging, staged[0]);
  // Five messages failed but four lines were sent, so the number of diagnostics is no measure of
  // the failures; the error's `failed` field is.
  EXPECT_EQ(lines_.size(), 4u);
  // convert() appends, so without this the strict run's four lines would come first and the checks
  // on size and lines_[0] below would look at old output.
  lines_.clear();

  auto partial = convert("five-bad.mcap", "partial", ConvertOptions{.allow_partial = true});
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_TRUE(partial->partial);
  EXPECT_EQ(partial->decode_errors, 5u);
  EXPECT_EQ(partial->messages_decoded, 3u);
  EXPECT_EQ(partial->messages_written, 3u);
  EXPECT_THAT(partial->channel_errors, ElementsAre("/chatter: 5 message(s) failed to decode"));
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_THAT(lines_[0], StartsWith("[mcap] /chatter walker: array length 9 would exceed remaining buffer (0)"));
  EXPECT_TRUE(lines_[0].ends_with("\n"));
}

// A log without messages is converted, unlike the no-plan log above, which is refused because it
// does contain messages. Its channels are counted neither as converted nor as skipped.
TEST_F(McapConvert, ChannelsWithoutMessagesGiveAnEmptySchema) {
  auto r = convert("no-messages.mcap", "empty");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_THAT(r->repr(), StartsWith("ConvertResult(messages_written=0, seen=0, decode_errors=0, partial=false, channels=0, "
                                    "schema_fields=0, manifest=Some(\""));
  EXPECT_TRUE(r->skipped_channels.empty());
  EXPECT_THAT(refs(), ElementsAre("empty"));
}

TEST_F(McapConvert, DuplicateAnchorEvenAfterAFailedDecode) {
  // With allow_partial a decode failure alone doesn't stop a conversion, so the refusal here has
  // to come from the second message at log_time 5.
  auto r = convert("duplicate-anchor.mcap", "dup", ConvertOptions{.allow_partial = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), McapConvertError(McapConvertError::DuplicateAnchor{"/chatter", 5, "chatter"}));
  EXPECT_EQ(r.error().display(),
            "duplicate anchor: channel `/chatter` has more than one message at log_time 5 (field `chatter`). The anchor is "
            "the record's identity, so the later message would overwrite the earlier one and the conversion would report "
            "writing both. Deduplicate the source, or split the channel.");
}

TEST_F(McapConvert, ProtobufLogFormatChange) {
  // A batch_size of 0 is accepted and messages are still written. Of the 8 seen, 7 are written;
  // the one left out declares `png` on a Track that is already `jpeg` and counts as a decode
  // error.
  auto r = convert("protobuf.mcap", "fox", ConvertOptions{.batch_size = 0, .pack_images = 16, .allow_partial = true});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->messages_seen, 8u);
  EXPECT_EQ(r->decode_errors, 1u);
  EXPECT_EQ(r->messages_written, 7u);
  EXPECT_THAT(r->schema_fields, ElementsAre("calib", "cam_image", "cam_video", "lidar", "lidar_point_stride", "scene", "tf"));
  EXPECT_THAT(lines_, ElementsAre("[mcap] /cam/image compressed_image: format changed mid-channel: Track is `jpeg` but this "
                                  "message declares `png`. Split the channel, or record each format on its own topic.\n"));
}

// The Genesis nonce comes from the name alone: one name gives one Timeline
// in any store, another name another Timeline.
TEST_F(McapConvert, SameNameGivesTheSameGenesisNonce) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  // The first two conversions read different files, so equal Timelines can't come from equal
  // input. The third reads the same log as the first under another name, so the input can't
  // explain a different Timeline.
  ASSERT_TRUE(convert("ros1-zstd.mcap", "runs/day1", {}, a));
  ASSERT_TRUE(convert("ros1-lz4.mcap", "runs/day1", {}, b));
  ASSERT_TRUE(convert("ros1-zstd.mcap", "runs/day2", {}, b));
  auto first = timeline(a, "runs/day1"), second = timeline(b, "runs/day1"), other = timeline(b, "runs/day2");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  // The nonce is the first 16 bytes of the name's BLAKE3 digest.
  Genesis genesis;
  const Multihash digest = Multihash::hash_bytes(as_bytes(std::string_view("runs/day1")));
  std::memcpy(genesis.nonce.data(), digest.digest().data(), genesis.nonce.size());
  // The other Genesis fields keep their defaults here, so the addresses agree only while the
  // conversion adds nothing to them beyond the nonce.
  auto expected = genesis.address();
  ASSERT_TRUE(expected);
  EXPECT_EQ(*first, *expected);
}

// Another process truncating the log between the scan and the conversion
// pass: the second pass meets a short read and nothing is published. The
// truncation happens from the diagnostic of the first failed message.
TEST_F(McapConvert, LogTruncatedDuringTheConversionPass) {
  // The file gets cut during the test, so a copy is used and the fixture stays whole for the other
  // tests.
  const std::string copy = root_ + "/five-bad.mcap";
  std::filesystem::copy_file(testing::fixture_path("five-bad.mcap"), copy);
  // Cut right after the first chunk record: the records walked after it are gone.
  const std::vector<uint8_t> bytes = testing::fixture_bytes("five-bad.mcap");
  // Steps over whole records until the first chunk: one type byte, eight length bytes, then the
  // body. A record at offset 8 with a 20-byte body moves cut to 8 + 9 + 20 = 37.
  uint64_t cut = 8;  // the magic
  while (cut + 9 <= bytes.size() && bytes[cut] != 0x06) {
    uint64_t len = 0;
    std::memcpy(&len, bytes.data() + cut + 1, sizeof len);
    cut += 9 + len;
  }
  // The loop also ends when it reaches the end without finding a chunk. This check catches that
  // and keeps the next eight-byte read inside the buffer.
  ASSERT_LT(cut + 9, bytes.size());
  uint64_t chunk_len = 0;
  std::memcpy(&chunk_len, bytes.data() + cut + 1, sizeof chunk_len);
  // Now the offset just behind the chunk, so the chunk stays whole and its 8 messages can still be
  // read.
  cut += 9 + chunk_len;
  ConvertOptions o{.mcap_path = copy, .dataset_name = "cut", .allow_partial = true};
  bool truncated = false;
  o.diagnostics = [&](std::string_view) {
    // Only the first diagnostic cuts the file. It arrives once messages are being decoded, when
    // the scan has already accepted the full log.
    if (!truncated) std::filesystem::resize_file(copy, cut);
    truncated = true;
  };
  auto connector = store(store_);
  ASSERT_TRUE(connector) << connector.error();
  Runtime runtime(4);
  auto r = runtime.block_on([&] { return convert_file(std::move(o), std::move(*connector)); });
  // Had no diagnostic arrived, the file would be uncut and the result would say nothing about
  // truncation.
  ASSERT_TRUE(truncated);
  ASSERT_FALSE(r) << r->repr();
  // Every message of the single chunk was read before the truncated tail.
  const auto* damaged = r.error().get<McapConvertError::Damaged>();
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(damaged->seen, 8u);
  EXPECT_THAT(r.error().display(), StartsWith("MCAP stream is structurally damaged after 8 message(s): " +
                                              damaged->error.display() + ". "));
  EXPECT_THAT(r.error().display(), ::testing::EndsWith(
                             ". Nothing was published \xe2\x80\x94 allow_partial does not apply, because the number and "
                             "identity of the lost messages are unknowable."));
  // Damage leaves the staging Ref behind, as a strict decode failure does, and no `cut` Ref
  // appears.
  auto staged = refs();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_THAT(staged[0], ::testing::MatchesRegex("mcap-staging/[0-9a-f]{32}"));
}

}  // namespace convert_test
}  // namespace kelvora::mcap::convert

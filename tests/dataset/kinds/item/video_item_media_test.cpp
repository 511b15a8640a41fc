/*
 * Tests how a VideoItem's codec name is resolved and how its init segment, a tree of ISO-BMFF
 * boxes, is accepted or refused. The tests climb in layers: four-character codes as text, the
 * codec table, the box walker alone, then validate_init, which needs the lower layers to hold.
 * Inputs are mostly byte strings nested by the fixture's builders, so a row can break one box and
 * leave the rest well formed; the last test feeds in what ffmpeg writes. Most checks compare the
 * exact error text, so rewording a message or reordering two checks in the validator shows up
 * here.
 */
#include "dataset/kinds/item/video_item_media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/init_segment_fixture.h"

namespace kelvora {
namespace video_item_media_test {

using namespace test::init_segment;  // NOLINT(google-build-using-namespace)

// Flattens a result to one string so that a table row can hold either "ok" or the exact error
// text. The kind check is non-fatal: an error of another kind marks the test failed, yet its text
// is still returned and compared. Callers that expect another kind must therefore look at the
// error directly.
std::string message(const Result<void, DatasetError>& r) {
  if (r.has_value()) return "ok";
  EXPECT_EQ(r.error().kind(), DatasetError::Kind::Protocol) << r.error().display();
  return r.error().display();
}

// Bytes 0x20 to 0x7E pass through unchanged; the rows sit on both edges, with space and `~` kept
// and 0x1F and 0x7F replaced. Each replaced byte becomes U+FFFD, three bytes in UTF-8, so the text
// can be longer than four bytes.
TEST(FourccText, ReplacesUnprintableBytes) {
  EXPECT_EQ(fourcc::to_text(fourcc::of("avc1")), "avc1");
  // The expected literal is split before `c` because a hex escape takes as many hex digits as
  // follow, and `c` would be read as part of `\xBD`.
  EXPECT_EQ(fourcc::to_text(FourCC{'a', 0x00, 'c', 0x7F}),
            "a\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(fourcc::to_text(FourCC{' ', '~', 0x1F, 0x80}), " ~\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Two entry points are held apart: codec_family looks a name up, while check_modality_codec must
// also form a modality tag from it. A name can fail either step, and the error kind tells which.
TEST(CodecFamily, TableAndModalityTag) {
  auto h264 = video_item_media::codec_family("h264");
  ASSERT_TRUE(h264.has_value());
  EXPECT_EQ(h264->sample_entry_types().size(), 2u);
  EXPECT_EQ(h264->sample_entry_types()[1], fourcc::of("avc3"));
  EXPECT_EQ(h264->config_box, fourcc::of("avcC"));
  // The families are compared by value, so `h265` is an alias whose entry types and configuration
  // box cannot drift from those of `hevc`.
  EXPECT_EQ(*video_item_media::codec_family("h265"), *video_item_media::codec_family("hevc"));
  EXPECT_EQ(video_item_media::codec_family("av1")->config_box, fourcc::of("av1C"));
  EXPECT_EQ(video_item_media::codec_family("vp9")->sample_entry_types().size(), 1u);

  const DatasetError nyi =
      DatasetError::not_yet_implemented("VideoItem media", "codec-specific ISO-BMFF init validation for this modality");
  // Lookup is by exact name: a near miss, another letter case, a trailing space and the empty name
  // get the same error, with no trimming or folding.
  for (std::string_view name : {"avc", "H264", "h264 ", ""}) {
    SCOPED_TRACE(std::string(name));
    auto family = video_item_media::codec_family(name);
    ASSERT_FALSE(family.has_value());
    EXPECT_EQ(family.error(), nyi);
  }

  auto modality = video_item_media::check_modality_codec("hevc");
  ASSERT_TRUE(modality.has_value()) << modality.error().display();
  EXPECT_EQ(modality->tag_text, "ai.morvane.media.video_item.hevc.version=1");
  EXPECT_EQ(modality->tag.encoding(), "hevc");
  EXPECT_EQ(modality->family.config_box, fourcc::of("hvcC"));

  auto unknown = video_item_media::check_modality_codec("avc");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), nyi);

  // Uppercase fails while the tag is being formed, before the family lookup, so the kind is
  // Schema, whereas `avc` above forms a tag and fails only on the lookup. Just the start of the
  // message is compared, because its tail gives the reason the tag was refused.
  auto upper = video_item_media::check_modality_codec("H264");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind(), DatasetError::Kind::Schema);
  EXPECT_TRUE(
      upper.error().display().starts_with("schema mismatch: invalid VideoItem codec `H264`: cannot form a modality: "))
      << upper.error().display();
}

TEST(WalkBoxes, HeaderForms) {
  struct Case {
    const char* name;
    B data;
    std::string expected;  // the first box's type and payload size, or the error
  };
  // A plain header is 8 bytes, a 4-byte size and a 4-byte type, and the size counts the header.
  // Size 1 means a 64-bit size follows, making the header 16 bytes: a declared 18 leaves a payload
  // of 2, and 15 is below the header. Size 0 takes whatever is left. The too-long row declares 20
  // but holds 4 + 4 + 4 = 12.
  const std::vector<Case> cases = {
      {"plain", box("free", zeros(3)), "free 3"},
      {"size zero runs to the end", cat({u32(0), type_bytes("mdat"), zeros(5)}), "mdat 5"},
      {"extended size", cat({u32(1), type_bytes("free"), u32(0), u32(18), zeros(2)}), "free 2"},
      {"extended size truncated", cat({u32(1), type_bytes("free"), zeros(7)}),
       "protocol: VideoItem init: free box in ctx has a truncated extended size"},
      {"short header", cat({u32(7), type_bytes("free")}),
       "protocol: VideoItem init: free box in ctx is shorter than its header"},
      {"extended size below its header", cat({u32(1), type_bytes("free"), u32(0), u32(15)}),
       "protocol: VideoItem init: free box in ctx is shorter than its header"},
      {"too long", cat({u32(20), type_bytes("free"), zeros(4)}),
       "protocol: VideoItem init: free box in ctx declares 20 bytes but only 12 remain"},
      {"truncated header", zeros(7), "protocol: VideoItem init: ctx ends with a truncated box header"},
      {"unprintable type", cat({u32(4), B{'a', 0x01, 'b', 'c'}}),
       "protocol: VideoItem init: a\xEF\xBF\xBD"
       "bc box in ctx is shorter than its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor only views c.data and is advanced by each walk. "ctx" is the container name that
    // the error texts quote.
    BoxCursor cursor{ByteView(c.data), "ctx"};
    auto box = video_item_media::walk_boxes(cursor);
    std::string got;
    if (!box) {
      got = box.error().display();
    } else {
      // A successful walk may also return an empty optional, which marks the end of the container;
      // here that would mean the box was missed.
      ASSERT_TRUE(box->has_value());
      got = fourcc::to_text((*box)->box_type) + " " + std::to_string((*box)->payload.size());
      // The rows that succeed hold exactly one box, so the cursor must land on the end of the
      // data, past payload as well as header.
      EXPECT_EQ(cursor.offset, c.data.size());
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The limit is inclusive: exactly 16384 boxes walk to a normal end, and the next one is an error.
TEST(WalkBoxes, LimitsBoxesPerContainer) {
  const B one = box("free", {});
  B many;
  for (uint64_t i = 0; i < video_item_media::kMaxBoxesPerContainer; ++i)
    many.insert(many.end(), one.begin(), one.end());
  BoxCursor full{ByteView(many), "stsd"};
  uint64_t walked = 0;
  // Runs until the walker reports the end with an empty optional. That last call comes after the
  // limit has been reached and must still succeed, since no further box is there.
  for (;;) {
    auto box = video_item_media::walk_boxes(full);
    ASSERT_TRUE(box.has_value()) << box.error().display();
    if (!*box) break;
    ++walked;
  }
  EXPECT_EQ(walked, video_item_media::kMaxBoxesPerContainer);

  // One more box, even with a broken header, fails on the count first.
  many.push_back(0);
  // A fresh cursor is needed: the first is already at its end, and push_back may have moved the
  // bytes it views.
  BoxCursor over{ByteView(many), "stsd"};
  Result<std::optional<IsoBox>, DatasetError> last = std::nullopt;
  // The `<=` makes 16385 calls, and only the last result is kept. The first 16384 return boxes;
  // the last meets the single stray byte, which would otherwise read as a truncated header.
  for (uint64_t i = 0; i <= video_item_media::kMaxBoxesPerContainer; ++i) last = video_item_media::walk_boxes(over);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().display(), "protocol: VideoItem init: stsd contains more than 16384 boxes");
}

TEST(ValidateInit, Structure) {
  // This track stops at its handler, with no minf below it. It is still accepted beside a video
  // track, so the deeper boxes are demanded of video tracks only.
  const B sound_trak = box("trak", box("mdia", box("hdlr", hdlr("soun"))));
  const B good_trak = video_trak(stsd(1, avc_entry()));
  // Several rows pin which error wins when two apply. A second ftyp is refused as a duplicate
  // before its one-byte payload is looked at, but a second hdlr is measured first and reported as
  // short. Contents of moov are checked as it is met, while a missing ftyp is noticed only after
  // the top level has been walked, so the trak error comes out first.
  struct Case {
    const char* name;
    B init;
    std::string expected;
  };
  // The top-level container is itself called `VideoItem init`, so errors found there repeat those
  // words after this prefix, while errors further down name the box concerned.
  const std::string p = "protocol: VideoItem init: ";
  // The short payloads sit just under a limit. An ftyp holds 8 bytes plus 4 per compatible brand,
  // so 8 passes while 9 and 11 do not. An hdlr needs 12 bytes to reach the end of its handler
  // type, an stsd 8 to reach the end of its count, and a visual sample entry 78 before its child
  // boxes; the rows give 11, 7 and 77.
  const std::vector<Case> cases = {
      {"well formed", good_h264(), "ok"},
      {"moov before ftyp", cat({box("moov", good_trak), ftyp()}), "ok"},
      {"moov of size zero last", cat({ftyp(), u32(0), type_bytes("moov"), good_trak}), "ok"},
      {"ftyp without compatible brands", cat({box("ftyp", zeros(8)), box("moov", good_trak)}), "ok"},
      {"two video tracks", init_with(cat({good_trak, video_trak(stsd(1, avc_entry("avc3")))})), "ok"},
      {"sound beside video", init_with(cat({sound_trak, good_trak})), "ok"},
      {"empty", {}, p + "VideoItem init has no top-level ftyp box"},
      {"three bytes", zeros(3), p + "VideoItem init ends with a truncated box header"},
      {"ftyp 9", cat({box("ftyp", zeros(9)), box("moov", good_trak)}),
       p + "VideoItem init ftyp is not a major brand, minor version, and whole compatible brands"},
      {"ftyp 11", cat({box("ftyp", zeros(11)), box("moov", good_trak)}),
       p + "VideoItem init ftyp is not a major brand, minor version, and whole compatible brands"},
      {"second ftyp malformed", cat({good_h264(), box("ftyp", zeros(1))}),
       p + "VideoItem init contains more than one ftyp box"},
      {"two moov", cat({good_h264(), box("moov", good_trak)}), p + "VideoItem init contains more than one moov box"},
      {"no moov", ftyp(), p + "VideoItem init has no top-level moov box"},
      {"error in moov beats a missing ftyp", box("moov", box("trak", {})), p + "trak has no mdia box"},
      {"only sound", init_with(sound_trak), p + "VideoItem init has no video track"},
      {"two mdia", init_with(box("trak", cat({box("mdia", {}), box("mdia", {})}))),
       p + "trak contains more than one mdia box"},
      {"no hdlr", init_with(box("trak", box("mdia", {}))), p + "mdia has no hdlr box"},
      {"short second hdlr",
       init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("vide")), box("hdlr", zeros(11))})))),
       p + "hdlr box is shorter than its handler_type"},
      {"two hdlr", init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("soun")), box("hdlr", hdlr("soun"))})))),
       p + "mdia contains more than one hdlr box"},
      {"two minf",
       init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("soun")), box("minf", {}), box("minf", {})})))),
       p + "mdia contains more than one minf box"},
      {"video without minf", init_with(box("trak", box("mdia", box("hdlr", hdlr("vide"))))),
       p + "video mdia has no minf box"},
      {"video without stbl", init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("vide")), box("minf", {})})))),
       p + "video minf has no stbl box"},
      {"two stbl",
       init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("vide")),
                                              box("minf", cat({box("stbl", {}), box("stbl", {})}))})))),
       p + "minf contains more than one stbl box"},
      {"no stsd", init_with(box("trak", box("mdia", cat({box("hdlr", hdlr("vide")), box("minf", box("stbl", {}))})))),
       p + "video stbl has no stsd box"},
      {"short stsd", init_with(video_trak(box("stsd", zeros(7)))), p + "stsd box is shorter than its entry_count"},
      {"no sample descriptions", init_with(video_trak(stsd(0, {}))), p + "video stsd contains no sample descriptions"},
      {"declares 2 holds 1", init_with(video_trak(stsd(2, avc_entry()))),
       p + "stsd declares 2 sample descriptions but contains 1"},
      {"declares 1 holds 2", init_with(video_trak(stsd(1, cat({avc_entry(), avc_entry("avc3")})))),
       p + "stsd declares 1 sample descriptions but contains 2"},
      {"foreign entry", init_with(video_trak(stsd(1, sample_entry("hvc1", box("hvcC", hvcc()))))),
       p + "VideoItem modality declares codec `h264` but video stsd contains `hvc1`"},
      {"second entry foreign", init_with(video_trak(stsd(2, cat({avc_entry(), sample_entry("mp4v", {})})))),
       p + "VideoItem modality declares codec `h264` but video stsd contains `mp4v`"},
      {"short visual entry", init_with(video_trak(stsd(1, box("avc1", zeros(77))))),
       p + "avc1 visual sample entry is shorter than 78 bytes"},
      {"entry without children", init_with(video_trak(stsd(1, sample_entry("avc1", {})))),
       p + "avc1 sample entry has no avcC decoder configuration box"},
      {"two configs",
       init_with(video_trak(stsd(1, sample_entry("avc1", cat({box("avcC", avcc(66)), box("avcC", avcc(66))}))))),
       p + "avc1 sample entry contains more than one avcC box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(video_item_media::validate_init("h264", ByteView(c.init))), c.expected);
  }
  // An unknown codec is refused even with a well-formed init, and as not yet implemented. The kind
  // is read directly because message() would fail on anything but Protocol.
  EXPECT_EQ(video_item_media::validate_init("avc", ByteView(good_h264())).error().kind(),
            DatasetError::Kind::NotYetImplemented);
}

// Varies only the decoder configuration record inside an otherwise valid init. The entry type and
// box name in a row must belong to its codec, or the validator would stop earlier with a different
// error.
TEST(ValidateInit, DecoderConfigurations) {
  struct Case {
    const char* name;
    const char* codec;
    const char* entry;
    const char* config;
    B record;
    bool ok;
  };
  // The trailer that follows the PPS list for some H.264 profiles: chroma format, two bit depths
  // and a count of further units, with the unused high bits set. The refused row starts with 0xF0
  // instead, which leaves two of those high bits clear.
  const B avc_ext = {0xFD, 0xF8, 0xF8, 0};
  // Profile 66 must end right after its PPS, profile 100 must carry the trailer, and 244 passes
  // without one. In the hand-built avcC rows the low five bits of 0xE1 count one SPS, and of 0xE0
  // none; u16(9) promises nine bytes where one is left. An hvcC has 1 + 21 + 1 = 23 bytes before
  // its arrays. A vpcC has 1 + 9 + 2 = 12 before its trailing data, whose length must match
  // exactly, so 3 against two bytes is refused.
  const std::vector<Case> cases = {
      {"avcC baseline", "h264", "avc1", "avcC", avcc(66), true},
      {"avcC baseline with a trailing byte", "h264", "avc1", "avcC", avcc(66, {0}), false},
      {"avcC high without extension", "h264", "avc1", "avcC", avcc(100), false},
      {"avcC high with extension", "h264", "avc3", "avcC", avcc(100, avc_ext), true},
      {"avcC 244 takes no extension", "h264", "avc1", "avcC", avcc(244), true},
      {"avcC high, low chroma bits", "h264", "avc1", "avcC", avcc(100, {0xF0, 0xF8, 0xF8, 0}), false},
      {"avcC version 2", "h264", "avc1", "avcC", with_first(avcc(66), 2), false},
      {"avcC no SPS", "h264", "avc1", "avcC", cat({{1, 66, 0, 30, 0xFF, 0xE0}, {1}, unit({0x68})}), false},
      {"avcC no PPS", "h264", "avc1", "avcC", cat({{1, 66, 0, 30, 0xFF, 0xE1}, unit({0x67}), {0}}), false},
      {"avcC PPS count missing", "h264", "avc1", "avcC", cat({{1, 66, 0, 30, 0xFF, 0xE1}, unit({0x67})}), false},
      {"avcC empty unit", "h264", "avc1", "avcC", cat({{1, 66, 0, 30, 0xFF, 0xE1}, u16(0), {1}, unit({0x68})}), false},
      {"avcC unit past the end", "h264", "avc1", "avcC", cat({{1, 66, 0, 30, 0xFF, 0xE1}, u16(9), {1}}), false},
      {"hvcC", "hevc", "hev1", "hvcC", hvcc(), true},
      {"hvcC no arrays", "h265", "hvc1", "hvcC", cat({{1}, zeros(21), {0}}), false},
      {"hvcC no units", "h265", "hvc1", "hvcC", cat({{1}, zeros(21), {1}, {0x20}, u16(0)}), false},
      {"hvcC trailing byte", "h265", "hvc1", "hvcC", cat({hvcc(), {0}}), false},
      {"av1C", "av1", "av01", "av1C", {0x81, 0, 0, 0}, true},
      {"av1C version 0", "av1", "av01", "av1C", {0x80, 0, 0, 0}, false},
      {"av1C short", "av1", "av01", "av1C", {0x81, 0, 0}, false},
      {"vpcC", "vp9", "vp09", "vpcC", cat({{1}, zeros(9), u16(2), {7, 7}}), true},
      {"vpcC size disagrees", "vp9", "vp09", "vpcC", cat({{1}, zeros(9), u16(3), {7, 7}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const B init = init_with(video_trak(stsd(1, sample_entry(c.entry, box(c.config, c.record)))));
    // Each bad record gives the same text, which names only the box, so a row shows that its
    // record is refused but not which check refused it.
    const std::string expected = c.ok ? "ok"
                                      : std::string("protocol: VideoItem init: ") + c.config +
                                            " decoder configuration is truncated or has an unsupported version";
    EXPECT_EQ(message(video_item_media::validate_init(c.codec, ByteView(init))), expected);
  }
}

// Init segments written by ffmpeg's CMAF DASH muxer.
class FfmpegInit : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not a
  // pointer to a literal. A fatal failure here skips the test body, though TearDown still runs.
  void SetUp() override {
    char pattern[] = "/tmp/kelvora-cmaf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload taking an error code does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The init segment of a short clip encoded with `encoder` in `pix_fmt`.
  B encode(const std::string& encoder, const std::string& tag, const std::string& pix_fmt, const std::string& extra) {
    // Each run gets its own numbered directory, so a failed encode cannot pick up the init.mp4 of
    // an earlier one.
    const std::filesystem::path out = dir_ / std::to_string(runs_++);
    std::filesystem::create_directories(out);
    // The command changes directory first because the output names are relative. Five frames at 5
    // per second make a one-second clip. `extra` is joined in unquoted so that one string can
    // carry several arguments, and `tag` sets the sample entry type the muxer writes.
    const std::string command = "cd '" + out.string() +
                                "' && ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                                "testsrc=size=64x64:rate=5 -frames:v 5 -pix_fmt " +
                                pix_fmt + " -c:v " + encoder + " " + extra + " -tag:v " + tag +
                                " -f dash -movflags +cmaf -seg_duration 1 -init_seg_name init.mp4 out.mpd >log 2>&1";
    // A fatal assertion needs a void function, so a failed run is only recorded here. The file
    // then reads as empty, and the caller stops on the empty result.
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << "ffmpeg failed (scripts/install-deps.sh installs it): " << command;
    std::ifstream in(out / "init.mp4", std::ios::binary);
    return B(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  int runs_ = 0;
};

// Needs ffmpeg with the libx264 and libx265 encoders. Each segment is validated twice, under its
// own codec and under another supported one, which must be refused by naming the entry type found.
TEST_F(FfmpegInit, AcceptsRealInitSegmentsOfTheirCodecOnly) {
  struct Case {
    const char* encoder;
    const char* tag;
    const char* pix_fmt;
    const char* extra;
    const char* codec;
    const char* other_codec;
    const char* entry;
  };
  const Case cases[] = {
      {"libx264", "avc1", "yuv420p", "-profile:v high", "h264", "hevc", "avc1"},     // chroma and bit-depth trailer
      {"libx264", "avc1", "yuv420p", "-profile:v baseline", "h264", "av1", "avc1"},  // nothing after the PPS
      {"libx265", "hvc1", "yuv420p", "", "hevc", "h264", "hvc1"},
      {"libx265", "hev1", "yuv420p", "", "h265", "vp9", "hev1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + c.extra + " as " + c.codec);
    const B init = encode(c.encoder, c.tag, c.pix_fmt, c.extra);
    ASSERT_FALSE(init.empty());
    EXPECT_EQ(message(video_item_media::validate_init(c.codec, ByteView(init))), "ok");
    EXPECT_EQ(message(video_item_media::validate_init(c.other_codec, ByteView(init))),
              std::string("protocol: VideoItem init: VideoItem modality declares codec `") + c.other_codec +
                  "` but video stsd contains `" + c.entry + "`");
    // Every proper prefix is refused.
    for (size_t len : {init.size() - 1, init.size() / 2, size_t{8}}) {
      // Three cuts stand in for the rest: one byte short, half, and 8 bytes, which is a lone box
      // header whose payload is gone. Going through message() also requires the refusal to be a
      // Protocol error.
      EXPECT_NE(message(video_item_media::validate_init(c.codec, ByteView(init).first(len))), "ok") << len;
    }
  }
}

}  // namespace video_item_media_test
}  // namespace kelvora

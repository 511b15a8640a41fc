// Geometry Tracks, record blocks and the cell and mesh-level readers. The
// first input byte picks the reader; the rest is its input.
#include "fuzz_util.h"
#include "protocol/track/geometry.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Drives three geometry readers from one input, chosen by byte 0 modulo 3. A decoded track must
// write back to the same bytes, a record block must yield one key per record width, and the cell
// and mesh-level readers only have to run to the end. The seeds get their selector byte from
// tagged(), so each one starts in the reader it was built for.
constexpr std::string_view kModality = "ai.morvane.spatial.geometry.point";

// The track decoder wants an already resolved entry, so one is made up for each input. Its hash is
// computed from the very bytes to be decoded, and its timeline is the one the seeds use.
ResolvedTrackEntry bare_entry(ByteView bytes) {
  return ResolvedTrackEntry{std::string(kModality),
                            ModalityTag::parse(kModality).value(),
                            std::nullopt,
                            {0, 0},
                            Multihash::hash_bytes(bytes),
                            hash_of("timeline"),
                            TrackKind::Event,
                            ObjectKind::GeometryItem};
}

Seed tagged(uint8_t reader, Seed bytes) {
  bytes.insert(bytes.begin(), reader);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in = view(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto track = track::decode_geometry_prehashed(bare_entry(in), in);
      if (!track) return 0;
      accepted();
      // The decoder accepts exactly what the writer writes.
      auto bytes = geometry::check_track_type(track->timeline, track->modality, {track->t_min, track->t_max},
                                              track->items, TrackKind::Event, ObjectKind::GeometryItem);
      KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == in.size() &&
                    std::equal(in.begin(), in.end(), bytes->begin()));
      return 0;
    }
    case 1: {
      if (in.empty()) return 0;
      // The family takes one more byte, so the records start at offset 1 and the size check below
      // leaves that byte out.
      const GeometryFamily family(static_cast<GeometryFamily::Value>(in[0] % 3));
      auto records = geometry::check_records(in.subspan(1), family);
      if (!records) return 0;
      accepted();
      KV_FUZZ_CHECK(records->keys.size() * family.record_width() == in.size() - 1);
      return 0;
    }
    default: {
      auto value = cbor::from_canonical_slice(in);
      if (!value) return 0;
      // The three results are stored before they are combined, so each reader sees the value.
      // Joining the calls with || would skip the later ones after a success.
      const bool cells = CellBranchPage::read_cells(*value).has_value();
      const bool children = CellBranchPage::read_child(*value).has_value();
      const bool levels = GeometryIndex::read_mesh_levels(*value).has_value();
      if (cells || children || levels) accepted();
      return 0;
    }
  }
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<GeometryTrackItem> items{{10, hash_of("index 10"), 200}, {20, hash_of("index 20"), 1048576}};
  // Three point records of the Point family.
  Seed records{0};
  // Byte 0 stays as the family selector and three all-zero records follow. With a record width of
  // w the block has 1 + 3w bytes, so the target's check expects 3 keys.
  records.resize(1 + 3 * GeometryFamily(GeometryFamily::Point).record_width(), 0);
  return {
      tagged(0, must(geometry::check_track_type(hash_of("timeline"), kModality, {10, 21}, items, TrackKind::Event,
                                                ObjectKind::GeometryItem),
                     "track")),
      tagged(0, must(geometry::check_track_type(hash_of("timeline"), kModality, {0, 1}, {}, TrackKind::Event,
                                                ObjectKind::GeometryItem),
                     "empty track")),
      tagged(1, records),
  };
}

// Rendition playlists.
#include "fuzz_util.h"
#include "protocol/track/rendition_playlist.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as a rendition playlist, checks that validate accepts the decoded value, then
// encodes it and decodes it again, expecting an equal playlist. Refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto playlist = RenditionPlaylist::decode(view(data, size));
  if (!playlist) return 0;
  accepted();
  KV_FUZZ_CHECK(RenditionPlaylist::validate(*playlist).has_value());
  auto bytes = playlist->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = RenditionPlaylist::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *playlist);
  return 0;
}

namespace {

// The label is also the hash input, so r0 and r1 point at different items.
CborValue rendition(const std::string& label, CborValue resolution) {
  return M({{"label", T(label)},
            {"codec_string", T("avc1.64001f")},
            {"bandwidth", I(5000000)},
            {"resolution", std::move(resolution)},
            {"item", H(label)},
            {"modality", T("ai.morvane.media.video_item.h264.version=1")}});
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  // The segment pairs are 0 to 5 and 5 to 10: the second starts at the number where the first
  // stops, and the last number equals the duration of 10.
  return {
      canonical(M({{"v", I(1)},
                   {"item_key", B({'c', 'l', 'i', 'p'})},
                   {"t_start", I(1000)},
                   {"duration", I(10)},
                   {"renditions", A({rendition("r0", A({I(1920), I(1080)})), rendition("r1", A({I(640), I(360)}))})},
                   {"segments", A({A({I(0), I(5)}), A({I(5), I(10)})})},
                   {"default_rendition", I(1)}}))};
}

// Modality tag texts.
#include <string_view>

#include "core/modality.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Parses the input as a modality tag, which must keep the text exactly as given. Its printed form
// must parse again to the same text, class name and encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tag = ModalityTag::parse(text);
  if (!tag) return 0;
  accepted();
  KV_FUZZ_CHECK(tag->text() == text);
  auto again = ModalityTag::parse(tag->to_string());
  KV_FUZZ_CHECK(again.has_value() && again->text() == tag->text() && again->class_name() == tag->class_name() &&
                again->encoding() == tag->encoding());
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  // The seeds run from a plain two-part tag to tags with key=value parts and dotted domain-style
  // names.
  for (std::string_view s : {"video.h264", "embedding.f32.dim=768", "array.f32.kind=continuous.storage=time_batch",
                             "com.example.lab.lidar.pcd", "text.utf8", "ai.morvane.spatial.geometry.point"}) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

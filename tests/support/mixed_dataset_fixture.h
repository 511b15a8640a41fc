// A dataset holding every kind the batch readers serve, over anchors 1 to
// 12: arr (typed array of two f32, every third anchor), cam (jpeg image
// packed by `cam_pack`, all but 5), emb (4-d embedding), label (string
// scalar, never written), n (int scalar, anchor x 10), notes (text, never
// written), snd (audio, one object each, all but 6) and, with `clips`, clip
// (mp4 video in 16-byte chunks, anchors 1 and 2).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/sample.h"
#include "dataset/schema.h"
#include "dataset/vector.h"
#include "protocol/registry/typed_array/declaration.h"
#include "support/schema_fixture.h"

namespace kelvora::test {

struct MixedDataset {
  uint32_t cam_pack = 4;
  size_t image_base = 64;  // an image at anchor a holds image_base + a bytes
  bool clips = false;

  static std::vector<float> vector_at(uint64_t a) { return {1.0f, 0.5f * static_cast<float>(a), 0.25f, -1.0f}; }
  std::vector<uint8_t> image_at(uint64_t a) const {
    return std::vector<uint8_t>(image_base + a, static_cast<uint8_t>(a));
  }
  static std::vector<uint8_t> sound_at(uint64_t a) { return {'w', 'a', 'v', static_cast<uint8_t>(a)}; }
  static std::vector<uint8_t> clip_at(uint64_t a) { return std::vector<uint8_t>(50, static_cast<uint8_t>(0x80 + a)); }
  static std::vector<uint8_t> item_at(uint64_t a) {
    return vector::f32_to_le_bytes(std::vector<float>{static_cast<float>(a), 2.0f});
  }

  Schema schema() const {
    DenseArrayDescriptor pair;
    pair.shape = {2};
    FieldKind::Embedding emb;
    emb.dim = 4;
    emb.algorithm = std::string(Schema::kDefaultEmbeddingAlgorithm);
    std::vector<SchemaField> fields = {
        {"arr", false,
         FieldKind::Array{
             ArrayFieldKind::create(TypedArrayDeclaration(pair), TrackKind::Event, ObjectKind::Unbucketed).value()}},
        {"cam", false, FieldKind::Image{"jpeg", std::nullopt, cam_pack}},
    };
    if (clips) fields.push_back({"clip", false, FieldKind::Video{"mp4", 16, std::nullopt}});
    for (SchemaField f : {SchemaField{"emb", false, emb}, SchemaField{"label", false, FieldKind::Scalar{ScalarType::String}},
                          SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}},
                          SchemaField{"notes", false, FieldKind::Text{}},
                          SchemaField{"snd", false, FieldKind::Audio{"wav", std::nullopt, std::nullopt}}}) {
      fields.push_back(std::move(f));
    }
    return schema_of(std::move(fields));
  }

  std::vector<Sample> samples() const {
    std::vector<Sample> out;
    for (uint64_t a = 1; a <= 12; ++a) {
      Sample s;
      s.anchor = a;
      s.fields.emplace("emb", SampleValue::Embedding{std::string(Schema::kDefaultEmbeddingAlgorithm), vector_at(a)});
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a) * 10)});
      if (a != 5) s.fields.emplace("cam", SampleValue::Image{image_at(a)});
      if (a != 6) s.fields.emplace("snd", SampleValue::Audio{sound_at(a)});
      if (clips && a <= 2) s.fields.emplace("clip", SampleValue::Video{clip_at(a)});
      if (a % 3 == 0) s.fields.emplace("arr", SampleValue::Array{item_at(a)});
      out.push_back(std::move(s));
    }
    return out;
  }
};

}  // namespace kelvora::test

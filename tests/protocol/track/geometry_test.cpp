#include <gtest/gtest.h>

#include <string>

#include "protocol/track/geometry.h"

namespace kelvora {
namespace {

TEST(GeometryError, Texts) {
  EXPECT_EQ(GeometryError("mesh has no levels").display(), "invalid geometry: mesh has no levels");
  EXPECT_EQ(GeometryError("mesh has no levels").debug(), "GeometryError { message: \"mesh has no levels\" }");
}

}  // namespace
}  // namespace kelvora

// Tests on the shipped model files; they skip when scripts/setup could not
// fetch them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"

namespace qev::media::impl {
namespace {

std::vector<std::uint8_t> read_env_file(const char* var) {
  const char* path = std::getenv(var);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

#define REQUIRE_MODEL(bytes, var)                                                   \
  if ((bytes).empty())                                                              \
  GTEST_SKIP() << var " not set: the segmentation model is absent (run scripts/setup " \
                      "with npm reachable, then configure again)"

TEST(ModelFile, LandscapeModelLoadsAndIsEmbedded) {
  const auto bytes = read_env_file("QEV_TEST_SEGMENTATION_MODEL");
  REQUIRE_MODEL(bytes, "QEV_TEST_SEGMENTATION_MODEL");
  auto r = load_model(bytes);
  ASSERT_TRUE(r) << text(r.error());
  const auto& m = **r;
  std::size_t matrix = 0, window = 0;
  for (const auto& l : m.layers) {
    matrix += std::holds_alternative<MatrixKind>(l.kind);
    window += std::holds_alternative<WindowKind>(l.kind);
  }
  EXPECT_EQ(window, 1u);
  EXPECT_GT(matrix, 10u);
  EXPECT_TRUE(std::holds_alternative<LogisticKind>(m.layers.back().kind));
  const auto embedded = embedded_segmentation_model();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), embedded.begin(), embedded.end()));
}

TEST(ModelFile, SquareModelIsRefused) {
  const auto bytes = read_env_file("QEV_TEST_SEGMENTATION_SQUARE");
  REQUIRE_MODEL(bytes, "QEV_TEST_SEGMENTATION_SQUARE");
  auto r = load_model(bytes);
  ASSERT_FALSE(r);
  // Its 256 x 256 graph uses an operator outside our set before the size check.
  EXPECT_EQ(text(r.error()), "an operator is unknown");
}

}  // namespace
}  // namespace qev::media::impl

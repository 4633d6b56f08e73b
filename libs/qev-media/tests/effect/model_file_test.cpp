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

// An unset or empty variable and a file that cannot be opened all give an empty vector, which
// REQUIRE_MODEL turns into a skip.
std::vector<std::uint8_t> read_env_file(const char* var) {
  const char* path = std::getenv(var);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// This has to be a macro, because GTEST_SKIP returns from the function it stands in. `var` must be
// a string literal, as it is joined to the message.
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
    // Each test adds 0 or 1, so the sums count the layers of that kind.
    matrix += std::holds_alternative<MatrixKind>(l.kind);
    window += std::holds_alternative<WindowKind>(l.kind);
  }
  EXPECT_EQ(window, 1u);
  EXPECT_GT(matrix, 10u);
  EXPECT_TRUE(std::holds_alternative<LogisticKind>(m.layers.back().kind));
  const auto embedded = embedded_segmentation_model();
  // Passing both end iterators compares the lengths too, so a shortened embedded copy would fail.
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

#include <png.h>

#include "frames.hpp"

namespace qev::media::impl {
namespace {

// Decodes an 8-bit RGB PNG; empty on any problem.
std::vector<std::uint8_t> read_png_rgb(const char* path, std::uint32_t& w, std::uint32_t& h) {
  // libpng wants the version set and the rest zeroed before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return {};
  // The first call has read the header, so the size is known. The format must be chosen before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  // Set after decoding has succeeded, so a failure leaves the caller's values alone.
  w = image.width;
  h = image.height;
  return rgb;
}

// The mask plane has one byte per frame pixel, so `w` must be the width of the composed frame.
std::uint8_t mask_at(const SegmentationModel& m, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  return m.mask_planes.planes[0][std::size_t{y} * w + x];
}

TEST(ModelFile, PersonPhotographGivesPersonMask) {
  const auto model = read_env_file("QEV_TEST_SEGMENTATION_MODEL");
  REQUIRE_MODEL(model, "QEV_TEST_SEGMENTATION_MODEL");
  const char* picture = std::getenv("QEV_TEST_SEGMENTATION_PICTURE");
  std::uint32_t pw = 0, ph = 0;
  const auto photo = picture ? read_png_rgb(picture, pw, ph) : std::vector<std::uint8_t>{};
  // The sample points below are fixed for a 512 x 512 picture, so another size skips as well.
  if (photo.empty() || pw != 512 || ph != 512)
    GTEST_SKIP() << "the astronaut picture is absent (scripts/setup takes it from python3-skimage)";

  // The 512 x 512 portrait in the middle of a 912 x 512 grey landscape frame.
  const std::uint32_t w = 912, h = 512, off = 200;
  // Grey fills (912 - 512) / 2 = 200 columns on each side. The frame's ratio of 1.78 is close to
  // that of the model's 256 x 144 input.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 128);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(&photo[std::size_t{y} * 512 * 3], 512 * 3, &rgb[(std::size_t{y} * w + off) * 3]);
  // `rgb` holds exactly w * h * 3 bytes, as the conversion requires.
  const auto frame = test::rgb_to_i420(rgb, w, h);

  auto m = load_model(model);
  ASSERT_TRUE(m);
  const auto out = compose_frame(**m, frame, 3);
  ASSERT_TRUE(out.has_value());
  const auto& mm = **m;
  // Points on the portrait are in photo coordinates, shifted by `off`. Columns 40 and 880 lie in
  // the grey margins, which cover 0 to 199 and 712 to 911.
  EXPECT_GT(mask_at(mm, w, off + 225, 110), 200) << "face";
  EXPECT_GT(mask_at(mm, w, off + 200, 380), 200) << "chest";
  EXPECT_LT(mask_at(mm, w, 40, 256), 50) << "grey margin left";
  EXPECT_LT(mask_at(mm, w, 880, 256), 50) << "grey margin right";
  EXPECT_LT(mask_at(mm, w, off + 330, 40), 50) << "wall beside the head";

  // A scene with nobody in it gives an empty mask.
  auto empty = load_model(model);
  // A second load starts with a new counter and no mask, so nothing carries over from the
  // portrait.
  ASSERT_TRUE(empty);
  ASSERT_TRUE(compose_frame(**empty, test::uniform_i420(w, h, 126, 128, 128), 3).has_value());
  std::size_t person = 0;
  for (std::uint8_t b : (*empty)->mask_planes.planes[0]) person += b > 127;
  // At most about 4,669 of the 466,944 pixels, one percent, may count as person.
  EXPECT_LT(person, std::size_t{w} * h / 100);
}

}  // namespace
}  // namespace qev::media::impl

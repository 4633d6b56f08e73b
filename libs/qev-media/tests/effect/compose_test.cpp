/*
 * Exercises frame composition from the bottom up: plane resizing, mask blending, whole frames, and
 * then the CameraEffect wrapper that turns a failure into a log event and a callback. Generated
 * models with a constant output play a person (0.95) or an empty scene (0.4), so the expected
 * picture is known exactly. A model object carries its counter, mask and backdrop from one frame
 * to the next, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"
#include "frames.hpp"
#include "model_builder.hpp"
#include "qev/log/capture.hpp"

namespace qev::media::impl {
namespace {

// The generated layers have zero weights, so the mask depends on `level` alone and not on the
// frame.
std::unique_ptr<SegmentationModel> flat(float level) {
  auto r = load_model(test::flat_model(level).write());
  EXPECT_TRUE(r);
  return std::move(r).value();
}

TEST(ResizePlane, ReferenceValues) {
  std::vector<std::uint16_t> scratch;
  const std::vector<std::uint16_t> src{0, 65'280};
  std::vector<std::uint8_t> dst(4);
  resize_plane(src, 2, 1, dst, 4, 1, scratch);
  // Sources are bytes times 256 (65,280 = 255 * 256). Pixel centres map to -0.25, 0.25, 0.75 and
  // 1.25, which clamp and interpolate to 0, 63.75, 191.25 and 255.
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{0, 64, 191, 255}));
  // Enlarging one value gives that value everywhere, rounded to the byte.
  const std::vector<std::uint16_t> one{128 * 256 + 200};
  std::vector<std::uint8_t> big(6);
  resize_plane(one, 1, 1, big, 3, 2, scratch);
  // (128 * 256 + 200) / 256 is 128.78, hence 129.
  EXPECT_EQ(big, std::vector<std::uint8_t>(6, 129));
}

TEST(Blend, WeightsByMask) {
  std::vector<std::uint8_t> out;
  blend_plane(std::vector<std::uint8_t>{200, 200, 200, 7}, std::vector<std::uint8_t>{100, 100, 100},
              std::vector<std::uint8_t>{0, 255, 128, 9}, out);
  // Mask 0 takes the second picture and 255 the first; 128 gives 100 + 100 * 128 / 255, about 150.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{100, 200, 150}));  // the shortest length wins
}

TEST(ComposeFrame, FullPersonKeepsCameraAndNoPersonShowsBackdrop) {
  const auto frame = test::uniform_i420(64, 36, 200, 90, 170, 1234);
  auto person = flat(0.95f);
  const auto kept = compose_frame(*person, frame, 3);
  ASSERT_TRUE(kept.has_value());
  // A full mask must return the camera bytes unchanged. U and V differ (90 and 170), so swapped
  // chroma planes would show.
  EXPECT_TRUE(std::ranges::equal(kept->data(), frame.data()));
  EXPECT_EQ(kept->captured_at(), 1234u);

  auto nobody = flat(0.4f);
  const auto swapped = compose_frame(*nobody, frame, 3);
  ASSERT_TRUE(swapped.has_value());
  // The call leaves its backdrop in the model; joined as Y, U, V it is the whole expected frame.
  const auto& b = nobody->backdrop_planes.planes;
  std::vector<std::uint8_t> want(b[0]);
  want.insert(want.end(), b[1].begin(), b[1].end());
  want.insert(want.end(), b[2].begin(), b[2].end());
  EXPECT_TRUE(std::ranges::equal(swapped->data(), want));
}

// A mask is made when the counter is even or the frame size has changed. Frame 1 is odd but still
// makes one, because there is none yet.
TEST(ComposeFrame, MaskIsRemadeOnEvenFramesAndNewSizes) {
  auto m = flat(0.95f);
  // The luma of the frame that last made the mask shows in the input picture.
  auto made_from = [&] { return m->input_picture[0]; };
  std::vector<float> seen;
  for (std::uint8_t k = 1; k <= 6; ++k) {
    // Luma runs 36, 56 and so on to 136, so a remade input picture always differs from the one
    // before.
    ASSERT_TRUE(compose_frame(*m, test::uniform_i420(32, 18, 16 + 20 * k, 128, 128), 3));
    seen.push_back(made_from());
  }
  // Frames 1, 2, 4, 6 make a mask; 3 and 5 reuse the one before.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[2], seen[1]);
  EXPECT_NE(seen[3], seen[2]);
  EXPECT_EQ(seen[4], seen[3]);
  EXPECT_NE(seen[5], seen[4]);

  ASSERT_TRUE(compose_frame(*m, test::uniform_i420(20, 10, 30, 128, 128), 3));  // counter 7, new size
  EXPECT_EQ(m->mask_size, (Size{20, 10}));

  // The counter is raised before it is tested and wraps after 9,999, so the next two calls see
  // 9,999 (odd) and 0 (even).
  m->frame_counter = 9'998;
  const float before = made_from();
  ASSERT_TRUE(compose_frame(*m, test::uniform_i420(20, 10, 200, 128, 128), 3));  // 9999: reuse
  EXPECT_EQ(made_from(), before);
  ASSERT_TRUE(compose_frame(*m, test::uniform_i420(20, 10, 200, 128, 128), 3));  // 0: new mask
  EXPECT_EQ(m->frame_counter, 0u);
  EXPECT_NE(made_from(), before);
}

TEST(ComposeFrame, RefusesOtherLayoutsWithoutCounting) {
  auto m = flat(0.95f);
  // All three are valid images (8 + 4 bytes, 6 * 2 + 2 * 3 bytes, 2 * 2 * 4 bytes), so the refusal
  // comes from compose_frame and not from make().
  const auto nv12 = FrameImage::make(4, 2, PixelLayout::Nv12, 4, 0, std::vector<std::uint8_t>(12));
  const auto padded = FrameImage::make(4, 2, PixelLayout::I420, 6, 0, std::vector<std::uint8_t>(18));
  const auto rgba = FrameImage::make(2, 2, PixelLayout::Rgba, 8, 0, std::vector<std::uint8_t>(16));
  for (const auto* f : {&nv12, &padded, &rgba}) {
    ASSERT_TRUE(*f);
    EXPECT_FALSE(compose_frame(*m, **f, 1).has_value());
  }
  // Refused frames must not shift the even and odd rhythm of the mask.
  EXPECT_EQ(m->frame_counter, 0u);
}

TEST(ComposeFrame, TinyFramesWork) {
  auto m = flat(0.4f);
  for (auto [w, h] : {std::pair{1u, 1u}, {1u, 7u}, {5u, 1u}}) {
    // One model serves all sizes and styles, so its buffers must follow each change of size.
    for (std::uint32_t style = 1; style <= 7; ++style) {
      const auto out = compose_frame(*m, test::uniform_i420(w, h, 100, 128, 128), style);
      ASSERT_TRUE(out.has_value()) << w << "x" << h << " style " << style;
      // Chroma sizes round up: 1x7 gives 7 luma bytes and two planes of 1x4, 15 in all.
      EXPECT_EQ(out->data().size(), std::size_t{w} * h + 2 * std::size_t{half_up(w)} * half_up(h));
    }
  }
}

TEST(CameraEffect, StyleNoneAndRefusedModel) {
  qev::log::Capture cap;
  int told = 0;
  auto sink = std::make_shared<const BackgroundFailedSink>([&] { ++told; });
  auto none = CameraEffect::load(0, sink);
  EXPECT_FALSE(none.has_model());
  const auto frame = test::uniform_i420(8, 8, 50, 128, 128);
  // Style 0 has no model by choice, so frames still come out and the sink stays silent.
  ASSERT_TRUE(none.process(frame).has_value());
  EXPECT_EQ(told, 0);

  const std::vector<std::uint8_t> junk(100, 0xab);
  // The first four junk bytes read as an offset far beyond the 100 bytes.
  auto refused = CameraEffect::load_from(junk, 1, sink);
  EXPECT_FALSE(refused.has_model());
  EXPECT_EQ(told, 1);
  auto events = cap.events_for("qev_media::camera::effect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qev::log::Level::Warn);
  EXPECT_EQ(events[0].message, "camera background unavailable");
  EXPECT_EQ(events[0].value("error"), "the segmentation model does not load: the file is damaged");
  // Unlike style 0, a refused model yields no picture, so the bare camera image does not get
  // through.
  EXPECT_FALSE(refused.process(frame).has_value());

  const auto bytes = test::flat_model(0.95f).write();
  auto ok = CameraEffect::load_from(bytes, 2, sink);
  ASSERT_TRUE(ok.has_model());
  EXPECT_TRUE(ok.process(frame).has_value());
  // A frame the effect cannot take disables it and tells the sink once.
  const auto nv12 = FrameImage::make(4, 2, PixelLayout::Nv12, 4, 0, std::vector<std::uint8_t>(12));
  EXPECT_FALSE(ok.process(*nv12).has_value());
  EXPECT_FALSE(ok.has_model());
  EXPECT_EQ(told, 2);
  events = cap.events_for("qev_media::camera::effect");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "camera background failed; no picture is sent");
  // Once disabled, the effect refuses even a good frame and does not call the sink a third time.
  EXPECT_FALSE(ok.process(frame).has_value());
  EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace qev::media::impl

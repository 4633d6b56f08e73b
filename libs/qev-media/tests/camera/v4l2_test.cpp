/*
 * Checks the V4L2 helpers for label numbering and errno mapping, then the camera backends, once on
 * a machine without video nodes and once in test mode. The backend tests clear or set
 * QEV_NO_REAL_DEVICES, which is shared by the whole process, before they build a backend.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "qev/media/camera_backend.hpp"
#include "v4l2_common.hpp"

namespace qev::media {
namespace {

TEST(V4l2, LabelsAndErrors) {
  // Blank labels become "Camera" and are then numbered like the rest, so the empty fifth entry
  // ends up as "Camera (2)". Numbering starts at the second use and the input order is kept.
  EXPECT_EQ(impl::camera_labels({"HD Webcam", "HD Webcam", " \t", "HD Webcam", ""}),
            (std::vector<std::string>{"HD Webcam", "HD Webcam (2)", "Camera", "HD Webcam (3)",
                                      "Camera (2)"}));
  EXPECT_EQ(impl::v4l2_error(EACCES).kind, CameraErrorKind::Denied);
  EXPECT_EQ(impl::v4l2_error(ENODEV).kind, CameraErrorKind::NotFound);
  EXPECT_EQ(impl::v4l2_error(EBUSY).kind, CameraErrorKind::InUse);
  EXPECT_EQ(impl::v4l2_error(EIO),
            (CameraError{CameraErrorKind::Other, "camera device error: Input/output error"}));
}

bool has_video_nodes() {
  // With an error_code, a /dev that cannot be opened gives an end iterator instead of an
  // exception, and the answer is false.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
    if (e.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

TEST(V4l2, MachineWithoutCamerasListsNoneAndStartsNothing) {
  if (has_video_nodes()) GTEST_SKIP() << "this machine has video devices";
  ::unsetenv("QEV_NO_REAL_DEVICES");
  auto backend = make_camera_worker(make_v4l2_driver(), {false, nullptr, {}});
  auto list = backend->list_cameras();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto started = backend->start_capture(
      {}, [](FrameImage) {}, [](CameraNotice) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, CameraErrorKind::NotFound);
}

TEST(V4l2, TestModeUsesThePatternCamera) {
  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  auto backend = make_camera_backend(nullptr);
  auto list = backend->list_cameras();
  ::unsetenv("QEV_NO_REAL_DEVICES");
  // Asserting after the variable is cleared keeps an early return from leaking it into later
  // tests.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).label, "Test pattern");
}

}  // namespace
}  // namespace qev::media

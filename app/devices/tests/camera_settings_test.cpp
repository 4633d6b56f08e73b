// The steps of a camera settings application that decide without waiting:
// the refusals, the guards of an expected call, the switch texts, the saved
// media applied to the call camera and the give-up after a failed restore.
#include <gtest/gtest.h>

#include "camera_knob.hpp"
#include "qev/app/devices/camera_settings.hpp"

namespace qev::app::devices {
namespace {

// Both guards checked below hang on this state: the join state makes it a call, and "p-1" is the
// id that an expected call has to name.
state::AppSnapshot in_call() {
  auto s = state::AppSnapshot::make(core::Settings{}, "1.0.0", {});
  s.join.state = forms::JoinState::InCall;
  s.me.id = "p-1";
  return s;
}

TEST(CameraSettingsChecks, RefusalsComeBeforeAnyChange) {
  auto s = in_call();
  const nlohmann::json curtain{{"curtain", {{"enabled", false}}}};
  EXPECT_TRUE(check_camera_patch(s, curtain));
  // The same curtain patch passed one line earlier, so the share state alone brings the refusal.
  s.share.state = forms::ShareState::Picking;
  EXPECT_EQ(check_camera_patch(s, curtain).error(), kEndShareFirst);
  const auto refused = check_camera_patch(
      s, {{"media", {{"alwaysSendVideo", "yes"}}}, {"devices", {{"camera", 3}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Ungültige Einstellungen: ")) << refused.error();
  EXPECT_NE(refused.error().find("media.alwaysSendVideo: wrong type"), std::string::npos)
      << refused.error();
  // Both members of the patch have a wrong type, and the separator shows that the check goes on
  // after the first one to name the second.
  EXPECT_NE(refused.error().find(", "), std::string::npos) << refused.error();
  const auto ok = check_camera_patch(s, {{"devices", {{"camera", "usb"}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->devices.camera, "usb");
  EXPECT_FALSE(s.settings.devices.camera);  // only the copy changed

  EXPECT_TRUE(patch_has_camera_key({{"devices", {{"camera", nullptr}}}}));
  EXPECT_FALSE(patch_has_camera_key({{"devices", {{"audioIn", "x"}}}}));
  // A patch that is no JSON object has no members to look up and has to answer false instead of
  // throwing.
  EXPECT_FALSE(patch_has_camera_key(nlohmann::json::array()));
  nlohmann::json patch{
      {"media", {{"cameraBackgroundStyle", "softBlur"}, {"alwaysSendVideo", true}}}};
  drop_background_style(patch);
  // The whole patch is compared, so a dropped sibling such as alwaysSendVideo would fail here too.
  EXPECT_EQ(patch, (nlohmann::json{{"media", {{"alwaysSendVideo", true}}}}));
}

TEST(CameraSettingsChecks, AStaleExpectedCallAndTheSwitchTexts) {
  auto s = in_call();
  EXPECT_TRUE(expected_call_matches(true, s, "p-1"));
  EXPECT_FALSE(expected_call_matches(false, s, "p-1"));
  EXPECT_FALSE(expected_call_matches(true, s, "p-0"));
  // Flag and id still match as in the first check; the Chip surface by itself makes the expected
  // call stale.
  s.share.surface_policy.pill = forms::PillSurface::Chip;
  EXPECT_FALSE(expected_call_matches(true, s, "p-1"));

  using K = media::CameraErrorKind;
  EXPECT_EQ(camera_switch_failure_text(media::CameraError{K::NotFound, {}}),
            "Die ausgewählte Kamera ist nicht mehr verfügbar.");
  EXPECT_EQ(camera_switch_failure_text(media::CameraError{K::Denied, {}}),
            "Kein Zugriff auf die Kamera. Prüfe die Systemeinstellungen.");
  // The detail "x" must not reach the user: this kind gives the same fixed text as a missing
  // error.
  EXPECT_EQ(camera_switch_failure_text(media::CameraError{K::Other, "x"}), kCameraSwitchFailed);
  EXPECT_EQ(camera_switch_failure_text(std::nullopt), kCameraSwitchFailed);

  s.settings.devices.camera = "usb";
  // "usb" is saved, but the snapshot lists no cameras yet, so a restore must not ask for it.
  EXPECT_FALSE(restore_target(s));  // not listed: the default camera
  s.devices.cameras = {{"usb", "USB", true}};
  EXPECT_EQ(restore_target(s), "usb");
}

TEST(CameraSettingsChecks, SavedMediaReachTheRunningCameraAndAGiveUpSwitchesItOff) {
  auto knob_owner = std::make_unique<test::Knob>();
  // The camera owns the knob from the next line on; this pointer stays good as long as `camera`
  // lives, which is the rest of the test.
  test::Knob* knob = knob_owner.get();
  CallCamera camera(std::move(knob_owner), std::make_shared<CameraMessages>(), {}, {});
  core::MediaSettings media;
  media.camera_background_style = core::CameraBackgroundStyle::Fjord;
  media.always_send_video = true;
  apply_saved_media(camera, media);
  // The style crosses the control as a plain number: Fjord arrives as 3.
  EXPECT_EQ(knob->style, 3u);
  EXPECT_EQ(camera.mode(), forms::CameraMode::Always);
  EXPECT_TRUE(knob->demand.always);
  camera.set_mode(forms::CameraMode::Off);
  media.always_send_video = false;
  // Without always_send_video the saved media would mean an automatic camera, but applying them
  // must not turn on a camera the user switched off.
  apply_saved_media(camera, media);
  EXPECT_EQ(camera.mode(), forms::CameraMode::Off);  // off stays off

  state::AppState app{in_call()};
  // The camera stands at Off from the step above; it is set to Auto first so that the give-up has
  // something to switch off.
  camera.set_mode(forms::CameraMode::Auto);
  give_up_call_camera(app, &camera, {});
  EXPECT_TRUE(knob->closed);
  EXPECT_FALSE(knob->demand.wanted);
  const auto s = app.snapshot();
  EXPECT_EQ(s.media.camera_mode, forms::CameraMode::Off);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].id, kCameraSelectionKey);
  EXPECT_EQ(s.errors[0].text, kCameraRestoreText);
  // Without a camera the snapshot part still runs, and its entry takes the place of the one with
  // the same id.
  give_up_call_camera(app, nullptr, {});
  EXPECT_EQ(app.snapshot().errors.size(), 1u);  // replaced, not added
}

}  // namespace
}  // namespace qev::app::devices

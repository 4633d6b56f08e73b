// The camera half of the device bridge: the camera entries of the error list,
// the camera inventory outside a call, and the call camera over a scripted
// pipeline control.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "camera_fakes.hpp"
#include "qev/app/devices/call_camera.hpp"
#include "qev/app/devices/camera_errors.hpp"
#include "qev/app/devices/camera_inventory.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::devices {
namespace {

using media::CameraStatus;
using media::CameraStatusKind;
using Gate = forms::CameraGateState;

state::AppSnapshot fresh() {
  return state::AppSnapshot::make(core::Settings{}, "1.0.0", {});
}

// Flattens each entry to "id=text" in list order, so that one comparison checks ids, texts and
// order together.
std::vector<std::string> keys(const forms::ErrorBoard& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.id + "=" + e.text);
  return out;
}

TEST(CameraErrorList, AddOnceReplaceAndRemoveAllKeepTheOrder) {
  forms::ErrorBoard errors;
  append_error(errors, "a", forms::ErrorArea::Audio, "1");
  append_error(errors, "b", forms::ErrorArea::Camera, "2");
  append_error(errors, "a", forms::ErrorArea::Audio, "3");
  append_error(errors, "c", forms::ErrorArea::Camera, "4");
  // The id "b" is already listed, so the call answers false and the old text "2" stays; "x" must
  // not show up in the list below.
  EXPECT_FALSE(add_error_once(errors, "b", forms::ErrorArea::Camera, "x"));
  EXPECT_TRUE(add_error_once(errors, "d", forms::ErrorArea::Camera, "5"));
  // Replacing takes out what stands under "a" and puts the new entry at the end. With b, c and d
  // listed, the result is b=2, c=4, d=5, a=6, not a=6 at the old place.
  replace_error(errors, "a", forms::ErrorArea::Audio, "6");
  EXPECT_EQ(keys(errors), (std::vector<std::string>{"b=2", "c=4", "d=5", "a=6"}));
  EXPECT_TRUE(remove_errors(errors, "c"));
  // The second removal finds nothing left under "c" and says so with false, which lets a caller
  // tell a change from a no-op.
  EXPECT_FALSE(remove_errors(errors, "c"));
  EXPECT_EQ(keys(errors), (std::vector<std::string>{"b=2", "d=5", "a=6"}));
  for (const auto& e : errors) {
    EXPECT_EQ(e.error_class, forms::ErrorClass::Feature);
    EXPECT_FALSE(e.peer_id);
  }
}

TEST(CameraErrorList, StatusTextsAndPermissionTexts) {
  // The kinds that are no failure map to no text at all, not to an empty one, because a text is
  // what turns into an error entry.
  const std::pair<CameraStatusKind, std::optional<std::string>> table[] = {
      {CameraStatusKind::NotFound, "Keine Kamera gefunden."},
      {CameraStatusKind::InUse, "Ein anderes Programm benutzt die Kamera."},
      {CameraStatusKind::Disconnected, "Die Kamera wurde getrennt."},
      {CameraStatusKind::NoPicture, "Die Kamera liefert kein Bild."},
      {CameraStatusKind::Failed, "Die Kamera konnte nicht gestartet werden."},
      {CameraStatusKind::Denied, std::string(kCameraAccessText)},
      {CameraStatusKind::Off, std::nullopt},
      {CameraStatusKind::Starting, std::nullopt},
      {CameraStatusKind::Live, std::nullopt},
  };
  for (const auto& [kind, text] : table)
    EXPECT_EQ(camera_failure_text(CameraStatus::of(kind)), text) << int(kind);
  EXPECT_FALSE(camera_permission_text(CameraPermissionAnswer::Granted));
  // An unknown answer is shown like a refused access, while a granted one gives no text.
  EXPECT_EQ(camera_permission_text(CameraPermissionAnswer::Unknown),
            std::string(kCameraAccessText));
  EXPECT_EQ(camera_permission_text(CameraPermissionAnswer::NoAnswerTestEnvironment),
            "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.");
}

TEST(CameraErrorList, StatusPublicationClearsOldFailuresAndPermissionOnlyWhenInactive) {
  auto s = fresh();
  apply_camera_permission_error(s, CameraPermissionAnswer::Denied, true,
                                camera_permission_text(CameraPermissionAnswer::Denied));
  EXPECT_EQ(s.devices.permissions.camera, forms::PermissionState::Denied);
  // The values stand for mode, gate, whether the camera is active, failure text, device and
  // background failure. Here "broken" becomes the path entry and the last `true` the background
  // entry, both behind the permission entry that was there before.
  apply_camera_status(s,
                      {forms::CameraMode::Auto, Gate::Waiting, true, "broken", std::nullopt, true});
  EXPECT_EQ(keys(s.errors),
            (std::vector<std::string>{"camera:permission=" + std::string(kCameraAccessText),
                                      "camera:path=broken",
                                      "camera:background=" + std::string(kCameraBackgroundText)}));
  // Running now: the failures go, the permission stays while active; the
  // device shows only while sending.
  apply_camera_status(s, {forms::CameraMode::Always, Gate::Sending, true, std::nullopt,
                          media::CameraDevice{"cam", "Cam"}, false});
  // Of the three entries the permission one is left: this status carries neither a failure text
  // nor a background failure.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.media.camera_device, (forms::DeviceEntry{"cam", "Cam", true}));
  EXPECT_EQ(s.media.camera_mode, forms::CameraMode::Always);
  // The status still carries a device and a background failure, so the empty results below come
  // from the camera being inactive, not from missing input.
  apply_camera_status(s, {forms::CameraMode::Off, Gate::Off, false, std::nullopt,
                          media::CameraDevice{"cam", "Cam"}, true});
  EXPECT_TRUE(s.errors.empty());  // inactive: no background entry, no permission entry
  EXPECT_FALSE(s.media.camera_device);
  // A permission answer while the camera is off shows nothing, even denied.
  apply_camera_permission_error(s, CameraPermissionAnswer::Denied, false,
                                camera_permission_text(CameraPermissionAnswer::Denied));
  EXPECT_TRUE(s.errors.empty());
  // No answer keeps the recorded permission.
  apply_camera_permission_error(s, CameraPermissionAnswer::NoAnswerNoCamera, true, "x");
  // The text "x" is shown because the camera is active, but the recorded state stays Denied from
  // the earlier answer: having no camera says nothing about the permission.
  EXPECT_EQ(s.devices.permissions.camera, forms::PermissionState::Denied);
  apply_camera_selection_error(s, "switch failed");
  apply_camera_selection_error(s, "again");
  // The second text replaced the first, and no text removes the entry, so what remains is the
  // permission entry from before.
  apply_camera_selection_error(s, std::nullopt);
  EXPECT_EQ(keys(s.errors), (std::vector<std::string>{"camera:permission=x"}));
}

// ---- inventory ----

// Lets the worker list once per step the test grants.
struct Steps {
  std::mutex mu;
  std::condition_variable cv;
  int granted = 0, taken = 0;
  bool end = false;
  // The worker calls this after a listing. It counts its arrival before it waits, so `taken` tells
  // the test how many listings are done, and then it blocks until a step is granted or the test
  // ends.
  bool pause() {
    std::unique_lock lock(mu);
    ++taken;
    cv.notify_all();
    cv.wait(lock, [&] { return end || granted > 0; });
    // The end wins over steps still granted; false tells the worker to leave its loop.
    if (end) return false;
    --granted;
    return true;
  }
  // Expects the worker to be parked in pause(), so that `taken` stands still while the target is
  // set. After three listings `taken` is 3; a call with n = 2 sets the target 5 and grants two
  // steps. The worker uses one, lists, arrives as 4, passes at once on the second grant, lists
  // again and arrives as 5, which ends the wait.
  void step_and_wait(int n = 1) {
    std::unique_lock lock(mu);
    const int target = taken + n;
    granted += n;
    cv.notify_all();
    cv.wait(lock, [&] { return taken >= target; });
  }
  // The first listing needs no grant, so this waits for an arrival without handing out a step.
  void wait_first() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken >= 1; });
  }
  // Must come before the inventory is stopped: a worker parked in pause() waits on this condition
  // variable, and nothing but a grant or `end` lets it go on.
  void finish() {
    std::lock_guard lock(mu);
    end = true;
    cv.notify_all();
  }
};

const media::CameraDevice kFront{"/dev/v4l/by-id/usb-front", "Front"};
const media::CameraDevice kSide{"/dev/v4l/by-id/usb-side", "Side"};

TEST(CameraInventory, PublishesEachChangeOnceAndAFailureEmptiesTheList) {
  state::AppState app{fresh()};
  InventoryRunning running;
  // One entry per listing: the first comes without a grant, then one step takes the unchanged
  // pair, one the single camera, two steps the equal failures, and the last step the recovered
  // camera.
  auto script = std::make_shared<std::deque<media::CameraList>>(std::deque<media::CameraList>{
      std::vector{kFront, kSide}, std::vector{kFront, kSide}, std::vector{kFront},
      media::CameraError{media::CameraErrorKind::Denied, {}},
      media::CameraError{media::CameraErrorKind::Denied, {}}, std::vector{kFront}});
  // Filled on the worker's thread without a lock of its own. The test may read it because the
  // worker is parked in pause() by then, and the mutex in Steps orders its writes before the
  // reads.
  std::vector<state::AppSnapshot> emitted;
  Steps steps;
  auto inventory = CameraInventory::spawn(
      {[&] { return std::make_unique<test::ScriptedBackend>(script); },
       [&](const media::CameraList& l) {
         return publish_camera_inventory(
             app, running, l, [&](const state::AppSnapshot& s) { emitted.push_back(s); });
       },
       [&] { return steps.pause(); }});
  ASSERT_TRUE(inventory);
  steps.wait_first();
  // Checked while the worker is parked, so its thread is sure to exist.
  EXPECT_TRUE(tavro::support::thread_named("qev-camera-inv"));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].devices.cameras, (std::vector<forms::DeviceEntry>{
                                            {kFront.id, "Front", true}, {kSide.id, "Side", true}}));
  steps.step_and_wait();  // unchanged
  EXPECT_EQ(emitted.size(), 1u);
  steps.step_and_wait();  // unplugged
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].devices.cameras.size(), 1u);
  steps.step_and_wait(2);  // failing twice the same way publishes once
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_TRUE(emitted[2].devices.cameras.empty());
  EXPECT_EQ(keys(emitted[2].errors),
            (std::vector<std::string>{"camera:devices=" + std::string(kCameraListText)}));
  steps.step_and_wait();
  ASSERT_EQ(emitted.size(), 4u);
  // A listing that works again takes its failure entry out of the error list.
  EXPECT_TRUE(emitted[3].errors.empty());
  steps.finish();
  inventory->stop();
}

TEST(CameraInventory, ACallOrAStoppedFlagEndsItWithoutTouchingTheSnapshot) {
  state::AppState app{fresh()};
  InventoryRunning running;
  app.update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  const auto before = app.snapshot();
  int emits = 0;
  // The join state was set to InCall above; false tells the worker that it has to end.
  EXPECT_FALSE(publish_camera_inventory(app, running, std::vector{kFront},
                                        [&](const state::AppSnapshot&) { ++emits; }));
  EXPECT_EQ(app.snapshot().devices, before.devices);
  // The refused publication still counts as one update of the state, so the revision moves by one
  // although the devices stay the same and nobody is notified.
  EXPECT_EQ(app.snapshot().revision, before.revision + 1);
  app.update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  // The join state is back to Idle, so the flag alone has to refuse this time.
  running.running = false;
  EXPECT_FALSE(publish_camera_inventory(app, running, std::vector{kFront},
                                        [&](const state::AppSnapshot&) { ++emits; }));
  EXPECT_EQ(emits, 0);
  // A worker whose first publication is refused ends by itself.
  auto script = std::make_shared<std::deque<media::CameraList>>(
      std::deque<media::CameraList>{std::vector{kFront}});
  bool paused = false;
  auto inventory = CameraInventory::spawn(
      {[&] { return std::make_unique<test::ScriptedBackend>(script); },
       [&](const media::CameraList& l) { return publish_camera_inventory(app, running, l, {}); },
       [&] { return paused = true; }});
  // `paused` is a plain bool written by the worker, so it is read after stop().
  inventory->stop();
  EXPECT_FALSE(paused);
  // A source that does not open publishes the fixed failure once.
  running.running = true;
  std::vector<media::CameraList> seen;
  // A factory that returns null counts as a source that does not open. The pause answers true and
  // so would not end the worker; one entry in `seen` means the failure is not repeated.
  CameraInventory::spawn({[] { return nullptr; },
                          [&](const media::CameraList& l) {
                            seen.push_back(l);
                            return true;
                          },
                          [] { return true; }})
      ->stop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<media::CameraError>(seen[0]).detail, kCameraInventoryUnavailable);
}

TEST(CameraInventory, ProbeAnswersWhetherACameraExistsOrTheFailure) {
  const auto probe = [](media::CameraList l) {
    auto script = std::make_shared<std::deque<media::CameraList>>(std::deque<media::CameraList>{l});
    // The backend is made inside the call, from a script with a single listing.
    return probe_cameras([&] { return std::make_unique<test::ScriptedBackend>(script); });
  };
  EXPECT_EQ(probe(std::vector{kFront}).value(), true);
  // An empty list is a valid answer, "no camera", and is kept apart from a failed listing, which
  // gives the error text.
  EXPECT_EQ(probe(std::vector<media::CameraDevice>{}).value(), false);
  EXPECT_EQ(probe(media::CameraError{media::CameraErrorKind::InUse, {}}).error(),
            media::text(media::CameraError{media::CameraErrorKind::InUse, {}}));
  // This tests the result itself, not the bool inside it: a source that does not open is a
  // failure, not the answer "no camera".
  EXPECT_FALSE(probe_cameras([] { return nullptr; }));
}

}  // namespace
}  // namespace qev::app::devices

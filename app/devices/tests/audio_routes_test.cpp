// Switching one audio route over a backend whose steps fail on request.
#include <gtest/gtest.h>

#include "qev/app/devices/audio_routes.hpp"
#include "qev/log/capture.hpp"
#include "route_fakes.hpp"

namespace qev::app::devices {
namespace {

using test::endpoints;
using test::FaultBackend;
using test::ScriptedDirectory;
using D = AudioDirection;

// The backend and the directory are shared with the RouteCore, so a test can change device lists
// or inject failures between two calls and the next reconcile sees them.
struct Routes {
  std::shared_ptr<FaultBackend> backend = std::make_shared<FaultBackend>();
  std::shared_ptr<ScriptedDirectory> directory = std::make_shared<ScriptedDirectory>();
  std::unique_ptr<AudioRoutes> routes;

  explicit Routes(std::string in = "mic_a",
                  std::string out = std::string(media::kAudioOutputSystemDefault)) {
    // The lists are keyed by direction, false for capture and true for playback; the second
    // argument names the default device that a system default selection resolves to.
    directory->lists[false] = endpoints({"mic_a", "mic_b"}, "mic_a");
    directory->lists[true] = endpoints({"spk_a"}, "spk_a");
    // The platform side has to carry the same ids as the directory, because a device is selected
    // there by its index: mic_a is 0, mic_b is 1.
    backend->ids[D::Input] = {"mic_a", "mic_b"};
    backend->ids[D::Output] = {"spk_a"};
    routes =
        std::make_unique<AudioRoutes>(std::make_shared<RouteCore>(backend, directory), in, out);
    routes->active = true;
  }
  // apply() takes no device id, so the selection has to be written to the route first. The report
  // starts empty and therefore holds the result of this switch alone.
  RouteReport switch_input(const std::string& id) {
    routes->route(D::Input).selected = id;
    RouteReport r;
    routes->apply(D::Input, true, r);
    return r;
  }
};

std::vector<log::CapturedEvent> messages(const log::Capture& c, std::string_view message) {
  std::vector<log::CapturedEvent> out;
  for (auto& e : c.events())
    if (e.message == message) out.push_back(e);
  return out;
}

// Keeps order and duplicates, so comparing the result with a list also checks the number of
// issues.
std::vector<std::string> texts(const RouteReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.text);
  return out;
}

TEST(AudioRoutes, ActivationRunsBothRoutesAndReportsResolvedSelections) {
  Routes t("gone_mic");
  const auto report = t.routes->reconcile();
  EXPECT_EQ(report.switched, (std::vector<D>{D::Input, D::Output}));
  EXPECT_TRUE(report.issues.empty());
  // The missing microphone became the sentinel and runs on the default.
  ASSERT_EQ(report.selections.size(), 1u);
  EXPECT_EQ(report.selections[0].value, media::kAudioInputSystemDefault);
  // The selection holds the sentinel while applied holds the real endpoint: gone_mic is not
  // listed, becomes the sentinel, resolves to the default mic_a and so selects index 0.
  EXPECT_EQ(t.routes->route(D::Input).applied, std::optional<std::string>("mic_a"));
  EXPECT_EQ(t.routes->core().current(D::Output), std::optional<std::string>("spk_a"));
  EXPECT_EQ(t.backend->selected[D::Input], 0);
  // Nothing changed: a second reconcile touches no platform step.
  t.backend->clear();
  EXPECT_TRUE(t.routes->reconcile().switched.empty());
  EXPECT_EQ(t.backend->count(""), 0);
}

TEST(AudioRoutes, FailingStepsAndTheOldDevice) {
  struct Case {
    const char* name;
    // Maps a step to the numbers of its calls that fail, counted from 1 within the switch itself;
    // the setup's reconcile is not counted. With set:in {2}, choosing mic_b succeeds and going
    // back to mic_a fails.
    std::map<std::string, std::set<int>> fail;
    bool switched;
    std::optional<std::string> current;  // what the platform route runs on after
    // Set when the route is left in a doubtful state, by a failed stop or a failed restore.
    // attempt_kept is the milder result: the old device runs again and the failed choice is
    // remembered.
    bool failed;
    bool attempt_kept;
    std::string warn;  // the error of the WARN "audio route switch failed"
  };
  // The third row traced: set:in call 1 picks mic_b, init:in call 1 fails, set:in call 2 for mic_a
  // fails too, so nothing runs and the route is failed. In the last row the stop itself fails, so
  // the route never left mic_a and there is nothing to restore.
  const Case cases[] = {
      {"start fails once, the retry works", {{"start:in", {1}}}, true, "mic_b", false, false, ""},
      {"init fails, the old device comes back",
       {{"init:in", {1}}},
       false,
       "mic_a",
       false,
       true,
       "the device is busy"},
      {"init fails and the old device fails at set",
       {{"init:in", {1}}, {"set:in", {2}}},
       false,
       std::nullopt,
       true,
       false,
       "backend failure: switch failed at Init, old device: Failed(Set)"},
      {"the stop fails",
       {{"stop:in", {1}}},
       false,
       "mic_a",
       true,
       false,
       "backend failure: switch failed at Stop, old device: NotNeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes t;
    t.routes->reconcile();
    t.backend->clear();
    t.backend->fail = c.fail;
    // Created after the first reconcile, so the counts below cover only the messages of the
    // switch.
    log::Capture capture;
    const auto report = t.switch_input("mic_b");
    EXPECT_EQ(report.switched_dir(D::Input), c.switched);
    // The report carries the same text whichever step failed; the step and the fate of the old
    // device appear only in the log.
    EXPECT_EQ(texts(report), c.switched
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{std::string(route_text::kInputFailed)});
    EXPECT_EQ(t.routes->core().current(D::Input), c.current);
    EXPECT_EQ(t.routes->route(D::Input).failed, c.failed);
    EXPECT_EQ(t.routes->route(D::Input).failed_attempt.has_value(), c.attempt_kept);
    if (c.switched) {
      EXPECT_EQ(messages(capture, "audio start retried").size(), 1u);
    } else {
      const auto warns = messages(capture, "audio route switch failed");
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].value("error"), c.warn);
    }
  }
}

TEST(AudioRoutes, ABusyDeviceIsTriedAgainOnlyOnANewList) {
  Routes t;
  t.routes->reconcile();
  t.backend->clear();
  t.backend->fail = {{"init:in", {1}}};
  t.routes->route(D::Input).selected = "mic_b";
  RouteReport first;
  t.routes->apply(D::Input, false, first);
  ASSERT_TRUE(t.routes->route(D::Input).failed_attempt);
  EXPECT_EQ(t.backend->count("init:in"), 2);  // the switch, the restore
  // Same device list: no new attempt.
  EXPECT_TRUE(t.routes->reconcile().issues.empty());
  // The count runs on from the first attempt, so an unchanged 2 proves that the reconcile did not
  // try mic_b again.
  EXPECT_EQ(t.backend->count("init:in"), 2);
  // A device came: the list changed, so the next reconcile tries again.
  t.directory->lists[false] = endpoints({"mic_a", "mic_b", "mic_c"}, "mic_a");
  // The new device has to appear on the platform side too. Only init:in call 1 was set to fail, so
  // this third call succeeds.
  t.backend->ids[D::Input] = {"mic_a", "mic_b", "mic_c"};
  const auto again = t.routes->reconcile();
  EXPECT_TRUE(again.switched_dir(D::Input));
  EXPECT_EQ(t.routes->core().current(D::Input), std::optional<std::string>("mic_b"));
}

TEST(AudioRoutes, AFailedRouteIsStoppedAndReleasedBeforeTheNextReconcile) {
  Routes t;
  t.routes->reconcile();
  t.backend->clear();
  // Fails both the switch and the return to mic_a, which leaves the input failed.
  t.backend->fail = {{"init:in", {1}}, {"set:in", {2}}};
  t.switch_input("mic_b");
  ASSERT_TRUE(t.routes->route(D::Input).failed);
  t.backend->fail = {};
  // The release is not confirmed: the reconcile only reports, and touches nothing else.
  t.backend->release_confirmed = false;
  t.backend->clear();
  auto report = t.routes->reconcile();
  // Two issues although only the input failed: the unconfirmed release holds up both directions.
  EXPECT_EQ(texts(report), (std::vector<std::string>(2, std::string(route_text::kUnsafeStop))));
  EXPECT_EQ(t.backend->count("set"), 0);
  // Confirmed: both routes come back on their devices.
  t.backend->release_confirmed = true;
  report = t.routes->reconcile();
  EXPECT_TRUE(report.issues.empty());
  // The output was healthy, yet it is switched as well, because the release took both routes down.
  EXPECT_EQ(report.switched, (std::vector<D>{D::Input, D::Output}));
  EXPECT_FALSE(t.routes->route(D::Input).failed);
}

TEST(AudioRoutes, MissingDevicesConsentAndAmbiguousIndices) {
  {
    SCOPED_TRACE("no capture device stops the input");
    Routes t;
    t.routes->reconcile();
    t.directory->lists[false] = endpoints({}, std::nullopt);
    const auto report = t.routes->reconcile();
    EXPECT_EQ(texts(report), (std::vector<std::string>{std::string(route_text::kNoMicrophone)}));
    EXPECT_EQ(report.issues[0].kind, IssueKind::DeviceMissing);
    // Both views have to be empty: the route's own record and what the core says is running.
    EXPECT_FALSE(t.routes->route(D::Input).applied);
    EXPECT_FALSE(t.routes->core().current(D::Input));
  }
  {
    SCOPED_TRACE("consent denied: no platform call");
    Routes t;
    // Withdrawn before the first reconcile, so the input has never run and no earlier set:in can
    // blur the count.
    t.directory->consent = false;
    const auto report = t.routes->reconcile();
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].kind, IssueKind::ConsentDenied);
    EXPECT_EQ(t.backend->count("set:in"), 0);
    EXPECT_TRUE(report.switched_dir(D::Output));  // the speaker is never refused
  }
  {
    SCOPED_TRACE("two platform indices carry the id");
    Routes t;
    // The directory still lists mic_a, so the selection resolves; the lookup of its index then
    // finds two matches and the route is refused rather than one of them guessed.
    t.backend->ids[D::Input] = {"mic_a", "mic_a"};
    const auto report = t.routes->reconcile();
    EXPECT_EQ(texts(report), (std::vector<std::string>{std::string(route_text::kInputGone)}));
  }
  {
    SCOPED_TRACE("a stored speaker no longer listed");
    Routes t("mic_a", "usb_spk");
    const auto report = t.routes->reconcile();
    // Only the output selection was replaced; mic_a is still listed and needs no correction.
    ASSERT_EQ(report.selections.size(), 1u);
    EXPECT_EQ(report.selections[0].direction, D::Output);
    EXPECT_EQ(report.selections[0].value, media::kAudioOutputSystemDefault);
    EXPECT_EQ(t.routes->core().current(D::Output), std::optional<std::string>("spk_a"));
  }
}

TEST(AudioRoutes, AFailedStopForReleaseIsUnsafeAndKeepsTheDevice) {
  Routes t;
  t.routes->reconcile();
  t.backend->clear();
  t.backend->fail = {{"stop:out", {1}}};
  const auto report = t.routes->stop();
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].direction, D::Output);
  EXPECT_EQ(report.issues[0].text, route_text::kUnsafeStop);
  EXPECT_TRUE(t.routes->route(D::Output).failed);
  // The failure of one direction does not keep the other from being stopped.
  EXPECT_FALSE(t.routes->route(D::Input).applied);
  EXPECT_EQ(t.backend->count("release"), 0);  // not released while a route runs
}

}  // namespace
}  // namespace qev::app::devices

// The release of a call's audio and the route-state log it writes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixture.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/app/devices/call_audio_release.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "qev/log/capture.hpp"
#include "qev/log/diag.hpp"
#include "route_fakes.hpp"

namespace qev::app::devices {
namespace {

using namespace std::chrono_literals;
using D = AudioDirection;

// Reduces a capture to one "event:state" string for each "audio route state" event, in the order
// the capture lists them, and skips other messages. A missing field becomes an empty string, so an
// event with neither field reads ":". Tests compare the whole list, which makes an extra or
// reordered publication fail too.
std::vector<std::string> states(const log::Capture& c) {
  std::vector<std::string> out;
  for (const auto& e : c.events())
    if (e.message == "audio route state")
      out.push_back(e.value("event").value_or("") + ":" + e.value("state").value_or(""));
  return out;
}

// A running worker with active routes over a fault-injecting backend.
std::unique_ptr<AudioRouteWorker> active_worker(std::shared_ptr<test::FaultBackend> backend,
                                                bool body_throws = false) {
  auto directory = std::make_shared<test::ScriptedDirectory>();
  // The key false holds the input list and true the output list. The ids match the backend's and
  // the worker's two choices below, so both choices are on offer.
  directory->lists[false] = test::endpoints({"mic_a"}, "mic_a");
  directory->lists[true] = test::endpoints({"spk_a"}, "spk_a");
  backend->ids[D::Input] = {"mic_a"};
  backend->ids[D::Output] = {"spk_a"};
  auto worker = std::make_unique<AudioRouteWorker>(
      [backend, body_throws](const auto&) -> std::shared_ptr<AudioRouteBackend> {
        if (body_throws) throw std::runtime_error("worker body failed");
        return backend;
      },
      [directory]() -> tavro::support::Result<std::shared_ptr<media::AudioEndpointService>,
                                              core::DeviceError> {
        return std::shared_ptr<media::AudioEndpointService>(directory);
      },
      "mic_a", "spk_a", nullptr);
  // When the backend factory throws there is no activation to wait for. Otherwise the wait ends
  // with the routes up, so what the caller scripts next meets the stop and not the start. EXPECT
  // is used because ASSERT needs a function that returns void.
  if (!body_throws) {
    auto active = worker->activate();
    EXPECT_EQ(active.wait_for(10s), std::future_status::ready);
  }
  return worker;
}

TEST(CallAudioRelease, CleanUncleanAndAbnormal) {
  struct Case {
    const char* name;
    std::map<std::string, std::set<int>> fail;
    std::optional<bool> backend_free;  // none: the call holds no backend
    bool body_throws;
    std::vector<std::string> want;
    bool unsafe;
  };
  const Case cases[] = {
      {"clean stop, device released",
       {},
       true,
       false,
       {"input:inactive", "output:inactive"},
       false},
      {"clean stop, no backend",
       {},
       std::nullopt,
       false,
       {"input:inactive", "output:inactive"},
       false},
      {"the input did not stop and the device is still held",
       {{"stop:in", {1, 2}}},
       false,
       false,
       {"input:failed", "output:inactive"},
       true},
      // The device reads free, yet the worker's report names a route that did not stop.
      {"the input did not stop, no holder left",
       {{"stop:in", {1, 2}}},
       true,
       false,
       {"input:failed", "output:inactive"},
       true},
      {"the device is still held after a clean stop",
       {},
       false,
       false,
       {"input:failed", "output:failed"},
       true},
      {"the worker ended abnormally", {}, true, true, {"input:failed", "output:failed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<test::FaultBackend>();
    auto worker = active_worker(backend, c.body_throws);
    // The failures go in only after active_worker has returned; set earlier, they could also hit
    // the activation.
    backend->clear();
    backend->fail = c.fail;
    std::atomic<bool> unsafe{false};
    // Captures from here, after the activation, because states() compares the full list and a
    // state logged at the start would land in it.
    log::Capture capture;
    std::function<bool()> release;
    // With no value the function stays empty, which is how the call without a backend is passed.
    // Otherwise it answers whether the device is free.
    if (c.backend_free) release = [free = *c.backend_free] { return free; };
    // The result and the flag are opposites: a failed release returns false and sets `unsafe`.
    // Either a route that did not stop or a device still held is enough. With "stop:in" failing
    // and the device free, only the input is logged as failed; with no failing stop and the device
    // held, both directions are.
    EXPECT_EQ(release_call_audio(std::move(worker), release, unsafe), !c.unsafe);
    EXPECT_EQ(states(capture), c.want);
    EXPECT_EQ(unsafe.load(), c.unsafe);
  }
}

// Leaving a call releases its device audio: the report task is aborted
// first (nothing of it is logged after the release), then both routes are
// logged released under the diagnostics target.
TEST(CallAudioRelease, LeavingACallLogsItsRoutesForTheDiagnostics) {
  calls::test::Fixture f;
  f.start_call("me");
  auto backend = std::make_shared<test::FaultBackend>();
  auto reports = std::make_shared<AudioReports>(f.runtime.executor());
  auto audio = std::make_shared<DeviceCallAudio>(active_worker(backend), reports);
  // leave_call gets only the app and the call, so the audio has to be in the call's state before
  // the leave.
  f.calls->state().audio = audio;
  // The task gets the call's current generation and shares the audio and the reports with the
  // call. The future lets the test see that the task really ended.
  auto task = boost::asio::co_spawn(f.runtime.executor(),
                                    audio_report_task(f.app, f.calls, f.calls->state().generation,
                                                      audio, reports, nullptr, nullptr),
                                    boost::asio::use_future);
  log::Capture capture;
  f.task.mark_finished();  // the session ends as the leave asks
  f.run(calls::leave_call(f.app, f.calls));
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(states(capture), (std::vector<std::string>{"input:inactive", "output:inactive"}));
  for (const auto& e : capture.events())
    if (e.message == "audio route state") {
      EXPECT_EQ(e.target, log::kDiagnosticsTarget);
      EXPECT_EQ(e.value("area"), "audio");
    }
  EXPECT_FALSE(f.calls->audio_shutdown());
}

TEST(CallAudioRelease, NoWorkerLogsNothing) {
  // Without a worker the callback's answer has no effect: it would say the device is held, yet the
  // release succeeds and the flag stays false.
  std::atomic<bool> unsafe{false};
  log::Capture capture;
  EXPECT_TRUE(release_call_audio(
      nullptr, [] { return false; }, unsafe));
  EXPECT_TRUE(states(capture).empty());
  EXPECT_FALSE(unsafe.load());
}

TEST(RouteStateLog, PublicationsPerDirection) {
  struct Case {
    AudioSwitchOutcome::Kind kind;
    RouteReport report;
    std::optional<std::string> input_applied;
    std::vector<std::string> want;
  };
  RouteReport switched_both;
  switched_both.switched = {D::Input, D::Output};
  RouteReport input_issue;
  input_issue.issues = {
      {std::string(route_text::kNoMicrophone), IssueKind::DeviceMissing, D::Input}};
  // StartFailed and Inactive log both directions, even with an empty report. Applied logs just the
  // directions that the report names: `switched_both` gives two entries, `input_issue` one.
  // Whether a switched direction reads active or inactive depends on its applied device, so the
  // output, which has none here, is inactive although it is listed as switched.
  const Case cases[] = {
      {AudioSwitchOutcome::Kind::StartFailed,
       {},
       std::nullopt,
       {"input:unavailable", "output:unavailable"}},
      {AudioSwitchOutcome::Kind::Inactive,
       input_issue,
       std::nullopt,
       {"input:failed", "output:inactive"}},
      {AudioSwitchOutcome::Kind::Applied,
       switched_both,
       "mic_a",
       {"input:active", "output:inactive"}},
      {AudioSwitchOutcome::Kind::Applied, input_issue, std::nullopt, {"input:failed"}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    AudioSwitchOutcome o;
    o.kind = c.kind;
    o.report = c.report;
    o.input.applied = c.input_applied;
    log_route_state(o);
    EXPECT_EQ(states(capture), c.want);
  }
}

}  // namespace
}  // namespace qev::app::devices

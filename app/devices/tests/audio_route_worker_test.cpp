// The route worker's batches, epochs, replies and its final report.
#include <gtest/gtest.h>

#include "qev/app/devices/audio_route_worker.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "route_fakes.hpp"

namespace qev::app::devices {
namespace {

using namespace std::chrono_literals;
using test::endpoints;
using test::FaultBackend;
using test::ScriptedDirectory;
using D = AudioDirection;

// True when the reply was closed without a report.
bool refused(std::future<RouteReport>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return false;
  try {
    f.get();
    return false;
  } catch (const std::future_error&) {
    return true;
  }
}

struct Worker {
  std::shared_ptr<FaultBackend> backend = std::make_shared<FaultBackend>();
  std::shared_ptr<ScriptedDirectory> directory = std::make_shared<ScriptedDirectory>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AudioSwitchOutcome> outcomes;
  std::unique_ptr<AudioRouteWorker> worker;

  explicit Worker(bool service_starts = true) {
    directory->lists[false] = endpoints({"mic_a", "mic_b"}, "mic_a");
    directory->lists[true] = endpoints({"spk_a"}, "spk_a");
    backend->ids[D::Input] = {"mic_a", "mic_b"};
    backend->ids[D::Output] = {"spk_a"};
    auto dir = directory;
    worker = std::make_unique<AudioRouteWorker>(
        [b = backend](const auto&) { return b; },
        [dir,
         service_starts]() -> tavro::support::Result<std::shared_ptr<media::AudioEndpointService>,
                                                     core::DeviceError> {
          if (!service_starts)
            return tavro::support::err(
                core::DeviceError{core::DeviceErrorKind::PermissionDenied, {}});
          return std::shared_ptr<media::AudioEndpointService>(dir);
        },
        "mic_a", std::string(media::kAudioOutputSystemDefault),
        [this](const AudioSwitchOutcome& o) {
          std::lock_guard lock(mu);
          outcomes.push_back(o);
          cv.notify_all();
        });
  }
  std::size_t published() {
    std::lock_guard lock(mu);
    return std::count_if(outcomes.begin(), outcomes.end(),
                         [](const auto& o) { return o.kind == AudioSwitchOutcome::Kind::Applied; });
  }
  bool wait_published(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      return std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) {
               return o.kind == AudioSwitchOutcome::Kind::Applied;
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  }
  // Holds the worker inside its next endpoint listing.
  void block_next_listing() {
    std::unique_lock lock(directory->mu);
    directory->blocked = true;
    const int calls = directory->list_calls;
    lock.unlock();
    block_calls_ = calls;
  }
  bool wait_blocked() {
    std::unique_lock lock(directory->mu);
    return directory->cv.wait_for(lock, 10s, [&] { return directory->list_calls > block_calls_; });
  }
  int block_calls_ = 0;
};

TEST(AudioRouteWorker, TenDeviceNoticesDuringASwitchCostOneReconcile) {
  Worker w;
  auto active = w.worker->activate();
  ASSERT_EQ(active.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(active.get().switched, (std::vector<D>{D::Input, D::Output}));
  const auto base = w.published();
  w.block_next_listing();
  ASSERT_TRUE(w.worker->switch_device(D::Input, "mic_b"));
  ASSERT_TRUE(w.wait_blocked());
  for (int i = 0; i < 10; ++i) w.directory->notify();
  w.directory->set_blocked(false);
  // The notices were one batch: a reconcile per notice would publish all
  // of them before the deactivation is even sent.
  ASSERT_TRUE(w.wait_published(base + 2));
  auto done = w.worker->deactivate();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.published(), base + 2);  // the switch, one reconcile
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.outcomes[base].sequence, 1u);
  EXPECT_EQ(w.outcomes[base].input.applied, std::optional<std::string>("mic_b"));
}

TEST(AudioRouteWorker, ActivateAndDeactivateInOneBatchLeaveThePlatformAlone) {
  Worker w;
  ASSERT_TRUE(w.wait_published(1));  // the first reconcile of the start
  w.block_next_listing();
  ASSERT_TRUE(w.worker->switch_device(D::Output, "spk_a"));  // inactive: resolves only
  ASSERT_TRUE(w.wait_blocked());
  auto activation = w.worker->activate();
  auto deactivation = w.worker->deactivate();
  w.directory->set_blocked(false);
  EXPECT_TRUE(refused(activation));
  ASSERT_EQ(deactivation.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.backend->count("set"), 0);
  EXPECT_EQ(w.backend->count("start"), 0);
}

TEST(AudioRouteWorker, AnActivationFromBeforeADeactivationIsRefused) {
  Worker w;
  const auto before = w.worker->epoch();
  auto deactivation = w.worker->deactivate();
  ASSERT_EQ(deactivation.wait_for(10s), std::future_status::ready);
  auto old = w.worker->activate_at(before);
  EXPECT_TRUE(refused(old));
  auto fresh = w.worker->activate();
  ASSERT_EQ(fresh.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fresh.get().switched.size(), 2u);
}

// Guarded restarts of the microphone: a media epoch that moved on, a claim
// that came too late or finds the routes closed are refused (the claim
// abandoned); otherwise the worker takes the claim and restarts the input.
TEST(AudioRouteWorker, GuardedRestartsFollowTheirEpochAndClaim) {
  enum class Token { None, Valid, Stale };
  struct Case {
    const char* name;
    Token token;
    bool claimed;
    std::chrono::seconds deadline;  // from now
    bool active;
    bool restarts;
    std::uint8_t claim_after;
  };
  const Case cases[] = {
      {"valid epoch", Token::Valid, false, 0s, true, true, 0},
      {"stale epoch", Token::Stale, false, 0s, true, false, 0},
      {"claim in time", Token::None, true, 60s, true, true, 1},
      {"claim too late", Token::None, true, -1s, true, false, 2},
      {"claim, routes closed", Token::None, true, 60s, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    auto active = w.worker->activate();
    ASSERT_EQ(active.wait_for(10s), std::future_status::ready);
    if (!c.active) ASSERT_EQ(w.worker->deactivate().wait_for(10s), std::future_status::ready);
    const int starts = w.backend->count("start");
    auto claim = std::make_shared<std::atomic<std::uint8_t>>(0);
    if (c.claimed) {
      EXPECT_TRUE(w.worker->restart_guarded(D::Input, claim,
                                            std::chrono::steady_clock::now() + c.deadline));
    } else {
      auto signal = std::make_shared<rtc::EpochSignal>();
      auto token = rtc::AudioEpoch::of(signal);
      if (c.token == Token::Stale) signal->advance();
      EXPECT_TRUE(w.worker->restart_with_token(D::Input, token));
    }
    if (c.claimed) {
      // The worker decides the claim either way.
      for (int i = 0; i < 10000 && claim->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    } else {
      // A later activation with a reply: the restart before it has been handled.
      auto barrier = w.worker->activate();
      ASSERT_EQ(barrier.wait_for(10s), std::future_status::ready);
    }
    if (c.restarts) {
      ASSERT_TRUE(w.wait_published(2));
      // A claim is taken before the input restarts: wait for the start itself.
      for (int i = 0; i < 10000 && w.backend->count("start") <= starts; ++i)
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(w.backend->count("start") > starts, c.restarts);
    EXPECT_EQ(claim->load(), c.claim_after);
  }
}

// Restarts still waiting when the worker stops are dropped: each gives its
// claim up, in the batch being handled as in the queue behind it, so no
// sender waits for a restart that never comes.
TEST(AudioRouteWorker, RestartsDroppedAtTheStopGiveTheirClaimsUp) {
  Worker w;
  auto active = w.worker->activate();
  ASSERT_EQ(active.wait_for(10s), std::future_status::ready);
  w.backend->hold("set:in:1");
  ASSERT_TRUE(w.worker->switch_device(D::Input, "mic_b"));
  ASSERT_TRUE(w.backend->wait_held());
  // Queued behind the switch that the worker is busy with.
  std::vector<std::shared_ptr<std::atomic<std::uint8_t>>> claims;
  for (int i = 0; i < 3; ++i) {
    claims.push_back(std::make_shared<std::atomic<std::uint8_t>>(0));
    ASSERT_TRUE(w.worker->restart_guarded(i % 2 ? D::Output : D::Input, claims.back(),
                                          std::chrono::steady_clock::now() + 60s));
  }
  w.worker->stop();
  w.backend->let_go();
  ASSERT_TRUE(w.worker->join());
  for (const auto& claim : claims) EXPECT_EQ(claim->load(), 2);
}

// The call's audio hands the pump's events to its worker: remote audio opens
// and closes the routes, a media check of command 1 restarts the speaker
// while its epoch holds, and a stall told after the worker is gone is
// abandoned at once.
TEST(DeviceCallAudio, PumpEventsReachTheWorker) {
  Worker w;
  DeviceCallAudio audio(std::move(w.worker));
  audio.remote_audio(true);
  ASSERT_TRUE(w.wait_published(2));  // the start's reconcile, the activation
  const int out_starts = w.backend->count("start:out");
  auto signal = std::make_shared<rtc::EpochSignal>();
  const auto epoch = rtc::AudioEpoch::of(signal);
  audio.send_media(1, engine::MediaHandle{signal, nullptr, nullptr, epoch.seen});
  ASSERT_TRUE(w.wait_published(3));
  EXPECT_GT(w.backend->count("start:out"), out_starts);

  audio.remote_audio(false);
  audio.stop();
  ASSERT_TRUE(audio.join());
  auto claim = std::make_shared<std::atomic<std::uint8_t>>(0);
  audio.send_sources(engine::ev::AudioSources{{}, claim, std::nullopt});
  EXPECT_EQ(claim->load(), 2);
}

TEST(AudioRouteWorker, ShutdownClosesQueuedRepliesAndJoinAnswersTheFinalStop) {
  Worker w;
  auto active = w.worker->activate();
  ASSERT_EQ(active.wait_for(10s), std::future_status::ready);
  w.block_next_listing();
  ASSERT_TRUE(w.worker->switch_device(D::Input, "mic_b"));
  ASSERT_TRUE(w.wait_blocked());
  std::vector<std::future<RouteReport>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(w.worker->activate());
  // The worker waits in the directory, away from the backend.
  w.backend->clear();
  w.backend->fail = {{"stop:out", {1, 2}}};
  w.worker->stop();
  EXPECT_FALSE(w.worker->switch_device(D::Output, "spk_a"));
  w.directory->set_blocked(false);
  for (auto& f : queued) EXPECT_TRUE(refused(f));
  auto final_report = w.worker->join();
  ASSERT_TRUE(final_report);
  // The output did not stop: the final report says so, and nothing was released.
  ASSERT_EQ(final_report->issues.size(), 1u);
  EXPECT_EQ(final_report->issues[0].direction, D::Output);
  EXPECT_EQ(final_report->issues[0].text, route_text::kUnsafeStop);
}

TEST(AudioRouteWorker, NoEndpointServicePublishesStartFailed) {
  Worker w(false);
  {
    std::unique_lock lock(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lock, 10s, [&] { return !w.outcomes.empty(); }));
  }
  auto report = w.worker->join();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
  std::lock_guard lock(w.mu);
  ASSERT_EQ(w.outcomes.size(), 1u);
  EXPECT_EQ(w.outcomes[0].kind, AudioSwitchOutcome::Kind::StartFailed);
}

}  // namespace
}  // namespace qev::app::devices

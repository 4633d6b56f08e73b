// Starting a capture through the commands' bodies with a source that speaks
// faster than real time: ready with an identity, the profile saved; the start's
// refusals; a capture in a call pauses the call and its cancel resumes it.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fixture.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/ovidra/phases.hpp"
#include "qev/app/ovidra/profile.hpp"
#include "qev/app/ovidra/start.hpp"
#include "qev/secret_store/backend.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::ovidra {
namespace {

using namespace std::chrono_literals;
namespace cc = media::capture_code;

// A talker: `voiced` seconds of a vowel-like sound at 48 kHz (a 150 Hz tone
// with overtones, its loudness in syllables), then `quiet` seconds of silence,
// delivered from a thread of its own as fast as the sink takes it.
class TalkingSource final : public media::CaptureSource {
 public:
  TalkingSource(double voiced, double quiet, bool stuck = false)
      : voiced_(voiced), quiet_(quiet), stuck_(stuck) {}
  ~TalkingSource() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint8_t set_device(std::optional<std::string>) override { return cc::kOk; }
  std::uint8_t start(media::SampleSink sink) override {
    running_ = true;
    thread_ = std::thread([this, sink] {
      constexpr double kRate = 48000.0;
      std::vector<float> block(960);
      std::size_t n = 0;
      const auto total = static_cast<std::size_t>((voiced_ + quiet_) * kRate);
      while (running_ && n < total) {
        for (auto& s : block) {
          const double t = double(n++) / kRate;
          const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
          const double voice = std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t) +
                               0.25 * std::sin(2 * M_PI * 1500 * t);
          s = t < voiced_ ? static_cast<float>(0.2 * syllable * voice) : 0.0f;
        }
        (*sink)(block, kRate);
      }
    });
    return cc::kOk;
  }
  std::uint8_t stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return stuck_ ? cc::kFailed : cc::kOk;
  }

 private:
  double voiced_, quiet_;
  bool stuck_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

struct StartFixture : calls::test::Fixture {
  StartFixture() : calls::test::Fixture(true, 1, {}) {
    app.managed().manage(registry);
    app.managed().manage(calls::system_permissions(env));
    auto factory = std::make_shared<OvidraSourceFactory>();
    factory->open = [this]() -> std::unique_ptr<media::CaptureSource> {
      return std::make_unique<TalkingSource>(voiced, 0.5, stuck);
    };
    app.managed().manage(factory);
    app.managed().manage(secrets);
    EXPECT_TRUE(secret_store::ContactIdentityRecord(*secrets).set_enabled(true));
    token = ovidra_consent(app, "panel").value();
  }
  Result<OvidraCaptureSession> start(std::string id) {
    return *run(held(ovidra_capture_start(app, token, std::move(id), "panel")));
  }
  // Next phases until a terminal one (or none).
  PhaseAnswer until_terminal(std::uint64_t session) {
    for (;;) {
      auto answer = *run(held(ovidra_capture_next_phase(app, session, token, "panel")));
      if (!answer || !answer.value() || terminal(answer.value()->phase)) return answer;
    }
  }

  std::shared_ptr<OvidraWindowLifetimes> registry = std::make_shared<OvidraWindowLifetimes>();
  std::shared_ptr<secret_store::Secrets> secrets =
      std::make_shared<secret_store::Secrets>(secret_store::make_memory_backend());
  std::string token;
  double voiced = 3.2;
  bool stuck = false;
};

TEST(OvidraStart, ATalkerGetsReadyAndTheProfileIsSaved) {
  StartFixture f;
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "ovidra-settings";
  auto store = settings_store::Store::open(dir / "config", dir / "data");
  ASSERT_TRUE(store);
  f.app.managed().manage(
      std::make_shared<engine_bridge::SettingsStoreSlot>(std::move(store).value()));

  const auto session = f.start(proto::Uuid::random_v4().to_string());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session.value().to_json()["callId"], nullptr);
  EXPECT_EQ(session.value().permissions.microphone, "granted");
  EXPECT_EQ(f.state->snapshot().devices.permissions.microphone, forms::PermissionState::Granted);
  const auto ready = f.until_terminal(session.value().session_id);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(ready.value());
  ASSERT_EQ(ready.value()->phase.kind, media::OvidraPhase::Kind::Ready);
  ASSERT_TRUE(ready.value()->identity);
  EXPECT_EQ(ready.value()->progress, 1.0);
  // The latest phase stays ready; the identity is the same each time.
  auto latest = *f.run(
      held(ovidra_capture_latest_phase(f.app, session.value().session_id, f.token, "panel")));
  ASSERT_TRUE(latest && latest.value());
  EXPECT_EQ(latest.value()->identity, ready.value()->identity);

  EXPECT_EQ(
      f.run(save_ovidra_profile(f.app, "A1_" + ready.value()->identity->substr(3), std::nullopt))
          .error(),
      "Ungültige Ovidra-Klangsignatur.");
  EXPECT_EQ(
      f.run(save_ovidra_profile(f.app, *ready.value()->identity, std::string("call-9"))).error(),
      "Das Gespräch hat sich inzwischen geändert. Bitte Ovidra erneut aufnehmen.");
  ASSERT_TRUE(f.run(save_ovidra_profile(f.app, *ready.value()->identity, std::nullopt)));
  const auto saved = f.state->snapshot().settings.profile.ovidra;
  ASSERT_TRUE(saved.identity);
  EXPECT_EQ(saved.identity->str(), *ready.value()->identity);
  EXPECT_TRUE(saved.contact_identity_handle);
  ASSERT_TRUE(f.run(defer_ovidra_onboarding(f.app)));
  EXPECT_TRUE(f.state->snapshot().settings.profile.ovidra.onboarding_deferred);
  EXPECT_EQ(f.state->snapshot().settings.profile.ovidra.identity, saved.identity);
}

TEST(OvidraStart, AMicrophoneThatCannotStopIsReportedOnceAndStopsLaterStarts) {
  StartFixture f;
  f.stuck = true;
  const auto session = f.start(proto::Uuid::random_v4().to_string());
  ASSERT_TRUE(session) << session.error();
  const auto phase = f.until_terminal(session.value().session_id);
  ASSERT_TRUE(phase && phase.value());
  EXPECT_EQ(phase.value()->phase, media::OvidraPhase::failed(5));
  for (int i = 0; i < 3000 && !f.calls->audio_shutdown(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(f.calls->audio_shutdown());
  const auto shutdown_entries = [&] {
    int n = 0;
    for (const auto& e : f.state->snapshot().errors) n += e.id == "audio:shutdown";
    return n;
  };
  for (int i = 0; i < 3000 && shutdown_entries() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shutdown_entries(), 1);
  EXPECT_EQ(f.start(proto::Uuid::random_v4().to_string()).error(),
            "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.");
}

TEST(OvidraStart, Refusals) {
  StartFixture f;
  const std::string id = proto::Uuid::random_v4().to_string();
  EXPECT_EQ(f.start("NOT-AN-ID").error(), "Die Ovidra-Anfrage-ID ist ungültig.");
  // A cancel before the start spends the id.
  EXPECT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  EXPECT_EQ(f.start(id).error(), "Diese Ovidra-Anfrage-ID wurde bereits verwendet.");
  // A call being started.
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().starting = true;
  }
  EXPECT_EQ(f.start(proto::Uuid::random_v4().to_string()).error(),
            "Ein Gespräch wird gerade gestartet.");
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().starting = false;
  }
  // Another window's capture runs.
  const std::string settings = ovidra_consent(f.app, "settings").value();
  f.voiced = 60;  // keeps listening
  const std::string running = proto::Uuid::random_v4().to_string();
  ASSERT_TRUE(f.start(running));
  EXPECT_EQ(f.run(held(ovidra_capture_start(f.app, settings, proto::Uuid::random_v4().to_string(),
                                            "settings")))
                ->error(),
            "Die Ovidra-Aufnahme läuft bereits.");
  EXPECT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, running)));
  // Without real devices the permission is refused before any device.
  calls::test::Fixture locked;
  locked.app.managed().manage(std::make_shared<OvidraWindowLifetimes>());
  locked.app.managed().manage(calls::system_permissions(locked.env));
  const std::string token = ovidra_consent(locked.app, "panel").value();
  EXPECT_EQ(locked
                .run(held(ovidra_capture_start(locked.app, token,
                                               proto::Uuid::random_v4().to_string(), "panel")))
                ->error(),
            "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.");
  auto guard = locked.calls->lock_blocking();
  EXPECT_FALSE(locked.calls->state().ovidra);
}

TEST(OvidraStart, ACaptureInACallPausesItAndItsCancelResumesIt) {
  StartFixture f;
  f.voiced = 60;
  f.start_call("me");
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().call_identity = "call-1";
  }
  const std::string id = proto::Uuid::random_v4().to_string();
  const auto session = f.start(id);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session.value().to_json()["callId"], "call-1");
  EXPECT_EQ(f.commands(), std::vector<std::string>{"SetCustomizing(true)"});
  ASSERT_TRUE(f.run(ovidra_capture_cancel(f.app, "panel", f.token, id)));
  EXPECT_EQ(f.commands(), std::vector<std::string>{"SetCustomizing(false)"});
  auto guard = f.calls->lock_blocking();
  EXPECT_FALSE(f.calls->state().ovidra);
  EXPECT_TRUE(f.calls->state().ovidra_leases.empty());
  EXPECT_FALSE(f.calls->audio_shutdown());
}

}  // namespace
}  // namespace qev::app::ovidra

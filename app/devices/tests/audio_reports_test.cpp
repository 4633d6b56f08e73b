// The report task of a call's audio: the worker's outcomes are saved only for
// the call that made them, an applied one only when no later switch overtook
// it; the close of the reports under a running call is a start failure.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixture.hpp"
#include "qev/app/devices/device_call_audio.hpp"

namespace qev::app::devices {
namespace {

class QuietAudio final : public calls::CallAudio {
 public:
  void send(std::uint8_t) override {}
  void send_media(std::uint8_t, const engine::MediaHandle&) override {}
  void send_sources(engine::ev::AudioSources) override {}
  void remote_audio(bool) override {}
  void stop() override {}
  std::optional<calls::AudioReport> join() override { return calls::AudioReport{}; }
};

AudioSwitchOutcome applied(std::string mic, std::uint64_t sequence) {
  AudioSwitchOutcome o;
  o.kind = AudioSwitchOutcome::Kind::Applied;
  o.input.selected = std::move(mic);
  o.output.selected = "qev.audio.systemDefault";
  o.sequence = sequence;
  return o;
}

struct Reports {
  calls::test::Fixture f;
  std::shared_ptr<calls::CallAudio> audio = std::make_shared<QuietAudio>();
  std::shared_ptr<AudioReports> reports = std::make_shared<AudioReports>(f.runtime.executor());
  std::atomic<std::uint64_t> latest{2};
  std::mutex mu;
  std::vector<std::string> saved;
  std::future<void> task;

  Reports() {
    f.calls->state().audio = audio;
    task =
        boost::asio::co_spawn(f.runtime.executor(),
                              audio_report_task(
                                  f.app, f.calls, f.calls->state().generation, audio, reports,
                                  [this] { return latest.load(); },
                                  [this](const nlohmann::json& patch)
                                      -> tavro::support::Result<core::DeviceSettings, std::string> {
                                    std::lock_guard lock(mu);
                                    saved.push_back(patch["devices"]["audioIn"].get<std::string>());
                                    auto devices = f.state->snapshot().settings.devices;
                                    devices.audio_in = saved.back();
                                    return devices;
                                  }),
                              boost::asio::use_future);
  }
  bool start_failure_shown() {
    const auto s = f.state->snapshot();
    return std::any_of(s.errors.begin(), s.errors.end(),
                       [](const auto& e) { return e.id == "feature:audio"; });
  }
};

TEST(AudioReportTask, SavesOnlyTheRunningCallsLatestChoice) {
  Reports r;
  r.reports->post(applied("mic-old", 1));  // overtaken by switch 2
  r.reports->post(applied("mic-b", 2));
  r.reports->close();
  ASSERT_EQ(r.task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(r.saved, std::vector<std::string>{"mic-b"});
  EXPECT_EQ(r.f.state->snapshot().settings.devices.audio_in, "mic-b");
  // The reports closed while the call still runs with this audio: its worker is gone.
  EXPECT_TRUE(r.start_failure_shown());
}

TEST(AudioReportTask, OutcomesOfAnEndedCallChangeNothing) {
  Reports r;
  {
    auto guard = r.f.calls->lock_blocking();
    ++r.f.calls->state().generation;  // the call ended; its audio is released after
    r.f.calls->state().audio.reset();
  }
  r.reports->post(applied("mic-b", 2));
  r.reports->close();
  ASSERT_EQ(r.task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(r.saved.empty());
  EXPECT_FALSE(r.start_failure_shown());
}

}  // namespace
}  // namespace qev::app::devices

// The exit's stop of a meeting recording in an application with a call
// service, the recordings library and the screen recording target: a
// recording that runs when the user quits is captured into its session
// folder before the exit goes on, and the stop gives up at its limit (on the
// call service's clock) when a capture cannot end.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_shell.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/meeting_recordings.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/engine/clock.hpp"

namespace qev::app::recording {
namespace {

using namespace std::chrono_literals;

const std::string kMe(32, 'a');
const std::string kBo = std::string(30, 'b') + "01";

// A screen recording whose file is still being finished until the test lets it end.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int written = 0;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wrote() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return written > 0; });
  }
};
class HeldWriter final : public ScreenRecordingWriter {
 public:
  explicit HeldWriter(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  ScreenResult<bool> write(const RecordingFrame&, std::uint64_t) override {
    std::lock_guard lock(g_->mu);
    ++g_->written;
    g_->cv.notify_all();
    return ScreenResult<bool>(false);
  }
  ScreenResult<std::optional<fs::path>> finish() override {
    std::unique_lock lock(g_->mu);
    g_->cv.wait(lock, [&] { return g_->open; });
    return std::optional<fs::path>();
  }
  void abort() override {}

 private:
  std::shared_ptr<Gate> g_;
};
class HeldWriters final : public ScreenRecordingWriterFactory {
 public:
  explicit HeldWriters(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(const fs::path&, const std::string&,
                                                            const RecordingFrame&) override {
    return std::unique_ptr<ScreenRecordingWriter>(new HeldWriter(g_));
  }

 private:
  std::shared_ptr<Gate> g_;
};

struct ExitStop : ::testing::Test {
  fs::path data = fs::temp_directory_path() / ("qev-exit-stop-" + std::to_string(::getpid()));
  surface::Runtime runtime{2};
  surface::testing::MapEnv env{{{"QEV_NO_REAL_DEVICES", "1"}}};
  surface::App app{runtime, env};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  std::shared_ptr<calls::Calls> calls;
  std::shared_ptr<RecordingLibrary> library;
  std::shared_ptr<MeetingRecordings> service;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  const proto::Uuid round = *proto::Uuid::parse("0b7e6f1c-2f1b-4c55-9a61-1d2e3f405162");
  const proto::Uuid call_uuid = *proto::Uuid::parse("6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162");

  void SetUp() override {
    fs::remove_all(data);
    auto first = state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{});
    first.me.id = kMe;
    first.me.name = "Ada";
    forms::ParticipantSnapshot bo;
    bo.id = kBo;
    bo.name = "Bo";
    first.roster.push_back(bo);
    st = std::make_shared<state::AppState>(std::move(first));
    app.managed().manage(st);
    calls = calls::register_calls(app);
    calls->deps().clock = clock;
    LibraryOptions options;
    options.sweep_period = 1h;
    library = install_recording_library(app, data, std::move(options));
    screen_recording_targets(app.managed())->recorder_maker = [g = gate] {
      return std::make_shared<ScreenRecorder>(std::make_shared<HeldWriters>(g));
    };
    RecordingDeps deps;
    deps.new_uuid = [this]() -> std::optional<proto::Uuid> { return call_uuid; };
    deps.now_unix_ms = []() -> std::optional<std::int64_t> { return 1'766'005'200'000; };
    deps.now = [] { return std::chrono::steady_clock::now(); };
    deps.recordings_root = [root = library->root()](surface::App&) { return std::optional(root); };
    service = std::make_shared<MeetingRecordings>(app, std::move(deps));
    auto guard = calls->lock_blocking();
    calls->state().recorders = service;
  }
  void TearDown() override {
    gate->release();
    service->wait_captured();
    // The captured session's next step (no suite container here) runs to its end.
    for (int i = 0; i < 30'000 && !settled(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(settled());
    {
      auto guard = calls->lock_blocking();
      calls->state().recorders.reset();
    }
    fs::remove_all(data);
  }

  // A recording of the round with Bo's share on screen, its file unfinished.
  void record_with_a_share() {
    boost::asio::co_spawn(runtime.executor(), service->start_round(1, round, {kMe, kBo}, data),
                          boost::asio::use_future)
        .get();
    auto targets = screen_recording_targets(app.managed());
    targets->show_peer_share(kBo, 7);
    targets->record_peer_frame(kBo,
                               media::FrameImage::make(4, 2, media::PixelLayout::I420, 4, 1,
                                                       std::vector<std::uint8_t>(4 * 2 + 2 * 2, 90))
                                   .value());
    ASSERT_TRUE(gate->wrote());
  }
  bool settled() const {
    const auto entries = st->snapshot().meeting_recordings;
    const bool ended = entries.empty() || entries[0].state != RecordingState::Processing;
    return ended && !library->process_lock().locked();
  }
  fs::path folder() const { return library->root() / call_uuid.to_string(); }
  std::optional<forms::SessionStage> stage() const {
    auto manifest = read_session_json(folder());
    if (!manifest) return std::nullopt;
    return manifest->stage;
  }
  // The exit's stop waits once its deadline is armed on the call service's clock.
  bool stop_waits() {
    for (int i = 0; i < 10'000 && clock->armed() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock->armed() > 0;
  }
};

// The quit leaves the call (the recording ends, its hand-off waits for the
// share's file); the exit event then waits until the session is captured.
TEST_F(ExitStop, ARecordingRunningAtTheQuitIsCapturedBeforeTheExitGoesOn) {
  record_with_a_share();
  auto quit = app.managed().get<surface::Calls>();
  ASSERT_TRUE(quit);
  // The session's next step (which removes a session without voice) waits
  // until the stage is read.
  auto next_step = library->process_lock().try_lock();
  ASSERT_TRUE(next_step);
  std::promise<void> left;
  quit->leave([&] { left.set_value(); });
  left.get_future().get();
  ASSERT_EQ(st->snapshot().meeting_recordings.at(0).state, RecordingState::Processing);
  EXPECT_EQ(stage(), forms::SessionStage::Recording) << "the share's file is still being finished";

  std::optional<forms::SessionStage> at_exit;
  std::thread exit([&] {
    surface::RunEvent event{surface::RunEventKind::Exit, std::nullopt};
    surface::activation::on_run_event(app, event, 60s);
    at_exit = stage();
  });
  const bool waited = stop_waits();
  gate->release();
  exit.join();
  next_step.reset();
  ASSERT_TRUE(waited);
  EXPECT_EQ(at_exit, forms::SessionStage::Captured);
  EXPECT_EQ(library->in_capture(), 0u);
}

// Exiting while the call still runs: the stop itself ends the recording and
// clears the screen recording target; a capture that cannot end within the
// limit leaves the stop at the limit, and the session is completed later.
TEST_F(ExitStop, TheStopEndsARunningRecordingAndGivesUpAtItsLimit) {
  record_with_a_share();
  auto quit = app.managed().get<surface::Calls>();
  ASSERT_TRUE(quit);
  auto next_step = library->process_lock().try_lock();  // as above
  ASSERT_TRUE(next_step);
  auto done = std::make_shared<std::promise<bool>>();
  auto stopped = done->get_future();
  quit->finalize_recording(3000ms, [done](bool ok) { done->set_value(ok); });
  ASSERT_TRUE(stop_waits());
  clock->advance(2999ms);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(st->snapshot().meeting_recordings.at(0).state, RecordingState::Processing);
  EXPECT_FALSE(service->sink()) << "the recording was taken out";
  EXPECT_EQ(library->in_capture(), 1u);
  EXPECT_EQ(stage(), forms::SessionStage::Recording);

  // The share's recording was ended with the target: once its file is done
  // the session is captured.
  gate->release();
  service->wait_captured();
  EXPECT_EQ(stage(), forms::SessionStage::Captured);
  next_step.reset();
}

// An update's installation ends the process without the quit flow: its
// clean-up ends the running recording and waits for its capture as well.
TEST_F(ExitStop, AnExitWithoutTheQuitStillCapturesTheRunningRecording) {
  record_with_a_share();
  auto next_step = library->process_lock().try_lock();  // as above
  ASSERT_TRUE(next_step);
  std::optional<forms::SessionStage> at_exit;
  std::thread exit([&] {
    surface::activation::run_exit_without_quit(app, 10s, 60s);
    at_exit = stage();
  });
  const bool waited = stop_waits();
  gate->release();
  exit.join();
  next_step.reset();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(service->sink()) << "the recording was ended by the clean-up";
  EXPECT_EQ(at_exit, forms::SessionStage::Captured);
  EXPECT_EQ(library->in_capture(), 0u);
}

}  // namespace
}  // namespace qev::app::recording

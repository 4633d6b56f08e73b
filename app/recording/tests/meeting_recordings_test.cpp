// The recording service as the event pump drives it, over a temporary data
// folder with injected ids and clocks: starts, pauses and resumes, the end of
// a round and a new one, the starts that fail, and the capture of a finished
// recording into its manifest.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sndfile.h>

#include <cmath>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon.hpp"
#include "fake_shell.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/recording/gated_output.hpp"
#include "qev/app/recording/meeting_recordings.hpp"
#include "qev/app/recording/screen_videos.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/log/capture.hpp"
#include "qev/log/log.hpp"
#include "qev/media/worker_microphone.hpp"

namespace qev::app::recording {
namespace {

using namespace std::chrono_literals;

const std::string kMe(32, 'a');
const std::string kBo = std::string(30, 'b') + "01";

proto::Uuid numbered(std::uint8_t n) {
  proto::Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return u;
}

// A microphone the test speaks into; its stop can be held up.
struct MicShared {
  std::mutex mu;
  std::condition_variable cv;
  media::SampleSink sink;
  int starts = 0;
  bool hold_stop = false;
  void release() {
    std::lock_guard lock(mu);
    hold_stop = false;
    cv.notify_all();
  }
  media::SampleSink current() {
    std::lock_guard lock(mu);
    return sink;
  }
  // The capture starts the source on its own thread.
  bool started(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return starts >= n && sink; });
  }
};
class FakeMicrophone final : public media::CaptureSource {
 public:
  explicit FakeMicrophone(std::shared_ptr<MicShared> s) : s_(std::move(s)) {}
  std::uint8_t set_device(std::optional<std::string>) override { return media::capture_code::kOk; }
  std::uint8_t start(media::SampleSink sink) override {
    std::lock_guard lock(s_->mu);
    s_->sink = std::move(sink);
    ++s_->starts;
    s_->cv.notify_all();
    return media::capture_code::kOk;
  }
  std::uint8_t stop() override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->hold_stop; });
    s_->sink = nullptr;
    return media::capture_code::kOk;
  }

 private:
  std::shared_ptr<MicShared> s_;
};

struct Service : ::testing::Test {
  std::shared_ptr<MicShared> mic = std::make_shared<MicShared>();
  fs::path data = fs::temp_directory_path() / ("qev-meetings-" + std::to_string(::getpid()));
  surface::Runtime runtime{2};
  // Read by the service whenever it asks.
  struct Env final : media::EnvSource {
    std::map<std::string, std::string> values;
    std::optional<std::string> lookup(std::string_view name) const override {
      const auto it = values.find(std::string(name));
      return it == values.end() ? std::nullopt : std::optional(it->second);
    }
  } env;
  surface::App app{runtime, env};
  std::shared_ptr<state::AppState> st;
  std::uint8_t next_id = 1;
  bool uuid_fails = false, clock_fails = false;
  Instant now = Instant{} + 100s;
  std::int64_t wall = 1'766'005'200'000;
  std::unique_ptr<MeetingRecordings> service;
  // The machine's own microphone and clock instead of the test's.
  bool real_microphone = false;

  void SetUp() override {
    fs::remove_all(data);
    auto first = state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{});
    first.me.id = kMe;
    first.me.name = "  Ada ";
    for (const auto& [id, name] :
         {std::pair{kBo, "Bo"}, {std::string(32, 'C'), "Caps"}, {std::string(31, 'd'), "Short"}}) {
      forms::ParticipantSnapshot p;
      p.id = id;
      p.name = name;
      first.roster.push_back(p);
    }
    st = std::make_shared<state::AppState>(std::move(first));
    app.managed().manage(st);
    RecordingDeps deps;
    deps.new_uuid = [this]() -> std::optional<proto::Uuid> {
      if (uuid_fails) return std::nullopt;
      return numbered(next_id++);
    };
    deps.now_unix_ms = [this]() -> std::optional<std::int64_t> {
      if (clock_fails) return std::nullopt;
      return wall;
    };
    deps.now = [this] { return real_microphone ? std::chrono::steady_clock::now() : now; };
    deps.recordings_root = [this](surface::App&) { return std::optional(recordings_folder(data)); };
    deps.microphone = [this](surface::App& app) -> std::unique_ptr<media::CaptureSource> {
      if (real_microphone) return media::make_worker_microphone(app.env());
      return std::make_unique<FakeMicrophone>(mic);
    };
    deps.capture_end_limit = 200ms;
    service = std::make_unique<MeetingRecordings>(app, std::move(deps));
  }
  void TearDown() override {
    service->finish();
    service->wait_captured();
    service.reset();
    fs::remove_all(data);
  }
  void start(std::uint8_t round, std::uint64_t generation = 1,
             std::vector<std::string> consenters = {},
             std::optional<fs::path> call_folder = std::nullopt) {
    if (consenters.empty()) consenters = {kMe, kBo, std::string(32, 'C'), std::string(31, 'd')};
    boost::asio::co_spawn(
        runtime.executor(),
        service->start_round(generation, numbered(round), consenters, call_folder.value_or(data)),
        boost::asio::use_future)
        .get();
  }
  // The call's data folder could not be found.
  void start_without_call_folder(std::uint8_t round) {
    boost::asio::co_spawn(runtime.executor(),
                          service->start_round(1, numbered(round), {kMe, kBo}, std::nullopt),
                          boost::asio::use_future)
        .get();
  }
  std::vector<forms::MeetingRecordingSnapshot> entries() {
    return st->snapshot().meeting_recordings;
  }
  fs::path folder_of(std::uint8_t n) { return recordings_folder(data) / numbered(n).to_string(); }
  // The call service with a session of call 1 running, its tracker at `round`.
  std::shared_ptr<calls::Calls> running_call(std::uint8_t round) {
    auto got = calls::Calls::get(app);
    auto calls = got ? got.value() : calls::register_calls(app);
    auto guard = calls->lock_blocking();
    auto& state = calls->state();
    state.generation = 1;
    if (!state.engine) {
      auto [tx, rx] = signal::make_queue<engine::EngineCommand>();
      session_commands = std::move(rx);
      state.engine.emplace(
          kMe, std::move(tx),
          std::make_shared<engine::InputQueue>(
              std::make_shared<signal::WakeSignal>(runtime.executor())),
          std::make_shared<engine::LocalMedia>(engine::LocalMedia::new_shared(false), nullptr),
          std::make_shared<engine::Counters>(), std::make_shared<engine::ConnectLock>(),
          session_task);
    }
    state.consent = {};
    state.consent.advance(numbered(round), 4);
    return calls;
  }
  signal::QueueReceiver<engine::EngineCommand> session_commands;
  engine::TaskHandle session_task;
  // One second of the local voice and of Bo's, ending `at` after the start.
  void speak(std::chrono::milliseconds at) {
    auto sink = service->sink();
    ASSERT_TRUE(sink);
    sink->push(Mono16kChunk{std::nullopt, now + at, std::vector<float>(16'000, 0.25f)});
    sink->push(PcmChunk{
        kBo, now + at, std::make_shared<const std::vector<std::int16_t>>(16'000, 8192), 16'000, 1});
  }
};

TEST_F(Service, ARoundStartsPausesResumesAndIsCaptured) {
  start(1);
  const std::string id = numbered(1).to_string();
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].id, id);
  EXPECT_EQ(entries()[0].state, RecordingState::Recording);
  auto manifest = read_session_json(folder_of(1));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->t0_iso, "2025-12-17T21:00:00.000Z");
  EXPECT_EQ(manifest->room_id, "") << "a call without an invite code";
  EXPECT_EQ(manifest->consenters.size(), 4u);

  speak(1s);
  service->pause_round(1, numbered(1));
  speak(2s);  // paused: not written
  start(1);   // the same round again: resumed, no new folder
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].state, RecordingState::Recording);
  EXPECT_EQ(next_id, 2) << "no new id";
  speak(4s);
  service->round_ended(numbered(9));  // another round's end: nothing
  EXPECT_EQ(entries()[0].state, RecordingState::Recording);
  now += 5s;
  service->round_ended(numbered(1));
  EXPECT_EQ(entries()[0].state, RecordingState::Processing);
  EXPECT_FALSE(service->sink());
  service->wait_captured();

  manifest = read_session_json(folder_of(1));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->stage, forms::SessionStage::Captured);
  EXPECT_EQ(manifest->duration_ms, 5000);
  EXPECT_EQ(manifest->dropped_chunks, 0u);
  // Only the consenters whose ids have the participant form get a track.
  const std::vector<TrackEntry> tracks{{"track-01.wav", kMe, kMe, "Ada", true},
                                       {"track-02.wav", kBo, kBo, "Bo", false}};
  EXPECT_EQ(manifest->tracks, tracks);
  EXPECT_EQ(fs::file_size(folder_of(1) / "track-01.wav"), 44u + 2u * 64'000u)
      << "1 s, the 2 s pause as silence, 1 s";
}

TEST_F(Service, AResumedRoundWritesItsConsentersIntoTheManifest) {
  start(1, 1, {kMe, kBo});
  service->pause_round(1, numbered(1));
  start(1, 1, {kMe, kBo, std::string(32, 'C')});
  auto manifest = read_session_json(folder_of(1));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->consenters, (std::vector<std::string>{kMe, kBo, std::string(32, 'C')}));
  EXPECT_EQ(next_id, 2) << "the same recording";
}

TEST_F(Service, ANewRoundFinishesTheOldOneAndKeepsItsOwnSink) {
  st->update([](state::AppSnapshot& s) { s.join.code = "not a code"; });
  start(1);
  auto first_sink = service->sink();
  speak(1s);
  start(2);  // the first is still current: it is finished first
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_EQ(entries()[0].id, numbered(2).to_string());
  EXPECT_EQ(entries()[1].state, RecordingState::Processing);
  // The first recording's capture closes its own sink, never the new one.
  service->wait_captured();
  EXPECT_FALSE(first_sink->is_open());
  ASSERT_TRUE(service->sink()->is_open());
  speak(1s);
  service->finish();
  service->wait_captured();
  EXPECT_EQ(read_session_json(folder_of(1))->tracks.size(), 2u);
  EXPECT_EQ(read_session_json(folder_of(2))->tracks.size(), 2u);
  EXPECT_EQ(read_session_json(folder_of(2))->stage, forms::SessionStage::Captured);
}

TEST_F(Service, StartsThatCannotBeMade) {
  // An own id that is not a participant id: no recording, no entry.
  st->update([](state::AppSnapshot& s) { s.me.id = std::string(31, 'a'); });
  start(1);
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(fs::exists(recordings_folder(data)));
  st->update([](state::AppSnapshot& s) { s.me.id = kMe; });

  // The random source or the clock failing fails only this recording.
  uuid_fails = true;
  start(2);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].id, numbered(2).to_string()) << "named by its round";
  EXPECT_EQ(entries()[0].state, RecordingState::Failed);
  EXPECT_EQ(entries()[0].error, RecordingError::Disk);
  uuid_fails = false;
  clock_fails = true;
  start(3);
  EXPECT_EQ(entries()[0].state, RecordingState::Failed);
  clock_fails = false;

  // A session folder that exists already.
  fs::create_directories(folder_of(next_id));
  const auto taken = numbered(next_id).to_string();
  start(4);
  EXPECT_EQ(entries()[0].id, taken);
  EXPECT_EQ(entries()[0].state, RecordingState::Failed);
  EXPECT_FALSE(service->sink());

  // And a working one afterwards.
  start(5);
  EXPECT_EQ(entries()[0].state, RecordingState::Recording);
}

TEST_F(Service, SharedFilesOfConsentersWhileRecording) {
  fs::create_directories(data / "in");
  std::ofstream(data / "in" / "a.txt") << "a";
  service->keep_shared_file(numbered(50), kBo, "a.txt", data / "in" / "a.txt");  // no recording
  start(1, 1, {kMe, kBo});
  service->keep_shared_file(numbered(51), kBo, "a.txt", data / "in" / "a.txt");
  service->keep_shared_file(numbered(52), std::string(32, 'e'), "b.txt", data / "in" / "a.txt");
  service->pause_round(1, numbered(1));
  service->keep_shared_file(numbered(53), kMe, "c.txt", data / "in" / "a.txt");  // paused
  now += 1s;
  service->finish();
  service->wait_captured();
  const auto chat = read_session_json(folder_of(1))->chat;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].id, "file-" + numbered(51).to_string());
  EXPECT_EQ(chat[0].sender_name, "Bo");
}

// The ordinary sink of a track, counting what reaches it.
struct Playout final : rtc::RemoteAudioSink {
  std::atomic<int> frames{0};
  void on_audio(rtc::AudioFrame) override { ++frames; }
};
struct Playouts final : engine::RemoteAudioSinks {
  std::shared_ptr<Playout> bo = std::make_shared<Playout>();
  std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view id) override {
    return id == kBo ? bo : nullptr;
  }
};

TEST_F(Service, RemoteAudioReachesTheRunningRecordingThroughTheTaps) {
  // Wrapped when the tracks come, before any recording: the taps follow the current one.
  auto bo_tap = service->audio_taps(nullptr)->audio_sink(kBo);
  const rtc::AudioFrame second{std::make_shared<const std::vector<std::int16_t>>(48'000, 4096),
                               48'000, 1};
  bo_tap->on_audio(second);  // no recording: nothing recorded
  start(1, 1, {kMe, kBo});
  now += 1s;
  bo_tap->on_audio(second);
  now += 1s;
  bo_tap->on_audio(second);
  service->finish();
  service->wait_captured();
  const auto tracks = read_session_json(folder_of(1))->tracks;
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].participant, kBo);
  EXPECT_FALSE(tracks[0].local);
  EXPECT_NEAR(static_cast<double>(fs::file_size(folder_of(1) / "track-01.wav") - 44), 2.0 * 32'000,
              2'000)
      << "two seconds of Bo at 16 kHz";
}

TEST(RecordingPieces, TapsPassTheAudioOnAndFollowTheSlot) {
  auto slot = std::make_shared<SinkSlot>();
  auto playouts = std::make_shared<Playouts>();
  RecordingAudioTaps taps(slot, playouts, [] { return Instant{} + 1s; });
  auto bo = taps.audio_sink(kBo);
  auto other = taps.audio_sink("someone");  // no ordinary sink: still a tap
  ASSERT_TRUE(other);
  const rtc::AudioFrame frame{std::make_shared<const std::vector<std::int16_t>>(160, 1), 16'000, 1};
  bo->on_audio(frame);
  other->on_audio(frame);
  EXPECT_EQ(playouts->bo->frames.load(), 1);
  // A sink whose queue nobody reads: the chunks are counted there when it is full.
  auto sink = std::make_shared<RecorderSink>();
  auto queue = std::make_shared<WriterQueue>(1);
  sink->attach(WriterSender(queue));
  slot->set(sink);
  bo->on_audio(frame);
  other->on_audio(frame);
  EXPECT_EQ(playouts->bo->frames.load(), 2);
  EXPECT_EQ(sink->dropped(), 1u) << "the second chunk found the queue full";
  auto first = queue->pop();
  ASSERT_TRUE(first);
  const auto* pcm = std::get_if<PcmChunk>(&*first);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->participant, kBo);
  EXPECT_EQ(pcm->samples, frame.samples) << "shared, not copied";
  sink->close();
}

TEST_F(Service, TheLocalVoiceGoesIntoTheLocalTrack) {
  start(1, 1, {kMe, kBo});
  ASSERT_TRUE(mic->started(1));
  now += 1s;
  const std::vector<float> block(4000, 0.25f);
  for (int i = 0; i < 4; ++i) (*mic->current())(block, 16'000.0);
  // The capture's own thread hands it on: wait for the track to be journalled.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until &&
         read_session_json(folder_of(1))->tracks.empty())
    std::this_thread::sleep_for(10ms);
  service->finish();
  service->wait_captured();
  const auto tracks = read_session_json(folder_of(1))->tracks;
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks[0].local);
  EXPECT_EQ(tracks[0].display_name, "Ada");
  EXPECT_GT(fs::file_size(folder_of(1) / "track-01.wav"), 44u);
}

TEST_F(Service, NoMicrophoneWhileMutedAndNoneAfterACaptureThatWouldNotEnd) {
  st->update([](state::AppSnapshot& s) { s.me.muted = true; });
  start(1);
  EXPECT_EQ(mic->starts, 0) << "muted at the start";
  // The unmute opens it; a mute closes it again, the next unmute reopens it.
  boost::asio::co_spawn(runtime.executor(), service->microphone_unmuted(), boost::asio::use_future)
      .get();
  ASSERT_TRUE(mic->started(1));
  service->microphone_muted();
  boost::asio::co_spawn(runtime.executor(), service->microphone_unmuted(), boost::asio::use_future)
      .get();
  ASSERT_TRUE(mic->started(2));
  service->finish();
  st->update([](state::AppSnapshot& s) { s.me.muted = false; });  // as the session reports it
  start(2);
  ASSERT_TRUE(mic->started(3));
  // The capture's stop hangs: the next opening gives the microphone up for good.
  {
    std::lock_guard lock(mic->mu);
    mic->hold_stop = true;
  }
  service->pause_round(1, numbered(2));
  start(2);
  EXPECT_EQ(mic->starts, 3);
  mic->release();
  service->pause_round(1, numbered(2));
  start(2);
  EXPECT_EQ(mic->starts, 3) << "still given up";
}

struct NoDevices : Service {
  void SetUp() override {
    env.values["QEV_NO_REAL_DEVICES"] = "yes";
    Service::SetUp();
  }
};

TEST_F(NoDevices, TheMicrophoneStaysClosedWithoutRealDevices) {
  log::Capture logs;
  start(1);
  EXPECT_TRUE(logs.contains_message("the microphone is not available for the meeting recording"));
  EXPECT_EQ(mic->starts, 0);
  EXPECT_EQ(entries()[0].state, RecordingState::Recording) << "the recording goes on";
}

// A PulseAudio daemon whose default source is a 440 Hz sine: the recording's
// own microphone capture fills the local track with the tone.
struct RealMicrophone : Service {
  static void SetUpTestSuite() {
    ::setenv("TAVRO_ALLOW_HARDWARE", "1", 1);
    ::setenv("TAVRO_ALLOW_SYSTEM_EFFECTS", "1", 1);
    daemon_ = new rtc_bridge::test::Daemon;
    started_ = daemon_->start_pulse(
                   {"--load=module-sine-source source_name=qev_sine rate=48000 frequency=440",
                    "--load=module-null-sink sink_name=qev_spk"}) &&
               std::system("pactl set-default-source qev_sine >/dev/null 2>&1") == 0;
  }
  static void TearDownTestSuite() {
    delete daemon_;  // stopped by its pid
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no PulseAudio daemon could start";
    real_microphone = true;
    Service::SetUp();
  }
  static inline rtc_bridge::test::Daemon* daemon_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(RealMicrophone, ASineSourceFillsTheLocalTrack) {
  start(1, 1, {kMe, kBo});
  // A second of real capture: wait for it to reach the track file.
  const auto track = folder_of(1) / "track-01.wav";
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until &&
         (!fs::exists(track) || fs::file_size(track, ec) < 44 + 2 * 16'000))
    std::this_thread::sleep_for(20ms);
  service->finish();
  service->wait_captured();
  SF_INFO info{};
  SNDFILE* f = sf_open(track.c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_read_float(f, samples.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 16'000);
  ASSERT_GE(samples.size(), 16'000u);
  // The tone in its 100 ms stretches above silence: PulseAudio's sine source
  // hands a recorder its samples in bursts, more unevenly on a busy machine,
  // so the stretches between are left out, and a stretch the tone only partly
  // fills cannot pull the figure down: the median stretch counts.
  constexpr std::size_t kStretch = 1'600;
  std::vector<std::size_t> crossings;
  for (std::size_t at = 0; at + kStretch <= samples.size(); at += kStretch) {
    const std::span<const float> part(samples.data() + at, kStretch);
    double power = 0;
    std::size_t crossed = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      power += part[i] * part[i];
      if (i > 0 && (part[i - 1] < 0) != (part[i] < 0)) ++crossed;
    }
    if (std::sqrt(power / kStretch) > 0.05) crossings.push_back(crossed);
  }
  ASSERT_GE(crossings.size(), 3u) << "at least 300 ms of the tone";
  std::nth_element(crossings.begin(), crossings.begin() + crossings.size() / 2, crossings.end());
  EXPECT_NEAR(crossings[crossings.size() / 2] / 2.0 / 0.1, 440.0, 15.0)
      << "crossing zero 880 times a second";
  EXPECT_TRUE(read_session_json(folder_of(1))->tracks.at(0).local);
}

// A screen recording's end in the snapshot: one error entry however often it
// fails, a chat line for a kept file, nothing outside the call it belongs to.
TEST_F(Service, AScreenRecordingsEndReachesTheSnapshot) {
  st->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.call_generation = "4";
  });
  ScreenRecordingOutcome failed;
  failed.kind = ScreenRecordingOutcome::Kind::Failed;
  const auto screen_errors = [&] {
    const auto errors = st->snapshot().errors;
    return std::count_if(errors.begin(), errors.end(),
                         [](const auto& e) { return e.id == kScreenErrorKey; });
  };
  update_screen_recording_error(app, 4, failed, "x", 1);
  update_screen_recording_error(app, 4, failed, "y", 2);
  EXPECT_EQ(screen_errors(), 1);
  EXPECT_EQ(st->snapshot().errors.back().text, kScreenErrorText);
  ScreenRecordingOutcome saved;
  saved.kind = ScreenRecordingOutcome::Kind::Saved;
  saved.file = "/calls/2026-12-18 000252.mp4";
  update_screen_recording_error(app, 3, saved, "old-call", 5);  // another call's: nothing
  EXPECT_EQ(screen_errors(), 1);
  update_screen_recording_error(app, 4, saved, "line-1", 7);
  EXPECT_EQ(screen_errors(), 0);
  const auto chat = st->snapshot().chat.messages;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].id, "line-1");
  EXPECT_EQ(chat[0].recording_path, "/calls/2026-12-18 000252.mp4");
  EXPECT_EQ(chat[0].at, 7);
  st->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  update_screen_recording_error(app, 4, failed, "z", 9);
  EXPECT_EQ(screen_errors(), 0) << "not in a call";
}

// A screen recording's failure is shown only for the round the running call
// is at: a late failure of an older round, of another call or after the
// session is gone changes nothing.
TEST_F(Service, AScreenRecordingFailureIsShownOnlyForTheCurrentRound) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint8_t round;  // of the failed recording; the call is at round 2
    bool session;
    forms::RecordingConsentState consent;
    std::optional<std::uint8_t> consent_round;
    bool shown;
  };
  using S = forms::RecordingConsentState;
  const Case cases[] = {
      {"the current round", 1, 2, true, S::Stopped, 2, true},
      {"consent active", 1, 2, true, S::Active, 7, true},
      {"no round in the snapshot", 1, 2, true, S::Idle, std::nullopt, true},
      {"an older round", 1, 1, true, S::Stopped, 1, false},
      {"the snapshot at another round", 1, 2, true, S::Requesting, 3, false},
      {"another call", 2, 2, true, S::Active, 2, false},
      {"no session", 1, 2, false, S::Active, 2, false},
  };
  ScreenRecordingOutcome failed;
  failed.kind = ScreenRecordingOutcome::Kind::Failed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = running_call(2);
    if (!c.session) {
      auto guard = calls->lock_blocking();
      calls->state().engine.reset();
    }
    st->update([&](state::AppSnapshot& s) {
      s.join.state = forms::JoinState::InCall;
      s.call_generation = "1";
      s.errors.clear();
      forms::RecordingConsentSnapshot consent;
      consent.state = c.consent;
      consent.round =
          c.consent_round ? std::optional(numbered(*c.consent_round).to_string()) : std::nullopt;
      s.recording_consent = std::move(consent);
    });
    boost::asio::co_spawn(
        runtime.executor(),
        report_screen_recording_failure(app, failed, c.generation, numbered(c.round)),
        boost::asio::use_future)
        .get();
    const auto errors = st->snapshot().errors;
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const auto& e) { return e.id == kScreenErrorKey; }),
              c.shown ? 1 : 0);
  }
}

// The local share's recording follows the round: started with it, paused and
// resumed with it, ended before the recording itself; without the call's data
// folder it is reported failed at once, without a recorder.
TEST_F(Service, TheLocalSharesRecordingFollowsTheRound) {
  st->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.call_generation = "1";
  });
  struct Source final : engine::ScreenSink {
    tavro::support::Result<void, std::string> deliver(const curtain::GateOutput&,
                                                      std::uint64_t) override {
      return {};
    }
    void stop() override {}
  };
  const auto screen_errors = [&] {
    const auto errors = st->snapshot().errors;
    return std::count_if(errors.begin(), errors.end(),
                         [](const auto& e) { return e.id == kScreenErrorKey; });
  };
  auto output = std::make_shared<GatedScreenOutput>(std::make_shared<Source>(), nullptr, nullptr,
                                                    nullptr, nullptr);
  output->set_recordable(true);
  const auto& recorder = *output->recorder();

  start_without_call_folder(1);  // no local share yet: nothing to report
  EXPECT_EQ(screen_errors(), 0);
  service->round_ended(numbered(1));

  auto targets = screen_recording_targets(app.managed());
  targets->local_share_started(output, 1, 5, [] { return true; });
  start(2);
  EXPECT_TRUE(recorder.accepting());
  service->pause_round(1, numbered(2));
  EXPECT_FALSE(recorder.accepting());
  EXPECT_TRUE(recorder.running());
  start(2);
  EXPECT_TRUE(recorder.accepting());
  service->round_ended(numbered(2));
  EXPECT_FALSE(recorder.running());
  EXPECT_EQ(screen_errors(), 0) << "nothing recorded is no failure";

  running_call(3);
  start_without_call_folder(3);
  EXPECT_FALSE(recorder.running());
  for (int i = 0; i < 2000 && screen_errors() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(screen_errors(), 1);
  EXPECT_EQ(entries().front().state, RecordingState::Recording) << "the recording goes on";
  service->round_ended(numbered(3));
  targets->local_share_ended(output);
  close_share_output(*output, nullptr);
}

TEST(RecordingPieces, NamesAndTrackIdentities) {
  EXPECT_EQ(display_name_or_guest(""), "Guest");
  EXPECT_EQ(display_name_or_guest("  Ada  "), "Ada");
  auto s = state::AppSnapshot::make(core::Settings{}, "v", state::ShellInfo{});
  const std::string hex10 = "0123456789";
  for (const auto& id : {hex10, std::string(32, 'A'), std::string(11, 'a'), std::string(32, 'f')}) {
    forms::ParticipantSnapshot p;
    p.id = id;
    s.roster.push_back(p);
  }
  const auto ids =
      consenter_track_identities(s, {std::string(32, 'f'), hex10, std::string(32, 'A')});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].participant, hex10) << "roster order";
  EXPECT_EQ(ids[0].pubkey, hex10);
  EXPECT_EQ(ids[0].display_name, "Guest");
  EXPECT_EQ(ids[1].participant, std::string(32, 'f'));
}

// Delivery matches recipients against saved contacts' identities: each
// consenter goes in with the contact identity it proved in the call.
TEST_F(Service, RecipientsCarryTheContactIdentityEachConsenterProved) {
  engine::SessionView view;
  engine::ParticipantView bo;
  bo.id = kBo;
  bo.name = "Bo";
  bo.verified = true;
  bo.card_contact = "Qm9zIGlkZW50aXR5IGtleSBvZiA0MyBjaGFyYWN0ZXJz";
  engine::ParticipantView caps;
  caps.id = std::string(32, 'C');
  caps.name = "Caps";
  caps.verified = false;  // its card is not proved: no identity to deliver to
  caps.card_contact = "unproved";
  view.participants = {bo, caps};
  service->note_participants(view);
  start(1, 1, {kMe, kBo, std::string(32, 'C')});
  service->round_ended(numbered(1));
  service->wait_captured();
  const auto manifest = read_session_json(folder_of(1));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->recipients, (std::vector<forms::Recipient>{{*bo.card_contact, "Bo", false}}));
}

}  // namespace
}  // namespace qev::app::recording

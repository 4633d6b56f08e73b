// The audio track writer on its own thread, fed with injected capture
// instants: the tracks it writes are read back with libsndfile, and the
// session manifest journals every new track.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "gofa/audio/wav.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/recording/track_writer.hpp"

namespace qev::app::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrackSessionId = "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162";

struct Track {
  int rate = 0, channels = 0, format = 0;
  std::vector<float> samples;
};

Track read_track(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Track t;
  if (!f) return t;
  t.rate = info.samplerate;
  t.channels = info.channels;
  t.format = info.format;
  t.samples.resize(static_cast<std::size_t>(info.frames));
  sf_read_float(f, t.samples.data(), info.frames);
  sf_close(f);
  return t;
}

// The mean magnitude over [from, to) seconds of a 16 kHz track.
double level(const Track& t, double from, double to) {
  const auto a = static_cast<std::size_t>(from * 16'000);
  const auto b = std::min(t.samples.size(), static_cast<std::size_t>(to * 16'000));
  if (b <= a) return -1;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += std::fabs(t.samples[i]);
  return sum / static_cast<double>(b - a);
}

// Voices in one pipeline, each on a GStreamer streaming thread of its own and
// each buffer pushed into the sink as it comes, stamped with its end on the
// recording's clock (counted from the voice's first buffer): remote ones as
// 48 kHz 16-bit chunks of their participant, the local one as 16 kHz float.
// Live voices share the pipeline's clock, so their buffers come at audio rate
// and at the same instants.
class Voices {
 public:
  struct Voice {
    std::optional<std::string> who;
    RecorderSink* sink = nullptr;
    Instant t0;
    std::uint64_t buffers = 0;
    GstClockTime first_pts = 0;
  };

  Voices(std::vector<std::optional<std::string>> who, RecorderSink& sink, Instant t0, bool live) {
    std::string launch;
    for (std::size_t i = 0; i < who.size(); ++i) {
      voices_.push_back(std::make_unique<Voice>(Voice{who[i], &sink, t0}));
      // 200 buffers of 10 ms: two seconds of a tone.
      launch += std::string("audiotestsrc num-buffers=200 samplesperbuffer=") +
                (who[i] ? "480" : "160") + (live ? " is-live=true" : "") + " ! " +
                (who[i] ? "audio/x-raw,format=S16LE,rate=48000,channels=1"
                        : "audio/x-raw,format=F32LE,rate=16000,channels=1") +
                " ! appsink sync=false name=out" + std::to_string(i) + " ";
    }
    pipeline_ = gst_parse_launch(launch.c_str(), nullptr);
    if (!pipeline_) return;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      GstElement* out =
          gst_bin_get_by_name(GST_BIN(pipeline_), ("out" + std::to_string(i)).c_str());
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = &Voices::on_sample;
      gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, voices_[i].get(), nullptr);
      gst_object_unref(out);
    }
  }
  ~Voices() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  bool play() {
    return pipeline_ &&
           gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  // Every voice delivered all of its buffers and reached its end.
  void wait_ended() {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << "a voice was held up";
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    for (const auto& v : voices_) EXPECT_EQ(v->buffers, 200u);
  }

 private:
  static GstFlowReturn on_sample(GstAppSink* appsink, gpointer data) {
    auto* v = static_cast<Voice*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // A live source stamps from when it began, which may be later than the others.
    if (v->buffers == 0) v->first_pts = GST_BUFFER_PTS(buffer);
    const auto end = v->t0 + std::chrono::nanoseconds(GST_BUFFER_PTS(buffer) - v->first_pts +
                                                      GST_BUFFER_DURATION(buffer));
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    if (v->who) {
      const auto* first = reinterpret_cast<const std::int16_t*>(map.data);
      v->sink->push(
          PcmChunk{v->who, end,
                   std::make_shared<const std::vector<std::int16_t>>(first, first + map.size / 2),
                   48'000, 1});
    } else {
      const auto* first = reinterpret_cast<const float*>(map.data);
      v->sink->push(Mono16kChunk{std::nullopt, end, {first, first + map.size / 4}});
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    ++v->buffers;
    return GST_FLOW_OK;
  }

  std::vector<std::unique_ptr<Voice>> voices_;
  GstElement* pipeline_ = nullptr;
};

struct Writer : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("qev-tracks-" + std::to_string(::getpid()));
  fs::path folder;
  Instant t0 = Instant{} + 1000s;
  std::shared_ptr<RecorderSink> sink = std::make_shared<RecorderSink>();
  std::optional<RecordingWorker::Started> worker;

  void SetUp() override {
    fs::remove_all(root);
    auto made = create_session_folder(
        root / "recordings",
        SessionRecord::started(std::string(kTrackSessionId), "t0", "room", {"a"}));
    ASSERT_TRUE(made);
    folder = *made;
  }
  void TearDown() override {
    if (worker && worker->thread.joinable()) {
      sink->close();
      worker.reset();
    }
    fs::remove_all(root);
  }
  void start(TrackJournal journal) {
    auto started = RecordingWorker::spawn(sink, folder, t0, {"a", "ka", "Ada"}, std::move(journal));
    ASSERT_TRUE(started);
    worker.emplace(std::move(started).value());
  }
  void control(WriterMessage m) { ASSERT_TRUE(worker->control.queue().push(std::move(m))); }
  WriterResult finish(Instant end) {
    sink->close();
    auto reply = std::make_shared<std::promise<WriterResult>>();
    auto result = reply->get_future();
    control(Finish{reply, end});
    auto out = result.get();
    worker->thread.join();
    return out;
  }
  // Chunks in order with the control messages; the queue makes the test wait
  // where the sink would drop (that is shown on its own below).
  void local(double from, double to, float value) {
    for (double s = from + 0.02; s <= to + 1e-9; s += 0.02)
      control(Mono16kChunk{std::nullopt, t0 + std::chrono::microseconds(std::lround(s * 1e6)),
                           std::vector<float>(320, value)});
  }
  void remote(std::string who, std::uint32_t rate, std::uint16_t channels, double from, double to,
              std::int16_t value) {
    const std::size_t frames = rate / 100;  // 10 ms
    for (double s = from + 0.01; s <= to + 1e-9; s += 0.01)
      control(PcmChunk{who, t0 + std::chrono::microseconds(std::lround(s * 1e6)),
                       std::make_shared<const std::vector<std::int16_t>>(frames * channels, value),
                       rate, channels});
  }
};

TEST_F(Writer, TracksKeepTheirPlaceOnTheClock) {
  start(session_journal(folder));
  control(ParticipantsUpdate{{{"b", "kb", "Bo"}, {"c", "kc", "Cy"}}});
  local(0, 1, 0.25f);
  remote("b", 48'000, 2, 0, 1, 8192);   // 48 kHz stereo
  remote("c", 16'000, 1, 0, 1, -8192);  // 16 kHz mono
  remote("z", 16'000, 1, 0, 0.1, 100);  // not in the directory: no track
  // A 2 s pause: what comes meanwhile is not written, and is heard as silence.
  control(SetActive{false});
  local(1, 3, 0.25f);
  remote("c", 16'000, 1, 1, 3, -8192);
  control(SetActive{true});
  local(3, 4, 0.25f);
  remote("c", 16'000, 1, 3, 4, -8192);
  // B goes quiet for 150 ms: silence in its place; 60 ms are not filled.
  remote("b", 48'000, 2, 1.15, 2, 8192);
  remote("b", 48'000, 2, 2.06, 2.5, 8192);
  EXPECT_EQ(sink->dropped(), 0u);
  const auto result = finish(t0 + 4s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->duration_ms, 4000);
  const std::vector<TrackEntry> expected{{"track-01.wav", "a", "ka", "Ada", true},
                                         {"track-02.wav", "b", "kb", "Bo", false},
                                         {"track-03.wav", "c", "kc", "Cy", false}};
  EXPECT_EQ(result->tracks, expected);
  EXPECT_EQ(read_session_json(folder)->tracks, expected) << "journalled";
  EXPECT_FALSE(fs::exists(folder / "track-04.wav"));

  const auto a = read_track(folder / "track-01.wav");
  const auto b = read_track(folder / "track-02.wav");
  const auto c = read_track(folder / "track-03.wav");
  for (const auto* t : {&a, &b, &c}) {
    EXPECT_EQ(t->rate, 16'000);
    EXPECT_EQ(t->channels, 1);
    EXPECT_EQ(t->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }
  EXPECT_EQ(a.samples.size(), 64'000u);
  EXPECT_NEAR(level(a, 0, 1), 0.25, 0.001);
  EXPECT_EQ(level(a, 1, 3), 0.0) << "the pause";
  EXPECT_NEAR(level(a, 3, 4), 0.25, 0.001);
  EXPECT_NEAR(level(c, 0.0, 1), 0.25, 0.001);
  EXPECT_EQ(level(c, 1, 3), 0.0);
  EXPECT_NEAR(level(b, 0.1, 0.9), 0.25, 0.01) << "stereo at 48 kHz, downmixed and resampled";
  EXPECT_LT(level(b, 1.02, 1.13), 0.001) << "the 150 ms gap";
  EXPECT_NEAR(level(b, 1.3, 1.9), 0.25, 0.01);
  // The 60 ms gap was not filled: the audio after it moved up by 60 ms.
  EXPECT_NEAR(b.samples.size() / 16'000.0, 2.5 - 0.06, 0.02);
}

TEST_F(Writer, TheSinkNeverWaitsAndCountsWhatItDrops) {
  // No writer behind the queue: it fills, and every further chunk is counted.
  auto queue = std::make_shared<WriterQueue>(kWriterQueueCapacity);
  EXPECT_FALSE(sink->is_open());
  sink->push(Mono16kChunk{});  // no sender: discarded, not counted
  sink->attach(WriterSender(queue));
  EXPECT_TRUE(sink->is_open());
  for (int i = 0; i < 515; ++i) sink->push(Mono16kChunk{std::nullopt, t0, {0.1f}});
  EXPECT_EQ(sink->dropped(), 3u);
  sink->attach(WriterSender(std::make_shared<WriterQueue>(1)));
  EXPECT_EQ(sink->dropped(), 0u) << "a new writer counts afresh";
  sink->close();
  EXPECT_FALSE(sink->is_open());
  queue->close_receiver();
  sink->attach(WriterSender(queue));
  sink->push(Mono16kChunk{});  // the writer is gone: discarded, not counted
  EXPECT_EQ(sink->dropped(), 0u);
  sink->close();
}

// The writer stalls (its journal hangs as a slow disk would) while two
// seconds of audio arrive: three remote voices, each on a GStreamer streaming
// thread of its own, and the local voice. No producer waits: every pipeline
// reaches its end while the writer is still stuck, and what did not fit the
// queue is counted as dropped. Then the writer catches up.
TEST_F(Writer, AWriterStalledForTwoSecondsDropsIntoTheCountAndNeverBlocks) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false, released = false;
  start([&](const std::vector<TrackEntry>&) -> tavro::support::Result<void, std::string> {
    std::unique_lock lock(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  });
  control(ParticipantsUpdate{{{"b", "kb", "Bo"}, {"c", "kc", "Cy"}, {"d", "kd", "Di"}}});
  // The first chunk makes the first track, and the writer hangs in its journal.
  sink->push(Mono16kChunk{std::nullopt, t0 + 20ms, std::vector<float>(320, 0.1f)});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stalled; });
  }

  Voices voices({"b", "c", "d"}, *sink, t0, false);
  EXPECT_TRUE(voices.play());
  for (int i = 2; i <= 100; ++i)
    sink->push(Mono16kChunk{std::nullopt, t0 + std::chrono::milliseconds(20 * i),
                            std::vector<float>(320, 0.1f)});
  voices.wait_ended();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(stalled);
  }
  // 699 chunks met a stuck writer: its queue took 512 of them, and only the
  // rest is lost and counted.
  EXPECT_EQ(sink->dropped(), 3 * 200 + 99 - kWriterQueueCapacity);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  const auto done = finish(t0 + 2s);
  ASSERT_TRUE(done);
  EXPECT_GE(done->tracks.size(), 2u) << "the writer caught up with what was queued";
}

// Three remote voices and the local one, each at audio rate on a streaming
// thread of its own, so their chunks keep arriving at the same instants: with a
// writer that keeps up, every chunk lands, and every track holds its two
// seconds whole.
TEST_F(Writer, VoicesArrivingTogetherLoseNothing) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  start(session_journal(folder));
  control(ParticipantsUpdate{{{"b", "kb", "Bo"}, {"c", "kc", "Cy"}, {"d", "kd", "Di"}}});
  {
    Voices voices({"b", "c", "d", std::nullopt}, *sink, t0, true);
    ASSERT_TRUE(voices.play());
    voices.wait_ended();
  }
  EXPECT_EQ(sink->dropped(), 0u);
  const auto result = finish(t0 + 2s);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->tracks.size(), 4u);
  for (const auto& entry : result->tracks) {
    const auto t = read_track(folder / entry.file);
    // A lost 10 ms chunk would leave the track 160 samples short.
    EXPECT_NEAR(static_cast<double>(t.samples.size()), 32'000.0, entry.local ? 0.0 : 40.0)
        << entry.participant;
    for (double at = 0.05; at + 0.1 <= 1.95; at += 0.1)
      EXPECT_GT(level(t, at, at + 0.1), 0.1) << entry.participant << " at " << at << " s";
  }
}

// Audio that comes after the recording's start but before its writer runs (the
// session folder is still being made) waits in the queue and lands at its
// place; a writer that never runs takes it with it, uncounted.
TEST_F(Writer, AudioBeforeTheWriterRunsLandsAtItsPlace) {
  auto opened = RecordingWorker::open(sink);
  EXPECT_TRUE(sink->is_open());
  ASSERT_TRUE(opened.control.queue().push(ParticipantsUpdate{{{"b", "kb", "Bo"}}}));
  // 100 ms of Bo ending 300 ms in, and 100 ms of the local voice ending 500 ms in.
  sink->push(PcmChunk{"b", t0 + 300ms,
                      std::make_shared<const std::vector<std::int16_t>>(4'800, 8192), 48'000, 1});
  sink->push(Mono16kChunk{std::nullopt, t0 + 500ms, std::vector<float>(1'600, 0.25f)});
  auto started = RecordingWorker::run(std::move(opened), folder, t0, {"a", "ka", "Ada"},
                                      session_journal(folder));
  ASSERT_TRUE(started);
  worker.emplace(std::move(started).value());
  local(0.5, 1, 0.25f);
  const auto result = finish(t0 + 1s);
  ASSERT_TRUE(result);
  EXPECT_EQ(sink->dropped(), 0u);
  ASSERT_EQ(result->tracks.size(), 2u);
  const auto b = read_track(folder / "track-01.wav");
  const auto a = read_track(folder / "track-02.wav");
  EXPECT_EQ(level(b, 0, 0.19), 0.0);
  EXPECT_NEAR(level(b, 0.21, 0.29), 0.25, 0.01) << "Bo where he spoke";
  EXPECT_EQ(level(a, 0, 0.4), 0.0);
  EXPECT_NEAR(level(a, 0.4, 1), 0.25, 0.001) << "the local voice from 400 ms on";
  EXPECT_EQ(a.samples.size(), 16'000u);

  // A start that fails before its writer runs: what waited is freed, uncounted.
  auto other = std::make_shared<RecorderSink>();
  {
    auto never = RecordingWorker::open(other);
    other->push(Mono16kChunk{std::nullopt, t0 + 1s, std::vector<float>(160, 0.5f)});
    other->close();
  }
  EXPECT_FALSE(other->is_open());
  EXPECT_EQ(other->dropped(), 0u);
}

TEST_F(Writer, ATrackThatCannotBeMadeFailsTheRecording) {
  // A file left from an earlier run is never overwritten.
  std::ofstream(folder / "track-01.wav") << "old";
  start(session_journal(folder));
  local(0, 0.1, 0.5f);
  EXPECT_FALSE(finish(t0 + 1s));
  std::ifstream in(folder / "track-01.wav");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old");
}

TEST_F(Writer, AJournalThatFailsFailsTheRecordingButTheFileIsFinished) {
  start([](const std::vector<TrackEntry>&) -> tavro::support::Result<void, std::string> {
    return tavro::support::err(std::string("journal"));
  });
  local(0, 0.1, 0.5f);
  EXPECT_FALSE(finish(t0 + 1s));
  const auto t = read_track(folder / "track-01.wav");
  EXPECT_EQ(t.rate, 16'000) << "a valid, empty track";
  EXPECT_TRUE(t.samples.empty());
}

// The manifest rewrites (the track journal and the consenters of a resumed
// round): a manifest that cannot be read is "journal" and stays as it was.
TEST_F(Writer, AManifestThatCannotBeReadIsAJournalFailureAndIsLeftAlone) {
  ASSERT_TRUE(write_recording_consenters(folder, {"a", "b"}));
  EXPECT_EQ(read_session_json(folder)->consenters, (std::vector<std::string>{"a", "b"}));

  const fs::path manifest = folder / "session.json";
  const fs::path elsewhere = root / "elsewhere.json";
  fs::copy_file(manifest, elsewhere);
  const struct {
    const char* what;
    std::function<void()> spoil;
  } rows[] = {
      {"larger than 1 MiB",
       [&] { std::ofstream(manifest) << std::string(kManifestMaxBytes + 1, ' '); }},
      {"a link",
       [&] {
         fs::remove(manifest);
         fs::create_symlink(elsewhere, manifest);
       }},
      {"not parsing", [&] { std::ofstream(manifest) << "{"; }},
      {"gone", [&] { fs::remove(manifest); }},
  };
  const std::vector<TrackEntry> tracks{{"track-01.wav", "a", "ka", "Ada", true}};
  for (const auto& r : rows) {
    fs::remove(manifest);
    fs::copy_file(elsewhere, manifest);
    r.spoil();
    const auto before = fs::exists(fs::symlink_status(manifest)) && !fs::is_symlink(manifest)
                            ? fs::file_size(manifest)
                            : 0;
    auto consenters = write_recording_consenters(folder, {"a"});
    ASSERT_FALSE(consenters) << r.what;
    EXPECT_EQ(consenters.error(), "journal") << r.what;
    auto journal = session_journal(folder)(tracks);
    ASSERT_FALSE(journal) << r.what;
    EXPECT_EQ(journal.error(), "journal") << r.what;
    if (before) EXPECT_EQ(fs::file_size(manifest), before) << r.what << ": untouched";
  }
  EXPECT_EQ(forms::read_session([&] {
              std::ifstream in(elsewhere);
              return std::string((std::istreambuf_iterator<char>(in)), {});
            }())
                ->consenters,
            (std::vector<std::string>{"a", "b"}))
      << "the link's target is not written";
}

// A track cut off mid-write keeps the sizes of its start until it is repaired.
TEST(TrackPieces, ACutTrackIsRepairedToWholeSamples) {
  const fs::path root = fs::temp_directory_path() / ("qev-cut-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path track = root / "track-01.wav";
  {
    auto writer = gofa::audio::WavTrackWriter::create(track, kTrackRate);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_samples(std::vector<float>(5'000, 0.5f)));
    ASSERT_TRUE(writer->finish());
  }
  // What a crash leaves: the sizes of the start, and half a sample at the end.
  {
    std::fstream f(track, std::ios::in | std::ios::out | std::ios::binary);
    const char start_riff[4] = {36, 0, 0, 0}, start_data[4] = {0, 0, 0, 0};
    f.seekp(4);
    f.write(start_riff, 4);
    f.seekp(40);
    f.write(start_data, 4);
    f.seekp(0, std::ios::end);
    f.put('\x7f');
  }
  EXPECT_TRUE(read_track(track).samples.empty()) << "unrepaired, the track reads empty";
  ASSERT_TRUE(repair_track_sizes(track));
  const auto t = read_track(track);
  EXPECT_EQ(t.samples.size(), 5'000u);
  EXPECT_NEAR(t.samples.back(), 0.5f, 1e-3);
  std::ofstream(root / "note.txt") << "not a track, but longer than a header of forty-four bytes";
  EXPECT_FALSE(repair_track_sizes(root / "note.txt"));
  EXPECT_FALSE(repair_track_sizes(root / "missing.wav"));
  fs::remove_all(root);
}

TEST(TrackPieces, NamesDownmixAndAWriterLeftAlone) {
  EXPECT_EQ(track_file_name(1), "track-01.wav");
  EXPECT_EQ(track_file_name(12), "track-12.wav");
  EXPECT_EQ(track_file_name(100), "track-100.wav");
  const std::vector<std::int16_t> odd{16384, 16384, -32768};
  EXPECT_EQ(downmix_to_mono(odd, 2), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(downmix_to_mono(odd, 0), (std::vector<float>{0.5f, 0.5f, -1.0f}));

  // Once every sending end is gone the writer finishes by itself.
  const fs::path root = fs::temp_directory_path() / ("qev-alone-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto sink = std::make_shared<RecorderSink>();
  std::thread thread;
  {
    auto started = RecordingWorker::spawn(
        sink, root, Instant{}, {"a", "k", "A"},
        [](const std::vector<TrackEntry>&) { return tavro::support::Result<void, std::string>{}; });
    ASSERT_TRUE(started);
    thread = std::move(started->thread);
    sink->push(Mono16kChunk{std::nullopt, Instant{} + 1s, std::vector<float>(16'000, 0.5f)});
    sink->close();
  }  // the control sender goes too
  thread.join();
  EXPECT_EQ(read_track(root / "track-01.wav").samples.size(), 16'000u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::app::recording

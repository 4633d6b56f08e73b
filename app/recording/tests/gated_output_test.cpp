// The local share's output: pacing of fresh frames, what a stopped output and
// a refusing screen source do, the preview in a real frame hub, the one-time
// report of an unexpected frame, the recording requests through the targets,
// and the release that joins the recording's workers.
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "qev/app/recording/gated_output.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::recording {
namespace {

namespace fs = std::filesystem;
using GateKind = curtain::GateOutput::Kind;

// The call's screen source as the output sees it: notes what it takes and
// can refuse.
struct FakeSource final : engine::ScreenSink {
  std::vector<std::pair<curtain::GateOutput, std::uint64_t>> taken;
  std::optional<std::string> refusal;
  int stops = 0;
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& frame,
                                                    std::uint64_t stamp) override {
    if (refusal) return tavro::support::Err(*refusal);
    taken.emplace_back(frame, stamp);
    return {};
  }
  void stop() override { ++stops; }
};

// A writer that keeps what reaches it; `open` can throw.
struct Written {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RecordingFrame> frames;
  bool throw_on_open = false;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  }
};
struct KeepingFactory final : ScreenRecordingWriterFactory {
  explicit KeepingFactory(std::shared_ptr<Written> w) : w_(std::move(w)) {}
  struct Writer final : ScreenRecordingWriter {
    std::shared_ptr<Written> w;
    ScreenResult<bool> write(const RecordingFrame& frame, std::uint64_t) override {
      std::lock_guard lock(w->mu);
      w->frames.push_back(frame);
      w->cv.notify_all();
      return ScreenResult<bool>(false);
    }
    ScreenResult<std::optional<fs::path>> finish() override { return std::optional<fs::path>(); }
    void abort() override {}
  };
  ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(const fs::path&, const std::string&,
                                                            const RecordingFrame&) override {
    if (w_->throw_on_open) throw std::runtime_error("writer broke");
    auto writer = std::make_unique<Writer>();
    writer->w = w_;
    return std::unique_ptr<ScreenRecordingWriter>(std::move(writer));
  }
  std::shared_ptr<Written> w_;
};

struct ManualClock final : media::MonotonicClock {
  std::uint64_t t = 1'000'000'000;
  std::uint64_t now() const override { return t; }
};

curtain::GateOutput gated(GateKind kind = GateKind::Passed, std::uint32_t w = 8,
                          std::uint32_t h = 6, std::uint8_t fill = 0x40) {
  curtain::GateOutput f;
  f.kind = kind;
  f.width = w;
  f.height = h;
  f.stride = w * 4ull;
  f.pixels = std::make_shared<const std::vector<std::uint8_t>>(f.stride * h, fill);
  return f;
}

proto::Uuid round_of(std::uint8_t n) {
  proto::Uuid u;
  u.bytes[0] = 0x40;
  u.bytes[15] = n;
  return u;
}

struct Output : ::testing::Test {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<media::FrameHub> hub = std::make_shared<media::FrameHub>(clock);
  std::shared_ptr<Written> written = std::make_shared<Written>();
  std::vector<std::pair<std::uint8_t, std::uint64_t>> notices;
  std::vector<bool> switched;
  std::shared_ptr<GatedScreenOutput> output = std::make_shared<GatedScreenOutput>(
      source, [this](bool on) { switched.push_back(on); }, hub,
      [this](std::uint8_t kind, std::uint64_t value) { notices.emplace_back(kind, value); },
      std::make_shared<ScreenRecorder>(std::make_shared<KeepingFactory>(written)));
  fs::path folder = fs::temp_directory_path() / ("qev-gated-" + std::to_string(::getpid()));
  ScreenRecordingKey key{round_of(1), 4, 2};

  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override {
    close_share_output(*output, nullptr);
    fs::remove_all(folder);
  }
  // A preview subscription of the own screen; the first pull is due at once.
  std::uint32_t watch_preview() {
    auto id = hub->subscribe({"call", {media::FrameKind::Screen, std::nullopt}, 8, 6, 30});
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  media::PullKind pull(std::uint32_t id) {
    clock->t += 1'000'000'000;
    auto pulled = hub->pull(id, media::PacketFormat::Rgba);
    return pulled ? pulled->kind : media::PullKind::TimedOut;
  }
  // The output in step with the bridge: recordable, the gate passing and the
  // frame it last delivered expected.
  void settle() {
    output->set_recordable(true);
    ASSERT_TRUE(output->last_delivered());
    output->expect(*output->last_delivered(), true, false);
  }
};

TEST(ShareFrameInterval, IsCappedAtThirtyAndZeroCountsAsOne) {
  struct Row {
    std::uint32_t fps;
    std::uint64_t interval;
  } rows[] = {
      {30, 33'333'333}, {0, 1'000'000'000}, {60, 33'333'333}, {1, 1'000'000'000}, {7, 142'857'142}};
  for (const auto& r : rows) EXPECT_EQ(share_frame_interval(r.fps), r.interval) << r.fps;
}

// A fresh frame closer than the interval to the last passed one is skipped
// (as a success) and the next one an interval on passes; repeats and
// stand-ins are never paced.
TEST_F(Output, PacesFreshFramesOnly) {
  struct Row {
    std::uint32_t fps;
    std::uint64_t interval;
  } rows[] = {{30, 33'333'333}, {0, 1'000'000'000}, {60, 33'333'333}};
  std::uint64_t base = 5'000'000'000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fps);
    output->set_fps(r.fps);
    source->taken.clear();
    base += 10'000'000'000;  // far past the last passed frame
    const std::uint64_t half = r.interval / 2;
    ASSERT_TRUE(output->deliver(gated(), base));
    ASSERT_TRUE(output->deliver(gated(), base + half));
    ASSERT_TRUE(output->deliver(gated(GateKind::Repeat), base + half));
    ASSERT_TRUE(output->deliver(gated(GateKind::Masked), base + r.interval));
    ASSERT_TRUE(output->deliver(gated(), base + r.interval + half));
    ASSERT_TRUE(output->deliver(gated(), base + 2 * r.interval));
    ASSERT_EQ(source->taken.size(), 4u);
    EXPECT_EQ(source->taken[0].second, base);
    EXPECT_EQ(source->taken[1].first.kind, GateKind::Repeat);
    EXPECT_EQ(source->taken[2].second, base + r.interval);
    EXPECT_EQ(source->taken[3].second, base + 2 * r.interval);
  }
  // The next grid time saturates instead of wrapping round.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  output->set_fps(30);
  source->taken.clear();
  ASSERT_TRUE(output->deliver(gated(), top - 10));
  ASSERT_TRUE(output->deliver(gated(), top - 20'000'000));
  ASSERT_TRUE(output->deliver(gated(), top));
  ASSERT_EQ(source->taken.size(), 2u);
  EXPECT_EQ(source->taken[1].second, top);
}

// A fresh frame passes only once its whole interval has gone by: one
// nanosecond early is skipped, on the dot passes.
TEST_F(Output, AFrameOneNanosecondEarlyIsSkipped) {
  struct Row {
    std::uint32_t fps;
    std::uint64_t after;
    bool passes;
  } rows[] = {{30, 33'333'332, false}, {30, 33'333'333, true},   {30, 25'000'000, false},
              {0, 999'999'999, false}, {0, 1'000'000'000, true}, {60, 16'666'667, false}};
  std::uint64_t base = 5'000'000'000;
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "fps " << r.fps << ", " << r.after << " ns later");
    output->set_fps(r.fps);
    source->taken.clear();
    base += 10'000'000'000;
    ASSERT_TRUE(output->deliver(gated(), base));
    ASSERT_TRUE(output->deliver(gated(), base + r.after));
    EXPECT_EQ(source->taken.size(), r.passes ? 2u : 1u);
  }
}

// Each fresh frame counts from the last one passed, wherever that fell: no
// two pass less than an interval apart, even when the one before arrived late.
TEST_F(Output, NoTwoFreshFramesPassLessThanAnIntervalApart) {
  constexpr std::uint64_t kMs = 1'000'000;
  struct Row {
    const char* what;
    std::uint32_t fps;
    std::vector<std::uint64_t> stamps;  // after the base
    std::vector<std::uint64_t> passed;
  } rows[] = {
      {"a late frame moves the next one on", 30, {0, 40 * kMs, 66'700'000}, {0, 40 * kMs}},
      {"arrivals a little late each time",
       30,
       {0, 34 * kMs, 67 * kMs, 100 * kMs, 134 * kMs},
       {0, 34 * kMs, 100 * kMs, 134 * kMs}},
      {"on the dot every time",
       30,
       {0, 33'333'333, 50 * kMs, 66'666'666, 80 * kMs},
       {0, 33'333'333, 66'666'666}},
      {"fps 15", 15, {0, 70 * kMs, 133 * kMs, 137 * kMs}, {0, 70 * kMs, 137 * kMs}},
  };
  std::uint64_t base = 5'000'000'000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    output->set_fps(r.fps);
    source->taken.clear();
    base += 10'000'000'000;
    for (auto t : r.stamps) ASSERT_TRUE(output->deliver(gated(), base + t));
    std::vector<std::uint64_t> passed;
    for (const auto& taken : source->taken) passed.push_back(taken.second - base);
    EXPECT_EQ(passed, r.passed);
  }
}

// Fresh frames out in each whole second of ten, the capture ticking every
// `period` ns and each frame reaching the output 0.5 to 2 ms after its tick
// (seeded), as the share worker hands them on: through its pacing at the
// capture's rate, stamped on arrival.
std::vector<int> frames_per_second(std::uint32_t fps, std::uint64_t period, std::uint64_t seed) {
  constexpr std::uint64_t kSecond = 1'000'000'000, kStart = 7 * kSecond;
  auto source = std::make_shared<FakeSource>();
  auto output = std::make_shared<GatedScreenOutput>(source, nullptr, nullptr, nullptr, nullptr);
  output->set_fps(fps);
  engine::PacedScreenSink worker(output, 1e9 / static_cast<double>(period), 2.0);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> late(500'000, 2'000'000);
  const auto frame = gated();
  for (std::uint64_t tick = kStart; tick < kStart + 10 * kSecond; tick += period)
    EXPECT_TRUE(worker.deliver(frame, tick + late(rng)));
  worker.stop();
  std::vector<int> counts(10, 0);
  for (const auto& taken : source->taken)
    if (const auto second = (taken.second - kStart) / kSecond; second < counts.size())
      ++counts[second];
  return counts;
}

// Capture ticks on a fixed grid but frames are stamped on arrival: a source
// faster than the rate is held to it, and a frame that arrives a little early
// for its interval is skipped, so the next one passes at most one capture
// period after the frame became due.
TEST(SharePacing, FasterSourcesAreHeldToTheRateAndJitterCostsAtMostAPeriod) {
  struct Row {
    const char* what;
    std::uint32_t fps;
    std::uint64_t period;
  } rows[] = {
      {"30 Hz at fps 30", 30, 33'333'333}, {"60 Hz at fps 30", 30, 16'666'666},
      {"45 Hz at fps 30", 30, 22'222'222}, {"60 Hz at fps 60", 60, 16'666'666},
      {"30 Hz at fps 15", 15, 33'333'333}, {"30 Hz at fps 0", 0, 33'333'333},
  };
  for (const auto& r : rows) {
    const std::uint64_t interval = share_frame_interval(r.fps);
    // Frames in each whole second: passed at most every interval, and at
    // least every interval and capture period (the jitter is under a period).
    const int most = static_cast<int>(1'000'000'000 / interval) + 1;
    const int least = static_cast<int>(1'000'000'000 / (interval + r.period)) - 1;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << r.what << ", seed " << seed);
      const auto counts = frames_per_second(r.fps, r.period, seed);
      int total = 0;
      for (std::size_t second = 0; second < counts.size(); ++second) {
        EXPECT_GE(counts[second], least) << "second " << second;
        EXPECT_LE(counts[second], most) << "second " << second;
        total += counts[second];
      }
      // Never more than the rate allows over the whole run.
      EXPECT_LE(total, 10 * std::clamp<int>(static_cast<int>(r.fps), 1, 30) + 1);
    }
  }
}

// After a still screen the pacing counts from the first new frame: the time
// without frames earns no burst.
TEST(SharePacing, AStillScreenEarnsNoBurst) {
  auto source = std::make_shared<FakeSource>();
  GatedScreenOutput output(source, nullptr, nullptr, nullptr, nullptr);
  const auto frame = gated();
  ASSERT_TRUE(output.deliver(frame, 1'000'000'000));
  // A second later the screen changes at 60 Hz for 200 ms.
  for (std::uint64_t i = 0; i < 12; ++i)
    ASSERT_TRUE(output.deliver(frame, 2'000'000'000 + i * 16'666'667));
  output.stop();
  EXPECT_EQ(source->taken.size(), 1u + 6u);
}

// A passed frame reaches the source and the recorder with the same pixels,
// and a copy of it the preview subscription; a frame the hub cannot take
// still goes out, without a preview.
TEST_F(Output, PassesFramesOnAndPreviewsThem) {
  output->set_recordable(true);
  ASSERT_TRUE(output->start_recording(key, folder, true, nullptr));
  const auto id = watch_preview();
  EXPECT_EQ(pull(id), media::PullKind::NotReady) << "nothing published yet";

  const auto frame = gated(GateKind::Passed, 8, 6, 0x7f);
  ASSERT_TRUE(output->deliver(frame, 100));
  ASSERT_TRUE(written->wait_for(1));
  {
    std::lock_guard lock(written->mu);
    EXPECT_EQ(written->frames[0].pixels.get(), frame.pixels.get()) << "shared, not copied";
  }
  EXPECT_EQ(source->taken.at(0).first.pixels.get(), frame.pixels.get());
  auto pulled = hub->pull(id, media::PacketFormat::Rgba);
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled->kind, media::PullKind::Packet);
  EXPECT_EQ(pulled->packet.header.source_width, 8u);
  EXPECT_EQ(pulled->packet.header.source_height, 6u);

  auto narrow = gated(GateKind::Passed, 8, 6, 0x10);
  narrow.stride = 8;  // below four bytes a pixel
  ASSERT_TRUE(output->deliver(narrow, 200'000'000));
  EXPECT_EQ(source->taken.size(), 2u);
  EXPECT_EQ(pull(id), media::PullKind::NotReady) << "no new preview";

  // The stop ends the preview, turns the track off and closes the source.
  output->stop();
  EXPECT_EQ(pull(id), media::PullKind::Idle);
  EXPECT_EQ(switched, std::vector<bool>{false});
  EXPECT_EQ(source->stops, 1);
  EXPECT_FALSE(output->recorder()->running());
}

TEST_F(Output, AStoppedOutputFailsWithoutDetail) {
  output->stop();
  auto refused = output->deliver(gated(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "");
  EXPECT_TRUE(source->taken.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(output->start_recording(key, folder, true, nullptr)) << "no recording after a stop";
}

// The source's refusal comes back as it is; nothing is recorded, previewed
// or reported for that frame.
TEST_F(Output, ASourceRefusalIsPassedOnUnchanged) {
  output->set_recordable(true);
  ASSERT_TRUE(output->start_recording(key, folder, true, nullptr));
  const auto id = watch_preview();
  source->refusal = "the screen source is closed";
  auto refused = output->deliver(gated(GateKind::Passed, 8, 6, 0x01), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the screen source is closed");
  EXPECT_EQ(pull(id), media::PullKind::NotReady);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(output->last_delivered());

  // Nor does it count for pacing: the next frame at once goes out.
  source->refusal.reset();
  ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 8, 6, 0x02), 11));
  ASSERT_TRUE(written->wait_for(1));
  std::lock_guard lock(written->mu);
  ASSERT_EQ(written->frames.size(), 1u);
  EXPECT_EQ((*written->frames[0].pixels)[0], 0x02);
}

// One report until the bridge expects again, whichever difference caused it.
TEST_F(Output, AnUnexpectedFrameIsReportedOnce) {
  output->set_share_value(9);
  ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 8, 6), 0));
  ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 10, 6), 100'000'000));
  ASSERT_TRUE(output->deliver(gated(GateKind::Repeat, 10, 6), 100'000'001));
  EXPECT_EQ(notices, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{3, 9}}));
  EXPECT_EQ(output->last_delivered(), (GatedScreenOutput::Frame{10, 6, false, 9}));

  struct Row {
    const char* what;
    std::function<void(Output&)> change;
    curtain::GateOutput frame;
  } rows[] = {
      {"nothing differs", [](Output&) {}, gated(GateKind::Passed, 8, 6)},
      {"another size", [](Output&) {}, gated(GateKind::Passed, 8, 7)},
      {"not fresh", [](Output&) {}, gated(GateKind::Placeholder, 8, 6)},
      {"another share value", [](Output& f) { f.output->set_share_value(10); },
       gated(GateKind::Passed, 8, 6)},
      {"not recordable", [](Output& f) { f.output->set_recordable(false); },
       gated(GateKind::Passed, 8, 6)},
      {"the gate holds frames back",
       [](Output& f) { EXPECT_FALSE(f.output->start_recording(f.key, f.folder, false, nullptr)); },
       gated(GateKind::Passed, 8, 6)},
  };
  std::uint64_t at = 1'000'000'000;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    output->set_share_value(9);
    ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 8, 6), at += 1'000'000'000));
    settle();
    notices.clear();
    r.change(*this);
    ASSERT_TRUE(output->deliver(r.frame, at += 1'000'000'000));
    ASSERT_TRUE(output->deliver(r.frame, at += 1'000'000'000));
    EXPECT_EQ(notices.size(), std::string_view(r.what) == "nothing differs" ? 0u : 1u);
  }
  // Expected while the gate holds frames back, the report stays spent.
  output->expect(*output->last_delivered(), false, false);
  EXPECT_TRUE(output->held());
  notices.clear();
  ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 20, 20), at += 1'000'000'000));
  EXPECT_TRUE(notices.empty());
  output->rearm();
  ASSERT_TRUE(output->deliver(gated(GateKind::Passed, 20, 20), at += 1'000'000'000));
  EXPECT_EQ(notices.size(), 1u);
}

// The meeting recording asks through the targets: the local share's recording
// starts only while the share is recordable and its gate passes, pauses and
// ends with the round, and a share that became recordable later is started by
// the target it finds.
TEST_F(Output, TheLocalShareIsRecordedOnRequest) {
  ScreenRecordingTargets targets;
  bool passing = false;
  targets.local_share_started(output, 4, 2, [&] { return passing; });
  EXPECT_FALSE(targets.start_local_share_recording(5, round_of(1), folder, nullptr))
      << "another call's round";
  EXPECT_FALSE(targets.start_local_share_recording(4, round_of(1), folder, nullptr))
      << "not recordable";
  output->set_recordable(true);
  EXPECT_FALSE(targets.start_local_share_recording(4, round_of(1), folder, nullptr))
      << "the gate holds frames back";
  EXPECT_TRUE(output->held());
  passing = true;
  ASSERT_TRUE(targets.start_local_share_recording(4, round_of(1), folder, nullptr));
  EXPECT_FALSE(output->held());
  targets.pause_local_share_recording(4, round_of(1));
  EXPECT_FALSE(output->recorder()->accepting());
  ASSERT_TRUE(targets.start_local_share_recording(4, round_of(1), folder, nullptr));
  EXPECT_TRUE(output->recorder()->accepting()) << "resumed";
  targets.stop_local_share_recording(4, round_of(2));
  EXPECT_TRUE(output->recorder()->running()) << "another round's stop";
  targets.stop_local_share_recording(4, round_of(1));
  EXPECT_FALSE(output->recorder()->running());

  // A target set while the share was not yet recordable takes it once it is.
  output->set_recordable(false);
  targets.set_target(4, round_of(3), folder, [](const auto&) { return nullptr; });
  targets.local_share_ready();
  EXPECT_FALSE(output->recorder()->running());
  output->set_recordable(true);
  targets.local_share_ready();
  EXPECT_TRUE(output->recorder()->running());
  targets.local_share_ended(output);
  EXPECT_FALSE(targets.local_share_running(4));
}

// The release joins every worker of the recorder; one that ended by an
// exception is logged and the next is joined.
TEST_F(Output, TheReleaseJoinsTheRecordingWorkers) {
  log::Capture logs;
  written->throw_on_open = true;
  output->set_recordable(true);
  ASSERT_TRUE(output->start_recording(key, folder, true, nullptr));
  ASSERT_TRUE(output->deliver(gated(), 1));
  // A new round of the same share leaves the first worker to end on its own.
  ScreenRecordingKey next = key;
  next.round = round_of(2);
  ASSERT_TRUE(output->start_recording(next, folder, true, nullptr));
  close_share_output(*output, nullptr);
  EXPECT_EQ(output->recorder()->worker_count(), 0u);
  EXPECT_FALSE(output->active());
  EXPECT_EQ(switched.front(), false);
  std::size_t warned = 0;
  for (const auto& e : logs.events_for(kScreenRecordingTarget))
    if (e.message == "screen recording worker stopped unexpectedly" && e.level == log::Level::Warn)
      ++warned;
  EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace qev::app::recording

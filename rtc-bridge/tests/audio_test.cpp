// Local audio: the queue arithmetic, pending completions, silence ticks,
// direct mode and the sinks' conversion to their own format.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "media/audio_feed.hpp"
#include "qev/log/capture.hpp"

namespace rtc_bridge {
namespace {

TEST(AudioQueue, SizesFollowRateChannelsAndLength) {
  struct Case {
    int rate, channels, ms;
    std::size_t block, queue;
  };
  for (const auto& c : std::vector<Case>{{48000, 1, 100, 480, 4800},
                                         {48000, 2, 100, 960, 9600},
                                         {16000, 1, 20, 160, 320},
                                         {44100, 2, 30, 882, 2646},
                                         {48000, 1, 5, 480, 0},
                                         {48000, 1, 0, 480, 0}}) {
    impl::AudioQueue q(c.rate, c.channels, c.ms);
    EXPECT_EQ(q.block_size(), c.block) << c.rate << "/" << c.channels << "/" << c.ms;
    EXPECT_EQ(q.queue_size(), c.queue);
    EXPECT_EQ(q.threshold(), c.queue);
    EXPECT_EQ(q.direct(), c.queue == 0);
  }
}

TEST(AudioQueue, CompletesUpToTheThresholdThenHoldsOnePending) {
  impl::AudioQueue q(48000, 1, 100);
  std::vector<std::int16_t> block(480, 7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.push(block.data(), 480), impl::AudioQueue::Push::Complete);
  EXPECT_EQ(q.buffered(), 4800u);
  EXPECT_EQ(q.push(block.data(), 480), impl::AudioQueue::Push::Pending);
  EXPECT_EQ(q.push(block.data(), 480), impl::AudioQueue::Push::Refused);  // one completion at a time
  auto t = q.tick();
  EXPECT_EQ(t.block[0], 7);
  EXPECT_TRUE(t.complete_pending);  // 4800 left: at the threshold again
  EXPECT_FALSE(q.tick().complete_pending);
  // Larger than the free room (9600 - 4320): refused, nothing stored.
  std::vector<std::int16_t> big(5281, 1);
  EXPECT_EQ(q.push(big.data(), big.size()), impl::AudioQueue::Push::Refused);
  EXPECT_EQ(q.buffered(), 4320u);
}

TEST(AudioQueue, TicksGiveSilenceWhenShort) {
  impl::AudioQueue q(48000, 2, 20);
  std::vector<std::int16_t> half(480, 5);
  q.push(half.data(), half.size());
  auto t = q.tick();
  for (std::size_t i = 0; i < q.block_size(); ++i) ASSERT_EQ(t.block[i], 0);
  EXPECT_EQ(q.buffered(), 480u);
}

struct Collect : AudioSinkObserver {
  explicit Collect(std::vector<std::vector<std::int16_t>>* out, std::vector<std::size_t>* frames = nullptr)
      : out(out), frames(frames) {}
  void on_data(const std::int16_t* s, std::int32_t, std::size_t channels, std::size_t n) override {
    out->emplace_back(s, s + channels * n);
    if (frames) frames->push_back(n);
  }
  std::vector<std::vector<std::int16_t>>* out;
  std::vector<std::size_t>* frames;
};

void count_completion(void* ctx) { ++*static_cast<int*>(ctx); }

TEST(AudioSource, QueuedModePacesCompletionsAndRefusesOtherFormats) {
  impl::AudioSourceCore source({}, 48000, 1, 100, /*own_clock=*/false);
  std::vector<std::vector<std::int16_t>> got;
  NativeAudioSink sink(std::make_unique<Collect>(&got), 48000, 1);
  source.add_sink(&sink);
  source.add_sink(&sink);  // listed twice: every block twice
  std::vector<std::int16_t> block(480, 3);
  int completed = 0;
  for (int i = 0; i < 11; ++i)
    EXPECT_TRUE(source.on_captured_frame(block.data(), 48000, 1, 480, &completed, count_completion));
  EXPECT_EQ(completed, 10);
  EXPECT_FALSE(source.on_captured_frame(block.data(), 48000, 1, 480, &completed, count_completion));
  EXPECT_FALSE(source.on_captured_frame(block.data(), 44100, 1, 441, &completed, count_completion));
  source.tick();
  EXPECT_EQ(completed, 11);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], block);
  source.remove_sink(&sink);  // one removal takes both entries
  source.tick();
  EXPECT_EQ(got.size(), 2u);
}

TEST(AudioSource, DirectModeHandsBlocksOnWithoutCompletions) {
  impl::AudioSourceCore source({}, 48000, 1, 5, false);
  std::vector<std::vector<std::int16_t>> got;
  NativeAudioSink sink(std::make_unique<Collect>(&got), 48000, 1);
  source.add_sink(&sink);
  std::vector<std::int16_t> block(480, 9);
  int completed = 0;
  EXPECT_TRUE(source.on_captured_frame(block.data(), 48000, 1, 480, &completed, count_completion));
  EXPECT_EQ(completed, 0);
  ASSERT_EQ(got.size(), 1u);
  source.tick();  // the tick still runs and adds silence
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][0], 0);
}

// Sinks run outside the feed's lock: a sink may change the sink list from its
// call, and a removal from another thread waits for the call in flight.
TEST(AudioSource, SinksAreCalledOutsideTheFeedsLock) {
  struct Counting : impl::AudioSinkInterface {
    std::atomic<int> calls{0};
    void on_data(const std::int16_t*, int, int, std::size_t, std::size_t) override { ++calls; }
  };
  struct Reentrant : impl::AudioSinkInterface {
    impl::AudioTrackFeed* feed = nullptr;
    impl::AudioSinkInterface* late = nullptr;
    std::size_t seen_count = 0;
    void on_data(const std::int16_t*, int, int, std::size_t, std::size_t) override {
      seen_count = feed->sink_count();
      feed->add_sink(late);
      feed->remove_sink(this);
    }
  };
  std::vector<std::int16_t> block(480, 3);
  impl::PushedAudioFeed pushed;
  Counting late;
  Reentrant reentrant;
  reentrant.feed = &pushed;
  reentrant.late = &late;
  pushed.add_sink(&reentrant);
  pushed.deliver(block.data(), 48000, 1, 480);
  EXPECT_EQ(reentrant.seen_count, 1u);
  EXPECT_EQ(pushed.sink_count(), 1u);
  EXPECT_EQ(late.calls.load(), 0) << "a sink added during a delivery joins the next one";
  pushed.deliver(block.data(), 48000, 1, 480);
  EXPECT_EQ(late.calls.load(), 1);

  // The source's clock thread is inside a sink when another thread removes it.
  struct Blocking : impl::AudioSinkInterface {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls{0};
    void on_data(const std::int16_t*, int, int, std::size_t, std::size_t) override {
      if (calls.fetch_add(1) == 0) {
        entered.set_value();
        release.wait();
      }
    }
  };
  impl::AudioSourceCore source({}, 48000, 1, 50, false);
  std::promise<void> release;
  Blocking blocking;
  blocking.release = release.get_future().share();
  Counting other;
  source.add_sink(&blocking);
  source.add_sink(&other);
  std::thread clock([&] { source.tick(); });
  blocking.entered.get_future().wait();
  EXPECT_EQ(source.sink_count(), 2u) << "the list is free while a sink runs";
  EXPECT_TRUE(source.on_captured_frame(block.data(), 48000, 1, 480, nullptr, nullptr))
      << "capture goes on while a sink runs";
  auto removal = std::async(std::launch::async, [&] { source.remove_sink(&blocking); });
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  removal.wait();
  clock.join();
  source.tick();
  EXPECT_EQ(blocking.calls.load(), 1) << "never called after its removal";
  EXPECT_EQ(other.calls.load(), 2);
}

TEST(AudioSink, ConvertsToItsOwnRateAndChannels) {
  std::vector<std::vector<std::int16_t>> got;
  std::vector<std::size_t> frames;
  NativeAudioSink mono(std::make_unique<Collect>(&got, &frames), 48000, 1);
  std::vector<std::int16_t> stereo(960);
  for (std::size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = 100;
    stereo[2 * i + 1] = 300;
  }
  mono.on_data(stereo.data(), 16, 48000, 2, 480);
  ASSERT_EQ(frames.back(), 480u);
  EXPECT_EQ(got.back()[10], 200);
  // 48 kHz to 16 kHz: a third of the frames, and a sine keeps its frequency.
  NativeAudioSink narrow(std::make_unique<Collect>(&got, &frames), 16000, 1);
  std::size_t total = 0;
  std::vector<std::int16_t> all;
  for (int block = 0; block < 10; ++block) {
    std::vector<std::int16_t> tone(480);
    for (int i = 0; i < 480; ++i)
      tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1000 * (block * 480 + i) / 48000.0));
    narrow.on_data(tone.data(), 16, 48000, 1, 480);
    total += frames.back();
    all.insert(all.end(), got.back().begin(), got.back().end());
  }
  EXPECT_NEAR(static_cast<double>(total), 1600.0, 2.0);
  int crossings = 0;
  for (std::size_t i = 1; i < all.size(); ++i) crossings += (all[i - 1] < 0) != (all[i] < 0);
  EXPECT_NEAR(crossings, 200, 2);  // 1 kHz over 100 ms
}

TEST(AudioSink, DropsBlocksAndSinksOfImpossibleFormats) {
  struct Case {
    int block_rate;
    std::size_t block_channels;
    std::int32_t sink_rate, sink_channels;
  };
  const Case cases[] = {
      {0, 1, 48000, 1},      {-2147483648, 1, 48000, 1}, {48000, 0, 48000, 1},
      {48000, 1, 48000, -1}, {48000, 1, 0, 1},           {48000, 1, 48000, 0},
  };
  std::vector<std::int16_t> block(960, 5);
  for (const auto& c : cases) {
    qev::log::Capture cap;
    std::vector<std::vector<std::int16_t>> got;
    NativeAudioSink sink(std::make_unique<Collect>(&got), c.sink_rate, c.sink_channels);
    sink.on_data(block.data(), 16, c.block_rate, c.block_channels, 480);
    sink.on_data(block.data(), 16, c.block_rate, c.block_channels, 480);
    EXPECT_TRUE(got.empty()) << c.block_rate << " " << c.block_channels << " " << c.sink_rate;
    EXPECT_EQ(cap.events_for("rtc_bridge").size(), 1u);  // one line, not one per block
  }
  // A source refuses a captured block of a wrapped rate or no channels.
  impl::AudioSourceCore source({}, 48000, 1, 0, false);
  EXPECT_FALSE(source.on_captured_frame(block.data(), 0x80000000u, 1, 480, nullptr, nullptr));
  EXPECT_FALSE(source.on_captured_frame(block.data(), 48000, 0, 480, nullptr, nullptr));
}

// Context switches of this process's threads named `comm`, all together.
long long switches_of(const std::string& comm) {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream name(task.path() / "comm");
    std::string n;
    if (!std::getline(name, n) || n != comm) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

// A source on its own clock with no sink and nothing queued sleeps instead of
// waking every 10 ms for silence nobody takes (an unused placeholder's); a
// sink or samples wake it, and it runs at its pace again.
TEST(AudioSource, WithoutSinksOrSamplesItsClockSleeps) {
  impl::AudioSourceCore source({}, 48000, 1, 100);
  const std::string comm(thread_name("AudioSourceCapture").substr(0, 15));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = switches_of(comm);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(switches_of(comm) - before, 5) << "woke about every 10 ms";

  struct Counting : impl::AudioSinkInterface {
    std::atomic<int> calls{0};
    void on_data(const std::int16_t*, int, int, std::size_t, std::size_t) override { ++calls; }
  } sink;
  source.add_sink(&sink);
  for (int i = 0; i < 500 && sink.calls.load() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(sink.calls.load(), 20);
  source.remove_sink(&sink);
  // Samples queued without a sink drain at the source's pace, completing the
  // push that waited above the queue's length; then the clock sleeps again.
  std::vector<std::int16_t> block(4800 + 480, 5);
  std::atomic<int> completed{0};
  ASSERT_TRUE(source.on_captured_frame(block.data(), 48000, 1, block.size(), &completed,
                                       [](void* c) { ++*static_cast<std::atomic<int>*>(c); }));
  for (int i = 0; i < 500 && completed.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(completed.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto drained = switches_of(comm);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(switches_of(comm) - drained, 5);
}

TEST(PacedThread, FreedFromItsOwnCallEndsCleanly) {
  // The callback frees the thread's owner; the thread must finish without it.
  std::promise<void> owned, ended;
  // Goes with the thread's callback, which goes when the thread ends.
  struct Sentinel {
    explicit Sentinel(std::promise<void>* p) : ended(p) {}
    ~Sentinel() { ended->set_value(); }
    std::promise<void>* ended;
  };
  auto sentinel = std::make_shared<Sentinel>(&ended);
  std::unique_ptr<impl::PacedThread> thread;
  auto ready = owned.get_future().share();
  thread = std::make_unique<impl::PacedThread>("paced-test", std::chrono::milliseconds(1),
                                               [&thread, ready, sentinel] {
                                                 ready.wait();
                                                 thread.reset();
                                               });
  sentinel.reset();
  owned.set_value();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

std::vector<std::pair<std::size_t, std::int32_t>> g_post_calls;
bool g_post_recording = false;  // the function stays installed for the whole process

void record_post(float* samples, std::size_t count, std::int32_t rate) {
  if (!g_post_recording) return;
  g_post_calls.emplace_back(count, rate);
  samples[0] = 1000.0f;
}

TEST(CapturePostProcessing, MonoBlocksGoToTheInstalledFunction) {
  BackendCapturePostProcessing stage;
  EXPECT_EQ(stage.name(), "QevCapturePostProcessing");
  std::vector<float> block(480, 0.0f);
  ASSERT_TRUE(set_capture_post_processing(record_post));
  g_post_recording = true;
  EXPECT_FALSE(set_capture_post_processing(record_post));  // the first function stays
  stage.process(block.data(), 480, 1);
  stage.process(block.data(), 240, 2);  // stereo passes unchanged
  stage.process(nullptr, 480, 1);
  ASSERT_EQ(g_post_calls.size(), 1u);
  EXPECT_EQ(g_post_calls[0], std::make_pair(std::size_t{480}, std::int32_t{48000}));
  EXPECT_EQ(block[0], 1000.0f);
  // Captured 16-bit blocks take the same path.
  std::vector<std::int16_t> captured(160, 0);
  impl::capture_post_process(captured.data(), captured.size());
  ASSERT_EQ(g_post_calls.size(), 2u);
  EXPECT_EQ(g_post_calls[1].second, 16000);
  EXPECT_EQ(captured[0], 1000);
  g_post_recording = false;
}

}  // namespace
}  // namespace rtc_bridge

// The transcription worker thread against a scripted source, and once against
// the worker microphone on a PulseAudio sink monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pulse_fixture.hpp"
#include "qev/media/transcription_capture.hpp"
#include "scripted_source.hpp"

namespace qev::media {
namespace {

namespace cc = capture_code;
namespace ts = transcription_status;
using test::SourceScript;
using std::chrono::seconds;

constexpr auto kWait = std::chrono::milliseconds(10000);

// Collects what it is given; can refuse, or hold the first block until released.
class Consumer final : public TranscriptionConsumer {
 public:
  // Counts and stores before it holds, so a test that sees the count rise knows the worker thread
  // is inside this call. The wait gives up mu, so the test can look at the fields meanwhile, and
  // the answer is read only after the release.
  bool accept(std::span<const float> s) override {
    std::unique_lock lock(mu);
    ++calls;
    samples.insert(samples.end(), s.begin(), s.end());
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return answer;
  }
  // The predicate runs with mu held, so it reads the fields directly and must not call release().
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), pred);
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Written on the worker thread under mu. The tests read samples and calls without the lock only
  // after final_status() has seen the worker close.
  std::vector<float> samples;
  int calls = 0;
  bool answer = true;
  bool hold = false;
};

// Waits for the close before reading, since an earlier value could still be kStarting or kRunning.
// A timeout is reported, but the test carries on with the value it has.
std::uint8_t final_status(const TranscriptionWorker& w) {
  EXPECT_TRUE(w.status().wait_closed(kWait));
  return w.status().get();
}

bool wait_running(const TranscriptionWorker& w) {
  // At most 500 rounds of 20 ms, ten seconds in all. The short wait matters: a change between
  // reading the status and reading the generation would not wake wait_changed, and the next round
  // picks it up. The closed() check ends the loop for a worker that is gone.
  for (int i = 0; i < 500 && w.status().get() == ts::kStarting && !w.status().closed(); ++i)
    w.status().wait_changed(w.status().generation(), std::chrono::milliseconds(20));
  return w.status().get() == ts::kRunning;
}

TEST(TranscriptionWorker, DeliversSixteenKilohertzAndStopsCleanly) {
  auto script = std::make_shared<SourceScript>();
  auto consumer = std::make_shared<Consumer>();
  TranscriptionSlot slot;
  auto worker = TranscriptionWorker::start(slot, test::scripted(script), std::string("mic-1"), consumer);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(wait_running(*worker));
  EXPECT_EQ(worker->result(), 254);

  // Second start while the slot is taken: refused, the new source released unstarted.
  auto other = std::make_shared<SourceScript>();
  auto second = TranscriptionWorker::start(slot, test::scripted(other), std::nullopt, consumer);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), cc::kDevicesOff);
  EXPECT_TRUE(other->destroyed);
  EXPECT_TRUE(other->calls.empty());

  std::vector<float> block(4800);
  for (int b = 0; b < 10; ++b) {  // one second at 48 kHz
    // The phase runs on across blocks through b * 4800 + i; restarting it in each block could add
    // zero crossings at the seams and spoil the count below.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(b * 4800 + int(i)) / 48000.0));
    script->push(block, 48000.0);
  }
  // 48000 samples at 48 kHz become about 16000 at 16 kHz; asking for 15000 leaves room for what
  // the resampler still holds back.
  ASSERT_TRUE(consumer->wait([&] { return consumer->samples.size() >= 15000; }));

  SampleSink kept;
  {
    std::lock_guard lock(script->mu);
    // The source drops its sink in stop(), so a copy is needed to play the late block afterwards.
    kept = script->sink;
  }
  TranscriptionWorker::stop(slot);
  // Taken right after stop() returns: from that moment the count must not move, whatever is still
  // queued or arrives late.
  const int calls = [&] {
    std::lock_guard lock(consumer->mu);
    return consumer->calls;
  }();
  (*kept)(block, 48000.0);  // a late block from the capture thread
  EXPECT_EQ(final_status(*worker), ts::kFinished);
  EXPECT_EQ(worker->result(), cc::kOk);
  EXPECT_TRUE(worker->finished());
  EXPECT_EQ(consumer->calls, calls);  // nothing reached the consumer after the stop
  EXPECT_TRUE(script->wait([&] { return script->destroyed; }));
  // The worker stops the source once before it sets the device, and again at the end.
  EXPECT_EQ(script->calls, (std::vector<std::string>{"stop", "set_device mic-1", "start", "stop"}));

  int crossings = 0;
  for (std::size_t i = 1; i < consumer->samples.size(); ++i)
    crossings += (consumer->samples[i - 1] < 0) != (consumer->samples[i] < 0);
  // A 440 Hz sine crosses zero twice per period, 880 times a second. Had the samples stayed at 48
  // kHz, this would come to about 293.
  EXPECT_NEAR(double(crossings) / (double(consumer->samples.size()) / 16000.0), 880.0, 20.0);
  EXPECT_EQ(worker->dropped_chunks(), 0u);
}

TEST(TranscriptionWorker, StopBeforeTheSourceStarts) {
  auto script = std::make_shared<SourceScript>();
  // Holds the worker in its opening stop, so the stop request is sure to come before set_device
  // and start. The calls below show that both are skipped while the closing stop still runs.
  script->hold_first_stop = true;
  TranscriptionSlot slot;
  auto worker = TranscriptionWorker::start(slot, test::scripted(script), std::nullopt, std::make_shared<Consumer>());
  ASSERT_TRUE(worker.ok());
  TranscriptionWorker::stop(slot);
  script->release_stop();
  EXPECT_EQ(final_status(*worker), ts::kFinished);
  EXPECT_EQ(worker->result(), cc::kOk);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"stop", "stop"}));
}

// The status names what ended the worker, and the result tells how stopping the source went: a
// start refused with 3 gives status 3 but result kOk. The prepare step sets up the script before
// the worker starts, and act runs once it is running.
TEST(TranscriptionWorker, FinalStatusOfEachFailure) {
  struct Case {
    const char* what;
    std::function<void(SourceScript&)> prepare;
    std::function<void(SourceScript&, Consumer&)> act;
    std::uint8_t status;
    std::uint8_t result;
  };
  const float nan_block[] = {0.0f, NAN};
  const std::vector<float> speech(480, 0.25f);
  const Case cases[] = {
      {"devices off", [](SourceScript& s) { s.set_device_code = cc::kDevicesOff; }, nullptr, 0, cc::kOk},
      {"invalid device", [](SourceScript& s) { s.set_device_code = 1; }, nullptr, 1, cc::kOk},
      {"capture busy", [](SourceScript& s) { s.start_code = 3; }, nullptr, 3, cc::kOk},
      {"first stop fails", [](SourceScript& s) { s.stop_codes = {cc::kFailed}; }, nullptr, cc::kFailed, cc::kFailed},
      {"unusable input", nullptr, [&](SourceScript& s, Consumer&) { s.push(nan_block, 48000.0); }, 3, cc::kOk},
      {"consumer refuses",
       nullptr,
       [&](SourceScript& s, Consumer& c) {
         c.answer = false;
         s.push(speech, 48000.0);
       },
       4, cc::kOk},
      {"last stop fails", [](SourceScript& s) { s.stop_codes = {cc::kOk, cc::kFailed}; },
       [](SourceScript&, Consumer&) {}, cc::kFailed, cc::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<SourceScript>();
    if (c.prepare) c.prepare(*script);
    auto consumer = std::make_shared<Consumer>();
    TranscriptionSlot slot;
    auto worker = TranscriptionWorker::start(slot, test::scripted(script), std::nullopt, consumer);
    ASSERT_TRUE(worker.ok());
    if (c.act) {
      ASSERT_TRUE(wait_running(*worker));
      c.act(*script, *consumer);
      // Only the case whose last stop fails needs a stop from outside; the other two with an act
      // end by themselves. Its first prepared code serves the opening stop, the second the closing
      // one.
      if (c.status == cc::kFailed) TranscriptionWorker::stop(slot);
    }
    EXPECT_EQ(final_status(*worker), c.status);
    EXPECT_EQ(worker->result(), c.result);
    // A source that did not stop cleanly is kept, never released under its capture.
    EXPECT_EQ(script->destroyed, c.result == cc::kOk);
  }
}

TEST(TranscriptionWorker, AConsumerThatNeverTakesBlocksBoundsTheQueue) {
  auto script = std::make_shared<SourceScript>();
  auto consumer = std::make_shared<Consumer>();
  consumer->hold = true;
  TranscriptionSlot slot;
  auto worker = TranscriptionWorker::start(slot, test::scripted(script), std::nullopt, consumer);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(wait_running(*worker));
  const std::vector<float> piece(transcription_limits::kPieceSamples, 0.1f);
  script->push(piece, 16000.0);
  ASSERT_TRUE(consumer->wait([&] { return consumer->calls == 1; }));  // the worker is stuck in it
  // The first piece has left the queue and sits in accept(), so kQueueChunks more fill it and the
  // one beyond that pushes out the oldest.
  for (std::size_t i = 0; i < transcription_limits::kQueueChunks + 1; ++i) script->push(piece, 16000.0);
  EXPECT_EQ(worker->dropped_chunks(), 1u);  // the oldest queued chunk went
  // Must come before the wait for the final status, because the worker cannot end while accept()
  // holds it.
  consumer->release();
  TranscriptionWorker::stop(slot);
  EXPECT_EQ(final_status(*worker), ts::kFinished);
}

TEST(TranscriptionWorker, LettingGoOfEveryReferenceStopsTheWorker) {
  auto script = std::make_shared<SourceScript>();
  TranscriptionSlot slot;
  // Lives outside the block, so the status can still be followed once the worker handle is gone.
  WatchReader<std::uint8_t> status;
  {
    auto worker = TranscriptionWorker::start(slot, test::scripted(script), std::nullopt, std::make_shared<Consumer>());
    ASSERT_TRUE(worker.ok());
    ASSERT_TRUE(wait_running(*worker));
    status = worker->status();
    // Drops the slot's reference; the end of the block then drops the handle, with no call to
    // stop().
    slot.clear();
  }
  EXPECT_TRUE(status.wait_closed(kWait));
  EXPECT_EQ(status.get(), ts::kFinished);
  EXPECT_FALSE(slot.occupied());
}

using PulseTranscription = PulseEndpoints;

TEST_F(PulseTranscription, TheMonitorsToneArrivesAtSixteenKilohertz) {
  setenv("TAVRO_ALLOW_HARDWARE", "1", 1);
  setenv("TAVRO_ALLOW_SYSTEM_EFFECTS", "1", 1);
  auto consumer = std::make_shared<Consumer>();
  TranscriptionSlot slot;
  // PulseAudio offers what a sink plays as a source named after it with ".monitor" added, so this
  // records the sine that the fixture plays into qev_spk.
  auto worker = TranscriptionWorker::start(slot, make_worker_microphone(), std::string("qev_spk.monitor"), consumer);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(consumer->wait([&] { return consumer->samples.size() >= 16000; }));
  TranscriptionWorker::stop(slot);
  EXPECT_EQ(final_status(*worker), ts::kFinished);
  EXPECT_EQ(worker->result(), cc::kOk);
  int crossings = 0;
  double energy = 0.0;
  for (std::size_t i = 1; i < consumer->samples.size(); ++i) {
    crossings += (consumer->samples[i - 1] < 0) != (consumer->samples[i] < 0);
    energy += double(consumer->samples[i]) * consumer->samples[i];
  }
  const double secs = double(consumer->samples.size()) / 16000.0;
  // The tolerance is wider than in the scripted test, as a live recording need not begin or end on
  // a whole period.
  EXPECT_NEAR(crossings / secs, 880.0, 80.0);
  // The mean square of a sine is half its amplitude squared, so 0.01 asks for an amplitude of
  // about 0.14 and rules out near silence.
  EXPECT_GT(energy / double(consumer->samples.size()), 0.01);
}

}  // namespace
}  // namespace qev::media

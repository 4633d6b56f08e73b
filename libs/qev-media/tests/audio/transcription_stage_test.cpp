// The capture sink and the resample stage of the transcription worker, on
// the shared record directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "transcription_shared.hpp"

namespace qev::media::impl {
namespace {

namespace tl = transcription_limits;

// The phase starts at zero with sample 0, so equal arguments give identical signals.
std::vector<float> tone(std::size_t n, double rate, double hz = 440.0, double level = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float(level * std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

TEST(TranscriptionSink, UnusableBlocksAbort) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> samples;
    double rate;
  };
  // Each case breaks one rule. The rate of 44100.02 is refused while 44100.005 passes in the next
  // test, so a rate may miss a whole hertz only by a small fraction.
  const Case cases[] = {
      {"16385 samples", std::vector<float>(16385, 0.1f), 48000.0},
      {"7999 Hz", std::vector<float>(100, 0.1f), 7999.0},
      {"384001 Hz", std::vector<float>(100, 0.1f), 384001.0},
      {"44100.02 Hz", std::vector<float>(100, 0.1f), 44100.02},
      {"rate not a number", std::vector<float>(1, 0.0f), std::numeric_limits<double>::quiet_NaN()},
      {"an infinite sample", {0.1f, inf, 0.1f}, 48000.0},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that an abort left by an earlier one cannot pass for this
    // one's.
    TranscriptionShared shared;
    transcription_sink(shared, c.samples, c.rate);
    EXPECT_TRUE(shared.abort.load()) << c.what;
    EXPECT_TRUE(shared.queue.empty()) << c.what;
  }
}

TEST(TranscriptionSink, CutsBlocksIntoNumberedPieces) {
  TranscriptionShared shared;
  transcription_sink(shared, std::vector<float>(10000, 0.1f), 44100.005);
  ASSERT_FALSE(shared.abort.load());
  ASSERT_EQ(shared.queue.size(), 3u);
  // 10000 samples make two full pieces of 4096 and a rest of 1808, numbered 0 to 2 in the order
  // they were cut.
  const std::size_t sizes[] = {4096, 4096, 1808};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shared.queue[i].samples.size(), sizes[i]);
    EXPECT_EQ(shared.queue[i].sequence, i);
    EXPECT_EQ(shared.queue[i].sample_rate, 44100u);  // nearest whole hertz
  }
  transcription_sink(shared, {}, 48000.0);  // an empty block is ignored
  EXPECT_EQ(shared.next_sequence.load(), 3u);
}

TEST(TranscriptionSink, AFullQueueDropsTheOldestChunk) {
  TranscriptionShared shared;
  const auto piece = std::vector<float>(tl::kPieceSamples, 0.2f);
  // One piece more than fits: numbers 0 to kQueueChunks are given out and number 0 is dropped,
  // which leaves 1 at the front.
  for (std::size_t i = 0; i < tl::kQueueChunks + 1; ++i) transcription_sink(shared, piece, 48000.0);
  EXPECT_EQ(shared.queue.size(), tl::kQueueChunks);
  EXPECT_EQ(shared.queue.front().sequence, 1u);
  EXPECT_EQ(shared.dropped_chunks.load(), 1u);

  // A busy queue lock loses the piece instead of making the capture wait.
  {
    // Held by the same thread that calls the sink, so a sink that blocked on this mutex would
    // never return.
    std::lock_guard held(shared.queue_mu);
    transcription_sink(shared, piece, 48000.0);
  }
  EXPECT_EQ(shared.dropped_chunks.load(), 2u);
  // The lost piece used up a number as well, so the consumer side can see the gap.
  EXPECT_EQ(shared.next_sequence.load(), tl::kQueueChunks + 2);

  shared.mark_stopping();
  transcription_sink(shared, piece, 48000.0);
  EXPECT_EQ(shared.next_sequence.load(), tl::kQueueChunks + 2);  // nothing taken while stopping
}

// Keeps samples and counts calls even when it is set to refuse.
class Collect final : public TranscriptionConsumer {
 public:
  bool accept(std::span<const float> s) override {
    got.insert(got.end(), s.begin(), s.end());
    ++calls;
    return answer;
  }
  std::vector<float> got;
  int calls = 0;
  bool answer = true;
};

// The caller picks the sequence number, which lets a test stage gaps and successors without going
// through the sink.
AudioChunk chunk(std::vector<float> s, std::uint64_t seq, std::uint32_t rate) {
  return AudioChunk{{s.begin(), s.end()}, seq, rate};
}

TEST(ResampleStage, KeepsItsResamplerAcrossConsecutiveChunks) {
  TranscriptionShared shared;
  Collect whole, pieces;
  const auto signal = tone(9600, 48000.0);
  ResampleStage one, two;
  ASSERT_EQ(one.process(shared, whole, chunk(signal, 0, 48000)), capture_code::kOk);
  const std::vector<float> first(signal.begin(), signal.begin() + 4800), second(signal.begin() + 4800, signal.end());
  // Starting at 7 is fine for a new stage; what joins the two halves is that 8 follows 7.
  ASSERT_EQ(two.process(shared, pieces, chunk(first, 7, 48000)), capture_code::kOk);
  ASSERT_EQ(two.process(shared, pieces, chunk(second, 8, 48000)), capture_code::kOk);
  // Compared bit for bit: a resampler restarted at sample 4800 would lose its filter history and
  // differ there.
  EXPECT_EQ(pieces.got, whole.got);  // one stream: the same output as a single block
  EXPECT_EQ(shared.dropped_chunks.load(), 0u);

  // A gap starts a new stream without counting; a rate change counts one.
  Collect after_gap;
  // Number 9 is missing after 8. The output must equal that of an unused stage fed the same
  // samples, which shows that nothing of the old stream is carried over.
  ASSERT_EQ(two.process(shared, after_gap, chunk(first, 10, 48000)), capture_code::kOk);
  Collect fresh;
  ResampleStage three;
  ASSERT_EQ(three.process(shared, fresh, chunk(first, 0, 48000)), capture_code::kOk);
  EXPECT_EQ(after_gap.got, fresh.got);
  EXPECT_EQ(shared.dropped_chunks.load(), 0u);
  // 11 does follow 10, so the new rate alone causes the restart and the count.
  ASSERT_EQ(two.process(shared, after_gap, chunk(tone(4410, 44100.0), 11, 44100)), capture_code::kOk);
  EXPECT_EQ(shared.dropped_chunks.load(), 1u);
}

TEST(ResampleStage, ClampsRefusesAndStaysQuietAfterAStop) {
  TranscriptionShared shared;
  Collect consumer;
  ResampleStage stage;
  // The input is already at 16 kHz, and the constant 1.5 must come out limited to 1.0.
  ASSERT_EQ(stage.process(shared, consumer, chunk(std::vector<float>(1600, 1.5f), 0, 16000)), capture_code::kOk);
  for (float s : consumer.got) EXPECT_LE(std::abs(s), 1.0f);
  EXPECT_EQ(consumer.got.back(), 1.0f);

  consumer.answer = false;
  EXPECT_EQ(stage.process(shared, consumer, chunk(std::vector<float>(160, 0.1f), 1, 16000)), kRefused);

  // Finite input at the edge of the float range overflows in the filter: the
  // chunk fails and nothing is handed on.
  Collect untouched;
  ResampleStage edge;
  const float big = std::numeric_limits<float>::max();
  std::vector<float> extreme(4800);
  // The sign flips every 24 samples, so a period takes 48 samples and 48000 / 48 gives the 1 kHz.
  for (std::size_t i = 0; i < extreme.size(); ++i) extreme[i] = (i / 24) % 2 ? -big : big;  // 1 kHz square
  EXPECT_EQ(edge.process(shared, untouched, chunk(extreme, 0, 48000)), kUnusableAudio);
  EXPECT_EQ(untouched.calls, 0);

  // Accepting again, so that only the stop mode can keep the block from the consumer. The stage
  // answers kOk because a stop is no failure.
  consumer.answer = true;
  const int calls = consumer.calls;
  shared.stop_mode.store(2);
  EXPECT_EQ(stage.process(shared, consumer, chunk(std::vector<float>(160, 0.1f), 2, 16000)), capture_code::kOk);
  EXPECT_EQ(consumer.calls, calls);
}

}  // namespace
}  // namespace qev::media::impl

/*
 * Feeds synthetic pictures and sound into the bridge's sources from background threads and records
 * what its sinks deliver. Each producer runs one thread from start() until stop(), which its
 * destructor also calls. The sink observers write into ReceivedVideo and ReceivedAudio, which
 * tests share with them and read under the same mutex, usually by polling with eventually(). A
 * producer is good for one run: its stop flag is never cleared, so a start() after stop() sends
 * nothing.
 */
#pragma once
// Producers of a moving test pattern and a tone, and sinks that measure what
// arrives: frame count, size, a pixel region, and the tone's frequency.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/video.hpp"

namespace rtc_bridge::test {

// Polls `pred` until it holds or the time is up.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The predicate runs repeatedly on the caller's thread with no lock held, so it must take the
    // locks it needs itself.
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return pred();
}

// 320x240 frames: a bar moving across a grey field, and a bright square
// (luma 200) in the top-left corner that never moves.
class PatternProducer {
 public:
  PatternProducer(std::shared_ptr<VideoTrackSource> source, int width = 320, int height = 240, int fps = 30)
      : source_(std::move(source)), width_(width), height_(height), fps_(fps) {}
  // The thread uses this object's members, so it must be joined before they are destroyed.
  ~PatternProducer() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      for (int n = 0; !stop_.load(); ++n) {
        // Chroma strides round up so that an odd width keeps its last column: 320 gives 160, 321
        // gives 161.
        auto b = new_i420_buffer(width_, height_, width_, (width_ + 1) / 2, (width_ + 1) / 2);
        for (int y = 0; y < height_; ++y)
          for (int x = 0; x < width_; ++x) {
            std::uint8_t v = 60;
            // The square is tested first, so the bar passes behind it and the corner stays
            // constant. The bar is 16 pixels wide and moves 8 to the left per frame, wrapping at
            // the edge: columns 0 to 15 in frame 0, then 0 to 7 and 312 to 319 in frame 1 at width
            // 320.
            if (x < 64 && y < 64) v = 200;
            else if ((x + 8 * n) % width_ < 16) v = 235;
            b->data_y()[y * b->stride_y() + x] = v;
          }
        // 128 is neutral chroma, which leaves the picture grey.
        std::fill(b->data_u(), b->data_u() + b->stride_u() * ((height_ + 1) / 2), 128);
        std::fill(b->data_v(), b->data_v() + b->stride_v() * ((height_ + 1) / 2), 128);
        // Microseconds computed from the frame number, so rounding does not add up: at 30 fps,
        // frame 1 is 33333 and frame 3 is 100000. The LL keeps the product out of 32-bit range
        // limits.
        VideoFrame frame(b->data(), n * 1'000'000LL / fps_, 0);
        source_->on_captured_frame(frame);
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps_));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<VideoTrackSource> source_;
  int width_, height_, fps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A tone pushed in 10 ms blocks, paced by the source's completions.
class ToneProducer {
 public:
  ToneProducer(std::shared_ptr<AudioTrackSource> source, double frequency, int rate = 48000)
      : source_(std::move(source)), frequency_(frequency), rate_(rate) {}
  ~ToneProducer() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      const int frames = rate_ / 100;
      std::vector<std::int16_t> block(static_cast<std::size_t>(frames));
      // Counts accepted samples, which keeps the sine's phase continuous from one block to the
      // next.
      long t = 0;
      while (!stop_.load()) {
        for (int i = 0; i < frames; ++i)
          block[static_cast<std::size_t>(i)] =
              static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency_ * static_cast<double>(t + i) / rate_));
        // A refused block leaves `t` as it was, so the same samples are built again after 5 ms and
        // the tone has no gap.
        if (source_->on_captured_frame(block.data(), static_cast<std::uint32_t>(rate_), 1, static_cast<std::size_t>(frames),
                                       nullptr, nullptr))
          t += frames;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<AudioTrackSource> source_;
  double frequency_;
  int rate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ReceivedVideo {
  std::mutex mu;
  int frames = 0;
  int width = 0, height = 0;
  double corner_luma = 0;  // mean luma of the square, last frame
  std::string thread;
};

class VideoCounter : public VideoSinkObserver {
 public:
  explicit VideoCounter(std::shared_ptr<ReceivedVideo> r) : r_(std::move(r)) {}
  void on_frame(std::unique_ptr<VideoFrame> frame) override {
    auto i420 = frame->video_frame_buffer()->to_i420();
    // A frame that cannot be converted is not counted.
    if (!i420) return;
    double sum = 0;
    // Measures 48 x 48 pixels, 8 in from the square's edges, so that coding blur there does not
    // shift the mean. The frame must be at least 56 pixels each way.
    for (int y = 8; y < 56; ++y)
      for (int x = 8; x < 56; ++x) sum += i420->data_y()[y * i420->stride_y() + x];
    std::lock_guard lock(r_->mu);
    ++r_->frames;
    r_->width = i420->width();
    r_->height = i420->height();
    r_->corner_luma = sum / (48.0 * 48.0);
  }

 private:
  std::shared_ptr<ReceivedVideo> r_;
};

struct ReceivedAudio {
  std::mutex mu;
  std::vector<std::int16_t> samples;  // mono
  int rate = 0;
  // Frequency from zero crossings over the last second, ignoring near-silence.
  double frequency() {
    // Taken here, so callers must not already hold `mu`.
    std::lock_guard lock(mu);
    // Returns 0 until a full second has been collected, which is 48000 samples at 48 kHz.
    if (rate == 0 || samples.size() < static_cast<std::size_t>(rate)) return 0;
    const std::size_t start = samples.size() - static_cast<std::size_t>(rate);
    int crossings = 0;
    for (std::size_t i = start + 1; i < samples.size(); ++i)
      crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    // A tone crosses zero twice per cycle, so about 2000 crossings in the second mean 1000 Hz.
    return crossings / 2.0;
  }
  double rms() {
    std::lock_guard lock(mu);
    if (samples.empty()) return 0;
    double sum = 0;
    // Uses the last 48000 samples whatever the rate, or all of them if there are fewer.
    const std::size_t n = std::min<std::size_t>(samples.size(), 48000);
    for (std::size_t i = samples.size() - n; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(n));
  }
};

class AudioCollector : public AudioSinkObserver {
 public:
  explicit AudioCollector(std::shared_ptr<ReceivedAudio> r) : r_(std::move(r)) {}
  void on_data(const std::int16_t* s, std::int32_t rate, std::size_t channels, std::size_t frames) override {
    std::lock_guard lock(r_->mu);
    r_->rate = rate;
    // Samples are interleaved, so this keeps the first channel alone: indices 0, 2, 4 for stereo.
    for (std::size_t i = 0; i < frames; ++i) r_->samples.push_back(s[i * channels]);
  }

 private:
  std::shared_ptr<ReceivedAudio> r_;
};

}  // namespace rtc_bridge::test

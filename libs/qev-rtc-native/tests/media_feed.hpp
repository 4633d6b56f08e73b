#pragma once
// Media for the backend's tests and benchmarks: a thread that pushes a camera
// pattern, one that pushes a tone, and consumers that record what the remote
// media taps deliver.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "qev/media/frame_image.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/rtc/remote_media.hpp"

namespace qev::rtc::native::test {

// Runs `step` every `period` on its own thread until stopped.
class Paced {
 public:
  template <class F>
  void start(std::chrono::microseconds period, F step) {
    thread_ = std::thread([this, period, step]() mutable {
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        step();
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~Paced() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// I420 frames with a bright luma plane, at `fps`.
inline void push_pattern(Paced& paced, const std::shared_ptr<RtcCameraSource>& camera, std::uint32_t w,
                         std::uint32_t h, int fps) {
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{(w + 1) / 2} * ((h + 1) / 2);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(luma + 2 * chroma, 128);
  std::fill(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(luma), 200);
  std::shared_ptr<const std::vector<std::uint8_t>> frame = bytes;
  paced.start(std::chrono::microseconds(1'000'000 / fps),
              [camera, frame, w, h] { camera->push(CameraFrame{frame, w, h, w, kPixelI420}); });
}

// 10 ms blocks of a 48 kHz mono tone (silence when `hz` is 0).
inline void push_tone(Paced& paced, const std::shared_ptr<RtcAudioSource>& source, double hz) {
  auto phase = std::make_shared<double>(0.0);
  paced.start(std::chrono::milliseconds(10), [source, hz, phase] {
    auto samples = std::make_shared<std::vector<std::int16_t>>(480);
    for (auto& s : *samples) {
      s = static_cast<std::int16_t>(8000.0 * std::sin(*phase));
      *phase += 2.0 * M_PI * hz / 48000.0;
    }
    (void)source->push(AudioFrame{std::move(samples), 48000, 1});
  });
}

class FrameCollector final : public RemoteVideoSink {
 public:
  void on_frame(media::FrameImage frame) override {
    std::lock_guard lock(mu);
    ++frames;
    width = frame.width();
    height = frame.height();
    i420 = frame.layout() == media::PixelLayout::I420;
    luma = frame.data().empty() ? 0 : frame.data()[frame.data().size() / 8];
  }
  int count() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::mutex mu;
  int frames = 0;
  std::uint32_t width = 0, height = 0;
  bool i420 = false;
  int luma = 0;
};

class ToneCollector final : public RemoteAudioSink {
 public:
  void on_audio(AudioFrame frame) override {
    std::lock_guard lock(mu);
    ++blocks;
    rate = frame.sample_rate;
    channels = frame.channels;
    if (frame.samples) samples.insert(samples.end(), frame.samples->begin(), frame.samples->end());
    if (samples.size() > 48000) samples.erase(samples.begin(), samples.end() - 48000);
  }
  int count() {
    std::lock_guard lock(mu);
    return blocks;
  }
  // From the zero crossings of the last half second.
  double frequency() {
    std::lock_guard lock(mu);
    if (samples.size() < 24000) return 0.0;
    int crossings = 0;
    for (std::size_t i = samples.size() - 24000 + 1; i < samples.size(); ++i)
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / 0.5;
  }
  std::mutex mu;
  int blocks = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;
};

}  // namespace qev::rtc::native::test

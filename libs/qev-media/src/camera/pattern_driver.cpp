// The camera of the test modes: one device showing a moving test pattern,
// paced by the clock at the requested rate.
#include <algorithm>
#include <thread>

#include "qev/media/camera_backend.hpp"
#include "sample_handling.hpp"

namespace qev::media {
namespace {

using tavro::support::Result;

// Produces a synthetic I420 picture in place of camera hardware. The driver offers one device and
// opens a new stream on each request; read() waits until the next frame is due, draws it into
// bytes_ and returns a view of that buffer. The view holds until the next frame is drawn, so a
// sample must be used before reading again.
class PatternStream final : public CameraStream {
 public:
  PatternStream(std::shared_ptr<MonotonicClock> clock, std::uint32_t w, std::uint32_t h,
                std::uint32_t fps)
      : clock_(std::move(clock)),
        layout_{w, h, 0, CameraFormat::I420},
        period_ns_(1'000'000'000ull / std::max(1u, fps)),
        next_(clock_->now()) {}

  FrameLayout layout() const override { return layout_; }

  std::optional<impl::SampleMessage> read(std::chrono::milliseconds limit) override {
    const std::uint64_t now = clock_->now();
    if (now < next_) {
      // Sleeps no longer than the caller's limit. If the frame is still not due afterwards, next_
      // stays as it is and the following read continues the same wait.
      const std::uint64_t wait =
          std::min<std::uint64_t>(next_ - now, std::uint64_t(limit.count()) * 1'000'000);
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      if (clock_->now() < next_) return std::nullopt;
    }
    // Counting from the due time keeps the average rate: at 30 fps a frame fetched 5 ms late is
    // still followed by one about 28 ms later. After a longer gap the schedule restarts from now.
    next_ += period_ns_;
    if (next_ < clock_->now()) next_ = clock_->now();  // never catch up in a burst
    draw(frame_++);
    impl::SampleMessage m;
    m.data = std::span<const std::uint8_t>(bytes_);
    return m;
  }

 private:
  // Colour bars with a bright bar sweeping across, one step per frame.
  void draw(std::uint64_t n) {
    const std::uint32_t w = layout_.width, h = layout_.height;
    const std::uint32_t cw = half_up(w), ch = half_up(h);
    bytes_.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    // The bar moves 4 pixels a frame and starts over at the width: at 640 it is 40 pixels wide and
    // returns after 160 frames. At the right edge it is cut off, not wrapped.
    const std::uint32_t bar = std::uint32_t((n * 4) % w);
    const std::uint32_t bar_w = std::max(1u, w / 16);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool lit = x >= bar && x < bar + bar_w;
        // Eight bands rise from 16 to 16 + 7 * 27 = 205, which leaves the bar at 235 brighter than
        // any of them.
        bytes_[std::size_t(y) * w + x] = lit ? 235 : std::uint8_t(16 + (x * 8 / w) * 27);
      }
    std::uint8_t* u = bytes_.data() + std::size_t(w) * h;
    std::uint8_t* v = u + std::size_t(cw) * ch;
    for (std::uint32_t r = 0; r < ch; ++r)
      for (std::uint32_t j = 0; j < cw; ++j) {
        // Column j covers luma column 2 * j, so the chroma bands line up with the luma bands; over
        // bands 0 to 7, U runs from 64 to 176 and V from 192 to 80.
        const std::uint32_t band = (2 * j) * 8 / w;
        u[std::size_t(r) * cw + j] = std::uint8_t(64 + band * 16);
        v[std::size_t(r) * cw + j] = std::uint8_t(192 - band * 16);
      }
  }

  std::shared_ptr<MonotonicClock> clock_;
  FrameLayout layout_;
  std::uint64_t period_ns_;
  std::uint64_t next_;
  std::uint64_t frame_ = 0;
  std::vector<std::uint8_t> bytes_;
};

class PatternDriver final : public CameraDriver {
 public:
  explicit PatternDriver(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}
  bool real() const override { return false; }
  Result<std::vector<CameraDevice>, CameraError> enumerate() override {
    return std::vector<CameraDevice>{{"pattern:0", "Test pattern"}};
  }
  Result<std::unique_ptr<CameraStream>, CameraError> open(const CameraDevice&,
                                                          const CameraRequest& r) override {
    // Zero asks for the default size. The lower bound also keeps the width above zero, which
    // draw() divides by.
    const std::uint32_t w = std::clamp(r.width ? r.width : 640u, 2u, 1920u);
    const std::uint32_t h = std::clamp(r.height ? r.height : 480u, 2u, 1080u);
    return std::unique_ptr<CameraStream>(std::make_unique<PatternStream>(clock_, w, h, r.fps));
  }

 private:
  std::shared_ptr<MonotonicClock> clock_;
};

}  // namespace

std::unique_ptr<CameraDriver> make_pattern_driver(std::shared_ptr<MonotonicClock> clock) {
  // The stream reads the clock as soon as it is built, so a null one is replaced here.
  if (!clock) clock = make_steady_clock();
  return std::make_unique<PatternDriver>(std::move(clock));
}

}  // namespace qev::media
